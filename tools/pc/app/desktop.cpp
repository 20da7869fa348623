/*
 * Opens addresses and folders with the desktop's own opener and works out the default folders,
 * through the Windows shell in one half and through xdg-open and environment variables in the
 * other. Both halves offer the same functions, so callers need no platform test. Elsewhere than on
 * Windows, success means that the opener was started, not that anything appeared.
 */
#include "app/desktop.h"

#include <cstdlib>

#include "common/sys.h"
#include "pc/files.h"

#ifdef _WIN32
// windows.h first: the shell headers need its types.
#include <windows.h>

#include <shellapi.h>
#include <shlobj.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

// POSIX leaves this declaration to the program. It is handed to the opener, which needs the
// session's variables to reach the desktop.
extern char** environ;
#endif

namespace ferrolt::app {

#ifdef _WIN32

namespace {

Status shell_open(const std::string& target, const wchar_t* verb) {
  const std::wstring wide = wide_from_utf8(target);
  const auto result = reinterpret_cast<intptr_t>(
      ShellExecuteW(nullptr, verb, wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // The returned handle is really a number, and values up to 32 are errors: 2, for example, means
  // that the file was not found.
  if (result <= 32) return fail("Windows could not open " + target + ".");
  return {};
}

}  // namespace

Status open_in_browser(const std::string& url) {
  return shell_open(url, L"open");
}

Status show_folder(const std::string& path) {
  return shell_open(path, L"explore");
}

std::optional<std::string> default_out_folder() {
  PWSTR documents = nullptr;
  if (SHGetKnownFolderPath(FOLDERID_Documents, 0, nullptr, &documents) != S_OK) {
    // The pointer has to be freed after a failure as well; freeing null does nothing.
    CoTaskMemFree(documents);
    return std::nullopt;
  }
  const std::string folder = utf8_from_wide(documents);
  CoTaskMemFree(documents);
  return join_path(folder, "Ferrolt");
}

std::optional<std::string> default_app_data_folder() {
  return pc::default_data_folder();
}

#else

namespace {

// Runs `xdg-open target` with nothing of ours on its standard streams; a
// thread of its own reaps it, so that no zombie is left.
Status xdg_open(const std::string& target) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The app prints its own lines on standard output, and the opener's messages must not mix with
  // them.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string program = "xdg-open";
  // A test or a desktop without xdg-open names its own opener.
  if (const char* chosen = std::getenv("FERROLT_OPEN"); chosen && *chosen) program = chosen;
  // No shell is involved: the target arrives as one argument with characters such as "#"
  // untouched, and a FERROLT_OPEN value with spaces is taken as one program name.
  char* argv[] = {program.data(), const_cast<char*>(target.c_str()), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (spawned != 0) {
    return fail("Could not start " + program + " to open " + target + ": " +
                os_error_text(spawned));
  }
  // Detached because the opener may run for as long as the browser does. Its exit status is
  // dropped, so a later failure is not reported.
  std::thread([pid] {
    int status = 0;
    (void)::waitpid(pid, &status, 0);
  }).detach();
  return {};
}

std::optional<std::string> home_folder() {
  const char* home = std::getenv("HOME");
  // A relative HOME would make the folders depend on the working directory.
  if (!home || home[0] != '/') return std::nullopt;
  return std::string(home);
}

}  // namespace

Status open_in_browser(const std::string& url) {
  return xdg_open(url);
}

Status show_folder(const std::string& path) {
  return xdg_open(path);
}

std::optional<std::string> default_out_folder() {
  const auto home = home_folder();
  if (!home) return std::nullopt;
  return join_path(*home, "Ferrolt");
}

std::optional<std::string> default_app_data_folder() {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  // With XDG_DATA_HOME=/srv/data this gives /srv/data/ferrolt/pc. An unset, empty or relative
  // value falls through to HOME, where /home/player gives /home/player/.local/share/ferrolt/pc.
  if (data_home && data_home[0] == '/') return join_path(join_path(data_home, "ferrolt"), "pc");
  const auto home = home_folder();
  if (!home) return std::nullopt;
  return join_path(*home, ".local/share/ferrolt/pc");
}

#endif

}  // namespace ferrolt::app
