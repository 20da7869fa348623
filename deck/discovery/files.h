// File-system reads shared by the discovery operations. Each one reports
// absence instead of failing, since discovery treats anything it cannot
// examine as missing.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/sys.h"

namespace ferrolt::discovery {

using ferrolt::read_file_tail;
using ferrolt::read_whole_file;

// Metadata following symbolic links (stat) or of the link itself (lstat).
std::optional<struct stat> metadata(const std::string& path);
std::optional<struct stat> link_metadata(const std::string& path);

// A directory, following symbolic links.
bool is_directory(const std::string& path);
// A directory itself: a symbolic link to one does not count.
bool is_real_directory(const std::string& path);

// The modification time as whole seconds * 1000 + nanoseconds / 1000000;
// nothing when that does not fit a signed 64-bit value.
std::optional<int64_t> modified_ms(const struct stat& info);
std::optional<int64_t> modified_ms(const timespec& time);

// Lists a folder's entry names, "." and ".." left out. A folder that cannot
// be opened lists nothing; a read error ends the listing.
class DirectoryListing {
 public:
  explicit DirectoryListing(const std::string& path);
  ~DirectoryListing();
  DirectoryListing(const DirectoryListing&) = delete;
  DirectoryListing& operator=(const DirectoryListing&) = delete;

  bool is_open() const { return dir_ != nullptr; }
  // The folder's descriptor, for metadata relative to it (fstatat).
  int fd() const;
  // The next entry name; nothing at the end. The view is NUL-terminated (it
  // may be passed to fstatat) and lasts until the next call.
  std::optional<std::string_view> next();

 private:
  DIR* dir_ = nullptr;
};

}  // namespace ferrolt::discovery
