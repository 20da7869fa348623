#include "discovery/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

namespace ferrolt::discovery {

std::optional<struct stat> metadata(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return info;
}

std::optional<struct stat> link_metadata(const std::string& path) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return info;
}

bool is_directory(const std::string& path) {
  const auto info = metadata(path);
  return info && S_ISDIR(info->st_mode);
}

bool is_real_directory(const std::string& path) {
  const auto info = link_metadata(path);
  return info && S_ISDIR(info->st_mode);
}

std::optional<int64_t> modified_ms(const struct stat& info) {
  return modified_ms(info.st_mtim);
}

std::optional<int64_t> modified_ms(const timespec& time) {
  const int64_t seconds = time.tv_sec;
  const int64_t millis = time.tv_nsec / 1000000;
  int64_t result;
  if (__builtin_mul_overflow(seconds, int64_t{1000}, &result) ||
      __builtin_add_overflow(result, millis, &result)) {
    return std::nullopt;
  }
  return result;
}

namespace {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Appends everything up to the end of the file; false on a read error.
bool read_to_end(int fd, std::string& into) {
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got == 0) return true;
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    into.append(buffer, static_cast<size_t>(got));
  }
}

}  // namespace

std::optional<std::string> read_whole_file(const std::string& path) {
  return read_file_tail(path, std::numeric_limits<size_t>::max());
}

std::optional<std::string> read_file_tail(const std::string& path, size_t limit) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return std::nullopt;
  std::string bytes;
  struct stat info;
  if (::fstat(file.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    const auto size = static_cast<uint64_t>(info.st_size);
    if (size > limit) {
      if (::lseek(file.get(), static_cast<off_t>(size - limit), SEEK_SET) < 0) return std::nullopt;
      bytes.reserve(limit);
    } else {
      bytes.reserve(size);
    }
  }
  if (!read_to_end(file.get(), bytes)) return std::nullopt;
  // The file may have grown since it was measured.
  if (bytes.size() > limit) bytes.erase(0, bytes.size() - limit);
  return bytes;
}

DirectoryListing::DirectoryListing(const std::string& path) : dir_(::opendir(path.c_str())) {}

DirectoryListing::~DirectoryListing() {
  if (dir_) ::closedir(dir_);
}

int DirectoryListing::fd() const {
  return dir_ ? ::dirfd(dir_) : -1;
}

std::optional<std::string_view> DirectoryListing::next() {
  if (!dir_) return std::nullopt;
  while (const dirent* entry = ::readdir(dir_)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    return name;
  }
  return std::nullopt;
}

}  // namespace ferrolt::discovery
