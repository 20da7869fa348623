// Discovery of what lives on the Deck: the Steam library folders, the
// installations of the two truck games and their builds, the plugin's log
// folders, whether a game is running, the player's screenshots and the
// profile lines of each game's own log.
//
// Every operation is computed afresh from the home folder and never fails:
// whatever is missing or cannot be read counts as absent. Paths are byte
// strings joined with join_path; nothing is made canonical.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ferrolt {

// One supported game. The install folder name is also the name of the game's
// user-data folder. Every per-game loop of the Deck tool follows kGames order.
struct GameInfo {
  std::string_view app_id;          // Steam app id
  std::string_view install_folder;  // under steamapps/common
  std::string_view game_id;         // "eut2" or "ats"
};

inline constexpr std::array<GameInfo, 2> kGames{{
    {"227300", "Euro Truck Simulator 2", "eut2"},
    {"270880", "American Truck Simulator", "ats"},
}};

// One build of a game and the plugin file that fits it, in install order.
struct GameBuild {
  std::string_view label;            // "linux" or "proton", as status reports it
  std::string_view platform_folder;  // under the installation's "bin"
  std::string_view plugin_file;      // installed into platform folder/"plugins"
};

inline constexpr std::array<GameBuild, 2> kGameBuilds{{
    {"linux", "linux_x64", "FerroltETS2.so"},
    {"proton", "win_x64", "FerroltETS2.dll"},
}};

// One supported game found in one Steam library.
struct GameInstall {
  std::string library;  // an element of steam_libraries
  std::string dir;      // library/steamapps/common/install folder
  std::string game;     // game id
  std::string app_id;

  bool operator==(const GameInstall&) const = default;
};

// A folder in which the plugin writes its event logs.
struct LogFolder {
  std::string label;  // "native", "proton-eut2" or "proton-ats"
  std::string path;

  bool operator==(const LogFolder&) const = default;
};

// One screenshot ready to be sent.
struct PhotoFile {
  std::string name;   // upload name, e.g. "deck-ets2_20240501_183022_00.png"
  std::string path;   // the file as found
  uint64_t size = 0;  // 1 to 32 MiB
  int64_t modified_ms = 0;

  bool operator==(const PhotoFile&) const = default;
};

// The current game.log.txt of one game.
struct GameLogFile {
  std::string game;  // game id
  std::string path;

  bool operator==(const GameLogFile&) const = default;
};

// --- Steam libraries -------------------------------------------------------

// The Steam root (home/.local/share/Steam) first, then each further library
// named on a "path" line of its steamapps/libraryfolders.vdf, without
// repeats. The listed folders are not checked for existence.
std::vector<std::string> steam_libraries(std::string_view home);
// The same from the list file's text: `root` first, then the listed folders.
std::vector<std::string> libraries_in_list(std::string_view root, std::string_view text);

// Component-wise path equality: repeated and trailing separators and "."
// components do not count, ".." is a name, bytes compare exactly. An absolute
// path never equals a relative one.
bool same_path(std::string_view a, std::string_view b);

// --- Game installations and folders ----------------------------------------

// Every supported game found in every Steam library whose folder holds a
// "bin" directory: library order first, then kGames order.
std::vector<GameInstall> game_installs(std::string_view home);

// The existing log folders of the plugin: "native" first, then at most one
// Proton prefix folder per game, from the first library that holds the game
// and has that folder.
std::vector<LogFolder> log_folders(std::string_view home);

// install.dir/bin/platform folder, and its "plugins" subfolder.
std::string build_platform_dir(const GameInstall& install, const GameBuild& build);
std::string build_plugins_dir(const GameInstall& install, const GameBuild& build);
// Whether the installation carries the build (its platform folder is a
// directory, following symbolic links).
bool carries_build(const GameInstall& install, const GameBuild& build);

// Where the game itself keeps its "screenshot" folder and "game.log.txt":
// home/.local/share/install folder for the native build, the Documents
// folder of the game's Proton prefix in `library` for the Windows build.
std::string native_user_data_dir(std::string_view home, const GameInfo& game);
std::string proton_user_data_dir(std::string_view library, const GameInfo& game);

// The modification time of the file in milliseconds since 1970, following
// symbolic links; nothing when the metadata cannot be read or does not fit.
std::optional<int64_t> file_modified_ms(const std::string& path);

// --- Running game ----------------------------------------------------------

// Whether a process whose whole command line, decoded lossily and lower-cased
// with full Unicode case mapping, contains "eurotrucks2" or "amtrucks" is
// running now. Reads /proc.
bool is_game_running();
// The same check over another process folder laid out like /proc.
bool is_game_running_under(const std::string& process_folder);

// --- Screenshots -----------------------------------------------------------

// The screenshots of both games, in both builds and from Steam's screenshot
// folders, modified between since_ms and now_ms minus 10 seconds, of 1 byte
// to 32 MiB, renamed to their upload names; oldest first, each name once.
// Reads metadata only.
std::vector<PhotoFile> collect_photos(std::string_view home, int64_t since_ms, int64_t now_ms);

// Whether `name` has the upload-name form: "deck-", "ets2_" or "ats_", 8
// digits, "_", 6 digits, "_", 2 digits, then ".jpg" or ".png".
bool is_upload_name(std::string_view name);

// The upload name of a file found in a screenshot folder of `game`: Steam's
// "YYYYMMDDhhmmss_N.jpg" for a Steam folder, the game's own "{short}_..." name
// otherwise; nothing when the file name has neither form. The result still
// has to pass is_upload_name.
std::optional<std::string> photo_upload_name(std::string_view file, const GameInfo& game,
                                             bool steam);

// --- Game log excerpt ------------------------------------------------------

// The newest game.log.txt of each game (native or any Proton prefix), at most
// one per game, in kGames order.
std::vector<GameLogFile> find_game_logs(std::string_view home);

// The profile lines of the last 4 MiB of the log plus its last non-blank
// line, the newest that fit in 256 KiB, in file order, each ended by "\n".
// Empty when the file cannot be read.
std::string game_log_excerpt(const std::string& path);
// The same excerpt from the log's bytes (its last 4 MiB are looked at).
std::string game_log_excerpt_of(std::string_view bytes);

}  // namespace ferrolt
