/*
 * Sends the Deck's requests to the service over HTTPS and turns the answers into results or
 * messages. CurlAgent::send walks the redirect chain itself, one transfer per hop, so that it can
 * decide at each hop whether the token goes along; the callbacks gather each hop's head and body
 * under size limits. An empty optional means no usable answer came, while an Answer carries any
 * HTTP status, even when its body failed. The functions on top build requests, read JSON and reset
 * Config when the service rejects a token that was really sent.
 */
#include "service/service.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "service/build_settings.h"
#include "service/proxy.h"

namespace ferrolt::service {

namespace {

// One budget for a whole send, redirects included, not for each hop.
constexpr std::chrono::milliseconds kTimeLimit{60000};
constexpr int kMaxRedirects = 10;
constexpr size_t kMaxHeadBytes = 65536;
constexpr size_t kMaxBodyBytes = 10485760;
constexpr long kMaxIdleConnections = 10;
constexpr long kMaxConnectionsPerHost = 3;
constexpr long kMaxIdleSeconds = 15;

std::string service_domain() {
  return build::kServiceDomain;
}

// --- libcurl handles ---

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlTextDeleter {
  void operator()(char* text) const { curl_free(text); }
};
struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

// On failure curl_slist_append leaves the old list intact, and `list` still owns it. On success
// the returned head is usually the old head, so ownership must be released before reset; otherwise
// reset would free the list it is about to hold.
bool append_header(HeaderList& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (!grown) return false;
  (void)list.release();
  list.reset(grown);
  return true;
}

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Scheme and host are stored in lower case and the port is always filled in, so same_origin can
// compare plain text.
struct Target {
  std::string scheme;
  std::string host;
  std::string port;

  bool same_origin(const Target& other) const {
    return scheme == other.scheme && host == other.host && port == other.port;
  }
};

// Nothing for a part that is absent or cannot be read. The text from libcurl is copied, then freed
// by `owned`.
std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || !text) return std::nullopt;
  std::unique_ptr<char, CurlTextDeleter> owned(text);
  return std::string(owned.get());
}

// Scheme, host and port (the scheme's default when none is written).
std::optional<Target> target_of(const std::string& url_text) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, url_text.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  auto scheme = url_part(url.get(), CURLUPART_SCHEME);
  auto host = url_part(url.get(), CURLUPART_HOST);
  // With the default port filled in, an https URL without a port and one that names 443 count as
  // the same origin.
  auto port = url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  return Target{ascii_lower(*scheme), ascii_lower(*host), *port};
}

// A control character other than tab would end or split the header line.
bool can_be_header_value(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7F;
  });
}

// Other 3xx statuses, such as 304, are handed to the caller as ordinary answers.
bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What one transfer (one hop of a redirect chain) gathers.
struct Hop {
  size_t head_bytes = 0;
  bool head_too_large = false;
  long head_status = 0;  // of the head being read
  bool head_complete = false;
  std::string body;
  bool body_too_large = false;
};

// libcurl calls this once for each header line. Returning anything but the full length makes it
// abort the transfer, which is how the limit takes effect.
size_t on_header(char* data, size_t size, size_t count, void* context) {
  auto& hop = *static_cast<Hop*>(context);
  const size_t length = size * count;
  hop.head_bytes += length;
  if (hop.head_bytes > kMaxHeadBytes) {
    hop.head_too_large = true;
    return 0;  // ends the transfer
  }
  const std::string_view line(data, length);
  // A status line opens a new head, so the status starts again from zero. In "HTTP/1.1 200 OK" the
  // space is at index 8 and the digits at 9 to 11 add up to 200; the length check ensures that
  // three characters follow the space.
  if (line.substr(0, 5) == "HTTP/") {
    const size_t space = line.find(' ');
    hop.head_status = 0;
    if (space != std::string_view::npos && line.size() >= space + 4) {
      for (size_t i = space + 1; i < space + 4; ++i) {
        const char c = line[i];
        if (c < '0' || c > '9') break;
        hop.head_status = hop.head_status * 10 + (c - '0');
      }
    }
  } else if ((line == "\r\n" || line == "\n") && hop.head_status >= 200) {
    // Interim (1xx) heads count against the limit but are not the answer.
    hop.head_complete = true;
  }
  return length;
}

size_t on_body(char* data, size_t size, size_t count, void* context) {
  auto& hop = *static_cast<Hop*>(context);
  const size_t length = size * count;
  // Checked before appending, so the stored body never exceeds the limit; the chunk that would
  // cross it is dropped whole.
  if (hop.body.size() + length > kMaxBodyBytes) {
    hop.body_too_large = true;
    return 0;  // ends the transfer; the answer stays an answer
  }
  hop.body.append(data, length);
  return length;
}

void ensure_curl_initialised() {
  // A static local is initialised once, even when several threads create their first agent
  // together.
  static const bool initialised = [] {
    // TLS trusts the carried roots only: no OpenSSL configuration on the
    // machine (OPENSSL_CONF, or the library's own file) may change or break it.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  }();
  (void)initialised;
}

struct HopAnswer {
  Answer answer;
  long status = 0;
  std::string redirect_url;
};

// Owns one easy handle, used for every hop, and one multi handle, whose connection pool lets later
// hops and sends reuse connections. Both handles are shared state without a lock, so one agent
// must not run two sends at the same time.
class CurlAgent final : public ServiceAgent {
 public:
  CurlAgent(std::string base_url, ProxySettings proxy)
      : base_url_(std::move(base_url)), proxy_(std::move(proxy)) {
    // Global initialisation has to come before the first handle is created.
    ensure_curl_initialised();
    multi_ = curl_multi_init();
    easy_ = curl_easy_init();
    if (multi_) {
      curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
      curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, kMaxConnectionsPerHost);
    }
  }

  ~CurlAgent() override {
    // The easy handle goes first, as libcurl wants the multi handle cleaned up last.
    if (easy_) curl_easy_cleanup(easy_);
    if (multi_) curl_multi_cleanup(multi_);
  }

  CurlAgent(const CurlAgent&) = delete;
  CurlAgent& operator=(const CurlAgent&) = delete;

  std::optional<Answer> send(const Request& request) override {
    // The constructor cannot report a failed handle, so it shows here as a request without an
    // answer.
    if (!multi_ || !easy_) return std::nullopt;
    if (request.token && !can_be_header_value(*request.token)) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + kTimeLimit;

    std::string url = base_url_ + request.path;
    // The origin of the first URL stays fixed for the whole chain; each later hop is compared with
    // it, not with the hop before.
    const std::optional<Target> origin = target_of(url);
    if (!origin) return std::nullopt;
    // These views point into the request, which outlives the call. A 303 can then change them
    // without touching the caller's request.
    std::string_view method = request.method;
    std::string_view content_type = request.content_type;
    std::string_view body = request.body;

    for (int redirects = 0;; ++redirects) {
      const std::optional<Target> target = target_of(url);
      // This covers the configured base URL as well as redirects: a hop to plain http ends the
      // send before anything goes out.
      if (!target || target->scheme != "https") return std::nullopt;
      const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (remaining.count() <= 0) return std::nullopt;
      // The token goes only to the origin it was meant for.
      const std::string* token = target->same_origin(*origin) ? request.token : nullptr;
      std::optional<HopAnswer> hop =
          transfer(url, target->host, method, content_type, body, token, remaining);
      if (!hop) return std::nullopt;
      // A redirect status without a target to follow is returned as the answer itself.
      if (!is_followed_redirect(hop->status) || hop->redirect_url.empty()) {
        // Tells callers whether a 401 is about their token or came from a hop that was never given
        // it.
        hop->answer.token_sent = token != nullptr;
        return std::move(hop->answer);
      }
      // The check follows the transfer, so ten redirects are followed and an eleventh gives no
      // answer.
      if (redirects == kMaxRedirects) return std::nullopt;
      // 303 asks for the outcome with GET; every other redirect repeats the
      // request whole, method and body.
      if (hop->status == 303 && method != "GET") {
        method = "GET";
        content_type = {};
        body = {};
      }
      url = std::move(hop->redirect_url);
    }
  }

 private:
  // Runs one hop on the shared easy handle. Nothing comes back when a header or option cannot be
  // set, when the transfer fails before a complete head, or when the status is out of range.
  std::optional<HopAnswer> transfer(const std::string& url, const std::string& host,
                                    std::string_view method, std::string_view content_type,
                                    std::string_view body, const std::string* token,
                                    std::chrono::milliseconds time_left) {
    // Drops the previous hop's options, among them pointers to locals that no longer exist, but
    // keeps live connections.
    curl_easy_reset(easy_);
    Hop hop;
    HeaderList headers;
    // libcurl's own Accept and Expect lines are left out: the request is
    // exactly what the service expects.
    if (!append_header(headers, "Accept:") || !append_header(headers, "Expect:")) {
      return std::nullopt;
    }
    // An empty type, as after a 303, adds no line.
    if (!content_type.empty() &&
        !append_header(headers, "content-type: " + std::string(content_type))) {
      return std::nullopt;
    }
    if (token && !append_header(headers, "Authorization: Bearer " + *token)) return std::nullopt;

    const std::string user_agent(kUserAgent);
    const std::string proxy = proxy_for_host(proxy_, host);
    // The view need not end in a zero byte, which libcurl expects of a method name.
    const std::string method_text(method);
    // NOCOPY lets libcurl read the certificates in place, which works because the array exists for
    // the whole run of the program.
    curl_blob roots{const_cast<unsigned char*>(build::kCarriedRoots), build::kCarriedRootsSize,
                    CURL_BLOB_NOCOPY};

    bool set = true;
    // Remembers any refused option, so that a request is never sent with some of its settings
    // missing, for instance the certificate ones.
    const auto option = [&set](CURLcode code) { set = set && code == CURLE_OK; };
    option(curl_easy_setopt(easy_, CURLOPT_URL, url.c_str()));
    option(curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "https"));
    option(curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "https"));
    // send follows redirects itself; if libcurl did, the choice about the token at each hop would
    // be bypassed.
    option(curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L));
    option(curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L));
    // Only what is left of the overall budget, so a slow early hop shortens the later ones.
    option(curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(time_left.count())));
    option(curl_easy_setopt(easy_, CURLOPT_MAXAGE_CONN, kMaxIdleSeconds));
    option(curl_easy_setopt(easy_, CURLOPT_USERAGENT, user_agent.c_str()));
    option(curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers.get()));
    // Only the carried roots: no system bundle or folder, for the service
    // and for a proxy spoken to over TLS alike.
    option(curl_easy_setopt(easy_, CURLOPT_CAINFO_BLOB, &roots));
    option(curl_easy_setopt(easy_, CURLOPT_CAINFO, nullptr));
    option(curl_easy_setopt(easy_, CURLOPT_CAPATH, nullptr));
    option(curl_easy_setopt(easy_, CURLOPT_PROXY_CAINFO_BLOB, &roots));
    option(curl_easy_setopt(easy_, CURLOPT_PROXY_CAINFO, nullptr));
    option(curl_easy_setopt(easy_, CURLOPT_PROXY_CAPATH, nullptr));
    option(curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L));
    option(curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L));
    option(curl_easy_setopt(easy_, CURLOPT_PROXY_SSL_VERIFYPEER, 1L));
    option(curl_easy_setopt(easy_, CURLOPT_PROXY_SSL_VERIFYHOST, 2L));
    // Sets the lowest version accepted, not the only one.
    option(curl_easy_setopt(easy_, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)));
    // Our own proxy decision; "" keeps libcurl from reading the environment.
    option(curl_easy_setopt(easy_, CURLOPT_PROXY, proxy.c_str()));
    // The bypass list was already applied by proxy_for_host; an empty value here keeps libcurl
    // from applying the environment's list on top.
    option(curl_easy_setopt(easy_, CURLOPT_NOPROXY, ""));
    // Without this, the proxy's own reply to CONNECT would reach on_header and could pass for a
    // complete head from the service.
    option(curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
    option(curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, on_header));
    option(curl_easy_setopt(easy_, CURLOPT_HEADERDATA, &hop));
    option(curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, on_body));
    option(curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &hop));
    if (method == "GET") {
      option(curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L));
    } else {
      option(curl_easy_setopt(easy_, CURLOPT_POST, 1L));
      // The size is given explicitly because the body is a view that may hold zero bytes and has
      // no terminator. POSTFIELDS does not copy it, so it must stay valid until perform returns.
      option(curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE,
                              static_cast<curl_off_t>(body.size())));
      option(curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body.data()));
      // A PUT is set up as a POST with a body, and only the method name on the request line is
      // replaced.
      if (method != "POST") {
        option(curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method_text.c_str()));
      }
    }
    if (!set) return std::nullopt;

    const CURLcode result = perform();

    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    // This text belongs to the easy handle, so it is copied into the answer before the next reset.
    char* redirect = nullptr;
    curl_easy_getinfo(easy_, CURLINFO_REDIRECT_URL, &redirect);

    // A failure after a complete head still yields an answer: a 401 whose body broke off keeps its
    // status. A head beyond its limit never does.
    if (result != CURLE_OK && (!hop.head_complete || hop.head_too_large)) return std::nullopt;
    if (status < 100 || status > 999) return std::nullopt;
    HopAnswer answer;
    answer.status = status;
    answer.answer.status = static_cast<uint16_t>(status);
    answer.answer.body = std::move(hop.body);
    // A body cut short or beyond its limit leaves the answer without JSON.
    answer.answer.body_failed = result != CURLE_OK || hop.body_too_large;
    // Separates a broken transfer from a body that was too large; on_body's refusal also makes the
    // result an error, so the result alone cannot tell them apart.
    answer.answer.body_cut_short = result != CURLE_OK && !hop.body_too_large;
    if (redirect) answer.redirect_url = redirect;
    return answer;
  }

  // Drives the one transfer to its end and returns its result.
  CURLcode perform() {
    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) return CURLE_FAILED_INIT;
    int running = 1;
    while (running > 0) {
      if (curl_multi_perform(multi_, &running) != CURLM_OK) break;
      // Waits for network activity for at most a second per round. The real time limit is the
      // handle's own timeout, which ends the transfer inside curl_multi_perform.
      if (running > 0 && curl_multi_poll(multi_, nullptr, 0, 1000, nullptr) != CURLM_OK) break;
    }
    // Stays a failure if the loop broke off before libcurl reported the transfer as done.
    CURLcode result = CURLE_FAILED_INIT;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy_) {
        result = message->data.result;
      }
    }
    // Needed on every path, since the next hop adds the same handle again. The connection stays in
    // the multi handle's pool.
    curl_multi_remove_handle(multi_, easy_);
    return result;
  }

  std::string base_url_;
  ProxySettings proxy_;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
};

// A view only: the vector must outlive the request built from it.
std::string_view bytes_as_text(const std::vector<uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

std::string service_unreachable_message() {
  return "Could not reach " + service_domain() +
         ". Trips wait on the Deck and are sent when it is online.";
}

std::string service_error_message(uint16_t status, const nlohmann::json& body) {
  if (body.is_object()) {
    const auto message = body.find("message");
    if (message != body.end() && message->is_string()) {
      const auto& text = message->get_ref<const std::string&>();
      // A text of 300 bytes or more is passed over for the generic message below.
      if (text.size() < 300) return text;
    }
  }
  return service_domain() + " answered with an error (" + std::to_string(status) + ").";
}

ServiceAgentPtr new_service_agent() {
  // The environment is read when the agent is made; later changes do not affect an existing agent.
  return std::make_unique<CurlAgent>(build::service_url(),
                                     proxy_from_environment([](const char* name) {
                                       return static_cast<const char*>(std::getenv(name));
                                     }));
}

std::optional<Answer> post_json(ServiceAgent& agent, std::string_view path, std::string_view body) {
  return agent.send(Request{"POST", std::string(path), "application/json; charset=utf-8", body});
}

nlohmann::json read_body_json(const Answer& answer) {
  // Null stands for every unusable body: failed, too large or not JSON. Parsing runs with
  // exceptions turned off, so bad input shows up as a discarded value instead.
  if (answer.body_failed || answer.body.size() > kMaxBodyBytes) return nullptr;
  nlohmann::json value = nlohmann::json::parse(answer.body, nullptr, false);
  if (value.is_discarded()) return nullptr;
  return value;
}

// Builds and sends one piece. The sequence number is both sealed into the piece and written in the
// path, so the two must agree.
Status upload_piece(ServiceAgent& agent, const crypto::PublicKey& pc_key, int64_t device_id,
                    const std::string& token, int64_t seq, const piece::PieceContent& content,
                    Config& config) {
  auto piece = piece::build_piece(pc_key, device_id, seq, content);
  if (!piece) return fail(std::string(piece.error_text()));
  const std::optional<Answer> answer =
      agent.send(Request{"PUT", "/v1/deck/inbox/" + std::to_string(seq), "application/octet-stream",
                         bytes_as_text(piece.value()), &token});
  if (!answer) return fail(service_unreachable_message());
  if (answer->status == 201 || answer->status == 204) return {};
  // Only a rejection of a token that was sent means the link is gone; a 401 from another origin
  // after a redirect must not erase it.
  if (answer->status == 401 && answer->token_sent) {
    // Resets all of Config to its defaults, not just the link fields.
    config = Config{};
    return fail(kUnlinkedMessage);
  }
  return fail(service_error_message(answer->status, read_body_json(*answer)));
}

Result<nlohmann::json> fetch_status(ServiceAgent& agent, const std::string& token, Config& config) {
  const std::optional<Answer> answer =
      agent.send(Request{"GET", "/v1/deck/status", {}, {}, &token});
  if (!answer) return fail(service_unreachable_message());
  if (answer->status == 401 && answer->token_sent) {
    config = Config{};
    return fail(kUnlinkedMessage);
  }
  // Half a status answer is none: taken as one, it would hold the photos back
  // as if the PC did not want them, and the sync would still end "done".
  if (answer->status == 200 && answer->body_cut_short) return fail(service_unreachable_message());
  nlohmann::json body = read_body_json(*answer);
  // A complete 200 whose body is not JSON succeeds with null, so callers must be ready for a value
  // that is not an object.
  if (answer->status == 200) return body;
  return fail(service_error_message(answer->status, body));
}

}  // namespace ferrolt::service
