// The plugin's daily event logs inside one log folder, listed the way sync
// reads them: exactly "FerroltETS2-" + 8 digits + ".jsonl", regular files
// only (symbolic links are dropped), in name order, which is date order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "discovery/discovery.h"

namespace ferrolt {

struct EventLogFile {
  std::string name;  // e.g. "FerroltETS2-20261218.jsonl"
  std::string path;
};

bool is_event_log_name(std::string_view name);

// With `age_limit`, files last modified more than 30 days before the moment
// of listing are left out (sync applies it only before anything was sent).
// A folder that cannot be listed gives no files.
std::vector<EventLogFile> event_log_files(const std::string& folder, bool age_limit);

// The key under which sync keeps a file's cursor: label, "/", file name.
std::string cursor_key(const LogFolder& folder, std::string_view file_name);

}  // namespace ferrolt
