/*
 * Lists the plugin's event logs in a folder from names and metadata, without opening them. The age
 * test uses the modification time stored in the listing and a time the caller supplies.
 */
#include "discovery/event_logs.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "common/sys.h"
#include "discovery/files.h"

namespace ferrolt {

bool is_event_log_name(std::string_view name) {
  constexpr std::string_view prefix = "FerroltETS2-", suffix = ".jsonl";
  // Exactly 12 + 8 + 6 = 26 characters; checking this first keeps the second substr from throwing
  // on short names.
  if (name.size() != prefix.size() + 8 + suffix.size()) return false;
  if (name.substr(0, prefix.size()) != prefix || name.substr(prefix.size() + 8) != suffix) {
    return false;
  }
  return std::all_of(name.begin() + prefix.size(), name.begin() + prefix.size() + 8,
                     [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<EventLogFile> event_log_files(const std::string& folder) {
  std::vector<EventLogFile> files;
  discovery::DirectoryListing listing(folder);
  while (const auto name = listing.next()) {
    if (!is_event_log_name(*name)) continue;
    struct stat info;
    // Symbolic links are not followed, so the next check drops them; an entry that vanished
    // meanwhile is skipped.
    if (fstatat(listing.fd(), name->data(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(info.st_mode)) continue;
    files.push_back({std::string(*name), join_path(folder, *name),
                     static_cast<uint64_t>(info.st_size), info.st_mtim});
  }
  // The digits have fixed width, so byte order is also numeric order.
  std::sort(files.begin(), files.end(),
            [](const EventLogFile& a, const EventLogFile& b) { return a.name < b.name; });
  return files;
}

bool beyond_age_limit(const EventLogFile& file, const timespec& listed_at) {
  constexpr time_t age_limit_seconds = 2592000;
  // 30 days; a file exactly that old, to the nanosecond, is not beyond the limit.
  const time_t oldest_seconds = listed_at.tv_sec - age_limit_seconds;
  return file.modified.tv_sec < oldest_seconds ||
         (file.modified.tv_sec == oldest_seconds && file.modified.tv_nsec < listed_at.tv_nsec);
}

timespec wall_clock_now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

// The label separates equal file names in different folders, e.g.
// "native/FerroltETS2-20240501.jsonl".
std::string cursor_key(const LogFolder& folder, std::string_view file_name) {
  std::string key = folder.label;
  key.push_back('/');
  key.append(file_name);
  return key;
}

}  // namespace ferrolt
