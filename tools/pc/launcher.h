// The app's entry in the Linux applications menu: `ferrolt-pc app
// --install-launcher` writes a freedesktop desktop entry, "Ferrolt", that
// starts this very program with `app`, and the icon in every size of the
// hicolor theme, under the user's data folder ($XDG_DATA_HOME, else
// ~/.local/share); `--remove-launcher` takes them away. Windows gets its
// Start menu entry from the installer instead.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace ferrolt::pc {

// The user's data folder: $XDG_DATA_HOME when it is an absolute path, else
// $HOME/.local/share.
Result<std::string> user_data_home();

// The Exec value of a desktop entry that runs the words: each word quoted
// where it holds a reserved character, with the entry's own escapes. Fails
// for a word that a desktop entry cannot carry (not UTF-8, or a control
// character).
Result<std::string> desktop_exec(const std::vector<std::string>& words);

// The files a launcher consists of, under the data folder.
struct LauncherFiles {
  std::string desktop_entry;       // <data>/applications/ferrolt.desktop
  std::vector<std::string> icons;  // <data>/icons/hicolor/<size>/apps/ferrolt.{png,svg}
};

// Writes the entry, which runs `program app` with the given options
// ("--data" and the rest, already absolute), and the icons, each replaced
// whole. The files written.
Result<LauncherFiles> install_launcher(const std::string& data_home, const std::string& program,
                                       const std::vector<std::string>& app_options);
// Removes whichever of those files are there; the files removed.
Result<LauncherFiles> remove_launcher(const std::string& data_home);

// The command line `app ... --install-launcher|--remove-launcher`: the exit
// status after printing what was done in plain words; nothing when the words
// ask for neither.
std::optional<int> launcher_command_line(const std::vector<std::string>& words);

}  // namespace ferrolt::pc
