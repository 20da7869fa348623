// A TLS server of the tests' own for answers that no HTTP server library
// produces: a broken status line, a head that never ends, a body cut short.
// It listens on 127.0.0.1 on a free port with a certificate of the test PKI
// and serves one connection at a time on its own thread.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ferrolt::test {

class ScriptedTlsServer {
 public:
  // Given the connection's number (from 0) and the request's bytes (the head
  // and, by its Content-Length, the body), the bytes to send before closing.
  using Reply = std::function<std::string(int connection, const std::string& request)>;

  // Throws std::runtime_error when it cannot listen. `certificate` as for
  // RelayProcess: "server" or "other-server".
  explicit ScriptedTlsServer(Reply reply, const std::string& certificate = "server");
  ~ScriptedTlsServer();
  ScriptedTlsServer(const ScriptedTlsServer&) = delete;
  ScriptedTlsServer& operator=(const ScriptedTlsServer&) = delete;

  int port() const { return port_; }
  // "https://127.0.0.1:PORT"
  std::string url() const;
  // Every request received so far, in order.
  std::vector<std::string> requests() const;
  // The number of connections that completed the TLS handshake.
  int connections() const { return connections_.load(); }

 private:
  void serve();
  void serve_connection(int fd);

  Reply reply_;
  void* ctx_ = nullptr;  // SSL_CTX
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace ferrolt::test
