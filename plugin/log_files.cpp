#include "log_files.h"

#include <cstdio>

#include "platform.h"

namespace ferrolt::plugin {

std::string join_path(std::string_view base, std::string_view part) {
  std::string joined(base);
  if (joined.empty() || joined.back() != platform::path_separator) {
    joined.push_back(platform::path_separator);
  }
  joined.append(part);
  return joined;
}

std::string resolve_log_folder() {
  return platform::log_folder();
}

std::string event_log_file_name(std::time_t when) {
  const std::tm local = platform::local_time(when);
  char name[64];
  const size_t length = std::strftime(name, sizeof name, "FerroltETS2-%Y%m%d.jsonl", &local);
  return std::string(name, length);
}

LivePaths live_paths(std::string_view folder) {
  return {join_path(folder, live_file_name), join_path(folder, live_temporary_name)};
}

bool replace_live_snapshot(const LivePaths& paths, std::string_view text) noexcept {
  std::FILE* file = platform::open_truncated(paths.temporary);
  if (file == nullptr) return false;
  std::fwrite(text.data(), 1, text.size(), file);
  std::fputc('\n', file);
  std::fflush(file);
  const bool written = std::ferror(file) == 0;
  std::fclose(file);
  if (!written) return false;
  // Renaming within one folder replaces the live file atomically; a failure
  // leaves the previous snapshot in place, and the next one tries again.
  platform::replace_file(paths.temporary, paths.live);
  return true;
}

}  // namespace ferrolt::plugin
