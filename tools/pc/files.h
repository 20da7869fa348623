// Durable file operations of the PC side: every write that a later
// acknowledgement depends on is on stable storage (file and folder entry)
// before the call returns. Paths are never followed through a symbolic link
// (a reparse point on Windows) at their last component. Paths are UTF-8; on
// Windows they go to the wide APIs, and what POSIX makes 0600 or 0700 is
// given an access list that grants the current user alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace ferrolt::pc {

// mkdir of one folder with the mode; an existing folder (not a link) is fine.
Status make_folder(const std::string& path, unsigned mode = 0700);

// Flushes a folder's entries, so that a created or renamed name survives.
Status sync_folder(const std::string& path);

// Replaces folder/name with the bytes: a hidden temporary file in the same
// folder, written, given the modification time when one is asked for,
// flushed, renamed over the name, and the folder flushed. Permission 0600.
Status replace_file(const std::string& folder, const std::string& name, std::string_view bytes,
                    std::optional<int64_t> modified_ms = std::nullopt);

// Creates folder/name with the bytes only when the name is free: the file
// appears whole or not at all. False when another file already holds it.
Result<bool> create_file_once(const std::string& folder, const std::string& name,
                              std::string_view bytes);

// Size and modification time of a regular file, judged without following a
// link. Nothing when it is missing; a failure when it is something else.
struct FileFacts {
  uint64_t size = 0;
  int64_t modified_ms = 0;
};
Result<std::optional<FileFacts>> regular_file_facts(const std::string& path);

// The whole content of a regular file (no link followed), or nothing when
// it is missing.
Result<std::optional<std::string>> read_regular_file(const std::string& path);

// An open regular file, read and written at offsets: a descriptor on POSIX,
// a handle on Windows. Failures are the system's error text.
class OpenFile {
 public:
  OpenFile() = default;
  explicit OpenFile(intptr_t handle) : handle_(handle) {}
  ~OpenFile();
  OpenFile(OpenFile&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
  OpenFile& operator=(OpenFile&& other) noexcept;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  bool is_open() const { return handle_ != -1; }
  // Exactly `length` bytes from `offset`; a file that ends before is a failure.
  Status read_at(std::string& into, size_t length, uint64_t offset) const;
  Status write_at(std::string_view bytes, uint64_t offset) const;
  // To stable storage.
  Status flush() const;

 private:
  intptr_t handle_ = -1;
};

// An existing regular file opened for reading and writing (no link
// followed) with its size; nothing when it is missing.
struct ExistingFile {
  OpenFile file;
  uint64_t size = 0;
};
Result<std::optional<ExistingFile>> open_existing_file(const std::string& path);

// A new, empty file (0600) at a free name; a failure when the name is taken.
Result<OpenFile> create_new_file_at(const std::string& path);

// Removes a file (a link itself, never what it points to); a missing file
// is fine.
Status remove_file(const std::string& path);

// Renames a file over the target. False (and nothing done) when the two lie
// on different file systems.
Result<bool> rename_over(const std::string& from, const std::string& to);

// The names in a folder, without "." and ".."; empty when it cannot be
// listed.
std::vector<std::string> list_folder(const std::string& path);

// An exclusive lock on a lock file, held while the object lives.
class FileLock {
 public:
  explicit FileLock(intptr_t handle) : handle_(handle) {}
  ~FileLock();
  FileLock(FileLock&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  FileLock& operator=(FileLock&&) = delete;

 private:
  intptr_t handle_ = -1;
};

// Takes the lock on `path` (made when missing, 0600) without waiting:
// nothing when another process holds it.
Result<std::optional<FileLock>> try_lock_file(const std::string& path);

// The data folder used when --data is not given: %LOCALAPPDATA%\Ferrolt\pc
// on Windows; none on other systems, where --data is required.
std::optional<std::string> default_data_folder();

// Whether a name taken from a piece can be one file name inside a folder on
// every system the PC runs on: not empty, not "." or "..", no separator
// ("/" or "\"), drive or stream colon, wildcard, quote, angle bracket, pipe
// or control character, no trailing dot or space, and not a device name of
// Windows (CON, PRN, AUX, NUL, COM0-9, LPT0-9, also with an extension, in
// any letter case).
bool is_plain_file_name(std::string_view name);

}  // namespace ferrolt::pc
