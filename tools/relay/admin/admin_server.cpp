#include "admin/admin_server.h"

#include <atomic>
#include <chrono>
#include <thread>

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
constexpr auto kRequestTime = std::chrono::seconds(10);
constexpr int kMaxConnections = 32;

std::string message_body(const std::string& message) {
  return nlohmann::json{{"message", message}}.dump();
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, const AdminServer::Handler& answer, std::atomic<int>& open)
      : stream_(std::move(socket)), answer_(answer), open_(open) {}
  ~Session() { open_.fetch_sub(1); }

  void read() {
    parser_.emplace();
    parser_->header_limit(kMaxHead);
    parser_->body_limit(0);
    stream_.expires_after(kRequestTime);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code error, std::size_t) {
                       self->on_read(error);
                     });
  }

 private:
  void on_read(beast::error_code error) {
    if (error == http::error::end_of_stream) return close();
    if (error) {
      if (error == beast::error::timeout) return;
      // A request too large or malformed gets one answer, then the end.
      return send(400, "application/json", message_body("The request is malformed."), false);
    }
    const auto& request = parser_->get();
    const std::string_view target(request.target().data(), request.target().size());
    const std::string_view path = target.substr(0, target.find('?'));
    const bool keep = request.keep_alive();
    if (path != "/healthz" && path != "/metrics") {
      return send(404, "application/json", message_body("There is no such endpoint."), keep);
    }
    if (request.method() != http::verb::get) {
      return send(405, "application/json", message_body("This endpoint takes GET only."), keep);
    }
    AdminAnswer answer = answer_(path);
    send(answer.status, answer.content_type, std::move(answer.body), keep);
  }

  void send(int status, const std::string& type, std::string body, bool keep) {
    auto response = std::make_shared<http::response<http::string_body>>();
    response->result(static_cast<unsigned>(status));
    response->version(11);
    response->set(http::field::content_type, type);
    response->set(http::field::cache_control, "no-store");
    response->body() = std::move(body);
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

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  const AdminServer::Handler& answer_;
  std::atomic<int>& open_;
};

class Admin final : public AdminServer {
 public:
  explicit Admin(Handler answer) : answer_(std::move(answer)), acceptor_(io_) {}
  ~Admin() override { stop(); }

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
    port_ = acceptor_.local_endpoint().port();
    accept();
    thread_ = std::thread([this] { io_.run(); });
    return port_;
  }

  int port() const override { return port_; }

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
      if (!error) {
        if (open_.fetch_add(1) >= kMaxConnections) {
          open_.fetch_sub(1);
          beast::error_code ignored;
          socket.close(ignored);
        } else {
          std::make_shared<Session>(std::move(socket), answer_, open_)->read();
        }
      }
      accept();
    });
  }

  // Sessions left in the context when it goes refer to these two.
  Handler answer_;
  std::atomic<int> open_{0};
  asio::io_context io_{1};
  tcp::acceptor acceptor_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace

Result<std::unique_ptr<AdminServer>> AdminServer::start(const std::string& host, int port,
                                                        Handler answer) {
  auto admin = std::make_unique<Admin>(std::move(answer));
  Result<int> bound = admin->bind(host, port);
  if (!bound) return bound.failure();
  return std::unique_ptr<AdminServer>(std::move(admin));
}

}  // namespace ferrolt::relay
