/*
 * Joins paths, reads the wall clock, checks and repairs UTF-8, and wraps the POSIX file calls.
 * Path joining and the UTF-8 functions are built on Windows too, while the clock, error text and
 * file calls here are not. utf8_lossy and is_valid_utf8 share one scanner, so they agree on what
 * is well formed. The readers open without blocking, then judge the open descriptor and not the
 * name, and read_whole_file is read_file_tail with no effective limit.
 */
#include "common/sys.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include <limits>

namespace ferrolt {

// An empty part still gets the separator, so "a" and "" give "a/" on POSIX, while an empty base
// adds none and keeps the result relative.
std::string join_path(std::string_view base, std::string_view part) {
  if (!part.empty() && part.front() == '/') return std::string(part);
  std::string joined;
  joined.reserve(base.size() + 1 + part.size());
  joined.append(base);
#ifdef _WIN32
  // Windows takes either separator; the paths it shows use "\".
  if (!base.empty() && base.back() != '/' && base.back() != '\\') joined.push_back('\\');
#else
  if (!base.empty() && base.back() != '/') joined.push_back('/');
#endif
  joined.append(part);
  return joined;
}

#ifndef _WIN32
// The Windows side of what follows is in sys_windows.cpp.
int64_t now_ms() {
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0) return 0;
  constexpr int64_t max = std::numeric_limits<int64_t>::max();
  const int64_t seconds = now.tv_sec;
  const int64_t millis = now.tv_nsec / 1000000;
  // Dividing the bound keeps the test itself from overflowing. In the normal case 5 s and
  // 250000000 ns give 5 * 1000 + 250 = 5250.
  if (seconds > (max - millis) / 1000) return max;
  return seconds * 1000 + millis;
}

std::string os_error_text(int error_number) {
  char buffer[256];
  // The GNU strerror_r returns the description, which may not be `buffer`.
  const char* description = strerror_r(error_number, buffer, sizeof buffer);
  return std::string(description) + " (os error " + std::to_string(error_number) + ")";
}

#endif

namespace {

// Length of the well-formed sequence at `at`, or 0 with `bad` set to the
// length of the maximal ill-formed prefix (at least 1).
size_t utf8_sequence(std::string_view bytes, size_t at, size_t& bad) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(at);
  bad = 1;
  if (lead < 0x80) return 1;
  size_t length;
  // These bounds apply to the second byte alone; later ones take the full 80 to BF. Raising low
  // after E0 or F0 refuses overlong forms, lowering high after ED refuses surrogates, and after F4
  // it refuses values above U+10FFFF.
  unsigned char low = 0x80, high = 0xBF;
  // C0 and C1 could only begin overlong forms, and 80 to BF are continuation bytes, so neither can
  // lead. They reach the final branch with bad still 1.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (size_t i = 1; i < length; ++i) {
    if (at + i >= bytes.size()) {
      bad = i;
      return 0;
    }
    const unsigned char next = byte(at + i);
    const unsigned char min = i == 1 ? low : 0x80;
    const unsigned char max = i == 1 ? high : 0xBF;
    if (next < min || next > max) {
      // The i bytes before this one were acceptable, and this one is left to be judged as a new
      // lead. In E2 82 41 the check fails at i = 2, so utf8_lossy writes one U+FFFD and then keeps
      // the "A".
      bad = i;
      return 0;
    }
  }
  return length;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  size_t at = 0;
  while (at < bytes.size()) {
    // A run of ASCII is copied in one append, and the scanner is called only for bytes of 80 and
    // above.
    size_t ascii_end = at;
    while (ascii_end < bytes.size() && static_cast<unsigned char>(bytes[ascii_end]) < 0x80) {
      ++ascii_end;
    }
    text.append(bytes.substr(at, ascii_end - at));
    at = ascii_end;
    if (at == bytes.size()) break;
    size_t bad;
    const size_t length = utf8_sequence(bytes, at, bad);
    if (length > 0) {
      text.append(bytes.substr(at, length));
      at += length;
    } else {
      text.append("\xEF\xBF\xBD");
      // bad is at least 1, so the loop moves on even through pure garbage.
      at += bad;
    }
  }
  return text;
}

bool is_valid_utf8(std::string_view bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    size_t bad;
    const size_t length = utf8_sequence(bytes, at, bad);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

#ifndef _WIN32
namespace {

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

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

int FileDescriptor::close() {
  if (fd_ < 0) return 0;
  const int result = ::close(fd_);
  // Cleared even when close reports an error, so the destructor cannot close a number that may by
  // then belong to another open file.
  fd_ = -1;
  return result == 0 ? 0 : errno;
}

int create_directories(const std::string& path) {
  // The full path is tried first, and the recursion climbs only while a parent is missing.
  if (::mkdir(path.c_str(), 0777) == 0) return 0;
  int error = errno;
  if (error == ENOENT) {
    // Trailing slashes are skipped before the search: "a/b//" has its last other character at 2
    // and the slash before it at 1, so the parent is "a".
    const size_t slash = path.find_last_of('/', path.find_last_not_of('/'));
    if (slash != std::string::npos && slash > 0) {
      if (const int parent = create_directories(path.substr(0, slash))) return parent;
      if (::mkdir(path.c_str(), 0777) == 0) return 0;
      error = errno;
    }
  }
  struct stat info;
  // The name may have existed already or been made by another process meanwhile. Either is success
  // if it is a folder, or a link to one; otherwise the mkdir error stands.
  if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return 0;
  return error;
}

int write_all(int fd, std::string_view bytes) {
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t count = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (count < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A short write moves the start forward, so the next call sends only the remainder.
    written += static_cast<size_t>(count);
  }
  return 0;
}

int create_new_file(const std::string& path, mode_t mode) {
  // unlink removes a link itself, never what it points to.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
  // O_EXCL makes the open fail if the name has been taken again since the unlink.
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

int flush_folder_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  // "file" gives ".", "/file" gives "/", and "a/b" gives "a".
  const std::string folder = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : path.substr(0, slash);
  FileDescriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory.is_open()) return errno;
  // EINVAL is how a file system says it cannot sync a folder, so it is not a failure here.
  if (::fsync(directory.get()) != 0 && errno != EINVAL) return errno;
  return directory.close();
}

std::optional<std::string> read_whole_file(const std::string& path) {
  return read_file_tail(path, std::numeric_limits<size_t>::max());
}

Result<std::string> read_small_regular_file(const std::string& path, size_t max_size) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) return fail(path + ": " + os_error_text(errno));
  struct stat info;
  // Type and size come from the open descriptor, so replacing the name afterwards cannot change
  // which file was checked.
  if (::fstat(file.get(), &info) != 0) return fail(path + ": " + os_error_text(errno));
  if (!S_ISREG(info.st_mode)) return fail(path + " is not a regular file");
  if (static_cast<uint64_t>(info.st_size) > max_size) {
    return fail(path + " is larger than " + std::to_string(max_size) + " bytes");
  }
  std::string bytes;
  bytes.reserve(static_cast<size_t>(info.st_size));
  char buffer[65536];
  // Never past the bound, even when the file grows while it is read.
  while (bytes.size() <= max_size) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got == 0) return bytes;
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(path + ": " + os_error_text(errno));
    }
    bytes.append(buffer, static_cast<size_t>(got));
  }
  // Reached once more than max_size bytes are held. With a bound of 10, a file of exactly 10 bytes
  // needs one more read to find its end, which is why the loop also runs at equality.
  return fail(path + " is larger than " + std::to_string(max_size) + " bytes");
}

std::optional<std::string> read_file_tail(const std::string& path, size_t limit) {
  // Non-blocking, so that a FIFO planted here cannot hold the run up.
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) return std::nullopt;
  std::string bytes;
  struct stat info;
  // A device such as /dev/zero would never end.
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  if (info.st_size > 0) {
    const auto size = static_cast<uint64_t>(info.st_size);
    if (size > limit) {
      // With 1000 bytes and a limit of 100, reading starts at 900.
      if (::lseek(file.get(), static_cast<off_t>(size - limit), SEEK_SET) < 0) return std::nullopt;
      bytes.reserve(limit);
    } else {
      bytes.reserve(size);
    }
  }
  // Reading goes on to the real end, not for limit bytes, so data added meanwhile is included and
  // the trim below drops the oldest bytes.
  if (!read_to_end(file.get(), bytes)) return std::nullopt;
  // The file may have grown since it was measured.
  if (bytes.size() > limit) bytes.erase(0, bytes.size() - limit);
  return bytes;
}
#endif

}  // namespace ferrolt
