// Replays drive files into the built plugin, as a game would drive it:
//   ferrolt-replay-drive [--library LIBRARY] [--keep-logs FOLDER] DRIVE...
// Each drive is one load of the plugin: init, the drive, shutdown. The plugin
// writes its files where it would in the game (XDG_DATA_HOME or HOME decide
// on Linux, the local application data folder on Windows). With --keep-logs
// the log folder's files are moved after each load into FOLDER/1, FOLDER/2,
// ... in the order of the drives, so that every load's records stand apart.
// The short form DRIVE LIBRARY (a library ending in .so or .dll) works too.
// The exit status is 0 when every drive was replayed.
#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which they build on.
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "game_host.h"
#include "replay.h"

namespace {

namespace fs = std::filesystem;

// Where the plugin puts its files, found the way the plugin finds it.
fs::path plugin_log_folder() {
#ifdef _WIN32
  PWSTR known = nullptr;
  if (FAILED(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DONT_VERIFY, nullptr, &known))) {
    throw std::runtime_error("no local application data folder");
  }
  fs::path folder(known);
  CoTaskMemFree(known);
  return folder / "Ferrolt" / "logs";
#else
  const char* data_home = std::getenv("XDG_DATA_HOME");
  if (data_home != nullptr && data_home[0] == '/') return fs::path(data_home) / "Ferrolt/logs";
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') throw std::runtime_error("no absolute HOME");
  return fs::path(home) / ".local/share/Ferrolt/logs";
#endif
}

// Moves every file of the log folder into `into` (copied, then removed, so
// that it works across drives under Wine too).
void keep_logs(const fs::path& into) {
  fs::create_directories(into);
  for (const auto& entry : fs::directory_iterator(plugin_log_folder())) {
    fs::copy_file(entry.path(), into / entry.path().filename(),
                  fs::copy_options::overwrite_existing);
    fs::remove(entry.path());
  }
}

bool is_library(const std::string& path) {
  return path.ends_with(".so") || path.ends_with(".dll");
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ferrolt::test;
  std::optional<std::string> library;
  std::optional<std::string> keep_into;
  std::vector<std::string> drives;
  for (int at = 1; at < argc; ++at) {
    const std::string argument = argv[at];
    if ((argument == "--library" || argument == "--keep-logs") && at + 1 < argc) {
      (argument == "--library" ? library : keep_into) = argv[++at];
    } else {
      drives.push_back(argument);
    }
  }
  if (!library && drives.size() == 2 && is_library(drives[1])) {
    library = drives[1];
    drives.pop_back();
  }
  if (drives.empty()) {
    std::fprintf(stderr, "usage: %s [--library LIBRARY] [--keep-logs FOLDER] DRIVE...\n", argv[0]);
    return 2;
  }
  try {
    GameHost host(library.value_or(plugin_library_path()));
    for (size_t at = 0; at < drives.size(); ++at) {
      const scs_result_t result = host.init();
      if (result != SCS_RESULT_ok) {
        std::fprintf(stderr, "init returned %d\n", result);
        return 1;
      }
      replay::DriveReplay drive(host);
      drive.play_file(drives[at]);
      host.shutdown();
      std::printf("%s: replayed %d frames, %.3f s of simulation\n", drives[at].c_str(),
                  drive.frames(), drive.time());
      if (keep_into) keep_logs(fs::path(*keep_into) / std::to_string(at + 1));
    }
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}
