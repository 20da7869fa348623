#include "log_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace ferrolt::plugin {
namespace {

bool is_directory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// mkdir -p: every missing folder on the way is created with 0777 (before the
// umask). An existing folder is fine; anything else that is in the way, or a
// refused creation, is failure.
bool make_folders(const std::string& path) {
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    if (!prefix.empty() && ::mkdir(prefix.c_str(), 0777) != 0 && !is_directory(prefix)) {
      return false;
    }
    if (slash == std::string::npos) break;
  }
  return is_directory(path);
}

// An environment value counts only when it is an absolute path.
const char* absolute_variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] == '/' ? value : nullptr;
}

}  // namespace

std::string join_path(std::string_view base, std::string_view part) {
  std::string joined(base);
  if (joined.empty() || joined.back() != '/') joined.push_back('/');
  joined.append(part);
  return joined;
}

std::string resolve_log_folder() {
  std::string base;
  if (const char* data_home = absolute_variable("XDG_DATA_HOME")) {
    base = data_home;
  } else if (const char* home = absolute_variable("HOME")) {
    base = join_path(join_path(home, ".local"), "share");
  } else {
    return {};
  }
  std::string folder = join_path(join_path(base, "Ferrolt"), "logs");
  if (!make_folders(folder)) return {};
  return folder;
}

std::string event_log_file_name(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char name[64];
  const size_t length = std::strftime(name, sizeof name, "FerroltETS2-%Y%m%d.jsonl", &local);
  return std::string(name, length);
}

LivePaths live_paths(std::string_view folder) {
  return {join_path(folder, live_file_name), join_path(folder, live_temporary_name)};
}

bool replace_live_snapshot(const LivePaths& paths, std::string_view text) noexcept {
  // Made afresh, so that a link planted at the temporary name is never
  // written through: unlink removes a link itself, O_EXCL|O_NOFOLLOW refuses
  // one planted in between.
  if (::unlink(paths.temporary.c_str()) != 0 && errno != ENOENT) return false;
  const int file =
      ::open(paths.temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (file < 0) return false;
  bool written = true;
  for (std::string_view part : {text, std::string_view("\n")}) {
    while (written && !part.empty()) {
      const ssize_t count = ::write(file, part.data(), part.size());
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) {
        written = false;
        break;
      }
      part.remove_prefix(static_cast<size_t>(count));
    }
  }
  if (::close(file) != 0) written = false;
  if (!written) return false;
  // Renaming within one folder replaces the live file atomically; a failure
  // leaves the previous snapshot in place, and the next one tries again.
  std::rename(paths.temporary.c_str(), paths.live.c_str());
  return true;
}

}  // namespace ferrolt::plugin
