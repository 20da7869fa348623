// The Windows side of file_lock.h: LockFileEx on the whole file, tried again
// until the wait has passed.
#include <windows.h>

#include <thread>

#include "common/file_lock.h"
#include "common/sys.h"

namespace ferrolt {

namespace {

constexpr std::chrono::milliseconds retry_interval{50};

}  // namespace

// Resetting to -1 makes a second call do nothing, so one handle is not closed twice.
void FileLock::release() {
  // Closing the handle ends its lock.
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
}

Result<FileLock> lock_file(const std::string& path, std::chrono::milliseconds wait) {
  const PrivateSecurity security(false);
  const HANDLE file = CreateFileW(wide_from_utf8(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  static_cast<SECURITY_ATTRIBUTES*>(security.attributes()),
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return fail(windows_error_text(GetLastError()));
  // The lock value owns the handle before the first attempt, so the failure returns below need no
  // CloseHandle of their own.
  FileLock lock(reinterpret_cast<intptr_t>(file));
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    OVERLAPPED whole_file{};
    // Failing at once instead of blocking is what lets the loop keep its deadline. The two
    // MAXDWORD halves give a range from offset 0 that covers even an empty file.
    if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                   &whole_file)) {
      return lock;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING) {
      return fail(windows_error_text(error));
    }
    // Tested after an attempt, so a wait of zero still tries once. With 120 ms, tries fall near 0,
    // 50, 100 and 150 ms.
    if (std::chrono::steady_clock::now() >= deadline) return fail(std::string(lock_held_message));
    std::this_thread::sleep_for(retry_interval);
  }
}

}  // namespace ferrolt
