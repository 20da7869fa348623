/*
 * Links this Deck to a PC through the service in two steps. pair_start draws random values,
 * registers two of them and keeps the whole attempt in State; pair_poll sends the same two until
 * an answer other than 202 settles the attempt. The secret is absent from both request bodies: it
 * is part of the displayed code and later checks the MAC that arrives with the PC key. Config is
 * written only after every check has passed, so a failed poll leaves its link fields as they were.
 */
#include "link/commands.h"

#include <array>
#include <cstdint>
#include <limits>
#include <string>

#include "common/sys.h"
#include "crypto/crypto.h"
#include "link/link_code.h"
#include "service/service.h"

namespace ferrolt::link {

namespace {

constexpr std::string_view kCodeAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr size_t kLookupLength = 6;
constexpr size_t kSecretLength = 12;
constexpr size_t kPollBytes = 32;
constexpr size_t kDeviceTokenLength = 43;

struct Attempt {
  std::string lookup;
  std::string secret;
  std::string poll;
};

Result<Attempt> new_attempt() {
  crypto::SecretBytes<kLookupLength + kSecretLength> code_bytes;
  if (Status drawn = crypto::random_bytes(code_bytes.span()); !drawn) return drawn.failure();
  std::string code;
  // The alphabet has 32 characters and 256 is a multiple of 32, so each character stands for
  // exactly eight byte values and none is favoured. Byte 42, for example, gives index 10, the
  // letter A.
  for (const uint8_t byte : code_bytes.span()) code.push_back(kCodeAlphabet[byte % 32]);
  crypto::SecretBytes<kPollBytes> poll_bytes;
  if (Status drawn = crypto::random_bytes(poll_bytes.span()); !drawn) return drawn.failure();
  Attempt attempt{code.substr(0, kLookupLength), code.substr(kLookupLength),
                  crypto::base64url_encode(poll_bytes.span())};
  crypto::wipe(code.data(), code.size());
  return attempt;
}

// Compact, "lookup" before "poll"; both texts need no escaping.
std::string link_body(const std::string& lookup, const std::string& poll) {
  return "{\"lookup\":\"" + lookup + "\",\"poll\":\"" + poll + "\"}";
}

// An age of exactly 600000 ms still counts as live; 600001 ms is expired.
bool expired(int64_t created_ms, int64_t now) {
  // Wide arithmetic: a hand-edited created_ms cannot overflow the difference.
  return static_cast<__int128>(now) - static_cast<__int128>(created_ms) > kAttemptLifetimeMs;
}

// A missing member and one of another type both give an empty text, which the checks in pair_poll
// then refuse.
std::string text_member(const nlohmann::json& object, const char* name) {
  const auto member = object.find(name);
  if (member == object.end() || !member->is_string()) return {};
  return member->get<std::string>();
}

std::optional<int64_t> device_id_member(const nlohmann::json& object) {
  const auto member = object.find("device_id");
  if (member == object.end()) return std::nullopt;
  // The unsigned case comes first because is_number_integer is also true for unsigned values, and
  // a value above the int64_t maximum would turn negative in the cast.
  if (member->is_number_unsigned()) {
    const auto value = member->get<uint64_t>();
    if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(value);
  }
  if (member->is_number_integer()) return member->get<int64_t>();
  return std::nullopt;
}

}  // namespace

CommandResult pair_start(State& state, Config&) {
  const service::ServiceAgentPtr agent = service::new_service_agent();
  for (int attempt_number = 0; attempt_number < kCodeAttempts; ++attempt_number) {
    Result<Attempt> attempt = new_attempt();
    if (!attempt) return attempt.failure();
    const auto answer =
        service::post_json(*agent, "/v1/deck/pair", link_body(attempt->lookup, attempt->poll));
    if (!answer) return fail(service::service_unreachable_message());
    // Only a conflict is worth another round, and that round draws a wholly new attempt. Any other
    // unexpected status ends the command at once.
    if (answer->status == 409) continue;
    if (answer->status != 201) {
      return fail(service::service_error_message(answer->status, service::read_body_json(*answer)));
    }
    // Stored only after the service has accepted the values, so a failed start leaves an earlier
    // pending attempt untouched.
    state.pairing = Pairing{attempt->lookup, attempt->secret, attempt->poll, now_ms()};
    return nlohmann::json{{"code", format_link_code(attempt->lookup, attempt->secret)}};
  }
  return fail(kNoFreeCodeMessage);
}

CommandResult pair_poll(State& state, Config& config) {
  if (!state.pairing) return fail(kNothingPendingMessage);
  const service::ServiceAgentPtr agent = service::new_service_agent();
  return pair_poll(*agent, state, config);
}

CommandResult pair_poll(service::ServiceAgent& agent, State& state, Config& config) {
  if (!state.pairing) return fail(kNothingPendingMessage);
  if (expired(state.pairing->created_ms, now_ms())) {
    state.pairing.reset();
    return fail(kExpiredMessage);
  }
  // A copy, because state.pairing is reset before the secret and lookup are needed for the MAC.
  const Pairing pending = *state.pairing;
  const auto answer =
      service::post_json(agent, "/v1/deck/poll", link_body(pending.lookup, pending.poll));
  if (!answer) return fail(service::service_unreachable_message());
  // The attempt stays pending here, as it does when the service is unreachable, so the caller can
  // poll again with the same code.
  if (answer->status == 202) return nlohmann::json{{"linked", false}};

  nlohmann::json body = service::read_body_json(*answer);
  // From here on the attempt is used up, whether the answer is an error, a mismatch or a success.
  state.pairing.reset();
  if (answer->status != 200) return fail(service::service_error_message(answer->status, body));

  // A body without usable JSON arrives as null. As an empty object it simply lacks every member
  // and ends in the mismatch message.
  if (!body.is_object()) body = nlohmann::json::object();
  const std::string device_token = text_member(body, "device_token");
  const std::optional<int64_t> device_id = device_id_member(body);
  const std::string pc_key = text_member(body, "pc_key");
  const std::string key_mac = text_member(body, "key_mac");

  const bool confirmed =
      crypto::mac_matches(crypto::pairing_mac(pending.secret, pending.lookup, pc_key), key_mac);
  if (!confirmed || device_token.size() != kDeviceTokenLength || !device_id ||
      !decode_pc_key(pc_key)) {
    return fail(kKeyMismatchMessage);
  }

  config.device_id = *device_id;
  config.token = device_token;
  config.pc_key = pc_key;
  // Sending starts afresh for the new link.
  state.offsets.clear();
  state.game_logs.clear();
  state.photos.clear();
  state.next_seq = 0;
  state.photos_since_ms.reset();
  state.pc_photos.reset();
  return nlohmann::json{{"linked", true}};
}

// The sending progress in State is kept; the next successful pair_poll clears it.
CommandResult unpair(State& state, Config& config) {
  config.device_id.reset();
  config.token.reset();
  config.pc_key.reset();
  state.pairing.reset();
  return nlohmann::json::object();
}

}  // namespace ferrolt::link
