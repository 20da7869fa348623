// An exclusive lock on a lock file, so that two runs of one program never
// change the same data folder at once. The lock lasts as long as the FileLock
// value and ends with it (or with the process, however it ends).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace ferrolt {

class FileLock {
 public:
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  friend Result<FileLock> lock_file(const std::string& path, std::chrono::milliseconds wait);
  explicit FileLock(intptr_t handle) : handle_(handle) {}
  void release();

  // The open lock file: a descriptor on POSIX, a HANDLE on Windows; -1 once
  // moved from.
  intptr_t handle_ = -1;
};

// The failure message when another holder kept the lock for the whole wait.
// Other failures are the system's error text ("... (os error N)").
inline constexpr std::string_view lock_held_message = "the lock is held by another process";

// Creates the lock file when missing (0600, or the current user alone on
// Windows; a symbolic link at its name is not followed on POSIX) and takes the
// lock, trying again until `wait` has passed. The file stays in place: its
// presence means nothing, only the lock on it does.
Result<FileLock> lock_file(const std::string& path, std::chrono::milliseconds wait);

// True when the lock failed because another holder kept it, false for an I/O
// error or a taken lock.
bool held_by_another(const Result<FileLock>& outcome);

}  // namespace ferrolt
