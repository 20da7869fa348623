#include "pc/files.h"

#include <cerrno>

#include "common/sys.h"

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace ferrolt::pc {

bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return false;
    if (std::string_view("/\\:*?\"<>|").find(c) != std::string_view::npos) return false;
  }
  if (name.back() == '.' || name.back() == ' ') return false;
  // Windows opens a device for these names whatever the extension.
  std::string stem(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  for (char& c : stem) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL" || stem == "CONIN$" ||
      stem == "CONOUT$") {
    return false;
  }
  if (stem.size() == 4 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0) &&
      stem[3] >= '0' && stem[3] <= '9') {
    return false;
  }
  // COM and LPT with a superscript digit (UTF-8 of U+00B9, U+00B2, U+00B3).
  if (stem.size() == 5 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0) &&
      stem[3] == '\xC2' && (stem[4] == '\xB9' || stem[4] == '\xB2' || stem[4] == '\xB3')) {
    return false;
  }
  return true;
}

#ifndef _WIN32
// The Windows side of what follows is in files_windows.cpp.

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

OpenFile::~OpenFile() {
  if (handle_ != -1) ::close(static_cast<int>(handle_));
}

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
  if (this != &other) {
    if (handle_ != -1) ::close(static_cast<int>(handle_));
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

Status OpenFile::read_at(std::string& into, size_t length, uint64_t offset) const {
  into.resize(length);
  size_t done = 0;
  while (done < length) {
    const ssize_t got = ::pread(static_cast<int>(handle_), into.data() + done, length - done,
                                static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (got == 0) return fail("the file ended early");
    done += static_cast<size_t>(got);
  }
  return {};
}

Status OpenFile::write_at(std::string_view bytes, uint64_t offset) const {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = ::pwrite(static_cast<int>(handle_), bytes.data() + done,
                                 bytes.size() - done, static_cast<off_t>(offset + done));
    if (put < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    done += static_cast<size_t>(put);
  }
  return {};
}

Status OpenFile::flush() const {
  if (::fsync(static_cast<int>(handle_)) != 0) return fail(os_error_text(errno));
  return {};
}

Result<std::optional<ExistingFile>> open_existing_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<ExistingFile>();
    return fail(path + ": " + os_error_text(errno));
  }
  OpenFile file(fd);
  struct stat info;
  if (::fstat(fd, &info) != 0) return fail(path + ": " + os_error_text(errno));
  if (!S_ISREG(info.st_mode)) return fail(path + " is not a regular file");
  return std::optional<ExistingFile>(
      ExistingFile{std::move(file), static_cast<uint64_t>(info.st_size)});
}

Result<OpenFile> create_new_file_at(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(path + ": " + os_error_text(errno));
  return OpenFile(fd);
}

Status remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return os_failure(path, errno);
  return {};
}

Result<bool> rename_over(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  if (errno == EXDEV) return false;
  return os_failure(to, errno);
}

std::vector<std::string> list_folder(const std::string& path) {
  std::vector<std::string> names;
  DIR* listing = ::opendir(path.c_str());
  if (!listing) return names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(listing);
  return names;
}

FileLock::~FileLock() {
  if (handle_ != -1) ::close(static_cast<int>(handle_));
}

Result<std::optional<FileLock>> try_lock_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return os_failure(path, errno);
  FileLock lock(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<FileLock>();
    return os_failure(path, errno);
  }
  return std::optional<FileLock>(std::move(lock));
}

std::optional<std::string> default_data_folder() {
  return std::nullopt;
}

#endif

}  // namespace ferrolt::pc
