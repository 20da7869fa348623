#include "pc/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/sys.h"

namespace ferrolt::pc {

namespace {

Failure os_failure(const std::string& what, int error) {
  return fail(what + ": " + os_error_text(error));
}

int64_t milliseconds_of(const struct timespec& time) {
  return static_cast<int64_t>(time.tv_sec) * 1000 + time.tv_nsec / 1000000;
}

struct timespec timespec_of(int64_t ms) {
  struct timespec time {};
  int64_t seconds = ms / 1000;
  int64_t rest = ms % 1000;
  if (rest < 0) {
    rest += 1000;
    --seconds;
  }
  time.tv_sec = static_cast<time_t>(seconds);
  time.tv_nsec = static_cast<long>(rest * 1000000);
  return time;
}

}  // namespace

Status make_folder(const std::string& path, unsigned mode) {
  if (::mkdir(path.c_str(), mode) == 0) return {};
  const int error = errno;
  struct stat info;
  if (error == EEXIST && ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
  if (error == EEXIST) return fail(path + " is not a folder");
  return os_failure(path, error);
}

Status sync_folder(const std::string& path) {
  FileDescriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.is_open()) return os_failure(path, errno);
  if (::fsync(folder.get()) != 0) return os_failure(path, errno);
  return {};
}

Status replace_file(const std::string& folder, const std::string& name, std::string_view bytes,
                    std::optional<int64_t> modified_ms) {
  const std::string target = join_path(folder, name);
  const std::string temporary = join_path(folder, "." + name + ".tmp");
  // A leftover from a run that was stopped is stale by now.
  (void)::unlink(temporary.c_str());
  FileDescriptor file(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.is_open()) return os_failure(temporary, errno);
  if (const int error = write_all(file.get(), bytes)) return os_failure(temporary, error);
  if (modified_ms) {
    const struct timespec times[2] = {timespec_of(*modified_ms), timespec_of(*modified_ms)};
    if (::futimens(file.get(), times) != 0) return os_failure(temporary, errno);
  }
  if (::fsync(file.get()) != 0) return os_failure(temporary, errno);
  if (const int error = file.close()) return os_failure(temporary, error);
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const int error = errno;
    (void)::unlink(temporary.c_str());
    return os_failure(target, error);
  }
  return sync_folder(folder);
}

Result<bool> create_file_once(const std::string& folder, const std::string& name,
                              std::string_view bytes) {
  const std::string target = join_path(folder, name);
  const std::string temporary =
      join_path(folder, "." + name + "." + std::to_string(::getpid()) + ".tmp");
  (void)::unlink(temporary.c_str());
  {
    FileDescriptor file(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.is_open()) return os_failure(temporary, errno);
    int error = write_all(file.get(), bytes);
    if (!error && ::fsync(file.get()) != 0) error = errno;
    if (!error) error = file.close();
    if (error) {
      (void)::unlink(temporary.c_str());
      return os_failure(temporary, error);
    }
  }
  // link() never replaces an existing name, so two first runs cannot both
  // make a key: the one that comes second reads the first one's.
  const int linked = ::link(temporary.c_str(), target.c_str());
  const int error = errno;
  (void)::unlink(temporary.c_str());
  if (linked != 0) {
    if (error == EEXIST) return false;
    return os_failure(target, error);
  }
  if (Status synced = sync_folder(folder); !synced) return synced.failure();
  return true;
}

Result<std::optional<FileFacts>> regular_file_facts(const std::string& path) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::optional<FileFacts>();
    return os_failure(path, errno);
  }
  if (!S_ISREG(info.st_mode)) return fail(path + " is not a regular file");
  return std::optional<FileFacts>(
      FileFacts{static_cast<uint64_t>(info.st_size), milliseconds_of(info.st_mtim)});
}

Result<std::optional<std::string>> read_regular_file(const std::string& path) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file.is_open()) {
    if (errno == ENOENT) return std::optional<std::string>();
    return os_failure(path, errno);
  }
  struct stat info;
  if (::fstat(file.get(), &info) != 0) return os_failure(path, errno);
  if (!S_ISREG(info.st_mode)) return fail(path + " is not a regular file");
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return os_failure(path, errno);
    }
    if (got == 0) break;
    content.append(buffer, static_cast<size_t>(got));
  }
  return std::optional<std::string>(std::move(content));
}

}  // namespace ferrolt::pc
