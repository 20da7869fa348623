// Durable file operations of the PC side: every write that a later
// acknowledgement depends on is on stable storage (file and folder entry)
// before the call returns. Paths are never followed through a symbolic link
// (a reparse point on Windows) at their last component, and folders opened
// below another one are never followed through a link at all. Everything
// that differs between systems lives here: paths are UTF-8, and on Windows
// they go to the wide APIs, and what POSIX makes 0600 or 0700 is given an
// access list that grants the current user alone.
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

// A file descriptor, or a Windows handle (-1 when none).
#ifdef _WIN32
using NativeHandle = intptr_t;
#else
using NativeHandle = int;
#endif

// An open folder. A folder opened inside another one is reached without
// following a symbolic link, so a link planted in the output folder cannot
// send a write anywhere else.
class Folder {
 public:
  Folder() = default;
  Folder(Folder&& other) noexcept;
  Folder& operator=(Folder&& other) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder();

  const std::string& path() const { return path_; }
  // The path of a name inside, for messages.
  std::string path_of(const std::string& name) const;

 private:
  friend struct FolderAccess;
  NativeHandle handle_ = -1;
  std::string path_;
};

// The folder at `path` as the user named it (a link there is followed),
// made with its parents when missing and `make` is set.
Result<Folder> open_folder(const std::string& path, bool make);

// The folder `name` inside `parent`, never through a symbolic link: a link
// or another kind of file there is a failure. Made (0700) when missing and
// `make` is set, else nothing.
Result<std::optional<Folder>> open_subfolder(const Folder& parent, const std::string& name,
                                             bool make);

Status sync_folder(const Folder& folder);

// A regular file opened for reading and writing at byte positions.
class File {
 public:
  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  uint64_t size() const { return size_; }
  // Exactly `length` bytes from `offset`; a failure when the file is shorter.
  Status read_at(std::string& into, size_t length, uint64_t offset) const;
  Status write_at(std::string_view bytes, uint64_t offset);
  Status sync();

 private:
  friend struct FolderAccess;
  NativeHandle handle_ = -1;
  uint64_t size_ = 0;
  std::string path_;
};

// An existing regular file inside the folder, not followed through a link;
// nothing when it is missing.
Result<std::optional<File>> open_existing_file(const Folder& folder, const std::string& name);
// A new file (0600) inside the folder; a failure when the name is taken.
Result<File> create_new_file(const Folder& folder, const std::string& name);

// The forms of the path-based calls above, inside an open folder.
Status replace_file(const Folder& folder, const std::string& name, std::string_view bytes,
                    std::optional<int64_t> modified_ms = std::nullopt);
Result<std::optional<FileFacts>> regular_file_facts(const Folder& folder, const std::string& name);
Result<std::optional<std::string>> read_regular_file(const Folder& folder, const std::string& name);

// Removes a file; a missing one is fine.
Status remove_file(const Folder& folder, const std::string& name);

// Moves a file from one folder to another, replacing what the name held
// there; across file systems by a copy, then the first is removed. Both
// folders are flushed.
Status move_file(const Folder& from, const std::string& from_name, const Folder& to,
                 const std::string& to_name);

// Removes the hidden temporary files (".<name>.tmp") that replace_file
// leaves behind when stopped, for the names this folder holds, and no other
// file.
void remove_temporaries(const Folder& folder, bool (*is_own_name)(const std::string&));

// The data folder used when --data is not given: %LOCALAPPDATA%\Ferrolt\pc
// on Windows; none on other systems, where --data is required.
std::optional<std::string> default_data_folder();

// Whether a name taken from a piece can be one file name inside a folder on
// every system the PC runs on: not empty, not "." or "..", no separator
// ("/" or "\\"), drive or stream colon, wildcard, quote, angle bracket, pipe
// or control character, no trailing dot or space, and not a device name of
// Windows (CON, PRN, AUX, NUL, COM0-9, LPT0-9, also with an extension, in
// any letter case).
bool is_plain_file_name(std::string_view name);

}  // namespace ferrolt::pc
