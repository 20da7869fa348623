#include "common/command.h"

namespace ferrolt {

std::string result_line(const CommandResult& result) {
  nlohmann::json object;
  if (result.ok()) {
    object = result.value();
    object["ok"] = true;
  } else {
    object = nlohmann::json{{"error", result.error()}, {"ok", false}};
  }
  // Messages are valid UTF-8 already; replacing keeps the line valid anyway.
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace ferrolt
