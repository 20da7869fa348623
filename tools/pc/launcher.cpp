/*
 * Turns the words of an `app` command line into a desktop entry with its icons, or takes them away
 * again. The command line is sorted and checked first, and only then does the install or remove
 * step touch a file and hand back the paths it dealt with. No state is kept between runs: both
 * steps build the same paths from the data folder and the icon table, so a removal finds an
 * earlier installation only while the environment leads to the same folder. On Windows the file
 * work is compiled out and refusals take its place.
 */
#include "pc/launcher.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "common/sys.h"
#include "pc/files.h"
#include "pc/setup.h"

#ifndef _WIN32
#include "pc/launcher_icons.h"
#endif

namespace ferrolt::pc {

namespace {

constexpr char kInstallFlag[] = "--install-launcher";
constexpr char kRemoveFlag[] = "--remove-launcher";
constexpr char kEntryName[] = "ferrolt.desktop";
// The options of `app` that the menu entry carries on; the paths among them
// are made absolute, as the menu starts the program elsewhere.
constexpr const char* kCarriedOptions[] = {"--data", "--out", "--relay", "--ca"};
// A subset of kCarriedOptions, which is checked first: a name listed only here would be refused.
// --relay is absent because its value is a URL and is carried as typed.
constexpr const char* kPathOptions[] = {"--data", "--out", "--ca"};

bool is_one_of(const std::string& word, const auto& names) {
  for (const char* name : names) {
    if (word == name) return true;
  }
  return false;
}

// A word with a byte that a desktop entry's line cannot hold as itself.
Status check_carriable(const std::string& word) {
  // Appended rather than added up: GCC 12 warns of an impossible copy size.
  std::string message = "\"";
  message += utf8_lossy(word);
  message += "\" ";
  if (!is_valid_utf8(word)) return fail(message + "is not UTF-8 text, which a menu entry needs.");
  for (const char c : word) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and a path with
    // an accented letter would be refused as a control character.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return fail(message + "holds a control character, which a menu entry cannot carry.");
    }
  }
  return {};
}

// The escapes of every string value of a desktop entry.
std::string escape_string_value(std::string_view value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\') {
      out += "\\\\";
    } else if (value[i] == ' ' && i == 0) {
      out += "\\s";  // a leading space would be taken for the space after '='
    } else {
      out += value[i];
    }
  }
  return out;
}

// One argument of Exec, before the string escapes: quoted when it holds a
// reserved character, with '"', '`', '$' and '\' escaped inside the quotes;
// a literal '%' doubled, as '%' starts a field code.
std::string exec_argument(const std::string& word) {
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  // An empty word needs the quotes too, or it would vanish between two spaces and shift the
  // arguments after it.
  const bool quote = word.empty() || word.find_first_of(kReserved) != std::string::npos;
  std::string out = quote ? "\"" : "";
  for (const char c : word) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    // This applies with or without quotes, as '%' is not in kReserved: 50% becomes 50%% and stays
    // bare.
    if (c == '%') out += '%';
    out += c;
  }
  if (quote) out += '"';
  return out;
}

#ifndef _WIN32
// `exec` arrives fully escaped from desktop_exec, while `program` is raw and gets only the string
// escapes: TryExec holds a path, not a command line, so a space in it needs no quotes. A line
// break in `program` would split the entry; install_launcher has already passed it through
// desktop_exec, which refuses one.
std::string desktop_entry_text(const std::string& exec, const std::string& program) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.4\n"
         "Name=Ferrolt\n"
         "GenericName=Drive tracker\n"
         "Comment=See the drives your Steam Deck recorded\n"
         "Exec=" +
         exec +
         "\n"
         "TryExec=" +
         escape_string_value(program) +
         "\n"
         "Icon=ferrolt\n"
         "Terminal=false\n"
         "StartupNotify=false\n"
         "Categories=Game;\n"
         "Keywords=truck;drive;trip;Steam Deck;Euro Truck Simulator 2;American Truck Simulator;\n";
}

std::string applications_folder(const std::string& data_home) {
  return join_path(data_home, "applications");
}

// Installing and removing both take the folder from here, so they agree on it; for "16x16" it is
// <data>/icons/hicolor/16x16/apps.
std::string icon_folder(const std::string& data_home, const LauncherIcon& icon) {
  return join_path(join_path(join_path(data_home, "icons/hicolor"), icon.size_folder), "apps");
}

Status make_folders(const std::string& folder) {
  if (const int error = create_directories(folder)) {
    return fail("Cannot make the folder " + folder + ": " + os_error_text(error));
  }
  return {};
}

// Removes the file; false when there was none.
Result<bool> remove_if_there(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return true;
  // ENOTDIR means that a parent in the path is not a folder, so the file cannot exist either.
  // Counting both as "none" lets a removal be repeated without an error.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return fail("Cannot remove " + path + ": " + os_error_text(errno));
}
#endif

// A failed write is ignored, so a closed output does not change the exit status.
void say(int fd, const std::string& text) {
  (void)write_all(fd, text + "\n");
}

// Returns the status it was given, so a caller can print and leave in one statement. Callers pass
// 2 for a command line they do not accept and 1 when the work itself cannot be done.
int refuse(const std::string& text, int status) {
  say(STDERR_FILENO, "ferrolt-pc: " + text);
  return status;
}

}  // namespace

Result<std::string> user_data_home() {
  const char* data = std::getenv("XDG_DATA_HOME");
  // An unset, empty or relative value falls through to HOME.
  if (data && data[0] == '/') return std::string(data);
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/') return fail("HOME does not name your home folder.");
  return join_path(home, ".local/share");
}

Result<std::string> desktop_exec(const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& word : words) {
    if (Status carriable = check_carriable(word); !carriable) return carriable.failure();
    if (!line.empty()) line += ' ';
    line += exec_argument(word);
  }
  // The string escapes go over the finished line, since a reader undoes them before it splits the
  // arguments. The backslashes from the quoting are doubled here: '$' in a word becomes \$ and
  // then \\$, and a single backslash ends as four.
  return escape_string_value(line);
}

#ifdef _WIN32
Result<LauncherFiles> install_launcher(const std::string&, const std::string&,
                                       const std::vector<std::string>&) {
  return fail("On Windows the installer puts Ferrolt in the Start menu.");
}

Result<LauncherFiles> remove_launcher(const std::string&) {
  return fail("On Windows uninstalling Ferrolt takes it out of the Start menu.");
}
#else
Result<LauncherFiles> install_launcher(const std::string& data_home, const std::string& program,
                                       const std::vector<std::string>& app_options) {
  // The entry's own "%%" is what the standard asks, but GLib's menus look
  // the program up before they read it, and hide the entry.
  if (program.find('%') != std::string::npos) {
    return fail("Menus cannot start a program whose path holds a '%' (" + utf8_lossy(program) +
                "): move ferrolt-pc to a folder without one and run this again.");
  }
  std::vector<std::string> words{program, "app"};
  words.insert(words.end(), app_options.begin(), app_options.end());
  // Built before the first write, so a word that cannot be carried fails with nothing changed on
  // disk.
  auto exec = desktop_exec(words);
  if (!exec) return exec.failure();

  LauncherFiles written;
  // The icons first: a menu entry that appears finds its icon there.
  for (size_t i = 0; i < kLauncherIconCount; ++i) {
    const LauncherIcon& icon = kLauncherIcons[i];
    const std::string folder = icon_folder(data_home, icon);
    if (Status made = make_folders(folder); !made) return made.failure();
    // The size is passed along because PNG data holds zero bytes, where a plain C string would
    // end.
    const std::string_view bytes(reinterpret_cast<const char*>(icon.bytes), icon.size);
    if (Status put = replace_file(folder, icon.file_name, bytes); !put) return put.failure();
    written.icons.push_back(join_path(folder, icon.file_name));
  }
  const std::string applications = applications_folder(data_home);
  if (Status made = make_folders(applications); !made) return made.failure();
  if (Status put = replace_file(applications, kEntryName, desktop_entry_text(*exec, program));
      !put) {
    return put.failure();
  }
  written.desktop_entry = join_path(applications, kEntryName);
  return written;
}

Result<LauncherFiles> remove_launcher(const std::string& data_home) {
  LauncherFiles removed;
  // The entry first: the menu never shows it without its icon.
  const std::string entry = join_path(applications_folder(data_home), kEntryName);
  auto gone = remove_if_there(entry);
  // Two separate questions: `!gone` is a failed removal, while a false `*gone` only means there
  // was no file, and the icons are still tried.
  if (!gone) return gone.failure();
  if (*gone) removed.desktop_entry = entry;
  for (size_t i = 0; i < kLauncherIconCount; ++i) {
    const std::string path =
        join_path(icon_folder(data_home, kLauncherIcons[i]), kLauncherIcons[i].file_name);
    auto icon_gone = remove_if_there(path);
    if (!icon_gone) return icon_gone.failure();
    if (*icon_gone) removed.icons.push_back(path);
  }
  return removed;
}
#endif

std::optional<int> launcher_command_line(const std::vector<std::string>& words) {
  if (words.empty() || words[0] != "app") return std::nullopt;
  bool install = false;
  bool remove = false;
  std::vector<std::string> options;
  for (size_t i = 1; i < words.size(); ++i) {
    // The flags count wherever they stand after `app`, even where another option's value would be,
    // and repeating one changes nothing.
    if (words[i] == kInstallFlag) {
      install = true;
    } else if (words[i] == kRemoveFlag) {
      remove = true;
    } else {
      options.push_back(words[i]);
    }
  }
  // With neither flag the caller gets the words back to handle as an ordinary command line.
  if (!install && !remove) return std::nullopt;
  if (install && remove) {
    return refuse("--install-launcher and --remove-launcher cannot go together.", 2);
  }
#ifdef _WIN32
  return refuse(install ? "On Windows the installer puts Ferrolt in the Start menu."
                        : "On Windows uninstalling Ferrolt takes it out of the Start menu.",
                1);
#else
  if (remove && !options.empty()) {
    return refuse("--remove-launcher takes no other options.", 2);
  }
  std::vector<std::string> carried;
  // Walks name and value in pairs. A lone "--data" gives size 1, so i + 1 >= 1 holds and it is
  // refused before its value is read.
  for (size_t i = 0; i < options.size(); i += 2) {
    if (!is_one_of(options[i], kCarriedOptions) || i + 1 >= options.size()) {
      return refuse(
          "app --install-launcher takes --data DIR, --out DIR, --relay URL and "
          "--ca FILE, each with its value; \"" +
              utf8_lossy(options[i]) + "\" is not one of them.",
          2);
    }
    std::string value = options[i + 1];
    if (is_one_of(options[i], kPathOptions)) {
      auto absolute = absolute_path(value);
      if (!absolute) return refuse(absolute.error(), 1);
      value = *absolute;
    }
    carried.push_back(options[i]);
    carried.push_back(value);
  }

  auto data_home = user_data_home();
  if (!data_home) return refuse(data_home.error(), 1);
  if (remove) {
    auto removed = remove_launcher(*data_home);
    if (!removed) return refuse(removed.error(), 1);
    // Finding nothing is still a success with status 0; a single leftover icon is enough for the
    // other message.
    if (removed->desktop_entry.empty() && removed->icons.empty()) {
      say(STDOUT_FILENO, "Ferrolt was not in your applications menu: there was nothing to remove.");
    } else {
      say(STDOUT_FILENO,
          "Ferrolt is no longer in your applications menu. Your key, your link "
          "and your drives are still there.");
    }
    return 0;
  }
  // The entry names the running program by its own path, which is why moving it calls for another
  // install.
  auto program = own_program_path();
  if (!program) return refuse(program.error(), 1);
  auto written = install_launcher(*data_home, *program, carried);
  if (!written) return refuse(written.error(), 1);
  say(STDOUT_FILENO, "Ferrolt is now in your applications menu. It starts " + *program + " app.");
  say(STDOUT_FILENO, "The menu entry is " + written->desktop_entry + ", its icon is in " +
                         join_path(*data_home, "icons/hicolor") + ".");
  say(STDOUT_FILENO,
      "If you move the program, run ferrolt-pc app --install-launcher again "
      "from its new place.");
  return 0;
#endif
}

}  // namespace ferrolt::pc
