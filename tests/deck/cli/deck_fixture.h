// A fixture home for the commands that look at the games: a Steam root,
// optional further libraries, game installations with their builds, the
// plugin files folder and the data folder, and a way to run the built tool.
#pragma once

#include <string>
#include <vector>

#include "support.h"

namespace ferrolt::test {

struct DeckFixture {
  TempDir dir;
  std::string home = dir / "home";
  std::string data = dir / "data";
  std::string plugin_files = dir / "plugin-files";

  DeckFixture() {
    make_dirs(home);
    make_dirs(plugin_files);
  }

  std::string steam_root() const { return home + "/.local/share/Steam"; }

  // Adds further libraries to the Steam root's list of library folders.
  void list_libraries(const std::vector<std::string>& libraries) const {
    std::string vdf = "\"libraryfolders\"\n{\n";
    int index = 0;
    for (const auto& library : {steam_root()}) {
      vdf +=
          "\t\"" + std::to_string(index++) + "\"\n\t{\n\t\t\"path\"\t\t\"" + library + "\"\n\t}\n";
    }
    for (const auto& library : libraries) {
      vdf +=
          "\t\"" + std::to_string(index++) + "\"\n\t{\n\t\t\"path\"\t\t\"" + library + "\"\n\t}\n";
    }
    write_file(steam_root() + "/steamapps/libraryfolders.vdf", vdf + "}\n");
  }

  // An installation folder; `platforms` are folders made under its bin.
  static std::string install(const std::string& library, const std::string& game_folder,
                             const std::vector<std::string>& platforms) {
    const std::string dir = library + "/steamapps/common/" + game_folder;
    make_dirs(dir + "/bin");
    for (const auto& platform : platforms) make_dirs(dir + "/bin/" + platform);
    return dir;
  }

  void plugin_builds(const std::string& so = "linux build v1",
                     const std::string& dll = "windows build v1") const {
    if (!so.empty()) write_file(plugin_files + "/FerroltETS2.so", so);
    if (!dll.empty()) write_file(plugin_files + "/FerroltETS2.dll", dll);
  }

  RunResult deck(const std::string& command) const {
    return run(FERROLT_DECK_BINARY,
               {command, "--data", data, "--plugin-files", plugin_files, "--home", home});
  }
};

}  // namespace ferrolt::test
