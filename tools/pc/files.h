// Durable file operations of the PC side: every write that a later
// acknowledgement depends on is on stable storage (file and folder entry)
// before the call returns. Paths are never followed through a symbolic link
// at their last component.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace ferrolt::pc
