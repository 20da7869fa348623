// A small program around the service client for the network tests: it runs
// upload_piece or fetch_status with the Config of a data folder, as sync
// will, saves the Config back and prints one JSON line.
//   ferrolt-service-driver upload CONFIG SEQ
//   ferrolt-service-driver status CONFIG
#include <cstdio>
#include <cstdlib>
#include <string>

#include "link/link_code.h"
#include "service/service.h"
#include "state/state.h"

namespace {

int print(const nlohmann::json& line, int status) {
  std::puts(line.dump().c_str());
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ferrolt;
  if (argc < 3) return print({{"error", "usage"}, {"ok", false}}, 2);
  const std::string command = argv[1];
  const std::string config_path = argv[2];
  Config config = load_config(config_path);
  const std::string token = config.token.value_or("");
  const service::ServiceAgentPtr agent = service::new_service_agent();

  nlohmann::json line;
  int status = 0;
  if (command == "upload" && argc == 4) {
    const auto pc_key = link::decode_pc_key(config.pc_key.value_or(""));
    if (!pc_key) return print({{"error", "no PC key"}, {"ok", false}}, 2);
    piece::PieceContent content;
    content.source = "native";
    content.file = "FerroltETS2-20261218.jsonl";
    content.lines = "{\"type\":\"sample\"}\n";
    const Status sent = service::upload_piece(*agent, *pc_key, config.device_id.value_or(0), token,
                                              std::strtoll(argv[3], nullptr, 10), content, config);
    line = sent ? nlohmann::json{{"ok", true}}
                : nlohmann::json{{"error", sent.error()}, {"ok", false}};
    status = sent ? 0 : 1;
  } else if (command == "status") {
    const Result<nlohmann::json> answer = service::fetch_status(*agent, token, config);
    line = answer ? nlohmann::json{{"ok", true}, {"status", answer.value()}}
                  : nlohmann::json{{"error", answer.error()}, {"ok", false}};
    status = answer ? 0 : 1;
  } else {
    return print({{"error", "usage"}, {"ok", false}}, 2);
  }
  (void)save_config(config_path, config);
  return print(line, status);
}
