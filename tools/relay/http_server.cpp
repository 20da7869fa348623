/*
 * Runs the relay's HTTPS server: it accepts TCP connections, speaks TLS on a few I/O threads,
 * reads each request within its size and time limits, and hands token checks and endpoint work to
 * a worker pool. A connection goes from start() through an optional look at its first bytes and
 * the handshake to read_head(), take_head(), read_body() and dispatch(); answer() then writes the
 * response and either returns to read_head() or closes. The connections share the server's byte
 * budget for bodies, its worker queue and its stopping flag. create() loads the TLS settings, then
 * the caller must bind() before serve(), which blocks until stop() has let the open work end.
 */
#include "http_server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "proxy_protocol.h"
#include "relay_limits.h"
#include "worker_pool.h"

namespace ferrolt::relay {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using error_code = boost::system::error_code;

// Counts the thread that calls serve(), so one fewer is started.
constexpr std::size_t kIoThreads = 4;
constexpr std::size_t kHeadReadSize = 4096;
constexpr std::size_t kBodyReadSize = 64 * 1024;
// An answer goes out in slices of this size, each with its own stall limit, so a slow client that
// keeps taking data is not cut off in the middle of a long answer.
constexpr std::size_t kWriteSlice = 256 * 1024;
// The longest silence accepted while a refused body is drained; kLinger bounds the drain as a
// whole.
constexpr std::chrono::seconds kLingerStall{2};
// How soon a trusted proxy's header that came in part is looked at again.
constexpr std::chrono::milliseconds kProxyHeaderRetry{10};

// TLS 1.3 with OpenSSL's suites; TLS 1.2 only with forward-secret key
// exchange and AEAD ciphers (the common "intermediate" server profile).
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// Sent with 503 both when the workers' queue is full and when the byte budget is used up.
const char* const kBusy = "The relay is busy. Try again shortly.";

// Gives the server a valid observer when the setup names none, so that callers need no null check.
RelayObserver& null_observer() {
  static RelayObserver observer;
  return observer;
}

void log_line(std::string_view method, std::string_view path, int status,
              Clock::time_point started) {
  // The steady clock measures the duration, so a change of the system time cannot make it jump or
  // turn negative; the time stamp below uses the system clock.
  const long long elapsed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  char when[32] = "";
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &utc);
  const std::string line = std::string(when) + " " + printable(method, 16) + " " + printable(path) +
                           " " + std::to_string(status) + " " + std::to_string(elapsed_ms) + "ms\n";
  // The line is built first and written in one call, so that lines from several I/O threads do not
  // mix.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// The head as Beast's parser gets it: control characters other than tab
// inside header lines become spaces. Beast refuses them all, while HTTP lets a
// server keep them; the relay keeps them (a token holding one is just a bad
// token, 401). NUL, bare CR and bare LF never get here (check_head_bytes).
std::string for_parser(std::string_view head) {
  // Each replacement is one byte for one byte, so the copy keeps the head's length; take_head()
  // compares the parser's count with that length. The request line is left as it is, so a control
  // character there still fails to parse.
  std::string copy(head);
  const std::size_t fields = copy.find("\r\n");
  for (std::size_t i = fields == std::string::npos ? copy.size() : fields + 2; i < copy.size();
       ++i) {
    const unsigned char c = static_cast<unsigned char>(copy[i]);
    if ((c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7f) copy[i] = ' ';
  }
  return copy;
}

// The header lines of a head that Beast parsed: names as sent, values
// without the white space around them.
HeaderList header_fields(std::string_view head) {
  // Reads the original head, not for_parser()'s copy, so a value keeps its control characters.
  // Repeated names stay separate entries in the order sent. The line "X-A:  b " gives the name
  // "X-A" and the value "b".
  HeaderList fields;
  std::size_t start = head.find("\r\n");
  if (start == std::string_view::npos) return fields;
  start += 2;
  while (start < head.size()) {
    const std::size_t end = head.find("\r\n", start);
    // The empty line that ends the head has end == start and stops the loop.
    if (end == std::string_view::npos || end == start) break;
    const std::string_view line = head.substr(start, end - start);
    start = end + 2;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    fields.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return fields;
}

class Server;

IpAddress address_of(const asio::ip::address& address) {
  if (address.is_v4()) return IpAddress::v4(address.to_v4().to_uint());
  return IpAddress::from_v6_bytes(address.to_v6().to_bytes().data());
}

// Wall time, for the request limits only; deadlines and durations use the steady Clock.
int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One client connection. Every handler runs on the connection's strand;
// workers hand their results back through it.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server& server, uint64_t id, tcp::socket socket, ssl::context& tls);
  ~Connection();

  void start();
  // From stop(): close what waits for a client, finish what runs.
  void stop();

 private:
  // --- Before TLS: a PROXY header, the per-address cap ---
  void examine_start();
  void peek();
  void on_peeked(std::string_view bytes);
  void admit(const std::optional<IpAddress>& named);
  void handshake();

 private:
  // Tells stop() what may be cut short and expire_in() whether deadline_ applies, which is only in
  // Head and Body. While Authorizing or Working a worker may be reading request_, so the strand
  // must leave it alone. Handshake also covers the look at the first bytes before TLS, and Writing
  // also covers the interim 100 answer.
  enum class State {
    Handshake,
    Idle,
    Head,
    Authorizing,
    Body,
    Working,
    Delaying,
    Writing,
    Closing
  };

  // --- Reading ---
  void read_head();
  void on_head_read(error_code ec, std::size_t n);
  void take_head();
  void after_authorize(std::variant<int64_t, Response> checked);
  void read_body();
  void feed_body();
  void on_body_read(error_code ec, std::size_t n);
  void request_complete();

  // --- Working ---
  void dispatch();
  void after_hook(HookVerdict verdict);
  void run_endpoint();
  // Runs `job` on a worker and `done` with its result on this strand; false
  // when the workers' queue is full.
  template <class Job, class Done>
  bool on_worker(Job job, Done done);

  // --- Answering ---
  void answer(Response response, bool body_unread);
  void write_next();
  void on_written(error_code ec, std::size_t n);
  void after_answer();
  void refuse(Response response, Refusal why, bool body_unread = true);

  // --- Closing ---
  void linger();
  void on_linger_read(error_code ec, std::size_t n);
  void close_now();

  // The answer to a body above the endpoint's limit: 413 for a piece, 400
  // for a JSON body (no request of ours is that large).
  Response too_large() const;
  void expire_in(std::chrono::steady_clock::duration stall);
  void release_budget();
  beast::tcp_stream& tcp() { return beast::get_lowest_layer(stream_); }

  // The server must outlive its connections: even the destructor calls back into it.
  Server& server_;
  const uint64_t id_;
  beast::ssl_stream<beast::tcp_stream> stream_;
  // Used for two waits that cannot overlap: the limit on the first bytes before TLS, and later the
  // delay a hook asks for.
  asio::steady_timer delay_;
  asio::steady_timer peek_timer_;
  // Set only when the server has Operations, as is client_; without them both stay empty and
  // take_head() skips the request limits.
  std::optional<IpAddress> peer_;
  std::optional<IpAddress> client_;  // the peer, or the client a PROXY header named
  // Kept until the connection object is destroyed, not just until its socket closes.
  ConnectionCap::Slot slot_;
  // Tells the handler of delay_ that the first bytes are settled, even if that handler was already
  // queued when the timer was cancelled.
  bool examined_ = false;
  // A member because the asynchronous read needs a buffer that outlives the call.
  std::string proxy_header_;
  State state_ = State::Handshake;
  // This connection's own flag, touched only on its strand; the server's flag is atomic and may be
  // set a little earlier.
  bool stopping_ = false;
  bool first_request_ = true;

  std::string in_;  // bytes read and not yet parsed
  // How much of in_ was searched for the end of the head without success, so that a head arriving
  // in small pieces is not searched from the start each time.
  std::size_t scanned_ = 0;
  // Holds a value from a complete head until the request is complete or answered. A Beast parser
  // serves one message, so each request gets a new one.
  std::optional<http::request_parser<http::string_body>> parser_;
  // Worker jobs read this in place, without a copy.
  Request request_;
  Route route_;
  std::optional<int64_t> device_;
  bool keep_alive_ = true;
  bool expect_continue_ = false;
  bool head_only_ = false;
  Clock::time_point started_;
  // The absolute end of the current phase: head, body or linger. Progress moves the stall limit
  // but not this.
  Clock::time_point deadline_;
  // Bytes this connection holds of the server's budget; release_budget() gives back exactly this
  // many.
  std::size_t budget_taken_ = 0;

  // The whole serialized answer. It must not change while a write is under way, since the write
  // reads straight from it.
  std::string out_;
  std::size_t written_ = 0;
  int answered_status_ = 0;
  // Set by answer() and cleared by after_answer(), so that one answer is logged and counted once.
  bool log_answer_ = false;
  bool close_after_ = false;
  // True when the client may still be sending a body nobody will read, so closing at once could
  // cost it the answer.
  bool linger_after_ = false;
  std::size_t lingered_ = 0;
  char drain_[16384];
};

// Owns the I/O context, the listener, the TLS settings and what the connections share. It knows
// its connections only by weak pointers; their pending handlers keep them alive.
class Server final : public HttpServer {
 public:
  explicit Server(const ServerSetup& setup)
      : setup_(setup),
        observer_(setup.observer != nullptr ? *setup.observer : null_observer()),
        tls_(ssl::context::tls_server),
        acceptor_(asio::make_strand(io_)),
        budget_(kMaxBufferedBytes),
        workers_(kWorkers, kWorkQueue) {}

  // Workers stop before the members go, because their jobs use the service and post results to
  // io_.
  ~Server() override { workers_.stop(); }

  // Stops at the first step that fails. With a certificate source in the setup the two files are
  // not read at all.
  Status load_tls() {
    SSL_CTX* ctx = tls_.native_handle();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    // Buffers of idle connections go back to the allocator.
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
    if (SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) != 1) return tls_failure("cannot set ciphers");
    // An encrypted key is refused with a message instead of a prompt on the terminal.
    SSL_CTX_set_default_passwd_cb(ctx, [](char*, int, int, void*) { return 0; });
    if (setup_.certificates != nullptr) return setup_.certificates->attach(ctx);
    if (SSL_CTX_use_certificate_chain_file(ctx, setup_.cert_file.c_str()) != 1) {
      return tls_failure("cannot read the certificate " + setup_.cert_file);
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, setup_.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      return tls_failure("cannot read the private key " + setup_.key_file);
    }
    // Checked once both are loaded, so that a mismatched pair fails at start and not in every
    // handshake.
    if (SSL_CTX_check_private_key(ctx) != 1) {
      return tls_failure("the private key does not belong to the certificate");
    }
    return {};
  }

  // Listens on the first address the host resolves to and returns the real port, so port 0 yields
  // the one the system picked.
  Result<int> bind() override {
    const std::string where = setup_.host + ":" + std::to_string(setup_.port);
    error_code ec;
    tcp::resolver resolver(io_);
    const auto endpoints =
        resolver.resolve(setup_.host, std::to_string(setup_.port), tcp::resolver::passive, ec);
    if (ec || endpoints.empty()) return fail("cannot listen on " + where);
    const tcp::endpoint endpoint = endpoints.begin()->endpoint();
    acceptor_.open(endpoint.protocol(), ec);
    // SO_REUSEADDR only: a second relay must never share the port.
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    // Each step runs only if the ones before succeeded, so ec still holds the first failure when
    // it is reported.
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("cannot listen on " + where + " (" + ec.message() + ")");
    return static_cast<int>(acceptor_.local_endpoint().port());
  }

  // accept() comes first because io_.run() returns at once when it has no work. The threads end
  // when stop() has closed the listener and the last connection has no handler left; a queued
  // worker job holds a work guard, so its result is still delivered. Only then are the workers
  // stopped.
  bool serve() override {
    accept();
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < kIoThreads; ++i) threads.emplace_back([this] { run_io(); });
    run_io();
    for (std::thread& thread : threads) thread.join();
    workers_.stop();
    return true;
  }

  void stop() override {
    // Posted to the acceptor's strand, where accept handlers run too, so a new connection is
    // either in the map already or sees stopping_. This also lets any thread call stop(), and a
    // second call does nothing.
    asio::post(acceptor_.get_executor(), [this] {
      if (stopping_) return;
      stopping_ = true;
      error_code ignored;
      acceptor_.close(ignored);
      accept_pause_.cancel();
      // The strong pointers outlive the lock on purpose: dropping the last one runs ~Connection,
      // which takes the same mutex in forget() and would deadlock under it.
      std::vector<std::shared_ptr<Connection>> open;
      {
        std::lock_guard lock(connections_mutex_);
        for (auto& [id, weak] : connections_) {
          if (auto connection = weak.lock()) open.push_back(std::move(connection));
        }
      }
      for (auto& connection : open) connection->stop();
    });
  }

  // For connections.
  Service& service() { return *setup_.service; }
  RequestHook* hook() { return setup_.hook; }
  RelayObserver& observer() { return observer_; }
  Operations* operations() { return setup_.operations; }
  ByteBudget& budget() { return budget_; }
  WorkerPool& workers() { return workers_; }
  bool stopping() const { return stopping_.load(); }
  void forget(uint64_t id) {
    std::lock_guard lock(connections_mutex_);
    connections_.erase(id);
  }

 private:
  // Reports the oldest error in this thread's OpenSSL queue, so it must be called on the thread
  // that failed, right after the failure.
  Status tls_failure(const std::string& what) {
    char detail[256] = "";
    ERR_error_string_n(ERR_get_error(), detail, sizeof detail);
    return fail(what + " (" + detail + ")");
  }

  // run() may simply be called again after a handler threw, so the thread goes on with the other
  // connections. It returns normally only when no work is left.
  void run_io() {
    while (true) {
      try {
        io_.run();
        return;
      } catch (const std::exception& e) {
        // A handler that throws ends only its own connection.
        const std::string line = std::string("relay failure: ") + e.what() + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
      }
    }
  }

  void accept() {
    // One accept is pending at a time, and its handler starts the next. The new socket gets a
    // strand of its own, which the stream and the timers of its connection then share.
    acceptor_.async_accept(asio::make_strand(io_), [this](error_code ec, tcp::socket socket) {
      if (stopping_) return;
      if (ec) {
        if (ec == asio::error::operation_aborted) return;
        // Out of descriptors, or a connection reset before it was taken: go
        // on after a pause, so that a full table is not polled in a tight loop.
        accept_pause_.expires_after(std::chrono::milliseconds(100));
        // This handler also runs when stop() cancels the pause. The accept it starts then fails on
        // the closed listener, and the check of stopping_ ends the chain.
        accept_pause_.async_wait([this](error_code) { accept(); });
        return;
      }
      std::shared_ptr<Connection> connection;
      {
        std::lock_guard lock(connections_mutex_);
        // An entry leaves the map only in ~Connection, so connections that are closing but still
        // have handlers pending count too. One over the cap is closed before TLS, without an
        // answer.
        if (connections_.size() >= kMaxConnections) {
          observer_.refused(Refusal::TooManyConnections);
          error_code ignored;
          socket.close(ignored);
        } else {
          error_code ignored;
          // Small answers go out at once instead of waiting to be joined with later data.
          socket.set_option(tcp::no_delay(true), ignored);
          const uint64_t id = next_id_++;
          connection = std::make_shared<Connection>(*this, id, std::move(socket), tls_);
          // A weak pointer, so that the map does not keep a finished connection alive.
          connections_[id] = connection;
        }
      }
      // Started after it is registered, so that stop() can find it.
      if (connection) connection->start();
      accept();
    });
  }

 private:
  ServerSetup setup_;
  // Refers to the caller's observer when one was given, which must then outlive the server.
  RelayObserver& observer_;
  // Declared before the members built on it, so that it is created first and destroyed after them.
  asio::io_context io_{static_cast<int>(kIoThreads)};
  ssl::context tls_;
  tcp::acceptor acceptor_;
  asio::steady_timer accept_pause_{acceptor_.get_executor()};
  ByteBudget budget_;
  WorkerPool workers_;
  // Atomic because connections read it on their own strands while stop() sets it on the
  // acceptor's.
  std::atomic<bool> stopping_{false};
  // Guards connections_ and next_id_.
  std::mutex connections_mutex_;
  uint64_t next_id_ = 1;
  std::unordered_map<uint64_t, std::weak_ptr<Connection>> connections_;
};

// Both timers take the stream's executor, so their handlers run on the same strand as the reads
// and writes. The observer's count goes up here and down in the destructor, once each.
Connection::Connection(Server& server, uint64_t id, tcp::socket socket, ssl::context& tls)
    : server_(server),
      id_(id),
      stream_(beast::tcp_stream(std::move(socket)), tls),
      delay_(stream_.get_executor()),
      peek_timer_(stream_.get_executor()) {
  server_.observer().connection_opened();
}

// Runs when the last handler holding the connection is gone, perhaps well after close_now().
Connection::~Connection() {
  release_budget();
  server_.forget(id_);
  server_.observer().connection_closed();
}

// Moves onto the connection's strand before touching its state. Without Operations there is no
// PROXY header and no per-address cap, and TLS starts right away.
void Connection::start() {
  asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
    if (self->server_.stopping()) return self->close_now();
    if (self->server_.operations() != nullptr) return self->examine_start();
    self->handshake();
  });
}

void Connection::handshake() {
  // One stall limit covers the whole handshake, not each of its messages.
  expire_in(kStall);
  stream_.async_handshake(ssl::stream_base::server, [self = shared_from_this()](error_code ec) {
    if (ec) return self->close_now();
    self->state_ = State::Idle;
    self->read_head();
  });
}

// The first bytes decide, before TLS, who the client is: a trusted proxy may
// begin with a PROXY header that names it; anyone else must begin TLS.
void Connection::examine_start() {
  error_code ec;
  const tcp::endpoint remote = tcp().socket().remote_endpoint(ec);
  // Fails when the client is already gone.
  if (ec) return close_now();
  peer_ = address_of(remote.address());
  // The stream's own timeout does not watch waits made on the socket itself, as peek() does, so
  // this timer bounds the whole examination, repeats included.
  delay_.expires_after(kStall);
  delay_.async_wait([self = shared_from_this()](error_code wait_ec) {
    if (wait_ec || self->examined_) return;
    self->server_.observer().refused(Refusal::Deadline);
    self->close_now();
  });
  peek();
}

// Looks at the first bytes without taking them, so that a plain TLS hello is still there for the
// handshake. The wait comes first, so the receive finds data or the end of the stream and does not
// hold up the thread.
void Connection::peek() {
  tcp().socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
    if (ec || self->state_ == State::Closing) return self->close_now();
    char bytes[kMaxProxyV2];
    error_code read_ec;
    const std::size_t n =
        self->tcp().socket().receive(asio::buffer(bytes), tcp::socket::message_peek, read_ec);
    if (read_ec || n == 0) return self->close_now();
    self->on_peeked(std::string_view(bytes, n));
  });
}

void Connection::on_peeked(std::string_view bytes) {
  Operations& operations = *server_.operations();
  const ConnectionStartInfo info = examine_connection_start(bytes);
  // Covers NeedMore as well: a peer that may not send the header is closed at its first bytes,
  // without waiting for the rest.
  if (info.kind != ConnectionStart::NoHeader && !operations.may_send_proxy_header(*peer_)) {
    // Only a trusted proxy may name the client.
    operations.refuse_proxy_header();
    return close_now();
  }
  switch (info.kind) {
    case ConnectionStart::NoHeader:
      return admit(std::nullopt);
    case ConnectionStart::NeedMore:
      // The rest is on its way (the stall limit still holds).
      peek_timer_.expires_after(kProxyHeaderRetry);
      // The peeked bytes are still in the socket, so another wait would be ready at once and spin;
      // the timer spaces the looks apart.
      peek_timer_.async_wait([self = shared_from_this()](error_code ec) {
        if (ec || self->state_ == State::Closing) return self->close_now();
        self->peek();
      });
      return;
    case ConnectionStart::Invalid:
      server_.observer().refused(Refusal::Malformed);
      return close_now();
    case ConnectionStart::ProxyHeader:
      break;
  }
  // Takes the header off the connection; TLS begins right after it.
  proxy_header_.resize(info.length);
  asio::async_read(tcp().socket(), asio::buffer(proxy_header_),
                   [self = shared_from_this(), source = info.source](error_code ec, std::size_t) {
                     if (ec) return self->close_now();
                     self->proxy_header_.clear();
                     self->proxy_header_.shrink_to_fit();
                     self->admit(source);
                   });
}

// Ends the examination. The cap sees both the peer and the client it named; a refused connection
// is closed without an answer, as TLS has not begun.
void Connection::admit(const std::optional<IpAddress>& named) {
  // Set before the cancel, so that a timer handler already queued finds it true and does not close
  // the connection.
  examined_ = true;
  delay_.cancel();
  std::optional<ConnectionCap::Slot> slot = server_.operations()->admit_connection(*peer_, named);
  if (!slot) return close_now();
  slot_ = std::move(*slot);
  client_ = named ? *named : *peer_;
  handshake();
}

// States that wait for the client close at once. A delayed request has its timer cancelled, and
// that handler answers 503. Running work and a write go on: answer() then marks the response as
// the last one, while a request just authorized is dropped before its body is read.
void Connection::stop() {
  asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
    self->stopping_ = true;
    switch (self->state_) {
      case State::Handshake:
      case State::Idle:
      case State::Head:
      case State::Body:
      case State::Closing:
        self->close_now();
        break;
      case State::Delaying:
        self->delay_.cancel();
        break;
      case State::Authorizing:
      case State::Working:
      case State::Writing:
        break;
    }
  });
}

Response Connection::too_large() const {
  // With a hook even a JSON route reads up to the general limit, so what exceeds it gets the plain
  // 413.
  if (route_.json_body && server_.hook() == nullptr) return error_answer(400, kNotJsonObject);
  return error_answer(413, default_message(413));
}

// Sets the stream's timeout to the stall limit or the phase's deadline, whichever comes first.
// With 30 seconds of stall allowed but 5 left to the deadline, it fires in 5, so a client sending
// a byte now and then cannot stretch a phase.
void Connection::expire_in(std::chrono::steady_clock::duration stall) {
  const Clock::time_point at = Clock::now() + stall;
  const bool has_deadline = state_ == State::Head || state_ == State::Body;
  tcp().expires_at(has_deadline && deadline_ < at ? deadline_ : at);
}

// May be called repeatedly: once the count is zero nothing is given back, so answer(), close_now()
// and the destructor can all call it.
void Connection::release_budget() {
  if (budget_taken_ > 0) server_.budget().give_back(budget_taken_);
  budget_taken_ = 0;
}

// --- Reading the head ---

void Connection::read_head() {
  // Runs once for each piece of a head and once after each answer. Bytes left in in_ from an
  // earlier read may already hold the next request, so they are tried before the socket is read.
  if (stopping_) return close_now();
  if (in_.empty()) {
    // Waiting for a request: the idle limit, and no deadline yet.
    state_ = State::Idle;
    expire_in(first_request_ ? kFirstRequestIdle : kKeepAliveIdle);
  } else {
    if (state_ == State::Idle) {
      state_ = State::Head;
      started_ = Clock::now();
      deadline_ = started_ + kHeadDeadline;
    }
    take_head();
    // Any other state means take_head() moved on to a token check, a body or an answer, and that
    // path now owns the connection; a second read here would disturb it.
    if (state_ != State::Head && state_ != State::Idle) return;
    expire_in(kStall);
  }
  const std::size_t old = in_.size();
  // in_ grows first so the socket can write into its tail, and the handler cuts it back to what
  // arrived. Nothing may resize in_ while the read is pending.
  in_.resize(old + kHeadReadSize);
  stream_.async_read_some(asio::buffer(in_.data() + old, kHeadReadSize),
                          [self = shared_from_this(), old](error_code ec, std::size_t n) {
                            self->in_.resize(old + (ec ? 0 : n));
                            self->on_head_read(ec, n);
                          });
}

void Connection::on_head_read(error_code ec, std::size_t) {
  if (ec) {
    // Only a head already begun counts as a missed deadline; a connection that idles out is closed
    // without being counted.
    if (ec == beast::error::timeout && state_ == State::Head) {
      server_.observer().refused(Refusal::Deadline);
    }
    return close_now();
  }
  // The first byte starts the request's clock and the head's deadline; later reads leave both
  // alone.
  if (state_ == State::Idle) {
    state_ = State::Head;
    started_ = Clock::now();
    deadline_ = started_ + kHeadDeadline;
  }
  read_head();
}

// Takes a complete head from in_ when there is one; refuses a head that
// breaks the limits as soon as it does.
void Connection::take_head() {
  // Steps back three bytes because the four-byte end may be split between reads. With 100 bytes
  // scanned that end in CR LF CR and a LF arriving next, the search starts at 97 and finds the end
  // there.
  const std::size_t from = scanned_ >= 3 ? scanned_ - 3 : 0;
  const std::size_t end = in_.find("\r\n\r\n", from);
  if (end == std::string::npos) {
    // A bare LF or CR can end no head of ours: refuse it now rather than wait.
    for (std::size_t i = scanned_ > 0 ? scanned_ - 1 : 0; i < in_.size(); ++i) {
      const bool bare_lf = in_[i] == '\n' && (i == 0 || in_[i - 1] != '\r');
      // A CR that is the last byte so far is not judged yet, since its LF may still come; that is
      // why the loop starts one byte before the new ones.
      const bool bare_cr = in_[i] == '\r' && i + 1 < in_.size() && in_[i + 1] != '\n';
      if (bare_lf || bare_cr) {
        return refuse(error_answer(400, "Every line of the request head must end in CR LF."),
                      Refusal::Malformed);
      }
    }
    scanned_ = in_.size();
    // Without a line end everything so far is the request line, so its own smaller limit applies
    // and the answer is 414 instead of 431.
    const bool in_target = in_.find("\r\n") == std::string::npos;
    if (in_.size() > kMaxHeadBytes || (in_target && in_.size() > kMaxTarget + 64)) {
      return refuse(error_answer(in_target ? 414 : 431, default_message(in_target ? 414 : 431)),
                    Refusal::HeadTooLarge);
    }
    // The state stays Head, which tells read_head() to read on.
    return;
  }
  scanned_ = 0;
  const std::size_t head_size = end + 4;
  const std::string_view head(in_.data(), head_size);
  // A complete head can still be too long, as one read may bring both its excess and its end.
  if (head_size > kMaxHeadBytes) {
    return refuse(error_answer(431, default_message(431)), Refusal::HeadTooLarge);
  }
  if (std::optional<Response> refusal = check_head_bytes(head)) {
    return refuse(std::move(*refusal),
                  refusal->status == 400 ? Refusal::Malformed : Refusal::HeadTooLarge);
  }
  parser_.emplace();
  // One above the relay's own limit, so that the check above decides, with its own answer, and not
  // the parser.
  parser_->header_limit(static_cast<std::uint32_t>(kMaxHeadBytes + 1));
  // The general limit for now, as the parser checks a declared length together with the head;
  // read_body() narrows it to the route's.
  parser_->body_limit(kMaxBody);
  // Makes the parser stop after the head, so that the token is checked before any body byte is
  // parsed.
  parser_->eager(false);
  error_code ec;
  const std::string parsed = for_parser(head);
  const std::size_t used = parser_->put(asio::buffer(parsed.data(), parsed.size()), ec);
  // The copy is as long as the head, so a lower count means the parser stopped early.
  if (ec || !parser_->is_header_done() || used != head.size()) {
    if (ec == http::error::body_limit) {
      return refuse(error_answer(413, default_message(413)), Refusal::BodyTooLarge);
    }
    return refuse(error_answer(400, default_message(400)), Refusal::Malformed);
  }
  const auto& message = parser_->get();
  request_ = Request{};
  request_.method = std::string(message.method_string());
  request_.target = std::string(message.target());
  request_.headers = header_fields(head);
  // What remains is the start of the body or the next request. The view `head` is invalid from
  // here on.
  in_.erase(0, head_size);
  keep_alive_ = message.keep_alive();
  head_only_ = request_.method == "HEAD";
  const auto expect = request_.header("Expect");
  expect_continue_ = expect && equals_ignoring_case(*expect, "100-continue");
  device_.reset();
  // Routed before the framing check, so that a refusal there is already counted under its
  // endpoint.
  route_ = server_.service().route(request_.method, request_.path());
  if (std::optional<Response> refusal = check_framing(request_)) {
    return refuse(std::move(*refusal),
                  refusal->status == 413 ? Refusal::BodyTooLarge : Refusal::Malformed);
  }
  // From now on waits between requests use the keep-alive limit.
  first_request_ = false;
  if (Operations* operations = server_.operations(); operations != nullptr && client_) {
    std::vector<std::string_view> forwarded;
    for (const auto& [name, value] : request_.headers) {
      // Every such line is passed on, in the order received, as the header may be repeated.
      if (equals_ignoring_case(name, "X-Forwarded-For")) forwarded.emplace_back(value);
    }
    const IpAddress client = operations->client_address(*client_, forwarded);
    if (std::optional<LimitRefusal> refusal =
            operations->admit_request(request_.path(), client, wall_ms())) {
      Response refused = error_answer(refusal->status, refusal->message);
      // Sent only when there is a positive wait to tell.
      if (refusal->retry_after_seconds > 0) {
        refused.headers.emplace_back("Retry-After", std::to_string(refusal->retry_after_seconds));
      }
      // Refused before its body is read: the connection carries nothing more.
      return answer(std::move(refused), true);
    }
  }
  if (server_.hook() == nullptr && route_.max_body == 0 &&
      (parser_->chunked() || declared_length(request_) > 0)) {
    // A 404 or 405 (GET bodies are refused above): answered at once, without
    // the body and without the Store.
    return answer(server_.service().handle(request_, std::nullopt), true);
  }
  if (server_.hook() == nullptr && route_.token != TokenKind::None) {
    state_ = State::Authorizing;
    // The client owes nothing while a worker checks the token, so no timeout runs.
    tcp().expires_never();
    const bool posted = on_worker(
        [this] { return server_.service().authorize(request_, route_.token); },
        [this](std::variant<int64_t, Response> checked) { after_authorize(std::move(checked)); });
    if (!posted) refuse(error_answer(503, kBusy), Refusal::WorkQueueFull);
    return;
  }
  read_body();
}

void Connection::after_authorize(std::variant<int64_t, Response> checked) {
  if (auto* refused = std::get_if<Response>(&checked)) {
    // The body stays unread: the connection carries nothing more.
    return answer(std::move(*refused), true);
  }
  // The body has not been read and nothing has been done for this request yet, so it can be
  // dropped.
  if (stopping_) return close_now();
  device_ = std::get<int64_t>(checked);
  read_body();
}

// --- Reading the body ---

void Connection::read_body() {
  state_ = State::Body;
  // Counted from here, so the time the token check took is not charged to the client.
  deadline_ = Clock::now() + kBodyDeadline;
  const bool chunked = parser_->chunked();
  const uint64_t length = declared_length(request_);
  if (!chunked && length == 0) {
    return request_complete();
  }
  // With a hook every endpoint takes up to the general limit, so that the hook
  // sees the request whole; the endpoints refuse what is too large for them.
  const std::size_t limit = server_.hook() != nullptr ? kMaxBody : route_.max_body;
  // A declared length is refused before a single body byte is read; a chunked body meets the same
  // limit in the parser as it grows.
  if (length > limit) return refuse(too_large(), Refusal::BodyTooLarge);
  parser_->body_limit(limit);
  if (!chunked) {
    // The whole declared length is reserved up front, so a body once begun cannot fail halfway for
    // lack of budget.
    if (!server_.budget().take(static_cast<std::size_t>(length))) {
      return refuse(error_answer(503, kBusy), Refusal::BufferBudget);
    }
    budget_taken_ = static_cast<std::size_t>(length);
  }
  if (expect_continue_) {
    // The interim answer is small; it goes out before any body byte is read.
    state_ = State::Writing;
    // Shared with the handler so that the bytes live until the write ends. The body's deadline
    // keeps running meanwhile, though only the stall limit bounds this write.
    auto interim = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
    expire_in(kStall);
    asio::async_write(stream_, asio::buffer(*interim),
                      [self = shared_from_this(), interim](error_code ec, std::size_t) {
                        if (ec) return self->close_now();
                        self->state_ = State::Body;
                        self->feed_body();
                      });
    return;
  }
  feed_body();
}

// Parses what is in in_, then reads more until the body is complete. Bytes behind the body are not
// consumed and stay in in_ for the next request.
void Connection::feed_body() {
  if (stopping_) return close_now();
  parser_->eager(true);
  while (!in_.empty() && !parser_->is_done()) {
    error_code ec;
    const std::size_t used = parser_->put(asio::buffer(in_.data(), in_.size()), ec);
    in_.erase(0, used);
    // The parser wants more than in_ holds, such as the rest of a chunk line; the unparsed bytes
    // stay and the next read is appended.
    if (ec == http::error::need_more) {
      // A chunk line longer than any head of ours is no chunk line.
      if (in_.size() > kMaxHeadBytes) {
        return refuse(error_answer(400, "The request body could not be read."), Refusal::Malformed);
      }
      break;
    }
    if (ec == http::error::body_limit) return refuse(too_large(), Refusal::BodyTooLarge);
    if (ec) {
      return refuse(error_answer(400, "The request body could not be read."), Refusal::Malformed);
    }
    // Without progress the loop would never end.
    if (used == 0) break;
  }
  if (parser_->chunked()) {
    // A chunked body is counted as it grows.
    const std::size_t size = parser_->get().body().size();
    // Only the growth is taken: a body that went from 100 to 160 KiB takes 60 more. This comes
    // before the check for completion, so the last chunk is counted too.
    if (size > budget_taken_) {
      if (!server_.budget().take(size - budget_taken_)) {
        return refuse(error_answer(503, kBusy), Refusal::BufferBudget);
      }
      budget_taken_ = size;
    }
  }
  if (parser_->is_done()) return request_complete();
  expire_in(kStall);
  const std::size_t old = in_.size();
  in_.resize(old + kBodyReadSize);
  stream_.async_read_some(asio::buffer(in_.data() + old, kBodyReadSize),
                          [self = shared_from_this(), old](error_code ec, std::size_t n) {
                            self->in_.resize(old + (ec ? 0 : n));
                            self->on_body_read(ec, n);
                          });
}

void Connection::on_body_read(error_code ec, std::size_t) {
  if (ec) {
    // A client that closes in the middle of its body is dropped without an answer and not counted
    // as a missed deadline.
    if (ec == beast::error::timeout) server_.observer().refused(Refusal::Deadline);
    return close_now();
  }
  feed_body();
}

void Connection::request_complete() {
  // Moved out before the parser that owns it is destroyed. The budget stays taken, since the body
  // is still in memory while the work runs.
  request_.body = std::move(parser_->get().body());
  parser_.reset();
  tcp().expires_never();
  dispatch();
}

// --- Working ---

template <class Job, class Done>
bool Connection::on_worker(Job job, Done done) {
  // The guard keeps the I/O threads running while the job waits or runs, and `self` keeps the
  // connection alive, which is why jobs may capture a bare `this`. When the queue is full neither
  // `job` nor `done` runs, and the caller must answer.
  auto guard = asio::make_work_guard(stream_.get_executor());
  return server_.workers().try_post([self = shared_from_this(), job = std::move(job),
                                     done = std::move(done), guard = std::move(guard)]() mutable {
    auto result = job();
    // Back to the strand, so that `done` may change the connection's state without a lock.
    asio::post(self->stream_.get_executor(),
               [self, done = std::move(done), result = std::move(result)]() mutable {
                 done(std::move(result));
               });
  });
}

void Connection::dispatch() {
  state_ = State::Working;
  if (server_.hook() != nullptr) {
    const bool posted = on_worker([this] { return server_.hook()->inspect(request_); },
                                  [this](HookVerdict verdict) { after_hook(std::move(verdict)); });
    // The body has been read in full, so this refusal need not end the connection.
    if (!posted) refuse(error_answer(503, kBusy), Refusal::WorkQueueFull, false);
    return;
  }
  run_endpoint();
}

// Applies the verdict in a fixed order: delay, drop, ready response, then the endpoint. A verdict
// with a delay of 200 ms and a drop waits first and then drops.
void Connection::after_hook(HookVerdict verdict) {
  if (verdict.delay_ms > 0) {
    state_ = State::Delaying;
    // stop() can only cancel a wait that has begun, so a stop that came while the hook ran is
    // caught here.
    if (stopping_) return answer(error_answer(503, default_message(503)), false);
    delay_.expires_after(std::chrono::milliseconds(verdict.delay_ms));
    // Cleared so that the second pass, after the wait, goes on to the rest of the verdict.
    verdict.delay_ms = 0;
    delay_.async_wait([self = shared_from_this(), verdict = std::move(verdict)](error_code ec) {
      self->state_ = State::Working;
      if (ec || self->stopping_)
        return self->answer(error_answer(503, default_message(503)), false);
      self->after_hook(std::move(verdict));
    });
    return;
  }
  if (verdict.drop) {
    // 499 appears only in the log: no answer is sent, and the observer's request_done() is not
    // called.
    log_line(request_.method, request_.path(), 499, started_);
    error_code ignored;
    tcp().socket().shutdown(tcp::socket::shutdown_both, ignored);
    return close_now();
  }
  if (verdict.response) return answer(std::move(*verdict.response), false);
  run_endpoint();
}

void Connection::run_endpoint() {
  state_ = State::Working;
  const bool posted = on_worker([this] { return server_.service().handle(request_, device_); },
                                [this](Response response) { answer(std::move(response), false); });
  if (!posted) refuse(error_answer(503, kBusy), Refusal::WorkQueueFull, false);
}

// --- Answering ---

void Connection::refuse(Response response, Refusal why, bool body_unread) {
  server_.observer().refused(why);
  // No request has begun in these states, so without this the logged duration would count from an
  // earlier request or from no start at all.
  if (state_ == State::Idle || state_ == State::Handshake) started_ = Clock::now();
  answer(std::move(response), body_unread);
}

void Connection::answer(Response response, bool body_unread) {
  // The request is over for the budget: its bytes are given back before the answer is written,
  // which may take long.
  release_budget();
  parser_.reset();
  // After an unread body the start of the next request cannot be found, so the connection must
  // end. Decided before serialize(), which builds the answer from this flag.
  if (body_unread || !keep_alive_ || stopping_ || server_.stopping()) response.close = true;
  linger_after_ = body_unread;
  close_after_ = response.close;
  answered_status_ = response.status;
  log_answer_ = true;
  out_ = serialize(response, head_only_);
  written_ = 0;
  state_ = State::Writing;
  write_next();
}

// Writes one slice and renews the stall limit. An answer of 600 KiB goes out as 256, 256 and 88
// KiB.
void Connection::write_next() {
  expire_in(kStall);
  const std::size_t size = std::min(kWriteSlice, out_.size() - written_);
  asio::async_write(
      stream_, asio::buffer(out_.data() + written_, size),
      [self = shared_from_this()](error_code ec, std::size_t n) { self->on_written(ec, n); });
}

void Connection::on_written(error_code ec, std::size_t n) {
  if (ec) {
    // An answer that could not be delivered is still logged, with the status it was meant to have.
    after_answer();
    return close_now();
  }
  written_ += n;
  if (written_ < out_.size()) return write_next();
  after_answer();
  if (close_after_) return linger();
  out_.clear();
  out_.shrink_to_fit();
  request_ = Request{};
  head_only_ = false;
  // Gives back the room a large body left in in_, unless enough of the next requests is already
  // waiting there.
  if (in_.capacity() > 2 * kHeadReadSize && in_.size() < kHeadReadSize) in_.shrink_to_fit();
  // Idle makes read_head() start a new clock and deadline, even when the next request is already
  // in in_.
  state_ = State::Idle;
  read_head();
}

void Connection::after_answer() {
  if (!log_answer_) return;
  log_answer_ = false;
  // A request refused before its head was parsed has no method or target, and a dash keeps the
  // log's columns in place.
  const std::string_view method =
      request_.method.empty() ? std::string_view("-") : std::string_view(request_.method);
  const std::string_view path = request_.target.empty() ? std::string_view("-") : request_.path();
  log_line(method, path, answered_status_, started_);
  server_.observer().request_done(
      method, route_.endpoint, answered_status_,
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started_));
  // A later request refused before it is routed is then counted under "other", not under this
  // endpoint.
  route_ = Route{};
}

// --- Closing ---

// Ends the sending side so that the client sees the end of the answer, then
// reads and drops what it still sends (a refused body) for a short while, so
// that a client still sending sees the answer instead of a reset.
void Connection::linger() {
  state_ = State::Closing;
  error_code ignored;
  tcp().socket().shutdown(tcp::socket::shutdown_send, ignored);
  // With the body read in full there is nothing to drain.
  if (!linger_after_ || stopping_) return close_now();
  deadline_ = Clock::now() + kLinger;
  lingered_ = 0;
  // Two limits hold: each silence may last kLingerStall, and the whole drain no longer than
  // kLinger.
  tcp().expires_at(std::min(deadline_, Clock::now() + kLingerStall));
  // What is already read counts as read.
  in_.clear();
  in_.shrink_to_fit();
  tcp().socket().async_read_some(
      asio::buffer(drain_),
      [self = shared_from_this()](error_code ec, std::size_t n) { self->on_linger_read(ec, n); });
}

void Connection::on_linger_read(error_code ec, std::size_t n) {
  lingered_ += n;
  // Ends at the client's close, a timeout, too many bytes or the deadline, so a client that keeps
  // sending cannot hold the connection open.
  if (ec || lingered_ > kMaxDrained || Clock::now() >= deadline_) return close_now();
  tcp().expires_at(std::min(deadline_, Clock::now() + kLingerStall));
  // Raw TCP bytes: the client's TLS records are dropped unread.
  tcp().socket().async_read_some(asio::buffer(drain_),
                                 [self = shared_from_this()](error_code ec2, std::size_t n2) {
                                   self->on_linger_read(ec2, n2);
                                 });
}

// May be called more than once and from any state. Closing the socket and cancelling the timers
// makes the pending handlers run with an error; as they finish they let go of the connection, and
// the last one destroys it.
void Connection::close_now() {
  state_ = State::Closing;
  release_budget();
  delay_.cancel();
  peek_timer_.cancel();
  error_code ignored;
  tcp().socket().close(ignored);
}

}  // namespace

// Certificate and key problems are reported here, before any port is opened.
Result<std::unique_ptr<HttpServer>> HttpServer::create(const ServerSetup& setup) {
  auto server = std::make_unique<Server>(setup);
  if (Status loaded = server->load_tls(); !loaded) return loaded.failure();
  return std::unique_ptr<HttpServer>(std::move(server));
}

}  // namespace ferrolt::relay
