// Clients that hold on to the relay, for the tests and benchmarks of its
// limits: a TLS connection driven a few bytes at a time without blocking
// (optionally behind bytes sent before TLS, as a front proxy sends its PROXY
// header, and with a small receive buffer, as a slow reader has), a thread
// that keeps such connections trickling, one plain HTTP request to the admin
// port, and the relay's resident memory as /proc shows it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

namespace ferrolt::test {

struct HeldOptions {
  // Offer only these TLS 1.2 suites (and no TLS 1.3); all when null.
  const char* tls12_ciphers = nullptr;
  // Sent on the TCP connection before the TLS handshake.
  std::string before_tls;
  // SO_RCVBUF before connecting (0: the system's), so that the relay's
  // answer stays in the relay instead of in this side's buffers.
  int receive_buffer = 0;
};

// One TLS connection to the relay on 127.0.0.1, verified against the test CA.
class HeldConnection {
 public:
  explicit HeldConnection(int port, const HeldOptions& options = {});
  explicit HeldConnection(int port, const char* tls12_ciphers)
      : HeldConnection(port, HeldOptions{tls12_ciphers, {}, 0}) {}
  ~HeldConnection();
  HeldConnection(const HeldConnection&) = delete;
  HeldConnection& operator=(const HeldConnection&) = delete;

  bool connected() const { return connected_; }

  // Sends the bytes, waiting while the relay's side is full; false when the
  // relay no longer takes them.
  bool send(std::string_view bytes);
  // True while the relay has neither answered nor closed the connection.
  bool held();
  // Reads what has arrived, up to `most` bytes, without waiting; false once
  // the relay has closed.
  bool read_some(std::size_t most);
  // Everything the relay sends until it closes or `limit` passes.
  std::string answer(std::chrono::seconds limit = std::chrono::seconds(60));
  // What was read so far.
  const std::string& received() const { return received_; }
  // This side's TCP port (0 when not connected).
  int local_port() const;

 private:
  bool wait(short events);

  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool connected_ = false;
  std::string received_;
};

// Sends `byte` on each held connection every `every`, so that no stall limit
// closes them while a test needs them.
class Trickle {
 public:
  Trickle(std::vector<std::unique_ptr<HeldConnection>>& held, char byte,
          std::chrono::milliseconds every = std::chrono::milliseconds(500));
  ~Trickle() { stop(); }
  void stop();

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// A PROXY protocol header (version 1) naming `client` as an IPv4 client.
std::string proxy_v1(const std::string& client);

struct PlainAnswer {
  int status = -1;
  std::string body;
};

// One plain HTTP request to 127.0.0.1:port (the admin port), on a fresh connection.
PlainAnswer plain_request(int port, const std::string& method, const std::string& path);
// The same on a TCP connection already made (-1: none, no answer), closed after.
PlainAnswer plain_request_on(int fd, const std::string& method, const std::string& path);

// The process's resident memory in KiB (VmRSS in /proc/PID/status); -1 when unknown.
long resident_kib(pid_t pid);

// The bytes that the end on `port` of a TCP connection over 127.0.0.1 with
// `peer_port` holds for its peer, sent and not yet acknowledged or not yet
// sent (tx_queue in /proc/net/tcp); -1 when there is no such connection.
long queued_for_peer(int port, int peer_port);

}  // namespace ferrolt::test
