// The Windows side of write_file_atomically: the same steps with the wide
// APIs, the file readable by the user alone.
#include <windows.h>

#include "common/sys.h"
#include "state/state.h"

namespace ferrolt {

namespace {

std::string temporary_path(const std::string& target) {
  const size_t slash = target.find_last_of("/\\");
  const size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = target.rfind('.');
  if (dot != std::string::npos && dot > name_start) return target.substr(0, dot) + ".tmp";
  return target + ".tmp";
}

}  // namespace

Status write_file_atomically(const std::string& target, std::string_view bytes) {
  const std::wstring temporary = wide_from_utf8(temporary_path(target));
  const std::wstring wide_target = wide_from_utf8(target);
  const PrivateSecurity security(false);
  // CREATE_ALWAYS on a fresh name: a leftover is removed first, so that its
  // permissions are not kept.
  (void)DeleteFileW(temporary.c_str());
  const HANDLE file = CreateFileW(
      temporary.c_str(), GENERIC_WRITE, 0, static_cast<SECURITY_ATTRIBUTES*>(security.attributes()),
      CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return fail(windows_error_text(GetLastError()));
  size_t done = 0;
  while (done < bytes.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 30));
    DWORD put = 0;
    if (!WriteFile(file, bytes.data() + done, chunk, &put, nullptr)) {
      const DWORD error = GetLastError();
      CloseHandle(file);
      (void)DeleteFileW(temporary.c_str());
      return fail(windows_error_text(error));
    }
    done += put;
  }
  if (!FlushFileBuffers(file)) {
    const DWORD error = GetLastError();
    CloseHandle(file);
    (void)DeleteFileW(temporary.c_str());
    return fail(windows_error_text(error));
  }
  CloseHandle(file);
  if (!MoveFileExW(temporary.c_str(), wide_target.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD error = GetLastError();
    (void)DeleteFileW(temporary.c_str());
    return fail(windows_error_text(error));
  }
  return {};
}

}  // namespace ferrolt
