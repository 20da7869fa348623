// The Windows side of the helpers in sys.h: paths are UTF-8 inside and go to
// the wide APIs, descriptors are the C runtime's, opened in binary mode.
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include "common/sys.h"

namespace ferrolt {

std::wstring wide_from_utf8(std::string_view text) {
  if (text.empty()) return {};
  // Repair happens before the conversion, so each ill-formed part gets the same U+FFFD that
  // utf8_lossy gives on other systems.
  const std::string valid = is_valid_utf8(text) ? std::string(text) : utf8_lossy(text);
  // The first call has no output buffer and only measures; the second fills a string of that size.
  // Passing the byte count keeps a terminator out of the length.
  const int length =
      MultiByteToWideChar(CP_UTF8, 0, valid.data(), static_cast<int>(valid.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, valid.data(), static_cast<int>(valid.size()), wide.data(),
                      length);
  return wide;
}

std::string utf8_from_wide(std::wstring_view text) {
  if (text.empty()) return {};
  // Measured and then filled, as in wide_from_utf8. The early return above matters because the API
  // treats a zero input length as an error.
  const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(), length,
                      nullptr, nullptr);
  return utf8;
}

std::string windows_error_text(unsigned long error) {
  wchar_t* message = nullptr;
  // With ALLOCATE_BUFFER the API stores a pointer to memory of its own making, hence the cast of
  // the pointer's address and the LocalFree below. Inserts are ignored because no arguments are
  // passed for placeholders such as %1.
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
      reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  std::string text;
  if (length > 0 && message != nullptr) {
    text = utf8_from_wide(std::wstring_view(message, length));
    // System messages end with a line break, so "Access is denied." would otherwise be split from
    // its error number.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
      text.pop_back();
    }
  }
  if (message != nullptr) LocalFree(message);
  // A code with no message in the requested language still yields a readable line with its number.
  if (text.empty()) text = "Windows error";
  return text + " (os error " + std::to_string(error) + ")";
}

// The attributes point to the descriptor, and the descriptor points into acl, so these must stay
// together at a fixed address. Neither acl may be resized nor the object moved once they are
// linked.
struct PrivateSecurity::Parts {
  std::vector<unsigned char> user;
  std::vector<unsigned char> acl;
  SECURITY_DESCRIPTOR descriptor{};
  SECURITY_ATTRIBUTES attributes{};
  bool ready = false;
};

PrivateSecurity::PrivateSecurity(bool folder) : parts_(new Parts) {
  HANDLE token = nullptr;
  // An early return leaves ready false, and attributes() then gives nullptr instead of a
  // half-built descriptor.
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
  DWORD length = 0;
  (void)GetTokenInformation(token, TokenUser, nullptr, 0, &length);
  // The call above had no buffer and was expected to fail; its use is the size it left in length,
  // which stays 0 if even that did not work.
  parts_->user.resize(length);
  const bool got =
      length > 0 && GetTokenInformation(token, TokenUser, parts_->user.data(), length, &length);
  CloseHandle(token);
  if (!got) return;
  // The SID lies inside the user buffer, so that buffer must outlive the use of this pointer.
  PSID sid = reinterpret_cast<TOKEN_USER*>(parts_->user.data())->User.Sid;
  // The entry type already includes the first DWORD of the SID, so this sum is slightly more than
  // the list needs.
  parts_->acl.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid));
  auto* acl = reinterpret_cast<ACL*>(parts_->acl.data());
  // The two flags pass the entry on to files and to subfolders made inside the folder.
  const DWORD inherit = folder ? (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) : 0;
  // The order matters: the list is initialized before its entry is added, and the descriptor
  // before the list is attached. The first failure stops the chain. The descriptor keeps a pointer
  // to the list, not a copy, and the protected flag is what shuts out entries from the folder
  // above.
  if (!InitializeAcl(acl, static_cast<DWORD>(parts_->acl.size()), ACL_REVISION) ||
      !AddAccessAllowedAceEx(acl, ACL_REVISION, inherit, FILE_ALL_ACCESS, sid) ||
      !InitializeSecurityDescriptor(&parts_->descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&parts_->descriptor, TRUE, acl, FALSE) ||
      !SetSecurityDescriptorControl(&parts_->descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    return;
  }
  parts_->attributes.nLength = sizeof parts_->attributes;
  parts_->attributes.lpSecurityDescriptor = &parts_->descriptor;
  // Child processes do not inherit a handle opened with these attributes.
  parts_->attributes.bInheritHandle = FALSE;
  parts_->ready = true;
}

PrivateSecurity::~PrivateSecurity() {
  delete parts_;
}

void* PrivateSecurity::attributes() const {
  return parts_->ready ? &parts_->attributes : nullptr;
}

PathKind path_kind(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA facts{};
  if (!GetFileAttributesExW(wide_from_utf8(path).c_str(), GetFileExInfoStandard, &facts)) {
    const DWORD error = GetLastError();
    // Only these two errors show that nothing is there. Another failure, such as denied access, is
    // reported as other, so a caller does not take an unreadable path for a free name.
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? PathKind::missing
                                                                          : PathKind::other;
  }
  // Tested before the folder bit, since a link to a folder or a junction carries both.
  if (facts.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return PathKind::other;
  if (facts.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return PathKind::folder;
  if (facts.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) return PathKind::other;
  return PathKind::regular;
}

std::vector<std::string> folder_names(const std::string& path) {
  std::vector<std::string> names;
  std::string pattern = path;
  // The search takes a pattern, so "C:\data" becomes "C:\data\*". An empty path becomes "*", which
  // lists the current folder.
  if (!pattern.empty() && pattern.back() != '/' && pattern.back() != '\\') pattern += '\\';
  pattern += '*';
  WIN32_FIND_DATAW found{};
  const HANDLE search = FindFirstFileExW(wide_from_utf8(pattern).c_str(), FindExInfoBasic, &found,
                                         FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return names;
  // The opening call has already filled found with the first entry, so it is handled before asking
  // for the next.
  do {
    const std::string name = utf8_from_wide(found.cFileName);
    if (name != "." && name != "..") names.push_back(name);
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return names;
}

int64_t now_ms() {
  FILETIME now{};
  GetSystemTimePreciseAsFileTime(&now);
  // 100-nanosecond steps since 1601-01-01.
  const uint64_t ticks = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  constexpr uint64_t kEpoch = 116444736000000000ull;
  // Tested before the subtraction, which is unsigned and would wrap to a huge value. Past it,
  // 25000 ticks over kEpoch give 2 ms.
  if (ticks < kEpoch) return 0;
  return static_cast<int64_t>((ticks - kEpoch) / 10000);
}

std::string os_error_text(int error_number) {
  char buffer[256] = {};
  // If no description can be had, the text is left empty and the number still follows.
  if (strerror_s(buffer, sizeof buffer, error_number) != 0) buffer[0] = '\0';
  return std::string(buffer) + " (os error " + std::to_string(error_number) + ")";
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::_close(fd_);
}

int FileDescriptor::close() {
  if (fd_ < 0) return 0;
  const int result = ::_close(fd_);
  // The descriptor is forgotten even after a failed close, so the destructor does not try the same
  // number again.
  fd_ = -1;
  return result == 0 ? 0 : errno;
}

namespace {

bool is_folder(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  // INVALID_FILE_ATTRIBUTES has all bits set, the folder bit included, so it must be ruled out
  // first.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Turns a Win32 code into the errno value that the functions below promise. Codes outside this
// list become EIO, so a failure is never reported as 0.
int errno_of(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
      return EACCES;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    default:
      return EIO;
  }
}

size_t last_separator(const std::string& path) {
  // Trailing separators are skipped first: in "C:\a\b\" the last other character is at 5, so the
  // result is 4 and the parent is "C:\a".
  return path.find_last_of("/\\", path.find_last_not_of("/\\"));
}

}  // namespace

int create_directories(const std::string& path) {
  const std::wstring wide = wide_from_utf8(path);
  if (CreateDirectoryW(wide.c_str(), nullptr)) return 0;
  DWORD error = GetLastError();
  // This error means a parent is missing. For "C:\a\b" without "C:\a", the recursion makes "C:\a"
  // and the full path is then tried once more.
  if (error == ERROR_PATH_NOT_FOUND) {
    const size_t slash = last_separator(path);
    // "C:" and "\\server\share" are never made.
    if (slash != std::string::npos && slash > 0 && path[slash - 1] != ':') {
      if (const int parent = create_directories(path.substr(0, slash))) return parent;
      if (CreateDirectoryW(wide.c_str(), nullptr)) return 0;
      error = GetLastError();
    }
  }
  // Covers a folder that was there before or that another process made in the meantime.
  if (is_folder(wide)) return 0;
  return errno_of(error);
}

int write_all(int fd, std::string_view bytes) {
  size_t written = 0;
  while (written < bytes.size()) {
    // _write takes an unsigned count but returns an int, so pieces of at most 1 GiB keep both in
    // range. A 5 GiB text takes at least five calls.
    const size_t chunk = std::min<size_t>(bytes.size() - written, 1u << 30);
    const int count = ::_write(fd, bytes.data() + written, static_cast<unsigned>(chunk));
    if (count < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    written += static_cast<size_t>(count);
  }
  return 0;
}

int create_new_file(const std::string& path, mode_t mode) {
  const std::wstring wide = wide_from_utf8(path);
  // A missing file is the usual case and passes, but a missing folder on the way is a failure.
  if (!DeleteFileW(wide.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) {
    errno = errno_of(GetLastError());
    return -1;
  }
  int fd = -1;
  // Only the owner's write bit counts: 0600 gives a writable file, 0400 a read-only one.
  const int permission = (mode & 0200) ? (_S_IREAD | _S_IWRITE) : _S_IREAD;
  // _O_EXCL refuses a name that reappeared after the delete, and _O_BINARY keeps "\n" from being
  // written as "\r\n". The call returns its error code, which goes into errno for the caller.
  errno = ::_wsopen_s(&fd, wide.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                      _SH_DENYNO, permission);
  return errno == 0 ? fd : -1;
}

int flush_folder_of(const std::string&) {
  // NTFS keeps a folder's entries in its journal; there is no folder flush.
  return 0;
}

std::optional<std::string> read_whole_file(const std::string& path) {
  return read_file_tail(path, std::numeric_limits<size_t>::max());
}

std::optional<std::string> read_file_tail(const std::string& path, size_t limit) {
  // Full sharing lets other processes go on writing, renaming or deleting the file while it is
  // read.
  const HANDLE file = CreateFileW(wide_from_utf8(path).c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  std::optional<std::string> result;
  LARGE_INTEGER size{};
  // Pipes and consoles are not of the disk type, so they leave result empty without a read.
  if (GetFileType(file) == FILE_TYPE_DISK && GetFileSizeEx(file, &size)) {
    std::string bytes;
    bool good = true;
    auto total = static_cast<uint64_t>(size.QuadPart);
    if (total > limit) {
      LARGE_INTEGER start{};
      // For 1000 bytes and a limit of 100 the read starts at 900. A failed seek clears good, which
      // skips both the loop and the result.
      start.QuadPart = static_cast<LONGLONG>(total - limit);
      good = SetFilePointerEx(file, start, nullptr, FILE_BEGIN);
    }
    char buffer[65536];
    while (good) {
      DWORD got = 0;
      if (!ReadFile(file, buffer, sizeof buffer, &got, nullptr)) good = false;
      // A successful read of 0 bytes is the end of the file and leaves good set; an error drops
      // what was gathered.
      if (!good || got == 0) break;
      bytes.append(buffer, got);
    }
    if (good) {
      // More than limit bytes can arrive if the file grew after it was measured, and the newest
      // ones are kept.
      if (bytes.size() > limit) bytes.erase(0, bytes.size() - limit);
      result = std::move(bytes);
    }
  }
  // The paths after a successful open meet here, so the handle is closed whether or not the read
  // worked.
  CloseHandle(file);
  return result;
}

}  // namespace ferrolt
