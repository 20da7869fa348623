/*
 * Runs one plugin session for a test and turns its log back into records. The constructor sets the
 * data folder, initialises the host and builds the replay on top of it; drives then go through the
 * replay until finish shuts the host down. Only after that does records read the log, and the
 * filtering methods each read it afresh. LoggedRecord scans the raw line again for its keys and
 * values, because parsed numbers would lose their written decimals.
 */
#include "plugin_drive.h"

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>

namespace ferrolt::test::replay {

namespace {

// The top-level members of a compact JSON object line: each key (decoded)
// with the exact text of its value.
std::vector<std::pair<std::string, std::string>> members(const std::string& line) {
  std::vector<std::pair<std::string, std::string>> result;
  // Relies on there being no spaces between tokens. {"a":[1,2],"b":"x,y"} gives a with [1,2] and b
  // with "x,y", quotes included.
  size_t at = 1;  // past '{'
  while (at < line.size() && line[at] != '}') {
    if (line[at] == ',') ++at;
    // The key: a string up to its closing quote.
    size_t end = at + 1;
    while (end < line.size() && line[end] != '"') end += line[end] == '\\' ? 2 : 1;
    // The slice still has its quotes, so the parser can decode any escapes in it.
    const std::string key = nlohmann::json::parse(line.substr(at, end + 1 - at)).get<std::string>();
    at = end + 2;  // past '"' and ':'
    // The value: up to the next ',' or '}' outside strings and brackets.
    size_t value_end = at;
    int depth = 0;
    bool in_string = false;
    for (; value_end < line.size(); ++value_end) {
      const char c = line[value_end];
      if (in_string) {
        if (c == '\\') {
          // Steps over the escaped character, so that \" does not end the string.
          ++value_end;
        } else if (c == '"') {
          in_string = false;
        }
      } else if (c == '"') {
        in_string = true;
      } else if (c == '[' || c == '{') {
        ++depth;
      } else if (c == ']' || c == '}') {
        // At depth 0 this is the brace that closes the whole line.
        if (depth == 0) break;
        --depth;
      } else if (c == ',' && depth == 0) {
        break;
      }
    }
    result.emplace_back(key, line.substr(at, value_end - at));
    at = value_end;
  }
  return result;
}

}  // namespace

std::vector<std::string> LoggedRecord::keys() const {
  std::vector<std::string> names;
  for (const auto& [key, value] : members(line)) names.push_back(key);
  return names;
}

std::string LoggedRecord::raw(const std::string& key) const {
  // If a name was written twice, the first value wins.
  for (const auto& [name, value] : members(line)) {
    if (name == key) return value;
  }
  throw std::runtime_error("no member " + key + " in " + line);
}

PluginDrive::PluginDrive(const GameParams& params) {
  ::setenv("XDG_DATA_HOME", data_.path().c_str(), 1);
  host_ = std::make_unique<GameHost>();
  const scs_result_t result = host_->init(params);
  if (result != SCS_RESULT_ok) throw std::runtime_error("init returned " + std::to_string(result));
  // The replay holds on to the host; being declared after it, it is destroyed first.
  replay_ = std::make_unique<DriveReplay>(*host_);
}

PluginDrive::~PluginDrive() {
  if (!finished_) host_->shutdown();
}

void PluginDrive::play_drive(const std::string& name) {
  replay_->play_file(drives_folder() + "/" + name);
}

void PluginDrive::finish() {
  if (finished_) return;
  // Set before the call, so the destructor won't shut down a second time even if this one throws.
  finished_ = true;
  host_->shutdown();
}

std::string PluginDrive::log_folder() const {
  return data_.path() + "/Ferrolt/logs";
}

std::vector<LoggedRecord> PluginDrive::records() const {
  if (!finished_) throw std::logic_error("records are read after finish()");
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(log_folder())) {
    const std::string name = entry.path().filename().string();
    // The live snapshot in the same folder ends in .json and is passed over.
    if (name.ends_with(".jsonl")) files.push_back(entry.path().string());
  }
  if (files.size() != 1) throw std::runtime_error("expected one event log");
  std::vector<LoggedRecord> records;
  std::istringstream lines(read_file(files[0]).value_or(""));
  std::string line;
  while (std::getline(lines, line)) {
    // A line that is not valid JSON throws here and fails the test.
    records.push_back({line, nlohmann::ordered_json::parse(line)});
  }
  return records;
}

std::vector<LoggedRecord> PluginDrive::drive_records() const {
  std::vector<LoggedRecord> result;
  for (auto& record : records()) {
    const std::string type = record.type();
    // records returns a new vector, so its elements can be moved out.
    if (type != "plugin_loaded" && type != "plugin_ready" && type != "plugin_unloaded") {
      result.push_back(std::move(record));
    }
  }
  return result;
}

std::vector<LoggedRecord> PluginDrive::records_of(const std::string& type) const {
  std::vector<LoggedRecord> result;
  for (auto& record : records()) {
    if (record.type() == type) result.push_back(std::move(record));
  }
  return result;
}

std::optional<std::string> PluginDrive::live_text() const {
  return read_file(log_folder() + "/FerroltETS2-live.json");
}

std::vector<std::string> types_of(const std::vector<LoggedRecord>& records) {
  std::vector<std::string> types;
  for (const auto& record : records) types.push_back(record.type());
  return types;
}

}  // namespace ferrolt::test::replay
