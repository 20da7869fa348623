#include <string>
#include <vector>

#include "app/app.h"
#include "pc/launcher.h"
#include "pc/pc.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>

#include "common/sys.h"

// The command line arrives as UTF-16 and goes on as UTF-8; the printed line
// keeps its "\n" line end.
int wmain(int argc, wchar_t** argv) {
  (void)_setmode(1, _O_BINARY);
  (void)_setmode(2, _O_BINARY);
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) words.push_back(ferrolt::utf8_from_wide(argv[i]));
  // Started with no arguments (a double-click), it is the app.
  if (words.empty()) return ferrolt::app::run_app({});
  // The menu entry's flags of `app` are the launcher's, not the app's.
  if (const auto launcher = ferrolt::pc::launcher_command_line(words)) return *launcher;
  if (words[0] == "app") return ferrolt::app::run_app({words.begin() + 1, words.end()});
  return ferrolt::pc::run_command_line(words);
}
#else
#include <csignal>

int main(int argc, char** argv) {
  // A closed standard output becomes a failed write, not death by SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
  // The menu entry's flags of `app` are the launcher's, not the app's.
  if (const auto launcher = ferrolt::pc::launcher_command_line(words)) return *launcher;
  if (!words.empty() && words[0] == "app")
    return ferrolt::app::run_app({words.begin() + 1, words.end()});
  return ferrolt::pc::run_command_line(words);
}
#endif
