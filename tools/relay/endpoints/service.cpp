// Routing and tokens: which endpoint a request names, which token it needs,
// and the dispatch to the Deck's and the PC's endpoints. An unknown path gets
// 404, a known path with another method 405 (before any token check).
#include <cstdio>
#include <vector>

#include "core/tokens.h"
#include "endpoints/service.h"
#include "limits/relay_limits.h"

namespace ferrolt::relay {

using nlohmann::json;

// Matches a path to an endpoint, checks the token it needs and calls the handler. route() and
// authorize() can be used on the head alone, before the body is there; handle() takes the complete
// request, matches it again and calls authorize() itself when no device was passed in. Handlers
// that need a device therefore run only once one is known. The body parsers, the expiry rule and
// the answer to store failures are shared by the Deck's and the PC's handlers.
const char* const kNotJsonObject = "The request body must be a JSON object.";
const char* const kBadSequence = "The sequence number must be a signed 64-bit decimal number.";
const char* const kNoWaitingPiece = "There is no such waiting piece.";
const char* const kNoAttempt = "There is no such link attempt, or it expired.";

namespace {

// Ten minutes: 10 * 60 * 1000.
constexpr int64_t kAttemptLifetimeMs = 600000;

// Splits "/a/b/c" after `prefix` into its remaining segments.
std::vector<std::string_view> segments_after(std::string_view path, std::string_view prefix) {
  std::vector<std::string_view> parts;
  std::string_view rest = path.substr(prefix.size());
  // Empty segments are kept: "7/ack" gives "7" and "ack", but "7/" gives "7" and "", which match()
  // then refuses. There is at least one part even when nothing follows the prefix.
  while (true) {
    const std::size_t slash = rest.find('/');
    parts.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return parts;
}

// The seq view points into the path given to match(), so a Match must not outlive that path.
struct Match {
  const char* endpoint = nullptr;  // nullptr: no such endpoint
  const char* method = "";
  TokenKind token = TokenKind::None;
  std::string_view seq;  // the <seq> segment, when the endpoint has one
};

Match match(std::string_view path) {
  if (path == "/v1/deck/pair") return {"/v1/deck/pair", "POST", TokenKind::None, {}};
  if (path == "/v1/deck/poll") return {"/v1/deck/poll", "POST", TokenKind::None, {}};
  if (starts_with(path, "/v1/deck/inbox/")) {
    // 15 is the length of "/v1/deck/inbox/". The rest is taken whole, so "7/x" still matches here
    // and is refused as a bad sequence number with 400, not 404.
    return {"/v1/deck/inbox/{seq}", "PUT", TokenKind::Device, path.substr(15)};
  }
  if (path == "/v1/deck/status") return {"/v1/deck/status", "GET", TokenKind::Device, {}};
  if (path == "/v1/pc/link") return {"/v1/pc/link", "POST", TokenKind::None, {}};
  if (path == "/v1/pc/pieces") return {"/v1/pc/pieces", "GET", TokenKind::Pc, {}};
  if (starts_with(path, "/v1/pc/pieces/")) {
    const std::vector<std::string_view> parts = segments_after(path, "/v1/pc/pieces/");
    if (parts.size() == 1) return {"/v1/pc/pieces/{seq}", "GET", TokenKind::Pc, parts[0]};
    if (parts.size() == 2 && parts[1] == "ack") {
      return {"/v1/pc/pieces/{seq}/ack", "POST", TokenKind::Pc, parts[0]};
    }
    return {};
  }
  if (path == "/v1/pc/photos") return {"/v1/pc/photos", "PUT", TokenKind::Pc, {}};
  if (path == "/v1/pc/status") return {"/v1/pc/status", "GET", TokenKind::Pc, {}};
  return {};
}

bool method_fits(std::string_view method, std::string_view wanted) {
  // HEAD is let through wherever GET is.
  return method == wanted || (wanted == "GET" && method == "HEAD");
}

}  // namespace

std::optional<json> parse_object(const std::string& body) {
  // The size is checked before parsing, so an oversized body costs no parsing work. Callers cannot
  // tell it from malformed JSON, as both give nullopt.
  if (body.size() > kMaxJsonBody) return std::nullopt;
  // The false turns exceptions off; a syntax error gives a discarded value instead, which the next
  // line catches.
  json value = json::parse(body, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

std::optional<std::string> string_member(const json& object, const char* name) {
  const auto it = object.find(name);
  // A member of another type counts as missing, so callers have one case to handle.
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Route Service::route(std::string_view method, std::string_view path) const {
  const Match found = match(path);
  if (found.endpoint == nullptr) return {};
  // The endpoint is still named, but no token is asked for and the body allowance is 0; handle()
  // gives the 405.
  if (!method_fits(method, found.method)) return {found.endpoint, TokenKind::None, 0, false};
  const bool piece = std::string_view(found.endpoint) == "/v1/deck/inbox/{seq}";
  const bool json_body = !piece && std::string_view(found.method) != "GET";
  // The inbox upload gets kMaxBody without the JSON flag, the other PUT and POST endpoints get
  // kMaxJsonBody with it, and GET endpoints get 0.
  return {found.endpoint, found.token, piece ? kMaxBody : json_body ? kMaxJsonBody : 0, json_body};
}

std::variant<int64_t, Response> Service::authorize(const Request& head, TokenKind kind) {
  std::optional<std::string_view> token;
  // Exactly one header is required, since with two it would be unclear which one counts. This also
  // makes it certain that header() has a value to dereference.
  if (head.count("Authorization") == 1) token = bearer_token(*head.header("Authorization"));
  if (token) {
    const Digest digest = sha256(*token);
    // Any kind but Device is looked up as a PC token, so this must not be called with
    // TokenKind::None. A Deck's token is not looked up among the PC tokens, nor the other way
    // round.
    StoreResult<std::optional<int64_t>> device = kind == TokenKind::Device
                                                     ? store_.device_of_device_token(digest)
                                                     : store_.device_of_pc_token(digest);
    if (!device) return storage_failed(device.store_error());
    if (*device) return **device;
  }
  // A missing, repeated, malformed or unknown token all end here with the same answer.
  Response refused = error_answer(401, default_message(401));
  refused.headers.emplace_back("WWW-Authenticate", "Bearer");
  return refused;
}

Response Service::handle(const Request& request, std::optional<int64_t> device) {
  // Matched again from the request itself, so the result does not depend on route() having been
  // called. found.seq points into request.target, which lives through the call.
  const Match found = match(request.path());
  if (found.endpoint == nullptr) return error_answer(404, default_message(404));
  if (!method_fits(request.method, found.method)) {
    Response refused =
        error_answer(405, std::string("This endpoint takes ") + found.method + " only.");
    refused.headers.emplace_back("Allow", found.method);
    return refused;
  }
  // Endpoints without a token may leave device empty, as their handlers take none. For the others
  // it holds a value from here on, which the dereferences below rely on.
  if (found.token != TokenKind::None && !device) {
    // Not checked yet: a caller that skipped authorize() gets it here.
    std::variant<int64_t, Response> checked = authorize(request, found.token);
    if (auto* refused = std::get_if<Response>(&checked)) return std::move(*refused);
    device = std::get<int64_t>(checked);
  }
  const std::string_view path = request.path();
  const std::string& body = request.body;
  if (path == "/v1/deck/pair") return deck_pair(body, request.client_key);
  if (path == "/v1/deck/poll") return deck_poll(body);
  if (path == "/v1/deck/status") return deck_status(*device);
  if (path == "/v1/pc/link") return pc_link(body);
  if (path == "/v1/pc/pieces") return pc_pieces(*device);
  if (path == "/v1/pc/photos") return pc_photos(*device, body);
  if (path == "/v1/pc/status") return pc_status(*device);
  if (std::string_view(found.endpoint) == "/v1/deck/inbox/{seq}") {
    return deck_inbox(*device, body, found.seq);
  }
  if (std::string_view(found.endpoint) == "/v1/pc/pieces/{seq}") {
    return pc_piece(*device, found.seq);
  }
  // The acknowledgement is the one endpoint left. An endpoint added to match() but not to the
  // tests above would end up here, possibly with an empty device.
  return pc_ack(*device, body, found.seq);
}

Response Service::storage_failed(const StoreError& error) {
  // The callback is optional; calling an empty std::function would throw.
  if (on_store_error_) on_store_error_();
  // printable() escapes line breaks in the store's message and cuts it after 400 bytes, so each
  // failure stays one log line. The client gets only the general texts below.
  const std::string line = "storage failure: " + printable(error.message, 400) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  // Unavailable storage may come back, so 503 invites another try; other kinds of failure give a
  // plain 500.
  if (error.kind == StoreErrorKind::Unavailable) {
    return error_answer(503, "The relay cannot reach its storage just now. Try again later.");
  }
  return error_answer(500, default_message(500));
}

int64_t Service::stale_at_or_before(int64_t now) const {
  // Exactly 10 minutes old is still alive.
  return now - kAttemptLifetimeMs - 1;
}

}  // namespace ferrolt::relay
