// Everything the plugin asks of the operating system, so that the records,
// channels, handlers and writers are the same code on Linux and on Windows:
// where the log folder is and how it is created, opening a file for append or
// for a fresh write, replacing the live file, the clocks and local time, and
// random bytes for the session id. platform_posix.cpp and
// platform_windows.cpp are the two sides; paths are UTF-8 text on both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#ifndef _WIN32
#include <time.h>
#endif

namespace ferrolt::plugin::platform {

#ifdef _WIN32
inline constexpr char path_separator = '\\';
#else
inline constexpr char path_separator = '/';
#endif

// The log folder, created together with its missing parents; empty when the
// system gives no usable base folder or the creation fails.
//   POSIX:   $XDG_DATA_HOME, or $HOME/.local/share, then Ferrolt/logs
//   Windows: the local application data folder, then Ferrolt\logs
std::string log_folder();

// The local calendar time of `when`.
std::tm local_time(std::time_t when) noexcept;

// Wall-clock microseconds since the Unix epoch.
std::int64_t realtime_us() noexcept;

// Monotonic nanoseconds with a resolution of a few milliseconds at worst,
// which is plenty against the live snapshot's one second. Read at every frame
// end, so it is the cheapest clock of each system.
#ifdef _WIN32
std::int64_t monotonic_ns() noexcept;
#else
inline std::int64_t monotonic_ns() noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}
#endif

// Fills `size` bytes from the system's random source; false when it cannot.
bool random_bytes(void* out, std::size_t size) noexcept;

// Opens `path` for writing in binary mode (no newline translation),
// truncating or creating it; null on failure.
std::FILE* open_truncated(const std::string& path) noexcept;

// Renames `from` onto `to`, replacing `to` in one step.
bool replace_file(const std::string& from, const std::string& to) noexcept;

// While a load is running the library keeps a reference to itself, so a game
// that unloads it without calling shutdown leaves the writer threads in
// running code (on Windows they cannot be joined from inside the unload).
// No-op on POSIX, where the unload itself drains and joins them.
void keep_loaded(bool keep) noexcept;

// A piece of a line to be written.
struct Bytes {
  const char* data;
  std::size_t size;
};

// A file opened for appending (created when missing, existing content kept),
// written without a user-space buffer, so every write reaches the system at
// once.
class AppendFile {
 public:
  AppendFile() = default;
  ~AppendFile() { close(); }
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  bool open(const std::string& path) noexcept;
  void close() noexcept;

  // Appends every part, in order, with as few system calls as it takes. After
  // an error the rest is given up. A write that took only the first bytes of
  // a line and refused the rest (a full disk) has those bytes cut off again,
  // so the file keeps ending with a whole line and the next line never joins
  // the remains. Gives the bytes of `parts` that stay in the file.
  std::size_t write_all(Bytes* parts, int count) noexcept;

 private:
#ifdef _WIN32
  void* handle_ = nullptr;
  std::wstring path_;
#else
  int handle_ = -1;
#endif
};

}  // namespace ferrolt::plugin::platform
