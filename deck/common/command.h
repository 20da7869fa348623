// What every command of the Deck tool receives and hands back.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "common/result.h"

namespace ferrolt {

// The folders named on the command line, as raw path bytes: nothing is
// normalised and nothing is checked to exist.
struct Paths {
  std::string home;
  std::string data;
  std::string plugin_files;
};

// A command's outcome: a JSON object (members print in ascending byte order
// of their keys) or the failure message meant for the user.
using CommandResult = Result<nlohmann::json>;

// The one compact JSON line (with its line feed) that reports a result:
// the object with "ok": true added, or {"error": message, "ok": false}.
std::string result_line(const CommandResult& result);

}  // namespace ferrolt
