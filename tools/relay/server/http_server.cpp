// The listener of the client port: binds, accepts, caps the open
// connections at kMaxConnections, runs the I/O threads and stops them.
// Connections are in connection_*.cpp; TLS is set up in server_tls.cpp.
#include "server/http_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "server/http_connection.h"
#include "server/server_tls.h"

namespace ferrolt::relay {
namespace https {
namespace {

constexpr std::size_t kIoThreads = 4;
constexpr std::chrono::seconds kTrimEvery{5};
constexpr std::size_t kTrimAfterReleased = 16 * 1024 * 1024;
// The bytes an answer may keep queued in the kernel beyond what is in
// flight. Without a limit Linux grows a socket's send buffer up to 4 MiB
// even for a client that reads 1 KiB a second, and the relay filled it at
// once: for 256 slow readers of a piece, 680 MiB of socket memory and 2,800
// slices read from the store and copied within a second, which held up
// every other request meanwhile. Data in flight is not limited by this, so
// a fast reader far away gets its answer as fast as before; the relay tops
// the queue up whenever it falls below the limit.
constexpr int kUnsentLimit = 128 * 1024;
// glibc's own starting figure for blocks it maps from the system and unmaps
// when freed.
constexpr int kMappedBlock = 128 * 1024;

RelayObserver& null_observer() {
  static RelayObserver observer;
  return observer;
}

}  // namespace

Server::Server(const ServerSetup& setup)
    : setup_(setup),
      observer_(setup.observer != nullptr ? *setup.observer : null_observer()),
      io_(static_cast<int>(kIoThreads)),
      tls_(ssl::context::tls_server),
      acceptor_(asio::make_strand(io_)),
      body_budget_(setup.transfer.body_budget, setup.transfer.body_share),
      answer_budget_(setup.transfer.answer_budget, setup.transfer.answer_share),
      workers_(setup.store_workers, kWorkQueue) {}

Server::~Server() {
  workers_.stop();
}

Status Server::load_tls() {
  return configure_tls(tls_.native_handle(), setup_);
}

Result<int> Server::bind() {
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
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("cannot listen on " + where + " (" + ec.message() + ")");
  return static_cast<int>(acceptor_.local_endpoint().port());
}

bool Server::serve() {
#ifdef __GLIBC__
  // glibc maps a block of 128 KiB or more from the system and unmaps it when
  // freed, but once such a block is freed it raises that bound to the
  // block's size (up to 32 MiB), and the free top kept on each thread's heap
  // to twice that. After one 16 MiB piece, slices and bodies then came from
  // some twenty thread heaps, whose free tops stayed resident through
  // malloc_trim: 50 MiB after 256 slow readers had gone. A bound set once
  // stays: they are mapped and given back as they are freed.
  ::mallopt(M_MMAP_THRESHOLD, kMappedBlock);
#endif
  accept();
  trim_now_and_then();
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < kIoThreads; ++i) threads.emplace_back([this] { run_io(); });
  run_io();
  for (std::thread& thread : threads) thread.join();
  workers_.stop();
  return true;
}

void Server::stop() {
  asio::post(acceptor_.get_executor(), [this] {
    if (stopping_) return;
    stopping_ = true;
    error_code ignored;
    acceptor_.close(ignored);
    accept_pause_.cancel();
    trim_timer_.cancel();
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

void Server::run_io() {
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

// Bodies, slices and connections are blocks that glibc keeps for reuse once
// freed, in every thread's arena. Once enough was freed, the free pages go
// back to the system, at most every few seconds (what is trimmed and soon
// used again costs page faults), so that the memory slow clients took
// returns after them.
void Server::trim_now_and_then() {
  trim_timer_.expires_after(kTrimEvery);
  trim_timer_.async_wait([this](error_code ec) {
    if (ec || stopping_) return;
#ifdef __GLIBC__
    if (released_.load() >= kTrimAfterReleased) {
      released_ = 0;
      ::malloc_trim(0);
    }
#endif
    trim_now_and_then();
  });
}

void Server::accept() {
  acceptor_.async_accept(asio::make_strand(io_), [this](error_code ec, tcp::socket socket) {
    if (stopping_) return;
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      // Out of descriptors, or a connection reset before it was taken: go
      // on after a pause, so that a full table is not polled in a tight loop.
      accept_pause_.expires_after(std::chrono::milliseconds(100));
      accept_pause_.async_wait([this](error_code) { accept(); });
      return;
    }
    std::shared_ptr<Connection> connection;
    {
      std::lock_guard lock(connections_mutex_);
      if (connections_.size() >= kMaxConnections) {
        observer_.refused(Refusal::TooManyConnections);
        error_code ignored;
        socket.close(ignored);
      } else {
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
#ifdef TCP_NOTSENT_LOWAT
        ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &kUnsentLimit,
                     sizeof kUnsentLimit);
#endif
        const uint64_t id = next_id_++;
        connection = std::make_shared<Connection>(*this, id, std::move(socket), tls_);
        connections_[id] = connection;
      }
    }
    if (connection) connection->start();
    accept();
  });
}

}  // namespace https

Result<std::unique_ptr<HttpServer>> HttpServer::create(const ServerSetup& setup) {
  auto server = std::make_unique<https::Server>(setup);
  if (Status loaded = server->load_tls(); !loaded) return loaded.failure();
  return std::unique_ptr<HttpServer>(std::move(server));
}

}  // namespace ferrolt::relay
