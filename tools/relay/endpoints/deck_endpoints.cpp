// The Deck's endpoints: registering a link attempt (pair), polling it until
// the PC linked (poll, which mints the device token), putting pieces into the
// device's inbox, and the device's status (photos switch, waiting bytes).
#include "core/tokens.h"
#include "endpoints/service.h"

namespace ferrolt::relay {

using nlohmann::json;

// Answers the Deck's requests by checking the input, making one or two store calls and turning
// their outcome into a status. A link attempt is registered by deck_pair() under a lookup code and
// the digest of a poll secret; deck_poll() then answers 202 until the attempt has a device, and
// after that hands out a device token. The inbox and status handlers take a device number that the
// caller has already established. Each store result is tested for failure before its value is
// read, and failures go through storage_failed().
Response Service::deck_pair(const std::string& body, const std::string& client_key) {
  const std::optional<json> request = parse_object(body);
  if (!request) return error_answer(400, kNotJsonObject);
  const std::optional<std::string> lookup = string_member(*request, "lookup");
  const std::optional<std::string> poll = string_member(*request, "poll");
  if (!lookup || !is_lookup(*lookup) || !poll || !is_token_text(*poll)) {
    return error_answer(400,
                        "\"lookup\" must be 6 characters of the code alphabet and \"poll\" 43 "
                        "characters of base64url.");
  }
  // A single clock reading serves as the registration time and as the base of the expiry bound, so
  // the two cannot drift apart within one request.
  const int64_t now = clock_.now_ms();
  const PendingBounds bounds{client_key, pending_per_client_, pending_in_all_};
  StoreResult<RegisterOutcome> registered =
      store_.register_attempt(*lookup, sha256(*poll), now, stale_at_or_before(now), bounds);
  if (!registered) return storage_failed(registered.store_error());
  switch (*registered) {
    case RegisterOutcome::InUse:
      return error_answer(409, "This code is in use. Try another one.");
    case RegisterOutcome::TooManyFromAddress:
    case RegisterOutcome::TooManyInAll: {
      // An attempt lives 10 minutes; one of this address's ends by then at the latest.
      const bool own = *registered == RegisterOutcome::TooManyFromAddress;
      // The address's own limit gives 429, since that client can act on it; the limit over all
      // addresses gives 503, as the client did not cause it. Both carry the same Retry-After.
      Response refused = error_answer(
          own ? 429 : 503,
          own ? "Too many link attempts are waiting from this address. Link one of them, or "
                "try again in a few minutes."
              : "The relay has too many link attempts waiting just now. Try again later.");
      refused.headers.emplace_back("Retry-After", std::to_string(kPendingRetrySeconds));
      return refused;
    }
    case RegisterOutcome::Registered:
      break;
  }
  return json_answer(201, json::object());
}

Response Service::deck_poll(const std::string& body) {
  const std::optional<json> request = parse_object(body);
  if (!request) return error_answer(400, kNotJsonObject);
  const std::optional<std::string> lookup = string_member(*request, "lookup");
  const std::optional<std::string> poll = string_member(*request, "poll");
  if (!lookup || !poll) return error_answer(400, "\"lookup\" and \"poll\" must be strings.");
  // Strings of the wrong shape get the same 404 as an unknown attempt, and the store is not asked.
  // Only missing or non-string members are a 400.
  if (!is_lookup(*lookup) || !is_token_text(*poll)) return error_answer(404, kNoAttempt);
  StoreResult<std::optional<Attempt>> found = store_.find_attempt(*lookup);
  if (!found) return storage_failed(found.store_error());
  const std::optional<Attempt>& attempt = *found;
  // The digest comparison runs whether or not the attempt is still alive.
  const bool poll_matches = attempt && digests_equal(attempt->poll_digest, sha256(*poll));
  // An unknown code, a wrong poll secret and an expired attempt share one answer, so the client
  // does not learn which of them it was. The null test comes first because the last one reads the
  // attempt.
  if (!attempt || !poll_matches || attempt->created_ms <= stale_at_or_before(clock_.now_ms())) {
    return error_answer(404, kNoAttempt);
  }
  // The attempt is alive but no PC has linked it yet; 202 tells the Deck to go on polling.
  if (!attempt->device_id) return json_answer(202, json::object());
  // Each poll that gets this far mints a new token: the store is handed digests only, so an
  // earlier token could not be read back and sent again.
  const std::optional<std::string> token = mint_token();
  if (!token) return error_answer(500, "The relay has no randomness available.");
  // The digest is saved before the token is sent, so the Deck is not given a token when saving it
  // failed.
  if (StoreStatus set = store_.set_device_token(*attempt->device_id, sha256(*token)); !set) {
    return storage_failed(set.store_error());
  }
  return json_answer(200, json{{"device_token", *token},
                               {"device_id", *attempt->device_id},
                               {"pc_key", attempt->pc_key},
                               {"key_mac", attempt->key_mac}});
}

Response Service::deck_inbox(int64_t device, const std::string& body, std::string_view seq_text) {
  const std::optional<int64_t> seq = parse_sequence(seq_text);
  if (!seq) return error_answer(400, kBadSequence);
  // The digest is computed here over the body as received and does not come from the client, so it
  // describes the bytes handed to the store.
  StoreResult<PutOutcome> put =
      store_.put_piece(device, *seq, body, sha256_hex(body), clock_.now_ms(), quota_);
  if (!put) return storage_failed(put.store_error());
  if (*put == PutOutcome::OverQuota) {
    std::string limits = std::to_string(quota_.bytes) + " bytes";
    // The piece limit is named only when one is set; otherwise the message speaks of bytes alone.
    if (quota_.pieces != kNoQuota) {
      limits += " or " + std::to_string(quota_.pieces) + " pieces (each counting at least " +
                std::to_string(quota_.min_piece_cost) + " bytes)";
    }
    return error_answer(507, "This upload would take the device past the " + limits +
                                 " that may wait for its PC. Let the PC receive what waits "
                                 "first.");
  }
  // Stored gives 201, and an outcome that is neither Stored nor OverQuota gives 204. Both have
  // empty bodies, so serialize() writes "Content-Length: 0" for the 201 and no length for the 204.
  return Response{*put == PutOutcome::Stored ? 201 : 204, {}, {}, false, nullptr};
}

Response Service::deck_status(int64_t device) {
  StoreResult<DeviceStatus> status = store_.device_status(device);
  if (!status) return storage_failed(status.store_error());
  return json_answer(200,
                     json{{"photos", status->photos}, {"waiting_bytes", status->waiting_bytes}});
}

}  // namespace ferrolt::relay
