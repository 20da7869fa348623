// The link poll answer of a hostile or broken service, played to pair_poll
// through a scripted agent: any status and body, or an object whose members
// are chosen from the input, with a confirmation that is right, tampered or
// made up. Property: no crash; linked only after a 200 whose confirmation
// matches the code and whose token, device id and PC key are usable, and
// then Config holds exactly those; otherwise Config is untouched; the attempt
// stays only while the PC has not answered.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include "common/sys.h"
#include "crypto/crypto.h"
#include "fuzz_check.h"
#include "link/commands.h"
#include "link/link_code.h"

namespace {

using ferrolt::service::Answer;
using nlohmann::json;

struct ScriptedAgent : ferrolt::service::ServiceAgent {
  std::optional<Answer> answer;
  std::optional<Answer> send(const ferrolt::service::Request&) override { return answer; }
};

const ferrolt::Config earlier{7, std::string(43, 'o'), std::string(43, 'A'), true};

// A usable PC key, or text that may or may not be one.
std::string pc_key_text(FuzzedDataProvider& input) {
  if (input.ConsumeBool()) return input.ConsumeRandomLengthString(60);
  ferrolt::crypto::PublicKey key{};
  const auto raw = input.ConsumeBytes<uint8_t>(key.size());
  std::copy(raw.begin(), raw.end(), key.begin());
  return ferrolt::crypto::base64url_encode(ferrolt::crypto::Bytes(key.data(), key.size()));
}

json device_id_value(FuzzedDataProvider& input) {
  switch (input.ConsumeIntegralInRange(0, 5)) {
    case 0:
      return input.ConsumeIntegral<int64_t>();
    case 1:
      return input.ConsumeIntegral<uint64_t>();
    case 2:
      return input.ConsumeFloatingPoint<double>();
    case 3:
      return input.ConsumeRandomLengthString(20);
    case 4:
      return nullptr;
    default:
      return input.ConsumeIntegralInRange<int64_t>(0, 1000);
  }
}

std::string structured_body(FuzzedDataProvider& input, const ferrolt::Pairing& pairing) {
  json body = json::object();
  const std::string pc_key = pc_key_text(input);
  if (input.ConsumeIntegralInRange(0, 7) != 0) {
    body["device_token"] =
        input.ConsumeBool() ? std::string(43, 'T') : input.ConsumeRandomLengthString(50);
  }
  if (input.ConsumeIntegralInRange(0, 7) != 0) body["device_id"] = device_id_value(input);
  if (input.ConsumeIntegralInRange(0, 7) != 0) body["pc_key"] = pc_key;
  std::string mac = ferrolt::crypto::pairing_mac(pairing.secret, pairing.lookup, pc_key);
  switch (input.ConsumeIntegralInRange(0, 3)) {
    case 0:
      mac = input.ConsumeRandomLengthString(70);
      break;
    case 1:
      if (!mac.empty()) mac[input.ConsumeIntegralInRange<size_t>(0, mac.size() - 1)] ^= 1;
      break;
    default:
      break;
  }
  if (input.ConsumeIntegralInRange(0, 7) != 0) body["key_mac"] = mac;
  if (input.ConsumeBool()) body[input.ConsumeRandomLengthString(12)] = input.ConsumeBool();
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

// What the Deck must conclude from the body, by the rules of the answer.
std::optional<ferrolt::Config> link_in(const std::string& text, const ferrolt::Pairing& pairing,
                                       bool photos_off) {
  json body = json::parse(text, nullptr, false);
  if (!body.is_object()) return std::nullopt;
  const auto text_of = [&](const char* name) {
    const auto member = body.find(name);
    return member != body.end() && member->is_string() ? member->get<std::string>() : std::string();
  };
  const std::string token = text_of("device_token");
  const std::string pc_key = text_of("pc_key");
  const std::string mac = text_of("key_mac");
  const auto id = body.find("device_id");
  if (id == body.end() || !id->is_number_integer()) return std::nullopt;
  if (id->is_number_unsigned() &&
      id->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return std::nullopt;
  }
  if (mac.empty() || mac != ferrolt::crypto::pairing_mac(pairing.secret, pairing.lookup, pc_key) ||
      token.size() != 43 || !ferrolt::link::decode_pc_key(pc_key)) {
    return std::nullopt;
  }
  return ferrolt::Config{id->get<int64_t>(), token, pc_key, photos_off};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const ferrolt::Pairing pairing{"ABCDEF", "GHJKMNPQRSTV", std::string(43, 'p'), ferrolt::now_ms()};
  ferrolt::State state;
  state.pairing = pairing;
  state.offsets["native/FerroltETS2-20240501.jsonl"] = 12;
  state.next_seq = 5;
  ferrolt::Config config = earlier;

  Answer answer;
  answer.status = input.ConsumeBool() ? input.PickValueInArray<uint16_t>({200, 202, 404, 410, 500})
                                      : input.ConsumeIntegral<uint16_t>();
  answer.body_failed = input.ConsumeIntegralInRange(0, 15) == 0;
  const bool no_answer = input.ConsumeIntegralInRange(0, 15) == 0;
  answer.body =
      input.ConsumeBool() ? structured_body(input, pairing) : input.ConsumeRemainingBytesAsString();
  ScriptedAgent agent;
  if (!no_answer) agent.answer = answer;

  const ferrolt::CommandResult result = ferrolt::link::pair_poll(agent, state, config);
  if (!result.ok()) {
    FUZZ_CHECK(!result.error().empty() && ferrolt::is_valid_utf8(result.error()));
    FUZZ_CHECK(config == earlier);
    // Only an unreachable service leaves the attempt for another try.
    FUZZ_CHECK(state.pairing.has_value() == no_answer);
    return 0;
  }
  FUZZ_CHECK(!no_answer);
  const json linked_answer = {{"linked", true}};
  const json waiting_answer = {{"linked", false}};
  const bool linked = result.value() == linked_answer;
  FUZZ_CHECK(linked || result.value() == waiting_answer);
  if (!linked) {
    FUZZ_CHECK(answer.status == 202 && config == earlier && state.pairing == pairing);
    return 0;
  }
  FUZZ_CHECK(answer.status == 200 && !answer.body_failed);
  const auto expected = link_in(answer.body, pairing, earlier.photos_off);
  FUZZ_CHECK(expected && config == *expected);
  FUZZ_CHECK(!state.pairing && state.offsets.empty() && state.next_seq == 0);
  return 0;
}
