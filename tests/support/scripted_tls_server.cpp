/*
 * Runs a single-threaded TLS server on loopback whose answers come from a callback. The
 * constructor loads the certificate, listens and starts the thread last; serve() polls the
 * listening socket and a wake pipe and hands each accepted connection to serve_connection(), which
 * reads one request, records it and sends the callback's bytes. The callback runs on the server
 * thread, while requests() copies the shared list under the mutex for other threads.
 */
#include "scripted_tls_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "relay_process.h"

namespace ferrolt::test {
namespace {

SSL_CTX* context(void* ctx) {
  return static_cast<SSL_CTX*>(ctx);
}

// The Content-Length of a request head, 0 when it has none.
std::size_t content_length(const std::string& head) {
  std::string lower;
  for (char c : head) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::size_t at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  // 17 is the length of the searched text with its CRLF and colon; strtoull skips the blanks that
  // follow. Lowering changes no offsets, so `at` holds for `head` too.
  return static_cast<std::size_t>(std::strtoull(head.c_str() + at + 17, nullptr, 10));
}

}  // namespace

ScriptedTlsServer::ScriptedTlsServer(Reply reply, const std::string& certificate)
    : reply_(std::move(reply)) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  ctx_ = ctx;
  const std::string pki = test_pki();
  if (!ctx ||
      SSL_CTX_use_certificate_chain_file(ctx, (pki + "/" + certificate + ".pem").c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, (pki + "/" + certificate + ".key").c_str(),
                                  SSL_FILETYPE_PEM) != 1) {
    // A constructor that throws runs no destructor, so what it acquired is released by hand;
    // SSL_CTX_free accepts null.
    SSL_CTX_free(ctx);
    throw std::runtime_error("cannot load the test certificate " + certificate);
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
      ::pipe2(wake_pipe_, O_CLOEXEC) != 0) {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    SSL_CTX_free(ctx);
    throw std::runtime_error("the scripted server cannot listen");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

ScriptedTlsServer::~ScriptedTlsServer() {
  const char stop = 1;
  // The byte is never read, so serve() still finds it after a connection that kept it busy; join()
  // waits for that connection to end.
  [[maybe_unused]] const ssize_t ignored = ::write(wake_pipe_[1], &stop, 1);
  thread_.join();
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
  ::close(listen_fd_);
  SSL_CTX_free(context(ctx_));
}

std::string ScriptedTlsServer::url() const {
  return "https://127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> ScriptedTlsServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void ScriptedTlsServer::serve() {
  while (true) {
    pollfd ready[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (::poll(ready, 2, -1) < 0) continue;
    // Checked before the listener, so a stop wins over clients still queued.
    if (ready[1].revents) return;
    if (!ready[0].revents) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    serve_connection(fd);
    ::close(fd);
  }
}

void ScriptedTlsServer::serve_connection(int fd) {
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  SSL* ssl = SSL_new(context(ctx_));
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) != 1) {
    SSL_free(ssl);
    return;
  }
  // Counted after the handshake, so a failed one uses up no number.
  const int number = connections_++;
  std::string request;
  char buffer[16384];
  std::size_t wanted = std::string::npos;
  while (request.size() < 64 * 1024 * 1024) {
    const std::size_t head_end = request.find("\r\n\r\n");
    if (head_end != std::string::npos && wanted == std::string::npos) {
      // A 34-byte head with "Content-Length: 5" gives 34 + 4 + 5 = 43 bytes to wait for.
      wanted = head_end + 4 + content_length(request.substr(0, head_end + 2));
    }
    if (wanted != std::string::npos && request.size() >= wanted) break;
    const int got = SSL_read(ssl, buffer, sizeof buffer);
    if (got <= 0) break;
    request.append(buffer, static_cast<std::size_t>(got));
  }
  {
    // Recorded before answering, so a client that has its answer finds its request in requests().
    // A request cut short is kept as far as it came.
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }
  const std::string answer = reply_(number, request);
  std::size_t sent = 0;
  while (sent < answer.size()) {
    const int wrote =
        SSL_write(ssl, answer.data() + sent,
                  static_cast<int>(std::min<std::size_t>(answer.size() - sent, 1 << 20)));
    if (wrote <= 0) break;
    sent += static_cast<std::size_t>(wrote);
  }
  // Sends the close notice without waiting for the peer's; the descriptor stays open for serve()
  // to close.
  SSL_shutdown(ssl);
  SSL_free(ssl);
}

}  // namespace ferrolt::test
