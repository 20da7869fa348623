/*
 * Finishes the TLS handshake first and only then makes the socket non-blocking, so that later
 * reads and writes return at once and SSL_get_error tells an idle connection from one that has
 * ended. What the different read calls take off a connection is collected in one buffer, so a byte
 * used as a probe is not lost to a later answer. A background thread can send through a list of
 * connections that it only borrows. The remaining functions make one plain HTTP exchange and pick
 * single figures out of /proc.
 */
#include "held_connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "relay_process.h"
#include "support.h"

namespace ferrolt::test {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// A failed connection does not throw: connected_ stays false and ssl_ may still be null, so
// connected() has to be checked before sending or reading.
HeldConnection::HeldConnection(int port, const HeldOptions& options) {
  ctx_ = SSL_CTX_new(TLS_client_method());
  // The cipher list governs suites up to TLS 1.2 only, so TLS 1.3 has to be ruled out for the list
  // to decide.
  if (options.tls12_ciphers != nullptr) {
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(ctx_, options.tls12_ciphers);
  }
  SSL_CTX_load_verify_locations(ctx_, (test_pki() + "/ca.pem").c_str(), nullptr);
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  fd_ = connect_loopback(port, std::chrono::seconds(60), options.receive_buffer);
  if (fd_ < 0) return;
  if (!options.before_tls.empty() &&
      ::send(fd_, options.before_tls.data(), options.before_tls.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(options.before_tls.size())) {
    return;
  }
  ssl_ = SSL_new(ctx_);
  SSL_set_fd(ssl_, fd_);
  SSL_set1_host(ssl_, "127.0.0.1");
  // SSL_get_error reads the thread's error queue: what an earlier
  // connection left there must not count against this one.
  ERR_clear_error();
  connected_ = SSL_connect(ssl_) == 1;
  if (connected_) ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

HeldConnection::~HeldConnection() {
  // SSL_set_fd leaves closing the socket to its owner, so SSL_free does not do it and the
  // descriptor is closed separately.
  if (ssl_ != nullptr) SSL_free(ssl_);
  SSL_CTX_free(ctx_);
  if (fd_ >= 0) ::close(fd_);
}

bool HeldConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    ERR_clear_error();
    const int wrote = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
    if (wrote <= 0) {
      // OpenSSL wants a refused write repeated with the same bytes, which holds because the view
      // is shortened only after a success.
      if (SSL_get_error(ssl_, wrote) != SSL_ERROR_WANT_WRITE || !wait(POLLOUT)) return false;
      continue;
    }
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return true;
}

int HeldConnection::local_port() const {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (!connected_ || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return 0;
  }
  return ntohs(address.sin_port);
}

bool HeldConnection::held() {
  char byte;
  ERR_clear_error();
  const int got = SSL_read(ssl_, &byte, 1);
  if (got > 0) {
    received_ += byte;
    return false;
  }
  return SSL_get_error(ssl_, got) == SSL_ERROR_WANT_READ;
}

bool HeldConnection::read_some(std::size_t most) {
  char buffer[4096];
  while (most > 0) {
    ERR_clear_error();
    const int got = SSL_read(ssl_, buffer, static_cast<int>(std::min(most, sizeof buffer)));
    if (got <= 0) return SSL_get_error(ssl_, got) == SSL_ERROR_WANT_READ;
    received_.append(buffer, static_cast<std::size_t>(got));
    most -= static_cast<std::size_t>(got);
  }
  return true;
}

std::string HeldConnection::answer(std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  char buffer[16384];
  // The deadline is checked between reads and one wait lasts up to a second, so the limit can be
  // overrun by about that much. The result also holds what earlier calls read.
  while (Clock::now() < deadline) {
    ERR_clear_error();
    const int got = SSL_read(ssl_, buffer, sizeof buffer);
    if (got > 0) {
      received_.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    if (SSL_get_error(ssl_, got) != SSL_ERROR_WANT_READ || !wait(POLLIN)) break;
  }
  return received_;
}

bool HeldConnection::wait(short events) {
  pollfd one{fd_, events, 0};
  // A timeout gives 0 and counts as success; the callers then simply try again.
  return ::poll(&one, 1, 1000) >= 0;
}

Trickle::Trickle(std::vector<std::unique_ptr<HeldConnection>>& held, char byte,
                 std::chrono::milliseconds every)
    : thread_([this, &held, byte, every] {
        // done_ is declared before thread_ and is therefore set before this loop first reads it.
        // The vector is used by reference without a lock, so it must outlive the thread and stay
        // unchanged until stop() returns.
        while (!done_) {
          for (auto& connection : held) connection->send(std::string_view(&byte, 1));
          // Sleeping in steps of 10 ms lets stop() return soon instead of sitting out the whole
          // interval, 500 ms by default.
          for (auto slept = std::chrono::milliseconds(0); slept < every && !done_;
               slept += std::chrono::milliseconds(10)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        }
      }) {}

void Trickle::stop() {
  done_ = true;
  if (thread_.joinable()) thread_.join();
}

std::string proxy_v1(const std::string& client) {
  return "PROXY TCP4 " + client + " 127.0.0.1 40000 443\r\n";
}

PlainAnswer plain_request(int port, const std::string& method, const std::string& path) {
  return plain_request_on(connect_loopback(port, std::chrono::seconds(20)), method, path);
}

PlainAnswer plain_request_on(int fd, const std::string& method, const std::string& path) {
  PlainAnswer answer;
  if (fd < 0) return answer;
  const std::string request =
      method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
      static_cast<ssize_t>(request.size())) {
    std::string got;
    char buffer[16384];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
      got.append(buffer, static_cast<std::size_t>(n));
    }
    const std::size_t head_end = got.find("\r\n\r\n");
    // In "HTTP/1.1 200 OK" the code starts at index 9, and the body follows the four characters
    // that end the head. An answer without a complete head leaves the status at -1.
    if (got.compare(0, 5, "HTTP/") == 0 && head_end != std::string::npos) {
      answer.status = std::stoi(got.substr(9, 3));
      answer.body = got.substr(head_end + 4);
    }
  }
  ::close(fd);
  return answer;
}

long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The label has 6 characters; atol skips the blanks after it and stops at the unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

long queued_for_peer(int port, int peer_port) {
  // Lines of "sl local_address rem_address st tx_queue:rx_queue ...", with
  // addresses as HEX_IP:HEX_PORT and the queues in hexadecimal.
  char local[32];
  char remote[32];
  // On a little-endian machine the table shows the loopback address with its bytes reversed. Ports
  // are plain hexadecimal: 443 becomes 01BB.
  std::snprintf(local, sizeof local, "0100007F:%04X", static_cast<unsigned>(port));
  std::snprintf(remote, sizeof remote, "0100007F:%04X", static_cast<unsigned>(peer_port));
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, from, to, state, queues;
    if (!(fields >> slot >> from >> to >> state >> queues)) continue;
    if (from != local || to != remote) continue;
    // For "00000A00:00000000" the part before the colon is 00000A00, which gives 2560 bytes.
    return std::strtol(queues.substr(0, queues.find(':')).c_str(), nullptr, 16);
  }
  return -1;
}

}  // namespace ferrolt::test
