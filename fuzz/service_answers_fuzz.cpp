// Answers of a hostile or broken service, as the Deck tool reads them:
// answer-body reading, service_error_message, and the inbox and status
// answers through a scripted ServiceAgent. Property: no crash; a message is
// always given; success only for the statuses that mean it; a 401 to the
// token unlinks and nothing else does.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/sys.h"
#include "fuzz_check.h"
#include "service/service.h"

namespace {

using ferrolt::service::Answer;

struct ScriptedAgent : ferrolt::service::ServiceAgent {
  std::optional<Answer> answer;
  std::optional<Answer> send(const ferrolt::service::Request&) override { return answer; }
};

const ferrolt::Config linked{42, std::string(43, 't'), std::string(43, 'A'), true};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const int scenario = input.ConsumeIntegralInRange(0, 2);
  Answer answer;
  answer.status = input.ConsumeBool()
                      ? input.PickValueInArray<uint16_t>({200, 201, 204, 401, 404, 409, 500})
                      : input.ConsumeIntegral<uint16_t>();
  answer.body_failed = input.ConsumeIntegralInRange(0, 15) == 0;
  answer.token_sent = input.ConsumeBool();
  const bool no_answer = input.ConsumeIntegralInRange(0, 15) == 0;
  answer.body = input.ConsumeRemainingBytesAsString();

  const nlohmann::json body = ferrolt::service::read_body_json(answer);
  const std::string message = ferrolt::service::service_error_message(answer.status, body);
  FUZZ_CHECK(!message.empty() && message.size() < 300 + 100);
  // The message travels in the printed JSON line.
  (void)nlohmann::json{{"error", message}}.dump(-1, ' ', false,
                                                nlohmann::json::error_handler_t::replace);

  ScriptedAgent agent;
  if (!no_answer) agent.answer = answer;
  ferrolt::Config config = linked;
  const bool unlinks = !no_answer && answer.status == 401 && answer.token_sent;
  if (scenario == 1) {
    ferrolt::piece::PieceContent content;
    content.source = "native";
    content.file = "FerroltETS2-20240501.jsonl";
    content.lines = "{\"t\":1,\"type\":\"paused\"}\n";
    ferrolt::crypto::PublicKey pc_key{};
    pc_key[0] = 9;
    const auto sent =
        ferrolt::service::upload_piece(agent, pc_key, 42, *linked.token, 5, content, config);
    if (sent.ok()) FUZZ_CHECK(!no_answer && (answer.status == 201 || answer.status == 204));
    if (!sent.ok()) FUZZ_CHECK(!sent.error().empty() && ferrolt::is_valid_utf8(sent.error()));
  } else if (scenario == 2) {
    const auto status = ferrolt::service::fetch_status(agent, *linked.token, config);
    if (status.ok()) FUZZ_CHECK(!no_answer && answer.status == 200);
    if (!status.ok()) FUZZ_CHECK(!status.error().empty());
  } else {
    return 0;
  }
  if (unlinks) {
    FUZZ_CHECK(config == ferrolt::Config{});
  } else {
    FUZZ_CHECK(config == linked);
  }
  return 0;
}
