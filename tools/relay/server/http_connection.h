// What the server's files share: the listener (Server) and one client
// connection (Connection), on Boost.Asio and Boost.Beast.
//
// A connection's life, by file:
//   connection_start.cpp      PROXY header, per-address cap, TLS handshake
//   connection_reading.cpp    the head, its checks, the token, the body
//   connection_answering.cpp  hook and endpoint on a worker, the answer,
//                             lingering close, stop
//   connection_transfer.cpp   budgets, minimum rates and the answer's
//                             deadline while a body or answer travels
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "limits/rate_limit.h"
#include "limits/relay_limits.h"
#include "server/http_server.h"
#include "server/worker_pool.h"

namespace ferrolt::relay::https {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using error_code = boost::system::error_code;

constexpr std::size_t kHeadReadSize = 4096;

// 503 when the workers' queue, the body or answer budget or the client's share is full.
Response busy_answer();

class Server;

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
  // What the rate timer checks.
  enum class Watch { None, Body, Answer };

  // --- Reading ---
  void read_head();
  void on_head_read(error_code ec, std::size_t n);
  // The first byte of a head starts its clock.
  void begin_head();
  // Reads up to `size` more bytes onto in_, then calls `then`.
  void read_more(std::size_t size, void (Connection::*then)(error_code, std::size_t));
  void take_head();
  void after_authorize(std::variant<int64_t, Response> checked);
  void read_body();
  void feed_body();
  void on_body_read(error_code ec, std::size_t n);
  // Appends what arrived of a body of declared length, taking budget first.
  bool take_sized_body();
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
  // The next slice of a sliced answer, read on a worker.
  void fetch_slice();
  void after_answer();
  void refuse(Response response, Refusal why, bool body_unread = true);

  // --- Closing ---
  void linger();
  void drain_more();
  void on_linger_read(error_code ec, std::size_t n);
  void close_now();

  // The answer to a body above the endpoint's limit: 413 for a piece, 400
  // for a JSON body (no request of ours is that large).
  Response too_large() const;
  void expire_in(std::chrono::steady_clock::duration stall);

  // --- Transfers (connection_transfer.cpp) ---
  // Holds `bytes` of the body budget in all for this request; false when
  // the budget or the client's share has no room.
  bool hold_body_bytes(std::size_t bytes);
  void release_budget();
  bool take_answer_budget(std::size_t bytes);
  void release_answer_budget();
  // Checks the minimum rate (and an answer's deadline) while a body or a
  // long answer travels, until `watch_` is None again.
  void watch_rate(Watch what);
  void on_rate_check();
  beast::tcp_stream& tcp() { return beast::get_lowest_layer(stream_); }

  Server& server_;
  const uint64_t id_;
  beast::ssl_stream<beast::tcp_stream> stream_;
  asio::steady_timer delay_;
  asio::steady_timer peek_timer_;
  std::optional<IpAddress> peer_;
  std::optional<IpAddress> client_;  // the peer, or the client a PROXY header named
  ConnectionCap::Slot slot_;
  bool examined_ = false;
  std::string proxy_header_;
  State state_ = State::Handshake;
  bool stopping_ = false;
  bool first_request_ = true;

  std::string in_;  // bytes read and not yet parsed
  std::size_t scanned_ = 0;
  std::optional<http::request_parser<http::string_body>> parser_;
  Request request_;
  Route route_;
  std::optional<int64_t> device_;
  bool keep_alive_ = true;
  bool expect_continue_ = false;
  bool head_only_ = false;
  Clock::time_point started_;
  Clock::time_point deadline_;
  // The client as the per-address limits key it; empty (no share of one)
  // without those limits and for a trusted proxy's own requests.
  std::string budget_key_;
  std::size_t budget_taken_ = 0;
  std::size_t read_size_ = kHeadReadSize;
  std::string sized_body_;  // a body of declared length as it arrives
  RateFloor floor_;
  asio::steady_timer rate_timer_;
  Watch watch_ = Watch::None;
  bool cut_slow_ = false;

  std::string out_;
  std::size_t written_ = 0;
  std::shared_ptr<SlicedBody> sliced_;
  uint64_t sliced_sent_ = 0;  // bytes of the sliced body read so far
  std::size_t answer_taken_ = 0;
  Clock::time_point answer_deadline_;
  int answered_status_ = 0;
  bool log_answer_ = false;
  bool close_after_ = false;
  bool linger_after_ = false;
  std::size_t lingered_ = 0;
  char drain_[16384];
};

class Server final : public HttpServer {
 public:
  explicit Server(const ServerSetup& setup);
  ~Server() override;

  // Sets up TLS: the suites and the certificate with its key.
  Status load_tls();
  Result<int> bind() override;
  bool serve() override;
  void stop() override;

  // For connections.
  Service& service() { return *setup_.service; }
  RequestHook* hook() { return setup_.hook; }
  RelayObserver& observer() { return observer_; }
  Operations* operations() { return setup_.operations; }
  SharedBudget& body_budget() { return body_budget_; }
  SharedBudget& answer_budget() { return answer_budget_; }
  const TransferSettings& transfer() const { return setup_.transfer; }
  // Freed memory goes back to the system now and then (glibc keeps it).
  void released(std::size_t bytes) { released_ += bytes; }
  WorkerPool& workers() { return workers_; }
  bool stopping() const { return stopping_.load(); }
  void forget(uint64_t id) {
    std::lock_guard lock(connections_mutex_);
    connections_.erase(id);
  }

 private:
  void run_io();
  void accept();
  void trim_now_and_then();

  ServerSetup setup_;
  RelayObserver& observer_;
  asio::io_context io_;
  ssl::context tls_;
  tcp::acceptor acceptor_;
  asio::steady_timer accept_pause_{acceptor_.get_executor()};
  SharedBudget body_budget_;
  SharedBudget answer_budget_;
  std::atomic<std::size_t> released_{0};
  asio::steady_timer trim_timer_{acceptor_.get_executor()};
  WorkerPool workers_;
  std::atomic<bool> stopping_{false};
  std::mutex connections_mutex_;
  uint64_t next_id_ = 1;
  std::unordered_map<uint64_t, std::weak_ptr<Connection>> connections_;
};

template <class Job, class Done>
bool Connection::on_worker(Job job, Done done) {
  auto guard = asio::make_work_guard(stream_.get_executor());
  return server_.workers().try_post([self = shared_from_this(), job = std::move(job),
                                     done = std::move(done), guard = std::move(guard)]() mutable {
    auto result = job();
    asio::post(self->stream_.get_executor(),
               [self, done = std::move(done), result = std::move(result)]() mutable {
                 done(std::move(result));
               });
  });
}

}  // namespace ferrolt::relay::https
