// The plugin's daily event logs inside one log folder, listed the way sync
// reads them: exactly "FerroltETS2-" + 8 digits + ".jsonl", regular files
// only (symbolic links are dropped), in name order, which is date order.
#pragma once

#include <time.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/discovery.h"

namespace ferrolt {

struct EventLogFile {
  std::string name;  // e.g. "FerroltETS2-20261218.jsonl"
  std::string path;
  uint64_t size = 0;  // as listed
  timespec modified{};
};

bool is_event_log_name(std::string_view name);

// A folder that cannot be listed gives no files.
std::vector<EventLogFile> event_log_files(const std::string& folder);

// Before anything was sent, sync leaves out files last modified more than 30
// days before the moment of listing.
bool beyond_age_limit(const EventLogFile& file, const timespec& listed_at);

timespec wall_clock_now();

// The key under which sync keeps a file's cursor: label, "/", file name.
std::string cursor_key(const LogFolder& folder, std::string_view file_name);

}  // namespace ferrolt
