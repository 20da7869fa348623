// The Windows side of files.h: wide APIs on UTF-8 paths, handles opened
// without following a reparse point, and the user-only access list where
// POSIX uses 0600 and 0700. NTFS journals its folder entries, so a folder
// needs no flush; a file is flushed with FlushFileBuffers.
// windows.h first: the headers after it build on its types.
#include <windows.h>

#include <shlobj.h>

#include <algorithm>
#include <utility>

#include "common/sys.h"
#include "pc/files.h"

namespace ferrolt::pc {

namespace {

// The code comes in as an argument because later Windows calls, even a CloseHandle during cleanup,
// may overwrite what GetLastError() gives. Callers that clean up first therefore save it before
// they do.
Failure windows_failure(const std::string& what, DWORD error) {
  return fail(what + ": " + windows_error_text(error));
}

// ERROR_PATH_NOT_FOUND counts too: a file whose parent folder does not exist is as missing as one
// absent from an existing folder.
bool is_missing(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// files.h keeps handles as intptr_t, so that it can be included without windows.h. The -1 it uses
// for "none" is the same value as INVALID_HANDLE_VALUE.
HANDLE handle_of(intptr_t value) {
  return reinterpret_cast<HANDLE>(value);
}

constexpr uint64_t kEpochTicks = 116444736000000000ull;  // 1970 in 100 ns since 1601

// Subtracts the 1970 offset as signed numbers, so that a time before 1970 comes out negative
// instead of wrapping. 116444736010000000 ticks are 10000000 past the offset, which gives 1000 ms;
// a remainder below 10000 ticks is dropped.
int64_t milliseconds_of(const FILETIME& time) {
  const uint64_t ticks = (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  return (static_cast<int64_t>(ticks) - static_cast<int64_t>(kEpochTicks)) / 10000;
}

// The inverse of milliseconds_of, with the input clamped first so that neither the multiplication
// nor the addition can overflow. The lowest value, -11644473600000 ms, gives tick 0, the start of
// 1601; the highest keeps the sum within INT64_MAX. 1000 ms gives 116444736010000000 ticks.
FILETIME filetime_of(int64_t ms) {
  const int64_t lowest = -static_cast<int64_t>(kEpochTicks / 10000);
  const int64_t highest = (INT64_MAX - static_cast<int64_t>(kEpochTicks)) / 10000;
  const int64_t clamped = ms < lowest ? lowest : ms > highest ? highest : ms;
  const auto ticks = static_cast<uint64_t>(clamped * 10000 + static_cast<int64_t>(kEpochTicks));
  FILETIME time;
  time.dwLowDateTime = static_cast<DWORD>(ticks);
  time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return time;
}

// Opens a file without following a reparse point; INVALID_HANDLE_VALUE and
// GetLastError() on failure.
HANDLE open_handle(const std::string& path, DWORD access, DWORD disposition, bool private_file) {
  // The user does not change while the program runs: read their identity once.
  static const PrivateSecurity security(false);
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself rather than refusing it, so whoever opens an
  // existing file must then ask is_regular. Sharing includes delete, so a file held open here can
  // still be renamed or removed by others. The access list matters just when the call creates the
  // file; an existing file keeps its own.
  return CreateFileW(
      wide_from_utf8(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      private_file ? static_cast<SECURITY_ATTRIBUTES*>(security.attributes()) : nullptr,
      disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// Whether an open handle is a plain file, not a folder or a reparse point.
bool is_regular(HANDLE file, uint64_t* size = nullptr, int64_t* modified_ms = nullptr) {
  // The facts come from the handle, not from the path, so they describe the very file that is read
  // or written next, even if the name has been given to another file since. GetFileType rules out
  // pipes and consoles. The outputs are set on success alone.
  BY_HANDLE_FILE_INFORMATION facts{};
  if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &facts)) {
    return false;
  }
  if (facts.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) {
    return false;
  }
  if (size) *size = (static_cast<uint64_t>(facts.nFileSizeHigh) << 32) | facts.nFileSizeLow;
  if (modified_ms) *modified_ms = milliseconds_of(facts.ftLastWriteTime);
  return true;
}

// Writes in pieces because WriteFile takes a 32-bit length: 3 GiB go out as three calls of 1 GiB.
// `done` advances by what was really written, so a short write goes on from there. Empty input
// succeeds without a call. The error text has no path; write_new_file puts it in front.
Status write_whole(HANDLE file, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 30));
    DWORD put = 0;
    if (!WriteFile(file, bytes.data() + done, chunk, &put, nullptr)) {
      return fail(windows_error_text(GetLastError()));
    }
    done += put;
  }
  return {};
}

// A new private file with the bytes, flushed and closed.
Status write_new_file(const std::string& path, std::string_view bytes,
                      std::optional<int64_t> modified_ms) {
  // CREATE_NEW fails when the name exists, and that failure returns before the cleanup below, so
  // the file deleted there can only be one made by this call.
  const HANDLE file = open_handle(path, GENERIC_WRITE, CREATE_NEW, true);
  if (file == INVALID_HANDLE_VALUE) return windows_failure(path, GetLastError());
  Status done = write_whole(file, bytes);
  // The time is set after the last write, since a write would move it again, and before the flush,
  // so that it reaches the disk with the content. The creation time is left alone; last access and
  // last write both get the value.
  if (done && modified_ms) {
    const FILETIME time = filetime_of(*modified_ms);
    if (!SetFileTime(file, nullptr, &time, &time)) done = fail(windows_error_text(GetLastError()));
  }
  if (done && !FlushFileBuffers(file)) done = fail(windows_error_text(GetLastError()));
  CloseHandle(file);
  // The handle is closed before the delete, as Windows keeps a name in place while a handle to it
  // is open. The error was turned into text before that, so neither call can change it.
  if (!done) {
    (void)DeleteFileW(wide_from_utf8(path).c_str());
    return fail(path + ": " + done.error());
  }
  return {};
}

}  // namespace

// The mode only chooses between two cases: 0700 & 077 is 0 and gives the user-only access list,
// while 0755 & 077 is 055 and leaves the folder with what it inherits. A folder that exists
// already keeps its access list, whatever the mode. Parents are not made.
Status make_folder(const std::string& path, unsigned mode) {
  const std::wstring wide = wide_from_utf8(path);
  static const PrivateSecurity security(true);
  auto* attributes =
      (mode & 077) == 0 ? static_cast<SECURITY_ATTRIBUTES*>(security.attributes()) : nullptr;
  if (CreateDirectoryW(wide.c_str(), attributes)) return {};
  // Saved before GetFileAttributesW, which sets its own error. The attributes are those of a link
  // itself, so a junction or a symbolic link to a folder is refused just like a file of that name.
  const DWORD error = GetLastError();
  const DWORD facts = GetFileAttributesW(wide.c_str());
  if (error == ERROR_ALREADY_EXISTS && facts != INVALID_FILE_ATTRIBUTES &&
      (facts & FILE_ATTRIBUTE_DIRECTORY) && !(facts & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return {};
  }
  if (error == ERROR_ALREADY_EXISTS) return fail(path + " is not a folder");
  return windows_failure(path, error);
}

// Succeeds for any path, even a missing one, so its result says nothing about the folder.
Status sync_folder(const std::string&) {
  return {};
}

// The target holds either its old content or the whole new one, since the bytes are complete and
// flushed in the temporary before the rename. The temporary lies in the same folder and so on the
// same volume, where a rename needs no copy. MOVEFILE_WRITE_THROUGH holds the return until the
// move is on disk. On failure the old target stays and the temporary is removed.
Status replace_file(const std::string& folder, const std::string& name, std::string_view bytes,
                    std::optional<int64_t> modified_ms) {
  const std::string target = join_path(folder, name);
  const std::string temporary = join_path(folder, "." + name + ".tmp");
  // A leftover from a run that was stopped is stale by now.
  (void)DeleteFileW(wide_from_utf8(temporary).c_str());
  if (Status written = write_new_file(temporary, bytes, modified_ms); !written) return written;
  if (!MoveFileExW(wide_from_utf8(temporary).c_str(), wide_from_utf8(target).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD error = GetLastError();
    (void)DeleteFileW(wide_from_utf8(temporary).c_str());
    return windows_failure(target, error);
  }
  return {};
}

// The process number in the temporary's name keeps two processes that race for the same target
// from deleting or filling each other's file. Both may write their bytes, but one rename wins; the
// other gets false and leaves the winner's file as it is.
Result<bool> create_file_once(const std::string& folder, const std::string& name,
                              std::string_view bytes) {
  const std::string target = join_path(folder, name);
  const std::string temporary =
      join_path(folder, "." + name + "." + std::to_string(GetCurrentProcessId()) + ".tmp");
  (void)DeleteFileW(wide_from_utf8(temporary).c_str());
  if (Status written = write_new_file(temporary, bytes, std::nullopt); !written) {
    return written.failure();
  }
  // A rename without MOVEFILE_REPLACE_EXISTING never replaces a name, so
  // two first runs cannot both make a key.
  const bool moved = MoveFileExW(wide_from_utf8(temporary).c_str(), wide_from_utf8(target).c_str(),
                                 MOVEFILE_WRITE_THROUGH);
  // Read straight after the move, because the DeleteFileW below may replace it, and the choice
  // between false and a failure depends on it.
  const DWORD error = GetLastError();
  if (!moved) {
    (void)DeleteFileW(wide_from_utf8(temporary).c_str());
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return false;
    return windows_failure(target, error);
  }
  return true;
}

Result<std::optional<FileFacts>> regular_file_facts(const std::string& path) {
  // Asks by path without opening the file, so it also works on a file that another program holds
  // without sharing. For a link the attributes are the link's own, which is how the check below
  // can refuse it.
  WIN32_FILE_ATTRIBUTE_DATA facts{};
  if (!GetFileAttributesExW(wide_from_utf8(path).c_str(), GetFileExInfoStandard, &facts)) {
    const DWORD error = GetLastError();
    if (is_missing(error)) return std::optional<FileFacts>();
    return windows_failure(path, error);
  }
  if (facts.dwFileAttributes &
      (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) {
    return fail(path + " is not a regular file");
  }
  return std::optional<FileFacts>(
      FileFacts{(static_cast<uint64_t>(facts.nFileSizeHigh) << 32) | facts.nFileSizeLow,
                milliseconds_of(facts.ftLastWriteTime)});
}

// An empty file gives an empty string, while a missing one gives no string; callers can tell the
// two apart.
Result<std::optional<std::string>> read_regular_file(const std::string& path) {
  const HANDLE file = open_handle(path, GENERIC_READ, OPEN_EXISTING, false);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (is_missing(error)) return std::optional<std::string>();
    return windows_failure(path, error);
  }
  uint64_t size = 0;
  if (!is_regular(file, &size)) {
    CloseHandle(file);
    return fail(path + " is not a regular file");
  }
  std::string content;
  // The size just saves reallocations. The loop below reads until ReadFile returns zero bytes, so
  // a file that grows or shrinks meanwhile is read to its actual end.
  content.reserve(static_cast<size_t>(size));
  char buffer[65536];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, buffer, sizeof buffer, &got, nullptr)) {
      const DWORD error = GetLastError();
      CloseHandle(file);
      return windows_failure(path, error);
    }
    if (got == 0) break;
    content.append(buffer, got);
  }
  CloseHandle(file);
  return std::optional<std::string>(std::move(content));
}

// Gives the classes of files.h their handles.
struct FolderAccess {
  // The Folder takes over the handle and closes it in its destructor, so the caller must not close
  // it as well. The same holds for file() below.
  static Folder folder(HANDLE handle, std::string path) {
    Folder folder;
    folder.handle_ = reinterpret_cast<intptr_t>(handle);
    folder.path_ = std::move(path);
    return folder;
  }
  static File file(HANDLE handle, uint64_t size, std::string path) {
    File file;
    file.handle_ = reinterpret_cast<intptr_t>(handle);
    file.size_ = size;
    file.path_ = std::move(path);
    return file;
  }
  static HANDLE handle(const File& file) { return handle_of(file.handle_); }
  static const std::string& path(const File& file) { return file.path_; }
  static void set_size(File& file, uint64_t size) { file.size_ = size; }
};

// The source is left with -1, so that its destructor does not close the handle that now belongs to
// this object.
Folder::Folder(Folder&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}

Folder& Folder::operator=(Folder&& other) noexcept {
  // Without this test a self-assignment would close the handle and then keep its dead value.
  if (this != &other) {
    if (handle_ != -1) CloseHandle(handle_of(handle_));
    handle_ = std::exchange(other.handle_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

Folder::~Folder() {
  if (handle_ != -1) CloseHandle(handle_of(handle_));
}

// Joins text and checks nothing: a name with a separator or ".." would lead out of the folder.
// is_plain_file_name in files.h is the test for such names.
std::string Folder::path_of(const std::string& name) const {
  return join_path(path_, name);
}

namespace {

// A folder held open without FILE_SHARE_DELETE: while the handle lives, it
// can be neither renamed nor removed, nor replaced by a junction, so a path
// below it stays where it was checked. `no_follow`: a reparse point there is
// a failure instead of being followed.
Result<std::optional<Folder>> hold_folder(const std::string& path, bool no_follow) {
  // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder at all. It opens ordinary
  // files too, hence the attribute check further down.
  const HANDLE handle = CreateFileW(
      wide_from_utf8(path).c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | (no_follow ? FILE_FLAG_OPEN_REPARSE_POINT : 0), nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (is_missing(error)) return std::optional<Folder>();
    return windows_failure(path, error);
  }
  // The handle gets its owner before the checks, so every return below closes it.
  Folder folder = FolderAccess::folder(handle, path);
  BY_HANDLE_FILE_INFORMATION facts{};
  if (!GetFileInformationByHandle(handle, &facts)) {
    return windows_failure(path, GetLastError());
  }
  if (!(facts.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
      (no_follow && (facts.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))) {
    return fail(path + " is not a folder (a symbolic link or another kind of file)");
  }
  return std::optional<Folder>(std::move(folder));
}

}  // namespace

// Here a missing folder is a failure, where open_subfolder returns nothing. The last component may
// be a link, as the user chose this path; the handle then belongs to the link's target.
Result<Folder> open_folder(const std::string& path, bool make) {
  if (make) {
    if (const int error = create_directories(path)) {
      return fail("Cannot make the folder " + path + ": " + os_error_text(error));
    }
  }
  auto held = hold_folder(path, false);
  if (!held) return held.failure();
  if (!*held) return windows_failure(path, ERROR_PATH_NOT_FOUND);
  return std::move(**held);
}

// The first pass looks; if nothing is there and `make` is set, it makes the folder and the second
// pass opens it with the same no-link check. A folder that someone else makes in between is
// accepted, because make_folder takes an existing one. If the second pass finds nothing either,
// the call gives up rather than loop on.
Result<std::optional<Folder>> open_subfolder(const Folder& parent, const std::string& name,
                                             bool make) {
  const std::string path = parent.path_of(name);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto held = hold_folder(path, true);
    // Leaves with a failure or with the open folder; only a missing one goes on.
    if (!held || *held) return held;
    if (!make) return std::optional<Folder>();
    if (Status made = make_folder(path, 0700); !made) return made.failure();
  }
  return fail(path + " vanished while it was made");
}

Status sync_folder(const Folder&) {
  return {};
}

// The source loses its handle but keeps its size, so size() of a moved-from File means nothing.
File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)),
      size_(other.size_),
      path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (handle_ != -1) CloseHandle(handle_of(handle_));
    handle_ = std::exchange(other.handle_, -1);
    size_ = other.size_;
    path_ = std::move(other.path_);
  }
  return *this;
}

File::~File() {
  if (handle_ != -1) CloseHandle(handle_of(handle_));
}

// On failure `into` already has its full length, with bytes that were never read, so it must not
// be used. A length of 0 succeeds without touching the file.
Status File::read_at(std::string& into, size_t length, uint64_t offset) const {
  into.resize(length);
  size_t done = 0;
  while (done < length) {
    // The OVERLAPPED carries the position; as the handle was not opened for overlapped work, the
    // call still waits for its result. Offset 4294967301 splits into OffsetHigh 1 and Offset 5.
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset + done);
    at.OffsetHigh = static_cast<DWORD>((offset + done) >> 32);
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(length - done, 1u << 30));
    DWORD got = 0;
    if (!ReadFile(handle_of(handle_), into.data() + done, chunk, &got, &at)) {
      const DWORD error = GetLastError();
      // With an OVERLAPPED, a read that starts at or past the end fails with this error instead of
      // returning zero bytes; both forms give the same message.
      if (error == ERROR_HANDLE_EOF) return fail(path_ + ": the file ended early");
      return windows_failure(path_, error);
    }
    if (got == 0) return fail(path_ + ": the file ended early");
    done += got;
  }
  return {};
}

// The bytes are not durable until sync() has returned. After a failure earlier pieces may already
// be in the file, while size_ still has its old value.
Status File::write_at(std::string_view bytes, uint64_t offset) {
  size_t done = 0;
  while (done < bytes.size()) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset + done);
    at.OffsetHigh = static_cast<DWORD>((offset + done) >> 32);
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 30));
    DWORD put = 0;
    if (!WriteFile(handle_of(handle_), bytes.data() + done, chunk, &put, &at)) {
      return windows_failure(path_, GetLastError());
    }
    done += put;
  }
  // Only a write past the end changes the size: with 100 bytes, 20 at offset 90 make it 110, and
  // 20 at offset 10 leave it at 100.
  size_ = std::max<uint64_t>(size_, offset + bytes.size());
  return {};
}

Status File::sync() {
  if (!FlushFileBuffers(handle_of(handle_))) return windows_failure(path_, GetLastError());
  return {};
}

Result<std::optional<File>> open_existing_file(const Folder& folder, const std::string& name) {
  const std::string path = folder.path_of(name);
  const HANDLE handle = open_handle(path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, false);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (is_missing(error)) return std::optional<File>();
    return windows_failure(path, error);
  }
  // Owned at once with size 0, so that the failure below closes the handle; the true size is set
  // after the check. It is taken this one time, so growth caused by another writer does not show
  // in size().
  File file = FolderAccess::file(handle, 0, path);
  uint64_t size = 0;
  if (!is_regular(handle, &size)) return fail(path + " is not a regular file");
  FolderAccess::set_size(file, size);
  return std::optional<File>(std::move(file));
}

// No is_regular check is needed, since CREATE_NEW succeeds only by making a new, empty file, whose
// size is therefore 0.
Result<File> create_new_file(const Folder& folder, const std::string& name) {
  const std::string path = folder.path_of(name);
  const HANDLE handle = open_handle(path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW, true);
  if (handle == INVALID_HANDLE_VALUE) return windows_failure(path, GetLastError());
  return FolderAccess::file(handle, 0, path);
}

// Goes back to the path, which stays bound to the same folder just as long as `folder` is open; a
// moved-from Folder must not be passed.
Status replace_file(const Folder& folder, const std::string& name, std::string_view bytes,
                    std::optional<int64_t> modified_ms) {
  return replace_file(folder.path(), name, bytes, modified_ms);
}

Result<std::optional<FileFacts>> regular_file_facts(const Folder& folder, const std::string& name) {
  return regular_file_facts(folder.path_of(name));
}

Result<std::optional<std::string>> read_regular_file(const Folder& folder,
                                                     const std::string& name) {
  return read_regular_file(folder.path_of(name));
}

// A link is removed itself, not the file it points to.
Status remove_file(const Folder& folder, const std::string& name) {
  const std::string path = folder.path_of(name);
  if (!DeleteFileW(wide_from_utf8(path).c_str()) && !is_missing(GetLastError())) {
    return windows_failure(path, GetLastError());
  }
  return {};
}

Status move_file(const Folder& from, const std::string& from_name, const Folder& to,
                 const std::string& to_name) {
  const std::string source = from.path_of(from_name);
  const std::string target = to.path_of(to_name);
  // Without MOVEFILE_COPY_ALLOWED a move to another volume fails with
  // ERROR_NOT_SAME_DEVICE and leaves both names as they were.
  if (!MoveFileExW(wide_from_utf8(source).c_str(), wide_from_utf8(target).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD error = GetLastError();
    if (error != ERROR_NOT_SAME_DEVICE) return windows_failure(target, error);
    // Another volume: copy, then forget the first.
    auto bytes = read_regular_file(source);
    if (!bytes) return bytes.failure();
    if (!*bytes) return fail(source + " vanished");
    // replace_file has flushed the copy before the source goes, so a stop in between leaves the
    // file under both names, never under none. If the removal fails, the copy stays and the
    // failure is returned. The whole content is held in memory on this way.
    if (Status copied = replace_file(to, to_name, **bytes); !copied) return copied;
    if (Status removed = remove_file(from, from_name); !removed) return removed;
  }
  return {};
}

// The length test demands at least one character between "." and ".tmp": ".trip.jsonl.tmp" has 15,
// and substr(1, 10) gives "trip.jsonl" to is_own_name. Folders and links with such a name stay. A
// file that cannot be removed is passed over, since the next replace_file of that name deletes its
// leftover anyway.
void remove_temporaries(const Folder& folder, bool (*is_own_name)(const std::string&)) {
  for (const std::string& name : folder_names(folder.path())) {
    if (name.size() <= 5 || name.front() != '.' || !name.ends_with(".tmp")) continue;
    if (!is_own_name(name.substr(1, name.size() - 5))) continue;
    const auto facts = regular_file_facts(folder, name);
    if (facts && *facts) (void)remove_file(folder, name);
  }
}

std::optional<std::string> default_data_folder() {
  wchar_t* folder = nullptr;
  std::optional<std::string> found;
  if (SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &folder) == S_OK &&
      folder != nullptr) {
    found = utf8_from_wide(folder) + "\\Ferrolt\\pc";
  }
  // Needed whether the call succeeded or not; a null pointer is allowed. The text was copied into
  // `found` before this.
  CoTaskMemFree(folder);
  return found;
}

}  // namespace ferrolt::pc
