/*
 * Wraps stat, lstat and readdir so that callers get an empty optional, false or -1 in place of an
 * errno. The directory tests build on the two metadata calls, and DirectoryListing owns one DIR
 * stream from constructor to destructor, with next() moving it forward.
 */
#include "discovery/files.h"

#include <fcntl.h>
#include <unistd.h>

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
  // The built-ins report overflow, where plain signed arithmetic would be undefined. 5 s and
  // 250000000 ns give 5250; times before 1970 have negative seconds but nonnegative nanoseconds,
  // so -1 s and 500000000 ns give -500.
  if (__builtin_mul_overflow(seconds, int64_t{1000}, &result) ||
      __builtin_add_overflow(result, millis, &result)) {
    return std::nullopt;
  }
  return result;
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
