// Clients of the relay's ports for the tests of its limits: a TLS
// connection kept open for several requests, a sample of the admin port's
// metrics, and a wait for a line of the relay's log.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <string>
#include <thread>

#include "exposition.h"
#include "held_connection.h"
#include "relay_process.h"
#include "support.h"

namespace ferrolt::test {

// One TLS connection kept open for several requests; it takes any
// certificate and tells which CA issued the one it got.
class KeptConnection {
 public:
  // A TCP connection already made (-1: none), taken over and closed with this.
  struct Socket {
    int fd = -1;
  };

  // `before_tls` goes out first, as a front proxy sends its PROXY header.
  explicit KeptConnection(int port, const std::string& before_tls = "")
      : KeptConnection(Socket{connect_loopback(port, std::chrono::seconds(20))}, before_tls) {}
  KeptConnection(Socket socket, const std::string& before_tls) {
    fd_ = socket.fd;
    if (fd_ < 0) return;
    if (!before_tls.empty() && ::send(fd_, before_tls.data(), before_tls.size(), MSG_NOSIGNAL) !=
                                   static_cast<ssize_t>(before_tls.size())) {
      return;
    }
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) return;
    if (X509* peer = SSL_get1_peer_certificate(ssl_)) {
      char* name = X509_NAME_oneline(X509_get_issuer_name(peer), nullptr, 0);
      issuer_ = name;
      OPENSSL_free(name);
      X509_free(peer);
    }
    connected_ = true;
  }
  ~KeptConnection() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  KeptConnection(const KeptConnection&) = delete;
  KeptConnection& operator=(const KeptConnection&) = delete;

  bool connected() const { return connected_; }
  const std::string& issuer() const { return issuer_; }

  // A GET on this connection; its status, or -1 when no whole answer came.
  int get(const std::string& path, const std::string& method = "GET",
          const std::string& body = "") {
    return send(path, method, body) ? receive() : -1;
  }

  bool send(const std::string& path, const std::string& method = "GET",
            const std::string& body = "") {
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!body.empty()) {
      request +=
          "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\n";
    }
    request += "\r\n" + body;
    return SSL_write(ssl_, request.data(), static_cast<int>(request.size())) > 0;
  }

  // The status of the next answer, or -1.
  int receive() {
    std::string got;
    char buffer[4096];
    while (true) {
      const std::size_t head_end = got.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const std::size_t length_at = lower(got.substr(0, head_end)).find("content-length:");
        const std::size_t length =
            length_at == std::string::npos ? 0 : std::stoul(got.substr(length_at + 15));
        if (got.size() >= head_end + 4 + length) {
          if (got.compare(0, 5, "HTTP/") != 0 || head_end < 12) return -1;
          return std::stoi(got.substr(9, 3));
        }
      }
      const int n = SSL_read(ssl_, buffer, sizeof buffer);
      if (n <= 0) return -1;
      got.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  static std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  }

  SSL_CTX* ctx_ = SSL_CTX_new(TLS_client_method());
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool connected_ = false;
  std::string issuer_;
};

// A relay serving a copy of the test PKI's "server" pair kept in `dir`
// (cert.pem and key.pem), so that a test can replace the files for a reload.
inline RelayOptions with_pair_copied_to(const TempDir& dir) {
  const std::string pki = test_pki();
  RelayOptions options;
  options.cert_file = dir / "cert.pem";
  options.key_file = dir / "key.pem";
  write_file(options.cert_file, *read_file(pki + "/server.pem"));
  write_file(options.key_file, *read_file(pki + "/server.key"));
  return options;
}

// The value of one sample on the admin port; 0 when absent.
inline double metric(const RelayProcess& relay, const std::string& sample) {
  const auto samples = parse_exposition(plain_request(relay.admin_port(), "GET", "/metrics").body);
  const auto found = samples.find(sample);
  return found == samples.end() ? 0 : found->second;
}

// Waits until the relay's log holds `text` `times` times.
inline bool wait_for_log(const RelayProcess& relay, const std::string& text, int times) {
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       std::chrono::steady_clock::now() < deadline;) {
    const std::string log = relay.log();
    int found = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
      ++found;
    }
    if (found >= times) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace ferrolt::test
