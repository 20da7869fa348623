// A fixture home for the discovery tests: a home folder with a Steam root,
// and a memory-card library beside it, laid out on disk by the tests.
#pragma once

#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "discovery/discovery.h"
#include "support.h"

namespace ferrolt::test {

class FixtureHome {
 public:
  FixtureHome() { make_dirs(home()); }

  std::string home() const { return dir_ / "home"; }
  std::string root() const { return home() + "/.local/share/Steam"; }
  // A second library, as a memory card would hold it.
  std::string card() const { return dir_ / "card"; }
  std::string path(const std::string& part) const { return dir_ / part; }

  // Writes libraryfolders.vdf naming the root and then `libraries`.
  void list_libraries(const std::vector<std::string>& libraries) const {
    std::string vdf =
        "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + root() + "\"\n\t}\n";
    for (size_t i = 0; i < libraries.size(); ++i) {
      vdf += "\t\"" + std::to_string(i + 1) + "\"\n\t{\n\t\t\"path\"\t\t\"" + libraries[i] +
             "\"\n\t}\n";
    }
    write_file(root() + "/steamapps/libraryfolders.vdf", vdf + "}\n");
  }

  static std::string game_dir(const std::string& library, const GameInfo& game) {
    return library + "/steamapps/common/" + std::string(game.install_folder);
  }
  // A game folder carrying the builds named by their platform folders.
  static void install(const std::string& library, const GameInfo& game,
                      const std::vector<std::string>& platforms) {
    make_dirs(game_dir(library, game) + "/base");
    for (const auto& platform : platforms) make_dirs(game_dir(library, game) + "/bin/" + platform);
  }
  static std::string prefix_logs(const std::string& library, const GameInfo& game) {
    return library + "/steamapps/compatdata/" + std::string(game.app_id) +
           "/pfx/drive_c/users/steamuser/AppData/Local/Ferrolt/logs";
  }
  std::string native_logs() const { return home() + "/.local/share/Ferrolt/logs"; }

 private:
  TempDir dir_;
};

inline const GameInfo& ets2() {
  return kGames[0];
}
inline const GameInfo& ats() {
  return kGames[1];
}

inline void symlink_to(const std::string& target, const std::string& link) {
  if (::symlink(target.c_str(), link.c_str()) != 0) throw std::runtime_error("symlink " + link);
}

}  // namespace ferrolt::test
