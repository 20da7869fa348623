#include "relay_server.h"

#include <httplib.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "test_control.h"
#include "tokens.h"

namespace ferrolt::relay {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxBody = 16 * 1024 * 1024;
constexpr std::size_t kWorkers = 256;
constexpr time_t kStallSeconds = 10;
// A body somewhat above the limit is still read (and dropped) so that the
// client, still sending, gets the 413 instead of a reset connection.
constexpr std::size_t kMaxDrained = 64 * 1024 * 1024;
// JSON bodies are a few hundred bytes; more is not a request of ours.
constexpr std::size_t kMaxJsonBody = 64 * 1024;
constexpr int64_t kAttemptLifetimeMs = 600000;
constexpr const char* kJson = "application/json";

const char* const kBadToken = "The token is missing or unknown.";
const char* const kStorageFailed = "The relay could not use its storage.";
const char* const kStorageUnavailable =
    "The relay cannot reach its storage just now. Try again later.";
const char* const kNotJsonObject = "The request body must be a JSON object.";
const char* const kBadSequence = "The sequence number must be a signed 64-bit decimal number.";
const char* const kNoWaitingPiece = "There is no such waiting piece.";
const char* const kNoAttempt = "There is no such link attempt, or it expired.";

// What the logger and the error handler need to know about the request that
// this worker thread is answering; one connection is served by one thread.
struct RequestTrace {
  std::chrono::steady_clock::time_point started;
  bool has_start = false;
  bool exact = false;        // the answer is sent as set, never given a default body
  bool close_after = false;  // the connection cannot carry another request
};
thread_local RequestTrace trace;
// The socket of the connection this worker thread serves, learnt during the
// TLS handshake (a request the library could not parse carries none).
thread_local int connection_socket = -1;

// The address at the other end of a connected socket.
std::optional<IpAddress> peer_of(int socket) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::nullopt;
  }
  if (address.ss_family == AF_INET) {
    return IpAddress::v4(ntohl(reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr));
  }
  if (address.ss_family == AF_INET6) {
    return IpAddress::from_v6_bytes(
        reinterpret_cast<const sockaddr_in6&>(address).sin6_addr.s6_addr);
  }
  return std::nullopt;
}

// A connection's slot under the per-address cap lives with its SSL object:
// freed with it, so the slot goes when the connection ends.
struct ConnectionSlot {
  Operations* operations;
  ConnectionCap::Slot slot;
};

int connection_slot_index() {
  static const int index = SSL_get_ex_new_index(
      0, nullptr, nullptr, nullptr, [](void*, void* data, CRYPTO_EX_DATA*, int, long, void*) {
        auto* held = static_cast<ConnectionSlot*>(data);
        if (held == nullptr) return;
        held->operations->metrics().connection_closed();
        delete held;
      });
  return index;
}

void note_connection(const SSL* ssl, int where, int) {
  if (!(where & SSL_CB_HANDSHAKE_START)) return;
  connection_socket = SSL_get_fd(ssl);
  trace = RequestTrace{};
  auto* operations = static_cast<Operations*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  // The start of a later handshake on the same connection counts nothing.
  if (operations == nullptr || SSL_get_ex_data(ssl, connection_slot_index()) != nullptr) return;
  const std::optional<IpAddress> peer = peer_of(connection_socket);
  std::optional<ConnectionCap::Slot> slot =
      peer ? operations->admit_connection(*peer, std::nullopt) : ConnectionCap::Slot();
  if (!slot) {
    // Over the cap: the handshake fails at once and the connection ends.
    ::shutdown(connection_socket, SHUT_RDWR);
    return;
  }
  operations->metrics().connection_opened();
  SSL_set_ex_data(const_cast<SSL*>(ssl), connection_slot_index(),
                  new ConnectionSlot{operations, std::move(*slot)});
}

std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

void answer(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(dump(body), kJson);
}

void answer_error(httplib::Response& res, int status, const std::string& message) {
  answer(res, status, json{{"message", message}});
}

std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

void close_connection(httplib::Response& res) {
  res.set_header("Connection", "close");
  trace.close_after = true;
}

std::string default_message(int status) {
  switch (status) {
    case 400:
      return "The request is malformed.";
    case 401:
      return kBadToken;
    case 404:
      return "There is no such endpoint.";
    case 405:
      return "This endpoint does not take this method.";
    case 408:
      return "The request took too long.";
    case 411:
      return "The request body needs a length.";
    case 413:
      return "The request body is larger than 16 MiB.";
    case 414:
      return "The request path is too long.";
    case 415:
      return "The request body must not be encoded.";
    case 431:
      return "The request headers are too large.";
    case 500:
      return kStorageFailed;
    case 503:
      return "The relay is stopping.";
    default:
      return "The request failed.";
  }
}

// Control characters and non-ASCII bytes as \xNN, so that a log line stays one line.
std::string printable(std::string_view text, std::size_t limit = 200) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text.substr(0, limit)) {
    if (c < 0x20 || c >= 0x7f || c == '\\') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  if (text.size() > limit) out += "...";
  return out;
}

std::string_view path_of(const httplib::Request& req) {
  std::string_view target = req.target;
  return target.substr(0, target.find('?'));
}

std::string_view query_of(const httplib::Request& req) {
  std::string_view target = req.target;
  const std::size_t mark = target.find('?');
  return mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
}

std::optional<json> parse_object(const std::string& body) {
  if (body.size() > kMaxJsonBody) return std::nullopt;
  json value = json::parse(body, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

std::optional<std::string> string_member(const json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Splits "/a/b/c" after `prefix` into its remaining segments.
std::vector<std::string_view> segments_after(std::string_view path, std::string_view prefix) {
  std::vector<std::string_view> parts;
  std::string_view rest = path.substr(prefix.size());
  while (true) {
    const std::size_t slash = rest.find('/');
    parts.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return parts;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

class Relay final : public RelayServer {
 public:
  Relay(const RelayOptions& options, std::unique_ptr<Store> store)
      : options_(options),
        store_(std::move(store)),
        server_([this](SSL_CTX& ctx) { return setup_tls(ctx); }) {}

  Status check() {
    if (!server_.is_valid()) {
      return fail(tls_error_.empty() ? "cannot set up TLS" : tls_error_);
    }
    configure();
    return {};
  }

  Result<int> bind() override {
    if (options_.port == 0) {
      const int port = server_.bind_to_any_port(options_.host);
      if (port <= 0) return fail("cannot listen on " + options_.host + ":0");
      return port;
    }
    if (!server_.bind_to_port(options_.host, options_.port)) {
      return fail("cannot listen on " + options_.host + ":" + std::to_string(options_.port));
    }
    return options_.port;
  }

  bool serve() override {
    const bool served = server_.listen_after_bind();
    served_ = true;
    return served;
  }

  void stop() override {
    {
      std::lock_guard lock(stop_mutex_);
      stopping_ = true;
    }
    stop_wake_.notify_all();
    // The library ignores a stop before it runs: a signal right after the
    // "listening" line must still end serve().
    while (!server_.is_running() && !served_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    server_.stop();
  }

 private:
  bool setup_tls(SSL_CTX& ctx) {
    SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
    SSL_CTX_set_info_callback(&ctx, note_connection);
    SSL_CTX_set_app_data(&ctx, options_.operations);
    if (options_.certificates != nullptr) {
      if (Status attached = options_.certificates->attach(&ctx); !attached) {
        tls_error_ = attached.error();
        return false;
      }
      return true;
    }
    // An encrypted key is refused with a message instead of a prompt on the terminal.
    SSL_CTX_set_default_passwd_cb(&ctx, [](char*, int, int, void*) { return 0; });
    auto failed = [this](const std::string& what) {
      char detail[256] = "";
      ERR_error_string_n(ERR_get_error(), detail, sizeof detail);
      tls_error_ = what + " (" + detail + ")";
      return false;
    };
    if (SSL_CTX_use_certificate_chain_file(&ctx, options_.cert_file.c_str()) != 1) {
      return failed("cannot read the certificate " + options_.cert_file);
    }
    if (SSL_CTX_use_PrivateKey_file(&ctx, options_.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      return failed("cannot read the private key " + options_.key_file);
    }
    if (SSL_CTX_check_private_key(&ctx) != 1) {
      return failed("the private key does not belong to the certificate");
    }
    return true;
  }

  void configure() {
    // SO_REUSEADDR only: a second relay must never share the port.
    server_.set_socket_options([](socket_t sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // Each connection holds a worker from its TLS handshake on, so the pool is
    // large and a client that stalls is let go after kStallSeconds: a few
    // dozen idle connections must not keep every other Deck waiting.
    server_.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
    server_.set_tcp_nodelay(true);
    server_.set_payload_max_length(kMaxBody);
    server_.set_read_timeout(kStallSeconds);
    server_.set_write_timeout(kStallSeconds);
    // Short, so that a stop waits little for idle connections.
    server_.set_keep_alive_timeout(2);

    // A client that waits for "100 Continue" before sending a body that is
    // too large learns at once, and sends nothing more on this connection.
    server_.set_expect_100_continue_handler([](const httplib::Request& req,
                                               httplib::Response& res) {
      const std::optional<int64_t> length = parse_sequence(req.get_header_value("Content-Length"));
      if (!length || static_cast<uint64_t>(*length) <= kMaxBody) return 100;
      trace = RequestTrace{std::chrono::steady_clock::now(), true, false, false};
      answer_error(res, 413, default_message(413));
      close_connection(res);
      return 413;
    });
    server_.set_pre_routing_handler(
        [this](const httplib::Request& req, httplib::Response& res) { return screen(req, res); });
    server_.set_error_handler(
        httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
          // An answer of the library's own to a request it could not parse.
          if (!trace.has_start) trace.close_after = true;
          if (trace.exact || !res.body.empty()) {
            return httplib::Server::HandlerResponse::Unhandled;
          }
          res.set_content(dump(json{{"message", default_message(res.status)}}), kJson);
          return httplib::Server::HandlerResponse::Handled;
        }));
    server_.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
          trace.exact = false;
          res.headers.clear();
          answer_error(res, 500, "The relay failed on this request.");
        });
    server_.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
      log_request(req, res);
    });

    const std::string any = R"([\s\S]*)";
    auto without_body = [this](const httplib::Request& req, httplib::Response& res) {
      handle(req, res, std::string());
    };
    auto with_body = [this](const httplib::Request& req, httplib::Response& res,
                            const httplib::ContentReader& reader) {
      std::string body;
      if (!read_body(req, reader, body, res)) return;
      handle(req, res, body);
    };
    server_.Get(any, without_body);
    server_.Options(any, without_body);
    server_.Post(any, with_body);
    server_.Put(any, with_body);
    server_.Patch(any, with_body);
    server_.Delete(any, with_body);
  }

  void log_request(const httplib::Request& req, const httplib::Response& res) {
    long long elapsed_ms = 0;
    if (trace.has_start) {
      const auto elapsed = std::chrono::steady_clock::now() - trace.started;
      elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
      if (options_.operations != nullptr) {
        options_.operations->request_done(path_of(req), res.status, elapsed);
      }
    }
    const bool close_after = trace.close_after;
    trace = RequestTrace{};
    // The library keeps a connection open whatever the answer says; ending
    // the sending side after the answer makes the client see its end.
    if (close_after) {
      const int socket = req.ssl ? SSL_get_fd(req.ssl) : connection_socket;
      if (socket >= 0) ::shutdown(socket, SHUT_WR);
    }
    char when[32] = "";
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &utc);
    const std::string line = std::string(when) + " " + printable(req.method, 16) + " " +
                             printable(path_of(req)) + " " + std::to_string(res.status) + " " +
                             std::to_string(elapsed_ms) + "ms\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }

  // Refuses, before any body is read, what the relay never reads right:
  // encoded or oddly framed bodies, bodies on GET, and bodies above the limit.
  httplib::Server::HandlerResponse screen(const httplib::Request& req, httplib::Response& res) {
    trace = RequestTrace{std::chrono::steady_clock::now(), true, false, false};
    auto refuse = [&](int status, const std::string& message) {
      answer_error(res, status, message);
      // The body is left unread, so the connection cannot carry another request.
      close_connection(res);
      return httplib::Server::HandlerResponse::Handled;
    };
    if (options_.operations != nullptr) {
      if (std::optional<LimitRefusal> refusal = admit(req)) {
        const LimitRefusalAnswer refused = limit_refusal_answer(*refusal);
        res.status = refused.status;
        for (const auto& [name, value] : refused.headers) res.set_header(name, value);
        res.set_content(refused.body, kJson);
        close_connection(res);
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    const bool has_length = req.has_header("Content-Length");
    const bool has_transfer = req.has_header("Transfer-Encoding");
    if (req.get_header_value_count("Content-Length") > 1 ||
        req.get_header_value_count("Transfer-Encoding") > 1 || (has_length && has_transfer)) {
      return refuse(400, "The request body is framed ambiguously.");
    }
    if (has_transfer && lower(req.get_header_value("Transfer-Encoding")) != "chunked") {
      return refuse(400, "The request body's transfer encoding is not supported.");
    }
    if (req.has_header("Content-Encoding") &&
        lower(req.get_header_value("Content-Encoding")) != "identity") {
      return refuse(415, "The request body must not be encoded.");
    }
    uint64_t length = 0;
    if (has_length) {
      const std::string text = req.get_header_value("Content-Length");
      const std::optional<int64_t> parsed = parse_sequence(text);
      if (!parsed || *parsed < 0 || text[0] == '-') {
        return refuse(400, "The request's Content-Length is malformed.");
      }
      length = static_cast<uint64_t>(*parsed);
    }
    if (length > kMaxDrained) return refuse(413, default_message(413));
    const bool body_method = req.method == "POST" || req.method == "PUT" || req.method == "PATCH" ||
                             req.method == "DELETE";
    if (!body_method && (length > 0 || has_transfer)) {
      return refuse(400, "This request must not have a body.");
    }
    return httplib::Server::HandlerResponse::Unhandled;
  }

  // The per-address rates, for the client this request comes from.
  std::optional<LimitRefusal> admit(const httplib::Request& req) {
    const std::optional<IpAddress> peer = IpAddress::parse(req.remote_addr);
    if (!peer) return std::nullopt;
    std::vector<std::string_view> forwarded;
    const auto range = req.headers.equal_range("X-Forwarded-For");
    for (auto it = range.first; it != range.second; ++it) forwarded.emplace_back(it->second);
    const IpAddress client = options_.operations->client_address(*peer, forwarded);
    return options_.operations->admit_request(path_of(req), client, now_ms());
  }

  // A request without Content-Length or chunked framing has no body.
  bool read_body(const httplib::Request& req, const httplib::ContentReader& reader,
                 std::string& body, httplib::Response& res) {
    const bool framed =
        req.has_header("Transfer-Encoding") ||
        (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0");
    if (!framed) return true;
    std::size_t received = 0;
    const bool read = reader([&](const char* data, std::size_t size) {
      received += size;
      if (received > kMaxDrained) return false;
      if (received <= kMaxBody) body.append(data, size);
      return true;
    });
    if (read && received <= kMaxBody) return true;
    // Above the payload limit the library drains a declared length itself and says 413.
    const bool too_large = received > kMaxBody || res.status == 413;
    const bool in_step = read || (res.status == 413 && received <= kMaxDrained);
    res.headers.clear();
    answer_error(res, too_large ? 413 : 400,
                 too_large ? default_message(413) : "The request body could not be read.");
    if (!in_step) close_connection(res);
    return false;
  }

  int64_t now_ms() const {
    const int64_t wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    return wall + clock_offset_ms_.load();
  }

  void handle(const httplib::Request& req, httplib::Response& res, const std::string& body) {
    const std::string_view path = path_of(req);
    if (options_.test_control) {
      if (path == "/test/rules" || path == "/test/requests" || path == "/test/clock") {
        control(req, res, body, path);
        return;
      }
      record(req, body);
      if (std::optional<RuleAction> action = control_.take_action(req.method, path)) {
        if (apply(*action, req, res)) return;
      }
      if (starts_with(path, "/test/hop/")) {
        hop(req, res, path);
        return;
      }
    }
    api(req, res, body, path);
  }

  // --- Test control ---

  void record(const httplib::Request& req, const std::string& body) {
    RecordedRequest recorded{
        req.method, std::string(path_of(req)), std::string(query_of(req)), {}, body};
    for (const auto& [name, value] : req.headers) {
      // The library adds these itself; the client never sent them.
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
          name == "LOCAL_PORT") {
        continue;
      }
      recorded.headers.emplace_back(lower(name), value);
    }
    control_.record(std::move(recorded));
  }

  void control(const httplib::Request& req, httplib::Response& res, const std::string& body,
               std::string_view path) {
    if (path == "/test/rules" && req.method == "POST") {
      json rule = json::parse(body, nullptr, false);
      if (rule.is_discarded()) return answer_error(res, 400, "The rule must be JSON.");
      if (Status added = control_.add_rule(rule); !added) {
        return answer_error(res, 400, added.error());
      }
      return answer(res, 201, json::object());
    }
    if (path == "/test/rules" && req.method == "DELETE") {
      control_.clear_rules();
      return answer(res, 200, json::object());
    }
    if (path == "/test/requests" && req.method == "GET") {
      return answer(res, 200, control_.recorded());
    }
    if (path == "/test/requests" && req.method == "DELETE") {
      control_.clear_recorded();
      return answer(res, 200, json::object());
    }
    if (path == "/test/clock" && req.method == "POST") {
      const std::optional<json> request = parse_object(body);
      const std::optional<int64_t> advance = request && request->contains("advance_ms")
                                                 ? json_int64((*request)["advance_ms"])
                                                 : std::nullopt;
      if (!advance || *advance < 0 || *advance > int64_t{1} << 50) {
        return answer_error(res, 400, "\"advance_ms\" must be a non-negative integer.");
      }
      const int64_t offset = clock_offset_ms_ += *advance;
      return answer(res, 200, json{{"offset_ms", offset}, {"now_ms", now_ms()}});
    }
    answer_error(res, 405, "This test endpoint does not take this method.");
  }

  // Waits, unless the relay is stopping; false when it is.
  bool wait_ms(int64_t delay_ms) {
    std::unique_lock lock(stop_mutex_);
    return !stop_wake_.wait_for(lock, std::chrono::milliseconds(delay_ms),
                                [this] { return stopping_; });
  }

  // True when the action gave the answer.
  bool apply(const RuleAction& action, const httplib::Request& req, httplib::Response& res) {
    if (action.delay_ms > 0 && !wait_ms(action.delay_ms)) {
      answer_error(res, 503, default_message(503));
      return true;
    }
    if (!action.answers()) return false;
    trace.exact = true;
    if (action.drop) {
      // Both directions end here; whatever the library then writes goes nowhere.
      if (req.ssl) ::shutdown(SSL_get_fd(req.ssl), SHUT_RDWR);
      res.status = 499;
      return true;
    }
    if (action.oversized_head) {
      res.status = 200;
      for (const auto& [name, value] : oversized_headers()) res.set_header(name, value);
      res.set_content("{}", kJson);
      return true;
    }
    if (action.oversized_body) {
      res.status = 400;
      res.set_content(oversized_json_body(), kJson);
      return true;
    }
    res.status = *action.status;
    if (action.redirect) res.set_header("Location", *action.redirect);
    bool has_type = false;
    for (const auto& [name, value] : action.headers) {
      if (lower(name) == "content-type") has_type = true;
      res.set_header(name, value);
    }
    if (!action.body.empty() || has_type) {
      const std::string type = has_type ? res.get_header_value("Content-Type") : kJson;
      res.set_content(action.body, type);
    }
    return true;
  }

  void hop(const httplib::Request& req, httplib::Response& res, std::string_view path) {
    const std::optional<int64_t> n =
        parse_sequence(path.substr(std::string_view("/test/hop/").size()));
    if (!n || *n < 0) return answer_error(res, 400, "A hop count is a non-negative number.");
    trace.exact = true;
    res.status = 307;
    if (*n > 0) {
      std::string location = "/test/hop/" + std::to_string(*n - 1);
      if (const std::string_view query = query_of(req); !query.empty()) {
        location += "?";
        location += query;
      }
      res.set_header("Location", location);
      return;
    }
    const std::string to = req.get_param_value("to");
    if (to.empty() || to.find_first_of("\r\n") != std::string::npos) {
      trace.exact = false;
      return answer_error(res, 400, "The last hop needs a \"to\" path.");
    }
    res.set_header("Location", to);
  }

  // --- The service ---

  void api(const httplib::Request& req, httplib::Response& res, const std::string& body,
           std::string_view path) {
    const std::string& method = req.method;
    auto allow = [&](const char* wanted) {
      if (method == wanted || (std::string_view(wanted) == "GET" && method == "HEAD")) return true;
      res.set_header("Allow", wanted);
      answer_error(res, 405, std::string("This endpoint takes ") + wanted + " only.");
      return false;
    };
    if (path == "/v1/deck/pair") {
      if (allow("POST")) deck_pair(res, body);
    } else if (path == "/v1/deck/poll") {
      if (allow("POST")) deck_poll(res, body);
    } else if (starts_with(path, "/v1/deck/inbox/")) {
      if (allow("PUT")) deck_inbox(req, res, body, path.substr(15));
    } else if (path == "/v1/deck/status") {
      if (allow("GET")) deck_status(req, res);
    } else if (path == "/v1/pc/link") {
      if (allow("POST")) pc_link(res, body);
    } else if (path == "/v1/pc/pieces") {
      if (allow("GET")) pc_pieces(req, res);
    } else if (starts_with(path, "/v1/pc/pieces/")) {
      const std::vector<std::string_view> parts = segments_after(path, "/v1/pc/pieces/");
      if (parts.size() == 1) {
        if (allow("GET")) pc_piece(req, res, parts[0]);
      } else if (parts.size() == 2 && parts[1] == "ack") {
        if (allow("POST")) pc_ack(req, res, body, parts[0]);
      } else {
        answer_error(res, 404, default_message(404));
      }
    } else if (path == "/v1/pc/photos") {
      if (allow("PUT")) pc_photos(req, res, body);
    } else if (path == "/v1/pc/status") {
      if (allow("GET")) pc_status(req, res);
    } else {
      answer_error(res, 404, default_message(404));
    }
  }

  // 503 while the database cannot be reached, so that clients try again later.
  void storage_failed(httplib::Response& res, const StoreError& error) {
    if (options_.operations != nullptr) options_.operations->metrics().count_store_error();
    const std::string line = "storage failure: " + printable(error.message, 400) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    if (error.kind == StoreErrorKind::Unavailable) {
      return answer_error(res, 503, kStorageUnavailable);
    }
    answer_error(res, 500, kStorageFailed);
  }

  enum class TokenKind { Device, Pc };

  // The device that the request's bearer token belongs to; otherwise the
  // answer (401 or 500) is set.
  std::optional<int64_t> authorize(const httplib::Request& req, httplib::Response& res,
                                   TokenKind kind) {
    std::optional<std::string_view> token;
    std::string header;
    if (req.get_header_value_count("Authorization") == 1) {
      header = req.get_header_value("Authorization");
      token = bearer_token(header);
    }
    if (token) {
      const Digest digest = sha256(*token);
      StoreResult<std::optional<int64_t>> device = kind == TokenKind::Device
                                                       ? store_->device_of_device_token(digest)
                                                       : store_->device_of_pc_token(digest);
      if (!device) {
        storage_failed(res, device.store_error());
        return std::nullopt;
      }
      if (*device) return **device;
    }
    res.set_header("WWW-Authenticate", "Bearer");
    answer_error(res, 401, kBadToken);
    return std::nullopt;
  }

  int64_t stale_at_or_before(int64_t now) const {
    // Exactly 10 minutes old is still alive.
    return now - kAttemptLifetimeMs - 1;
  }

  void deck_pair(httplib::Response& res, const std::string& body) {
    const std::optional<json> request = parse_object(body);
    if (!request) return answer_error(res, 400, kNotJsonObject);
    const std::optional<std::string> lookup = string_member(*request, "lookup");
    const std::optional<std::string> poll = string_member(*request, "poll");
    if (!lookup || !is_lookup(*lookup) || !poll || !is_token_text(*poll)) {
      return answer_error(res, 400,
                          "\"lookup\" must be 6 characters of the code alphabet and \"poll\" 43 "
                          "characters of base64url.");
    }
    const int64_t now = now_ms();
    StoreResult<RegisterOutcome> registered =
        store_->register_attempt(*lookup, sha256(*poll), now, stale_at_or_before(now));
    if (!registered) return storage_failed(res, registered.store_error());
    if (*registered == RegisterOutcome::InUse) {
      return answer_error(res, 409, "This code is in use. Try another one.");
    }
    answer(res, 201, json::object());
  }

  void deck_poll(httplib::Response& res, const std::string& body) {
    const std::optional<json> request = parse_object(body);
    if (!request) return answer_error(res, 400, kNotJsonObject);
    const std::optional<std::string> lookup = string_member(*request, "lookup");
    const std::optional<std::string> poll = string_member(*request, "poll");
    if (!lookup || !poll) {
      return answer_error(res, 400, "\"lookup\" and \"poll\" must be strings.");
    }
    if (!is_lookup(*lookup) || !is_token_text(*poll)) return answer_error(res, 404, kNoAttempt);
    StoreResult<std::optional<Attempt>> found = store_->find_attempt(*lookup);
    if (!found) return storage_failed(res, found.store_error());
    const std::optional<Attempt>& attempt = *found;
    // The digest comparison runs whether or not the attempt is still alive.
    const bool poll_matches = attempt && digests_equal(attempt->poll_digest, sha256(*poll));
    if (!attempt || !poll_matches || attempt->created_ms <= stale_at_or_before(now_ms())) {
      return answer_error(res, 404, kNoAttempt);
    }
    if (!attempt->device_id) return answer(res, 202, json::object());
    const std::optional<std::string> token = mint_token();
    if (!token) return answer_error(res, 500, "The relay has no randomness available.");
    if (StoreStatus set = store_->set_device_token(*attempt->device_id, sha256(*token)); !set) {
      return storage_failed(res, set.store_error());
    }
    answer(res, 200,
           json{{"device_token", *token},
                {"device_id", *attempt->device_id},
                {"pc_key", attempt->pc_key},
                {"key_mac", attempt->key_mac}});
  }

  void deck_inbox(const httplib::Request& req, httplib::Response& res, const std::string& body,
                  std::string_view seq_text) {
    const std::optional<int64_t> device = authorize(req, res, TokenKind::Device);
    if (!device) return;
    const std::optional<int64_t> seq = parse_sequence(seq_text);
    if (!seq) return answer_error(res, 400, kBadSequence);
    const int64_t quota =
        options_.operations != nullptr ? options_.operations->limits().max_waiting_bytes : kNoQuota;
    StoreResult<PutOutcome> put =
        store_->put_piece(*device, *seq, body, sha256_hex(body), now_ms(), quota);
    if (!put) return storage_failed(res, put.store_error());
    if (*put == PutOutcome::OverQuota) {
      const LimitRefusalAnswer refused = limit_refusal_answer(options_.operations->over_quota());
      res.status = refused.status;
      res.set_content(refused.body, kJson);
      return;
    }
    res.status = *put == PutOutcome::Stored ? 201 : 204;
  }

  void deck_status(const httplib::Request& req, httplib::Response& res) {
    const std::optional<int64_t> device = authorize(req, res, TokenKind::Device);
    if (!device) return;
    StoreResult<DeviceStatus> status = store_->device_status(*device);
    if (!status) return storage_failed(res, status.store_error());
    answer(res, 200, json{{"photos", status->photos}, {"waiting_bytes", status->waiting_bytes}});
  }

  void pc_link(httplib::Response& res, const std::string& body) {
    const std::optional<json> request = parse_object(body);
    if (!request) return answer_error(res, 400, kNotJsonObject);
    const std::optional<std::string> lookup = string_member(*request, "lookup");
    const std::optional<std::string> pc_key = string_member(*request, "pc_key");
    const std::optional<std::string> key_mac = string_member(*request, "key_mac");
    if (!lookup || !pc_key || !key_mac || !is_token_text(*pc_key) || !is_lower_hex64(*key_mac)) {
      return answer_error(res, 400,
                          "\"pc_key\" must be 43 characters of base64url and \"key_mac\" 64 "
                          "lower-case hexadecimal digits.");
    }
    if (!is_lookup(*lookup)) return answer_error(res, 404, kNoAttempt);
    const std::optional<std::string> token = mint_token();
    if (!token) return answer_error(res, 500, "The relay has no randomness available.");
    const int64_t now = now_ms();
    StoreResult<LinkOutcome> linked = store_->link_attempt(
        *lookup, *pc_key, *key_mac, sha256(*token), now, stale_at_or_before(now));
    if (!linked) return storage_failed(res, linked.store_error());
    switch (linked->kind) {
      case LinkKind::NoAttempt:
        return answer_error(res, 404, kNoAttempt);
      case LinkKind::AlreadyLinked:
        return answer_error(res, 409, "A PC has already linked this code.");
      case LinkKind::Linked:
        break;
    }
    answer(res, 201, json{{"device_id", linked->device_id}, {"pc_token", *token}});
  }

  void pc_pieces(const httplib::Request& req, httplib::Response& res) {
    const std::optional<int64_t> device = authorize(req, res, TokenKind::Pc);
    if (!device) return;
    StoreResult<std::vector<PieceInfo>> pieces = store_->waiting_pieces(*device);
    if (!pieces) return storage_failed(res, pieces.store_error());
    json list = json::array();
    for (const PieceInfo& piece : *pieces) {
      list.push_back({{"seq", piece.seq}, {"size", piece.size}, {"sha256", piece.sha256}});
    }
    answer(res, 200, json{{"device_id", *device}, {"pieces", std::move(list)}});
  }

  void pc_piece(const httplib::Request& req, httplib::Response& res, std::string_view seq_text) {
    const std::optional<int64_t> device = authorize(req, res, TokenKind::Pc);
    if (!device) return;
    const std::optional<int64_t> seq = parse_sequence(seq_text);
    if (!seq) return answer_error(res, 400, kBadSequence);
    StoreResult<std::optional<Piece>> piece = store_->waiting_piece(*device, *seq);
    if (!piece) return storage_failed(res, piece.store_error());
    if (!*piece) return answer_error(res, 404, kNoWaitingPiece);
    res.status = 200;
    res.set_header("x-piece-sha256", (*piece)->info.sha256);
    res.set_content(std::move((*piece)->content), "application/octet-stream");
  }

  void pc_ack(const httplib::Request& req, httplib::Response& res, const std::string& body,
              std::string_view seq_text) {
    const std::optional<int64_t> device = authorize(req, res, TokenKind::Pc);
    if (!device) return;
    const std::optional<int64_t> seq = parse_sequence(seq_text);
    if (!seq) return answer_error(res, 400, kBadSequence);
    const std::optional<json> request = parse_object(body);
    if (!request) return answer_error(res, 400, kNotJsonObject);
    const std::optional<std::string> digest = string_member(*request, "sha256");
    if (!digest || !is_lower_hex64(*digest)) {
      return answer_error(res, 400, "\"sha256\" must be 64 lower-case hexadecimal digits.");
    }
    StoreResult<AckOutcome> acked = store_->acknowledge(*device, *seq, *digest);
    if (!acked) return storage_failed(res, acked.store_error());
    switch (*acked) {
      case AckOutcome::NoPiece:
        return answer_error(res, 404, kNoWaitingPiece);
      case AckOutcome::Stale:
        return answer_error(res, 409, "The piece was replaced since: fetch it again.");
      case AckOutcome::Acknowledged:
        res.status = 204;
        return;
    }
  }

  void pc_photos(const httplib::Request& req, httplib::Response& res, const std::string& body) {
    const std::optional<int64_t> device = authorize(req, res, TokenKind::Pc);
    if (!device) return;
    const std::optional<json> request = parse_object(body);
    if (!request) return answer_error(res, 400, kNotJsonObject);
    const auto photos = request->find("photos");
    if (photos == request->end() || !photos->is_boolean()) {
      return answer_error(res, 400, "\"photos\" must be true or false.");
    }
    if (StoreStatus set = store_->set_photos(*device, photos->get<bool>()); !set) {
      return storage_failed(res, set.store_error());
    }
    answer(res, 200, json{{"photos", photos->get<bool>()}});
  }

  void pc_status(const httplib::Request& req, httplib::Response& res) {
    const std::optional<int64_t> device = authorize(req, res, TokenKind::Pc);
    if (!device) return;
    StoreResult<DeviceStatus> status = store_->device_status(*device);
    if (!status) return storage_failed(res, status.store_error());
    answer(res, 200,
           json{{"device_id", *device},
                {"photos", status->photos},
                {"waiting_bytes", status->waiting_bytes}});
  }

  RelayOptions options_;
  std::unique_ptr<Store> store_;
  std::string tls_error_;
  httplib::SSLServer server_;
  TestControl control_;
  std::atomic<int64_t> clock_offset_ms_{0};
  std::mutex stop_mutex_;
  std::condition_variable stop_wake_;
  bool stopping_ = false;
  std::atomic<bool> served_{false};
};

}  // namespace

Result<std::unique_ptr<RelayServer>> RelayServer::create(const RelayOptions& options,
                                                         std::unique_ptr<Store> store) {
  auto relay = std::make_unique<Relay>(options, std::move(store));
  if (Status ok = relay->check(); !ok) return ok.failure();
  return std::unique_ptr<RelayServer>(std::move(relay));
}

}  // namespace ferrolt::relay
