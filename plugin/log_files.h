// Where the plugin's files live and how they are named and replaced: the log
// folder (platform.h says where on each system), one event log per local day
// of loading, and the live snapshot replaced by renaming a temporary file.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace ferrolt::plugin {

inline constexpr std::string_view live_file_name = "FerroltETS2-live.json";
inline constexpr std::string_view live_temporary_name = "FerroltETS2-live.json.tmp";

// base, one separator ("/", or "\\" on Windows) unless base already ends with
// one, then part.
std::string join_path(std::string_view base, std::string_view part);

// The log folder, created with its parents; empty when the system gives no
// usable base (neither XDG_DATA_HOME nor HOME an absolute path) or creation
// fails.
std::string resolve_log_folder();

// "FerroltETS2-YYYYMMDD.jsonl" for the local date of `when`.
std::string event_log_file_name(std::time_t when);

struct LivePaths {
  std::string live;
  std::string temporary;
};
LivePaths live_paths(std::string_view folder);

// Writes text and "\n" to the temporary file and renames it onto the live
// file, so a reader sees either the previous or the new snapshot whole.
// Returns whether the rename was attempted after a clean write.
bool replace_live_snapshot(const LivePaths& paths, std::string_view text) noexcept;

}  // namespace ferrolt::plugin
