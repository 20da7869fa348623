#include "common/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "common/sys.h"

namespace ferrolt {

FileLock::FileLock(FileLock&& other) noexcept : handle_(other.handle_) {
  other.handle_ = -1;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  release();
}

bool held_by_another(const Result<FileLock>& outcome) {
  return !outcome.ok() && outcome.error() == lock_held_message;
}

#ifndef _WIN32
// The Windows side is in file_lock_windows.cpp.

namespace {

// How long one try waits before the next: short enough that a freed lock is
// taken soon, long enough not to spin.
constexpr std::chrono::milliseconds retry_interval{50};

}  // namespace

void FileLock::release() {
  // Closing the only descriptor of the open file ends its flock lock.
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

Result<FileLock> lock_file(const std::string& path, std::chrono::milliseconds wait) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(os_error_text(errno));
  // With a standard stream closed the file would take its number, and what
  // the program prints would land in the lock file: move it above them.
  if (fd <= STDERR_FILENO) {
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int error = errno;
    ::close(fd);
    if (moved < 0) return fail(os_error_text(error));
    fd = moved;
  }
  FileLock lock(fd);
  // flock locks belong to the open file, so a second open in this very
  // process contends like another process does.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return fail(os_error_text(errno));
    if (std::chrono::steady_clock::now() >= deadline) return fail(std::string(lock_held_message));
    std::this_thread::sleep_for(retry_interval);
  }
  return lock;
}

#endif

}  // namespace ferrolt
