/*
 * Serves /healthz and /metrics over HTTP from one background thread, so the connection counts need
 * no lock. Each accepted socket goes through admit, which gives it a normal slot, a health slot or
 * a close. A Session then goes round read, on_read and send, kept alive by the shared pointer in
 * its pending handler, and its destructor gives the slot back. The answer handler runs on the same
 * thread, so a slow one holds up the other connections.
 */
#include "admin/admin_server.h"

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

namespace ferrolt::relay {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr std::size_t kMaxHead = 8 * 1024;
// Allowed once for reading a request and again for writing its answer. It also limits how long an
// idle kept-alive connection can hold its slot.
constexpr auto kRequestTime = std::chrono::seconds(10);
constexpr int kMaxConnections = 32;
// One address can hold at most a quarter of the 32 slots; it takes four such addresses to fill
// them.
constexpr int kMaxPerAddress = 8;
// Beyond both caps: connections that may ask for /healthz only, and only
// quickly. A newcomer closes the oldest of them once it had its chance, so
// idle connections cannot keep a load balancer's check out.
constexpr std::size_t kHealthSlots = 4;
constexpr auto kHealthRequestTime = std::chrono::seconds(2);
constexpr auto kHealthChance = std::chrono::milliseconds(200);

class Session;

// The admin port's connections, counted on its one thread.
struct Slots {
  // Counts sessions with an address only; those in health slots are counted by the length of
  // health.
  int open = 0;
  std::unordered_map<std::string, int> by_address;
  struct Held {
    std::weak_ptr<Session> session;
    std::chrono::steady_clock::time_point since;
  };
  // Oldest first, since admit appends at the back. The pointers are weak so that this list does
  // not keep a finished session and its socket alive.
  std::deque<Held> health;
};

std::string message_body(const std::string& message) {
  return nlohmann::json{{"message", message}}.dump();
}

// Has to be owned by a shared_ptr before read is called, because shared_from_this needs one. It
// refers to the server's handler and slots, which must outlive it.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // `address`: the key it holds a slot under; empty for a health slot.
  Session(tcp::socket socket, const AdminServer::Handler& answer, Slots& slots, std::string address)
      : stream_(std::move(socket)), answer_(answer), slots_(slots), address_(std::move(address)) {}
  // Runs when the last handler lets go, so no path that ends a session has to release the slot
  // itself. An address is erased at zero to keep the map from growing.
  ~Session() {
    if (address_.empty()) return;
    --slots_.open;
    const auto found = slots_.by_address.find(address_);
    if (found != slots_.by_address.end() && --found->second <= 0) slots_.by_address.erase(found);
  }

  bool health_only() const { return address_.empty(); }

  // Does not destroy the session: the pending operation's handler still owns it, and runs with an
  // error first.
  void cancel() {
    beast::error_code ignored;
    stream_.socket().close(ignored);
  }

  void read() {
    // A parser takes one message, so each request gets a new one. buffer_ is kept, as it may
    // already hold the start of the next request.
    parser_.emplace();
    parser_->header_limit(kMaxHead);
    // A request that announces a body, say Content-Length: 5, ends in an error and gets the 400.
    parser_->body_limit(0);
    // One deadline for the whole request: sending it byte by byte does not extend it.
    stream_.expires_after(health_only() ? kHealthRequestTime : kRequestTime);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code error, std::size_t) {
                       self->on_read(error);
                     });
  }

 private:
  void on_read(beast::error_code error) {
    if (error == http::error::end_of_stream) return close();
    if (error) {
      // The stream has closed the socket on a timeout, so no answer can be sent; returning drops
      // the last reference.
      if (error == beast::error::timeout) return;
      // A request too large or malformed gets one answer, then the end.
      return send(400, "application/json", message_body("The request is malformed."), false);
    }
    const auto& request = parser_->get();
    const std::string_view target(request.target().data(), request.target().size());
    // Without a question mark find gives npos and substr takes everything; "/metrics?x=1" becomes
    // "/metrics".
    const std::string_view path = target.substr(0, target.find('?'));
    // A health slot serves one request and ends, which frees it for the next check.
    const bool keep = request.keep_alive() && !health_only();
    if (health_only() && path != "/healthz") {
      return send(503, "application/json",
                  message_body("The admin port is busy; only /healthz is answered now."), false);
    }
    if (path != "/healthz" && path != "/metrics") {
      return send(404, "application/json", message_body("There is no such endpoint."), keep);
    }
    if (request.method() != http::verb::get) {
      return send(405, "application/json", message_body("This endpoint takes GET only."), keep);
    }
    // path points into the request held by parser_, so it is good for this call only; the next
    // read replaces the parser.
    AdminAnswer answer = answer_(path);
    send(answer.status, answer.content_type, std::move(answer.body), keep);
  }

  void send(int status, const std::string& type, std::string body, bool keep) {
    // Shared because async_write only refers to the response; the copy in the handler keeps it
    // alive until the write is done.
    auto response = std::make_shared<http::response<http::string_body>>();
    response->result(static_cast<unsigned>(status));
    response->version(11);
    response->set(http::field::content_type, type);
    response->set(http::field::cache_control, "no-store");
    response->body() = std::move(body);
    // Set after the version, which decides how the Connection field expresses it, while
    // prepare_payload comes after the body because it takes the length from it.
    response->keep_alive(keep);
    response->prepare_payload();
    stream_.expires_after(kRequestTime);
    http::async_write(
        stream_, *response,
        [self = shared_from_this(), response, keep](beast::error_code error, std::size_t) {
          if (error) return;
          if (keep) return self->read();
          self->close();
        });
  }

  // Ends only the sending side, so the answer just written can still reach the peer. The socket
  // itself closes with the session, once the write handler returns.
  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  const AdminServer::Handler& answer_;
  Slots& slots_;
  const std::string address_;
};

class Admin final : public AdminServer {
 public:
  explicit Admin(Handler answer) : answer_(std::move(answer)), acceptor_(io_) {}
  ~Admin() override { stop(); }

  // Takes an IP address, not a host name. Each step runs only while error is clear, so the message
  // tells the first one that failed.
  Result<int> bind(const std::string& host, int port) {
    beast::error_code error;
    const asio::ip::address address = asio::ip::make_address(host, error);
    if (error) return fail("cannot listen on " + host + ": not an IP address");
    const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
    acceptor_.open(endpoint.protocol(), error);
    if (!error) acceptor_.set_option(asio::socket_base::reuse_address(true), error);
    if (!error) acceptor_.bind(endpoint, error);
    if (!error) acceptor_.listen(asio::socket_base::max_listen_connections, error);
    if (error) {
      return fail("cannot listen on " + host + ":" + std::to_string(port) + " (" + error.message() +
                  ")");
    }
    // Asked back from the socket, because with port 0 the system picks the number.
    port_ = acceptor_.local_endpoint().port();
    // Must come before the thread starts: io_.run returns at once when there is nothing to wait
    // for.
    accept();
    thread_ = std::thread([this] { io_.run(); });
    return port_;
  }

  int port() const override { return port_; }

  // Does nothing when the thread never started or was already joined, so the destructor can call
  // it again. It must not be called from the answer handler, which runs on the thread joined here.
  void stop() override {
    if (!thread_.joinable()) return;
    asio::post(io_, [this] {
      beast::error_code ignored;
      acceptor_.close(ignored);
    });
    io_.stop();
    thread_.join();
  }

 private:
  void accept() {
    acceptor_.async_accept([this](beast::error_code error, tcp::socket socket) {
      if (error == asio::error::operation_aborted) return;
      if (!error) admit(std::move(socket));
      accept();
    });
  }

  // A slot under the caps, else a health slot, else the connection is closed.
  void admit(tcp::socket socket) {
    beast::error_code error;
    const tcp::endpoint peer = socket.remote_endpoint(error);
    if (error) return;
    const std::string address = peer.address().to_string();
    // This creates an entry of 0 for a new address; when no normal slot is given, it is taken out
    // again below.
    int& of_address = slots_.by_address[address];
    if (slots_.open < kMaxConnections && of_address < kMaxPerAddress) {
      ++slots_.open;
      ++of_address;
      // The handler that read starts holds the only lasting reference; the temporary pointer here
      // ends with the statement.
      std::make_shared<Session>(std::move(socket), answer_, slots_, address)->read();
      return;
    }
    if (of_address == 0) slots_.by_address.erase(address);
    // Finished sessions go first, so that they do not count against the four slots.
    std::erase_if(slots_.health, [](const Slots::Held& held) { return held.session.expired(); });
    const auto now = std::chrono::steady_clock::now();
    if (slots_.health.size() >= kHealthSlots) {
      // The front is the oldest, so testing it is enough. With slots taken at 0, 50, 100 and 150
      // ms, a newcomer at 180 ms is closed, while one at 250 ms replaces the first.
      if (now - slots_.health.front().since < kHealthChance) {
        beast::error_code ignored;
        socket.close(ignored);
        return;
      }
      if (auto oldest = slots_.health.front().session.lock()) oldest->cancel();
      slots_.health.pop_front();
    }
    auto session = std::make_shared<Session>(std::move(socket), answer_, slots_, "");
    slots_.health.push_back({session, now});
    session->read();
  }

  // Sessions left in the context when it goes refer to these two.
  Handler answer_;
  Slots slots_;
  // Members are destroyed in reverse order: the acceptor, then this context with its remaining
  // sessions, whose destructors still use slots_. The 1 tells Asio that a single thread runs it.
  asio::io_context io_{1};
  tcp::acceptor acceptor_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace

// When binding fails no thread has been started, and the unused Admin is simply destroyed.
// Otherwise the server runs until stop is called or the returned pointer goes.
Result<std::unique_ptr<AdminServer>> AdminServer::start(const std::string& host, int port,
                                                        Handler answer) {
  auto admin = std::make_unique<Admin>(std::move(answer));
  Result<int> bound = admin->bind(host, port);
  if (!bound) return bound.failure();
  return std::unique_ptr<AdminServer>(std::move(admin));
}

}  // namespace ferrolt::relay
