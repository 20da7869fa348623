#include "pc/relay_client.h"

#include <httplib.h>

#include <cctype>
#include <cerrno>

#ifdef _WIN32
#include <openssl/ssl.h>
#else
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#endif

#include <nlohmann/json.hpp>

#include "common/sys.h"

namespace ferrolt::pc {

namespace {

// Far above the largest piece the relay stores (16 MiB), so a relay that
// sends without end cannot fill the memory.
constexpr size_t kAnswerLimit = 32u << 20;
constexpr size_t kMessageLimit = 300;

// Whether the system can find an address for the name.
bool name_resolves(const std::string& host) {
  std::string name = host;
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') return true;  // an address
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int error = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
  if (found) ::freeaddrinfo(found);
  return error == 0;
}

bool is_host_character(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-';
}

#ifndef _WIN32
// The system's trust roots, found as portable programs find them: a program
// linked with its own OpenSSL knows only the folder it was built for, and
// each family of systems keeps its bundle elsewhere.
struct TrustRoots {
  std::string file;  // a PEM bundle, or empty
  std::string dir;   // a hashed certificate folder, used when there is no file
};

std::string environment_value(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

bool is_regular_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

TrustRoots system_trust_roots() {
  // As in OpenSSL, the environment names them first.
  TrustRoots roots{environment_value("SSL_CERT_FILE"), environment_value("SSL_CERT_DIR")};
  if (!roots.file.empty() || !roots.dir.empty()) return roots;
  static const char* const bundles[] = {
      "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Arch, Gentoo
      "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL
      "/etc/ssl/ca-bundle.pem",                             // openSUSE
      "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // RHEL, CentOS
      "/etc/ssl/cert.pem",                                  // Alpine
  };
  for (const char* bundle : bundles) {
    if (is_regular_file(bundle)) return {bundle, ""};
  }
  return {"", "/etc/ssl/certs"};
}
#endif

}  // namespace

bool is_token_text(const std::string& text) {
  if (text.size() != 43) return false;
  for (char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  }
  return true;
}

Result<std::unique_ptr<RelayClient>> RelayClient::open(const std::string& url,
                                                       const std::optional<std::string>& ca_file) {
  const std::string bad_url =
      "The relay URL must look like https://host[:port], e.g. https://relay.example.net";
  constexpr std::string_view scheme = "https://";
  if (url.compare(0, scheme.size(), scheme) != 0) return fail(bad_url);
  std::string rest = url.substr(scheme.size());
  std::string prefix;
  if (const size_t slash = rest.find('/'); slash != std::string::npos) {
    prefix = rest.substr(slash);
    rest.resize(slash);
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    for (char c : prefix) {
      if (static_cast<unsigned char>(c) <= 0x20 || c == '?' || c == '#' || c == 0x7f) {
        return fail(bad_url);
      }
    }
  }
  std::string host = rest;
  int port = 443;
  if (const size_t colon = rest.rfind(':'); colon != std::string::npos) {
    host = rest.substr(0, colon);
    const std::string digits = rest.substr(colon + 1);
    if (digits.empty() || digits.size() > 5) return fail(bad_url);
    port = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return fail(bad_url);
      port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535) return fail(bad_url);
  }
  if (host.empty()) return fail(bad_url);
  for (char c : host) {
    if (!is_host_character(c)) return fail(bad_url);
  }
#ifdef _WIN32
  // Windows: OpenSSL reads no configuration file, and the roots are those of
  // the Windows root store (the ones the player's browser trusts, with the
  // roots an organisation installs) unless --ca names the only ones. The
  // CA file's UTF-8 name reaches OpenSSL, which opens it with the wide API.
  OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  if (ca_file && ::_waccess(wide_from_utf8(*ca_file).c_str(), 4) != 0) {
    return fail("Cannot read the CA file " + *ca_file + ": " + os_error_text(errno));
  }
#else
  if (ca_file && ::access(ca_file->c_str(), R_OK) != 0) {
    return fail("Cannot read the CA file " + *ca_file + ": " + os_error_text(errno));
  }
  const TrustRoots roots = ca_file ? TrustRoots{*ca_file, ""} : system_trust_roots();
  if (!ca_file && !roots.file.empty() && ::access(roots.file.c_str(), R_OK) != 0) {
    return fail("Cannot read the system's trust roots " + roots.file + ": " + os_error_text(errno));
  }
#endif

  std::unique_ptr<RelayClient> relay(new RelayClient());
  relay->url_ = url;
  relay->host_ = host;
  relay->prefix_ = prefix;
  relay->client_ = std::make_unique<httplib::SSLClient>(host, port);
  relay->client_->enable_server_certificate_verification(true);
#ifdef _WIN32
  if (ca_file) relay->client_->set_ca_cert_path(*ca_file);
#else
  // The file alone when there is one (with SSL_CERT_FILE and SSL_CERT_DIR
  // both set, the file), else the folder.
  relay->client_->set_ca_cert_path(roots.file, roots.dir);
#endif
  relay->client_->set_keep_alive(true);
  // A request whose head and body go out in two writes would otherwise wait
  // for the delayed acknowledgement of the first.
  relay->client_->set_tcp_nodelay(true);
  relay->client_->set_follow_location(false);
  relay->client_->set_connection_timeout(15);
  relay->client_->set_read_timeout(60);
  relay->client_->set_write_timeout(60);
  return relay;
}

RelayClient::~RelayClient() = default;

// One request and its answer, or why none came.
struct RelayClient::Exchange {
  bool answered = false;
  bool too_long = false;
  httplib::Error error = httplib::Error::Success;
  RelayAnswer answer;
};

RelayClient::Exchange RelayClient::exchange(const char* method, const std::string& path,
                                            const std::optional<std::string>& token,
                                            const std::string* body) {
  httplib::Request request;
  request.method = method;
  request.path = prefix_ + path;
  request.set_header("User-Agent", "Ferrolt-PC/0.5");
  if (token) request.set_header("Authorization", "Bearer " + *token);
  if (body) {
    request.body = *body;
    request.set_header("Content-Type", "application/json; charset=utf-8");
  }
  Exchange done;
  request.content_receiver = [&done](const char* data, size_t length, uint64_t, uint64_t) {
    if (done.answer.body.size() + length > kAnswerLimit) {
      done.too_long = true;
      return false;
    }
    done.answer.body.append(data, length);
    return true;
  };
  httplib::Response response;
  done.answered = client_->send(request, response, done.error) && !done.too_long;
  if (!done.answered) return done;
  done.answer.status = response.status;
  if (done.answer.body.empty()) done.answer.body = std::move(response.body);
  if (response.has_header("x-piece-sha256")) {
    done.answer.piece_sha256 = response.get_header_value("x-piece-sha256");
  }
  std::string connection = response.get_header_value("Connection");
  for (char& c : connection) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  kept_open_ = connection != "close";
  return done;
}

Result<RelayAnswer> RelayClient::send(const char* method, const std::string& path,
                                      const std::optional<std::string>& token,
                                      const std::string* body, Repeatable repeatable) {
  const bool reused = kept_open_;
  kept_open_ = false;
  Exchange done = exchange(method, path, token, body);
  // The relay closes a connection that waited unused for a while (2 s), and
  // may do so just as the next request goes out on it: such a request is
  // sent once more on a new connection.
  const bool broke_off =
      !done.answered && !done.too_long &&
      (done.error == httplib::Error::Read || done.error == httplib::Error::Write);
  if (broke_off && reused && repeatable == Repeatable::yes) {
    client_->stop();
    done = exchange(method, path, token, body);
  }
  if (done.too_long) return fail("The relay at " + url_ + " sent an answer that is too long.");
  if (!done.answered) {
    std::string reason;
    switch (done.error) {
      case httplib::Error::Connection:
        // The name that cannot be found is told apart from a relay that
        // is not there to answer.
        reason = name_resolves(host_) ? "no connection could be made (it refused or is not there)"
                                      : "its name " + host_ + " could not be found";
        break;
      case httplib::Error::SSLConnection:
        reason = "the TLS handshake failed";
        break;
      case httplib::Error::SSLServerVerification:
        reason = "its certificate is not trusted for this name";
        break;
      case httplib::Error::SSLLoadingCerts:
        reason = "no trusted roots could be read";
        break;
      case httplib::Error::Read:
      case httplib::Error::Write:
        reason = "the connection broke off";
        break;
      case httplib::Error::ConnectionTimeout:
        reason = "the connection timed out";
        break;
      default:
        reason = "error " + httplib::to_string(done.error);
    }
    return fail("Could not reach the relay at " + url_ + ": " + reason + ".");
  }
  return std::move(done.answer);
}

Result<RelayAnswer> RelayClient::get(const std::string& path,
                                     const std::optional<std::string>& token) {
  return send("GET", path, token, nullptr, Repeatable::yes);
}

Result<RelayAnswer> RelayClient::post_json(const std::string& path,
                                           const std::optional<std::string>& token,
                                           const std::string& body, Repeatable repeatable) {
  return send("POST", path, token, &body, repeatable);
}

Result<RelayAnswer> RelayClient::put_json(const std::string& path,
                                          const std::optional<std::string>& token,
                                          const std::string& body) {
  return send("PUT", path, token, &body, Repeatable::yes);
}

std::string relay_error_message(const RelayAnswer& answer) {
  std::string text = "The relay answered " + std::to_string(answer.status);
  const auto body = nlohmann::json::parse(answer.body, nullptr, false);
  if (body.is_object() && body.contains("message") && body["message"].is_string()) {
    std::string message = utf8_lossy(body["message"].get<std::string>());
    if (message.size() > kMessageLimit) {
      message.resize(kMessageLimit);
      message = utf8_lossy(message) + "...";
    }
    text += ": " + message;
  } else {
    text += ".";
  }
  return text;
}

}  // namespace ferrolt::pc
