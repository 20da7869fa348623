// The service client: every request of the Deck tool to the Ferrolt web
// service goes through one ServiceAgent per command. Link registration and
// polling (deck/link) build their own JSON bodies and use post_json; sync
// uses upload_piece and fetch_status, which turn every outcome into one of
// the tool's message texts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "crypto/crypto.h"
#include "piece/piece.h"
#include "state/state.h"

namespace ferrolt::service {

inline constexpr std::string_view kUserAgent = "Ferrolt-Deck/0.54.1";

inline constexpr const char* kUnlinkedMessage =
    "This Steam Deck was unlinked. Link it again from Ferrolt on your PC.";

// "Could not reach <domain>. Trips wait on the Deck and are sent when it is
// online."
std::string service_unreachable_message();

// The answer's "message" when the body is an object whose "message" is a
// string of fewer than 300 bytes; otherwise "<domain> answered with an error
// (<status>)."
std::string service_error_message(uint16_t status, const nlohmann::json& body);

// An answer as it arrived: the final status after redirects, and the body
// (empty when it was not read).
struct Answer {
  uint16_t status = 0;
  std::string body;
  // The head arrived but the body could not be read to its end within
  // 10 MiB: the body counts as no JSON.
  bool body_failed = false;
  // The connection broke off after the head, before the body's end.
  bool body_cut_short = false;
  // The request that got this answer carried the token: after a redirect to
  // another origin it did not, and a 401 there says nothing about the link.
  bool token_sent = false;
};

// One request relative to the service base URL.
struct Request {
  std::string_view method;        // "GET", "POST" or "PUT"
  std::string path;               // e.g. "/v1/deck/status"
  std::string_view content_type;  // empty: no body and no content-type
  std::string_view body;
  // Sent as "Authorization: Bearer <token>", and only to the base URL's
  // origin; a token that cannot be a header value sends nothing.
  const std::string* token = nullptr;
};

class ServiceAgent {
 public:
  virtual ~ServiceAgent() = default;
  // The request with redirects followed (at most 10, https only) within one
  // 60-second limit. Nothing when no answer came.
  virtual std::optional<Answer> send(const Request& request) = 0;
};
using ServiceAgentPtr = std::unique_ptr<ServiceAgent>;

// The agent with its fixed settings; the proxy settings are read from the
// environment here, once. Never fails.
ServiceAgentPtr new_service_agent();

// POST base URL + path with a JSON body ("content-type: application/json;
// charset=utf-8"), no Authorization. Nothing when no answer came (name
// resolution, connection, TLS, time limit, redirect limit, malformed or
// oversized answer head).
std::optional<Answer> post_json(ServiceAgent& agent, std::string_view path, std::string_view body);

// The answer body as one JSON value: at most 10 MiB, white space after the
// value allowed; JSON null for anything else.
nlohmann::json read_body_json(const Answer& answer);

// Builds the piece and PUTs it to /v1/deck/inbox/<seq>. Success means the
// service answered 201 or 204. A 401 to the request that carried the token
// resets the whole Config to its defaults and fails with kUnlinkedMessage.
// `seq` is not advanced here.
Status upload_piece(ServiceAgent& agent, const crypto::PublicKey& pc_key, int64_t device_id,
                    const std::string& token, int64_t seq, const piece::PieceContent& content,
                    Config& config);

// GET /v1/deck/status: the JSON value of a 200 answer (null when the body is
// not JSON), or the failure text; a 401 resets Config as upload_piece does.
Result<nlohmann::json> fetch_status(ServiceAgent& agent, const std::string& token, Config& config);

}  // namespace ferrolt::service
