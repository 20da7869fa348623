// The installations of the two games, their builds, and the folders in which
// the games and the plugin keep their files.
#include <algorithm>

#include "common/sys.h"
#include "discovery/discovery.h"
#include "discovery/files.h"

namespace ferrolt {

namespace {

constexpr std::string_view kPrefixUser = "pfx/drive_c/users/steamuser";

// library/steamapps/compatdata/app id/pfx/drive_c/users/steamuser
std::string prefix_user_dir(std::string_view library, std::string_view app_id) {
  return join_path(join_path(join_path(library, "steamapps/compatdata"), app_id), kPrefixUser);
}

}  // namespace

// Goes library by library, then through kGames, so a game present in two libraries gives two
// installs, the one in the earlier library first; log_folders depends on that order.
std::vector<GameInstall> game_installs(std::string_view home) {
  std::vector<GameInstall> installs;
  for (const auto& library : steam_libraries(home)) {
    for (const auto& game : kGames) {
      std::string dir = join_path(join_path(library, "steamapps/common"), game.install_folder);
      // A game folder without "bin" is what a partly removed installation leaves.
      if (!discovery::is_directory(join_path(dir, "bin"))) continue;
      installs.push_back(GameInstall{library, std::move(dir), std::string(game.game_id),
                                     std::string(game.app_id)});
    }
  }
  return installs;
}

std::vector<LogFolder> log_folders(std::string_view home) {
  std::vector<LogFolder> folders;
  // The native folder is not tied to an installation, so it is looked for once and counts even
  // when no game is found.
  const std::string native = join_path(home, ".local/share/Ferrolt/logs");
  if (discovery::is_directory(native)) folders.push_back(LogFolder{"native", native});

  // App ids whose log folder has been found, so each gives at most one entry. The label becomes
  // part of the cursor key, and a second folder under the same label would share cursors with the
  // first for equal file names.
  std::vector<std::string> seen_app_ids;
  for (const auto& install : game_installs(home)) {
    if (std::find(seen_app_ids.begin(), seen_app_ids.end(), install.app_id) != seen_app_ids.end()) {
      continue;
    }
    // A prefix without the folder here may still have it in a later library.
    std::string path =
        join_path(prefix_user_dir(install.library, install.app_id), "AppData/Local/Ferrolt/logs");
    if (!discovery::is_directory(path)) continue;
    folders.push_back(LogFolder{"proton-" + install.game, std::move(path)});
    seen_app_ids.push_back(install.app_id);
  }
  return folders;
}

std::string build_platform_dir(const GameInstall& install, const GameBuild& build) {
  return join_path(join_path(install.dir, "bin"), build.platform_folder);
}

std::string build_plugins_dir(const GameInstall& install, const GameBuild& build) {
  return join_path(build_platform_dir(install, build), "plugins");
}

// Only the platform folder counts; "plugins" below it may still be missing, and install_plugins
// creates it then.
bool carries_build(const GameInstall& install, const GameBuild& build) {
  return discovery::is_directory(build_platform_dir(install, build));
}

std::string native_user_data_dir(std::string_view home, const GameInfo& game) {
  return join_path(join_path(home, ".local/share"), game.install_folder);
}

// The prefix is found by library and app id, but the folder under Documents bears the same name as
// the native one, install_folder.
std::string proton_user_data_dir(std::string_view library, const GameInfo& game) {
  return join_path(join_path(prefix_user_dir(library, game.app_id), "Documents"),
                   game.install_folder);
}

// Follows symbolic links, so the time is the target's. A missing file and a time that does not fit
// both give nothing.
std::optional<int64_t> file_modified_ms(const std::string& path) {
  const auto info = discovery::metadata(path);
  if (!info) return std::nullopt;
  return discovery::modified_ms(*info);
}

}  // namespace ferrolt
