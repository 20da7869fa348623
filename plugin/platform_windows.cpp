// The Windows side of the platform layer (the games' Windows build, also
// under Proton). Paths are UTF-8 inside the plugin and wide text at every
// system call, so a profile folder with any letters in its name works.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which they build on.
#include <bcrypt.h>
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <iterator>
#include <string>

#include "platform.h"
#include "plugin_state.h"

namespace ferrolt::plugin::platform {
namespace {

// Strict conversions: a text that is not valid UTF-8 (or UTF-16) gives an
// empty result, which every caller treats as failure.
std::wstring to_wide(const std::string& text) {
  if (text.empty()) return {};
  const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                         static_cast<int>(text.size()), nullptr, 0);
  if (length <= 0) return {};
  std::wstring wide(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                      wide.data(), length);
  return wide;
}

std::string to_utf8(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int length =
      WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), static_cast<int>(wide.size()),
                          nullptr, 0, nullptr, nullptr);
  if (length <= 0) return {};
  std::string text(static_cast<size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), static_cast<int>(wide.size()),
                      text.data(), length, nullptr, nullptr);
  return text;
}

bool is_directory(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool is_absolute(const std::wstring& path) {
  return (path.size() >= 3 && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/')) ||
         (path.size() >= 2 && path[0] == L'\\' && path[1] == L'\\');
}

// Every missing folder on the way is created. An existing folder is fine;
// anything else in the way, or a refused creation, shows in the last check.
bool make_folders(const std::wstring& path) {
  for (size_t at = path.find_first_of(L"\\/", 3); at != std::wstring::npos;
       at = path.find_first_of(L"\\/", at + 1)) {
    CreateDirectoryW(path.substr(0, at).c_str(), nullptr);
  }
  CreateDirectoryW(path.c_str(), nullptr);
  return is_directory(path);
}

// The local application data folder: the profile's known folder (which need
// not exist yet: it is created with the log folder), or else LOCALAPPDATA
// when it names an absolute path.
std::wstring local_app_data() {
  std::wstring folder;
  PWSTR known = nullptr;
  if (SUCCEEDED(
          SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DONT_VERIFY, nullptr, &known)) &&
      known != nullptr) {
    folder = known;
  }
  CoTaskMemFree(known);
  if (is_absolute(folder)) return folder;
  wchar_t buffer[MAX_PATH * 4];
  const DWORD length = GetEnvironmentVariableW(L"LOCALAPPDATA", buffer, std::size(buffer));
  if (length == 0 || length >= std::size(buffer)) return {};
  folder.assign(buffer, length);
  return is_absolute(folder) ? folder : std::wstring();
}

// Windows file times count 100 ns from 1601-01-01.
constexpr std::int64_t unix_epoch_in_file_time = 116444736000000000;

}  // namespace

std::string log_folder() {
  std::wstring folder = local_app_data();
  if (folder.empty()) return {};
  if (folder.back() != L'\\' && folder.back() != L'/') folder.push_back(L'\\');
  folder += L"Ferrolt\\logs";
  if (!make_folders(folder)) return {};
  return to_utf8(folder);
}

std::tm local_time(std::time_t when) noexcept {
  std::tm local{};
  localtime_s(&local, &when);
  return local;
}

std::int64_t realtime_us() noexcept {
  // The precise clock where the system has it (Windows 8 on), so that the
  // DLL still loads on older systems.
  using Reader = void(WINAPI*)(LPFILETIME);
  static const Reader read_clock = [] {
    const FARPROC precise =
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetSystemTimePreciseAsFileTime");
    return precise != nullptr ? reinterpret_cast<Reader>(reinterpret_cast<void*>(precise))
                              : &GetSystemTimeAsFileTime;
  }();
  FILETIME now{};
  read_clock(&now);
  const std::int64_t ticks = static_cast<std::int64_t>(
      (static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
  return (ticks - unix_epoch_in_file_time) / 10;
}

std::int64_t monotonic_ns() noexcept {
  // The tick count reads shared memory, without a call into the system.
  return static_cast<std::int64_t>(GetTickCount64()) * 1'000'000;
}

bool random_bytes(void* out, std::size_t size) noexcept {
  return BCryptGenRandom(nullptr, static_cast<PUCHAR>(out), static_cast<ULONG>(size),
                         BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0;
}

std::FILE* open_truncated(const std::string& path) noexcept {
  const std::wstring wide = to_wide(path);
  if (wide.empty()) return nullptr;
  return _wfopen(wide.c_str(), L"wb");
}

bool replace_file(const std::string& from, const std::string& to) noexcept {
  const std::wstring wide_from = to_wide(from);
  const std::wstring wide_to = to_wide(to);
  if (wide_from.empty() || wide_to.empty()) return false;
  return MoveFileExW(wide_from.c_str(), wide_to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

bool AppendFile::open(const std::string& path) noexcept {
  close();
  try {
    path_ = to_wide(path);
  } catch (...) {
    return false;
  }
  if (path_.empty()) return false;
  // Append-only access: the system puts every write at the current end. Other
  // readers (and a later load of the plugin) may open the file meanwhile.
  HANDLE file = CreateFileW(path_.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  handle_ = file;
  return true;
}

void AppendFile::close() noexcept {
  if (handle_ != nullptr) CloseHandle(static_cast<HANDLE>(handle_));
  handle_ = nullptr;
}

namespace {

// Takes the last `bytes` bytes off the end of the file again, through a
// second handle: the append-only one may not move the end back.
void cut_back(HANDLE file, const std::wstring& path, std::size_t bytes) {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file, &size) || size.QuadPart < static_cast<LONGLONG>(bytes)) return;
  HANDLE writer = CreateFileW(path.c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (writer == INVALID_HANDLE_VALUE) return;
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = size.QuadPart - static_cast<LONGLONG>(bytes);
  // Should this fail too, the remains stay: nothing more can be done here.
  SetFileInformationByHandle(writer, FileEndOfFileInfo, &end, sizeof end);
  CloseHandle(writer);
}

// Writes one block; false on an error. `written` tells how much went in.
bool write_block(HANDLE file, const char* data, std::size_t size, std::size_t& written) {
  written = 0;
  while (written < size) {
    DWORD done = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size - written, 1u << 30));
    const BOOL ok = WriteFile(file, data + written, chunk, &done, nullptr);
    written += done;
    if (!ok || done == 0) return false;
  }
  return true;
}

}  // namespace

std::size_t AppendFile::write_all(Bytes* parts, int count) noexcept {
  if (handle_ == nullptr || count <= 0) return 0;
  HANDLE file = static_cast<HANDLE>(handle_);
  // The system has no gathering write for ordinary files: a line with a
  // "dropped" record behind it (rare) is joined first, so it is still one
  // write.
  std::string joined;
  const char* data = parts[0].data;
  std::size_t size = parts[0].size;
  if (count > 1) {
    try {
      for (int at = 0; at < count; ++at) joined.append(parts[at].data, parts[at].size);
    } catch (...) {
      return 0;
    }
    data = joined.data();
    size = joined.size();
  }
  std::size_t written = 0;
  if (write_block(file, data, size, written)) return size;
  // The bytes up to the last line feed written are whole lines; the rest is
  // the start of a line whose end was refused.
  std::size_t whole_lines = written;
  while (whole_lines > 0 && data[whole_lines - 1] != '\n') --whole_lines;
  if (written > whole_lines) cut_back(file, path_, written - whole_lines);
  return whole_lines;
}

namespace {
// Set while this library holds a reference to itself (see keep_loaded).
HMODULE own_reference = nullptr;
}  // namespace

void keep_loaded(bool keep) noexcept {
  if (keep && own_reference == nullptr) {
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                       reinterpret_cast<LPCWSTR>(&own_reference), &own_reference);
  } else if (!keep && own_reference != nullptr) {
    // The game still holds its own reference while it calls in, so this never
    // unloads the code that runs it.
    HMODULE reference = own_reference;
    own_reference = nullptr;
    FreeLibrary(reference);
  }
}

}  // namespace ferrolt::plugin::platform

// At process exit the system has already ended the writer threads, perhaps
// inside a lock of theirs: the state is left to the system, not torn down.
// (An unload without shutdown cannot reach here while a state exists: the
// library keeps itself loaded until shutdown.)
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_DETACH && reserved != nullptr) ferrolt::plugin::abandon_state();
  return TRUE;
}
