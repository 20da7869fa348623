#include <sys/stat.h>

#include <algorithm>
#include <limits>

#include "common/sys.h"
#include "discovery/commands.h"
#include "discovery/discovery.h"
#include "discovery/event_logs.h"
#include "discovery/files.h"
#include "link/link_code.h"

namespace ferrolt {
namespace {

constexpr const char* tool_version = "0.54.1";
constexpr int64_t pairing_lifetime_ms = 600000;
constexpr int64_t default_photo_window_ms = 2592000000;

// The pending code while it is younger than its lifetime; a clock that went
// back leaves it shown. Wide arithmetic: the times come from an editable file.
nlohmann::json pairing_report(const std::optional<Pairing>& pairing, int64_t now) {
  if (!pairing) return nullptr;
  const __int128 age = static_cast<__int128>(now) - pairing->created_ms;
  if (age >= pairing_lifetime_ms) return nullptr;
  const __int128 expires = static_cast<__int128>(pairing->created_ms) + pairing_lifetime_ms;
  return nlohmann::json{
      {"code", link::format_link_code(pairing->lookup, pairing->secret)},
      {"expires_ms",
       static_cast<int64_t>(std::min<__int128>(expires, std::numeric_limits<int64_t>::max()))},
  };
}

// "current" compares the installed bytes with the source bytes: equal
// contents are exactly equal digests, and comparing is much cheaper than
// hashing every installed plugin.
nlohmann::json plugin_report(const Paths& paths, const std::vector<GameInstall>& installs) {
  nlohmann::json plugins = nlohmann::json::array();
  std::optional<std::string> sources[kGameBuilds.size()];
  bool source_read[kGameBuilds.size()] = {};
  for (const GameInstall& install : installs) {
    for (size_t i = 0; i < kGameBuilds.size(); ++i) {
      const GameBuild& build = kGameBuilds[i];
      if (!carries_build(install, build)) continue;
      const auto installed = discovery::read_whole_file(
          join_path(build_plugins_dir(install, build), build.plugin_file));
      if (installed && !source_read[i]) {
        sources[i] = discovery::read_whole_file(join_path(paths.plugin_files, build.plugin_file));
        source_read[i] = true;
      }
      plugins.push_back({
          {"game", install.game},
          {"folder", utf8_lossy(install.dir)},
          {"version", build.label},
          {"installed", installed.has_value()},
          {"current", installed && sources[i] && *installed == *sources[i]},
      });
    }
  }
  return plugins;
}

struct LogTotals {
  std::optional<int64_t> last_log_ms;
  uint64_t waiting_bytes = 0;
};

// The newest event log of any age, and the bytes not yet sent; before the
// first sync the files beyond the age limit do not wait.
LogTotals log_report(const Paths& paths, const State& state) {
  LogTotals totals;
  const bool age_limit = state.offsets.empty();
  for (const LogFolder& folder : log_folders(paths.home)) {
    const timespec listed_at = wall_clock_now();
    for (const EventLogFile& file : event_log_files(folder.path)) {
      if (const auto modified = discovery::modified_ms(file.modified)) {
        totals.last_log_ms = std::max(totals.last_log_ms.value_or(*modified), *modified);
      }
      if (age_limit && beyond_age_limit(file, listed_at)) continue;
      const auto offset = state.offsets.find(cursor_key(folder, file.name));
      const uint64_t sent = offset == state.offsets.end() ? 0 : offset->second;
      if (sent < file.size) totals.waiting_bytes += file.size - sent;
    }
  }
  return totals;
}

// Photos that sync would still send: all but those recorded as completely
// sent with the same size and modification time.
uint64_t photos_waiting(const Paths& paths, const State& state, int64_t now) {
  const int64_t since = state.photos_since_ms.value_or(now >= std::numeric_limits<int64_t>::min() +
                                                                   default_photo_window_ms
                                                           ? now - default_photo_window_ms
                                                           : std::numeric_limits<int64_t>::min());
  uint64_t waiting = 0;
  for (const PhotoFile& photo : collect_photos(paths.home, since, now)) {
    const auto record = state.photos.find(photo.name);
    const bool done = record != state.photos.end() && record->second.size == photo.size &&
                      record->second.modified_ms == photo.modified_ms &&
                      record->second.sent >= record->second.size;
    if (!done) ++waiting;
  }
  return waiting;
}

nlohmann::json optional_json(const auto& value) {
  if (!value) return nullptr;
  return *value;
}

}  // namespace

nlohmann::json status_report(const Paths& paths, const State& state, bool linked, bool photos_off) {
  const int64_t now = now_ms();
  const std::vector<GameInstall> installs = game_installs(paths.home);
  const LogTotals logs = log_report(paths, state);
  return nlohmann::json{
      {"version", tool_version},
      {"linked", linked},
      {"pairing", pairing_report(state.pairing, now)},
      {"plugins", plugin_report(paths, installs)},
      {"games_found", installs.size()},
      {"game_running", is_game_running()},
      {"last_log_ms", optional_json(logs.last_log_ms)},
      {"waiting_bytes", logs.waiting_bytes},
      {"last_upload_ms", optional_json(state.last_upload_ms)},
      {"last_error", optional_json(state.last_error)},
      {"photos_off", photos_off},
      {"pc_photos", optional_json(state.pc_photos)},
      {"photos_waiting", photos_waiting(paths, state, now)},
      {"last_photo_ms", optional_json(state.last_photo_ms)},
  };
}

}  // namespace ferrolt
