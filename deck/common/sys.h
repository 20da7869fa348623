// Helpers shared by every module of the Deck tool: path joining, the wall
// clock, the system error text and lossy UTF-8 decoding.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace ferrolt {

// join(base, part): part itself when it begins with "/"; otherwise base, one
// "/" unless base is empty or already ends with "/", then part. On Windows
// the separator is "\" (and a base ending with "\" or "/" gets none). Paths are byte
// strings: nothing is made canonical and no symbolic link is resolved.
std::string join_path(std::string_view base, std::string_view part);

// Wall-clock milliseconds since the Unix epoch; 0 before the epoch, capped at
// the largest signed 64-bit value.
int64_t now_ms();

// "{description} (os error {number})", e.g. "Permission denied (os error 13)".
std::string os_error_text(int error_number);

// The bytes as UTF-8 text, each maximal ill-formed subsequence replaced by
// U+FFFD (the substitution practice Unicode recommends).
std::string utf8_lossy(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// Owns a file descriptor and closes it when it goes away; release() closes it
// at a chosen moment and reports the outcome.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  // Closes now: 0 or the error number.
  int close();

 private:
  int fd_;
};

// mkdir -p with the default mode (0777 less the umask); an existing folder
// is fine. 0 or the error number.
int create_directories(const std::string& path);

// Writes every byte, repeating short and interrupted writes: 0 or the error
// number.
int write_all(int fd, std::string_view bytes);

// The whole file, or nothing when it cannot be opened or read. Symbolic links
// are followed, but only a regular file is read: a FIFO, socket or device
// counts as unreadable, and opening never waits for a writer.
std::optional<std::string> read_whole_file(const std::string& path);

// The last `limit` bytes of the file (all of it when shorter); nothing when
// it cannot be opened or read or is no regular file. Only the part that
// matters is read.
std::optional<std::string> read_file_tail(const std::string& path, size_t limit);

// Creates `path` for writing with the given permission bits (less the
// umask) as a new file: a file or link left at that name is removed first,
// and a link planted between the two steps is never followed. The open
// descriptor, or -1 with errno set.
int create_new_file(const std::string& path, mode_t mode);

// Flushes the folder holding `path` to stable storage, so that a rename
// into it survives a power loss. 0 or the error number; a file system that
// cannot flush folders counts as done.
int flush_folder_of(const std::string& path);

#ifndef _WIN32
// The whole of a small regular file, or the reason it is not read: symbolic
// links are followed, but a FIFO, socket, device or folder is refused,
// opening never waits for a writer, and a file over `max_size` bytes is
// refused before any of it is read.
Result<std::string> read_small_regular_file(const std::string& path, size_t max_size);
#endif

#ifdef _WIN32
// Paths and texts are UTF-8 inside; Windows' wide APIs take UTF-16. An
// ill-formed sequence becomes U+FFFD.
std::wstring wide_from_utf8(std::string_view text);
std::string utf8_from_wide(std::wstring_view text);

// "{message} (os error {number})" for a Win32 error code, e.g.
// "Access is denied. (os error 5)".
std::string windows_error_text(unsigned long error);

// What a path names, judged without following a reparse point (a link).
enum class PathKind { missing, folder, regular, other };
PathKind path_kind(const std::string& path);

// The names in a folder, without "." and "..", in no order; empty when it
// cannot be listed.
std::vector<std::string> folder_names(const std::string& path);

// Security attributes (a SECURITY_ATTRIBUTES*, nullptr when the user's
// identity cannot be read) that give the current user alone full access,
// with no entries inherited from the folder above: the Windows form of
// permission 0600, and of 0700 for a folder, whose files inherit it.
class PrivateSecurity {
 public:
  explicit PrivateSecurity(bool folder);
  ~PrivateSecurity();
  PrivateSecurity(const PrivateSecurity&) = delete;
  PrivateSecurity& operator=(const PrivateSecurity&) = delete;
  void* attributes() const;

 private:
  struct Parts;
  Parts* parts_;
};
#endif

}  // namespace ferrolt
