/*
 * Reads, writes and moves files so that a crash leaves either the old content or the whole new
 * one, and so that symbolic links are not followed where a regular file is expected. Writers fill
 * a hidden temporary, flush it, give it its final name and then flush the folder. One set of
 * functions takes paths; the other works relative to an open Folder, so a path that is renamed or
 * swapped meanwhile does not redirect it. Lookups return three outcomes: a failure, an empty
 * optional for a missing name, or the value. Names go to the system as given, so callers check
 * foreign ones with is_plain_file_name() first.
 */
#include "pc/files.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "common/sys.h"

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace ferrolt::pc {

// Accepts a name that stays inside its folder and means the same file on Windows and elsewhere,
// whichever system this runs on. "a.txt" passes; "a/b", "..", "a:b" and "nul.txt" do not.
bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (const char c : name) {
    // Where char is signed, UTF-8 bytes from 0x80 up are negative and would look like control
    // characters without this cast.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return false;
    if (std::string_view("/\\:*?\"<>|").find(c) != std::string_view::npos) return false;
  }
  // Windows drops trailing dots and spaces, so "a." would open the same file as "a".
  if (name.back() == '.' || name.back() == ' ') return false;
  // Windows opens a device for these names whatever the extension.
  std::string stem(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  // Uppercases ASCII alone, independent of the locale. For "nul .tar.gz" the stem is cut at the
  // first dot, loses its space and becomes "NUL", which is refused below.
  for (char& c : stem) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL" || stem == "CONIN$" ||
      stem == "CONOUT$") {
    return false;
  }
  // Matches one digit exactly: "COM1" is refused, "COM10" has five characters and passes.
  if (stem.size() == 4 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0) &&
      stem[3] >= '0' && stem[3] <= '9') {
    return false;
  }
  // COM and LPT with a superscript digit (UTF-8 of U+00B9, U+00B2, U+00B3).
  if (stem.size() == 5 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0) &&
      stem[3] == '\xC2' && (stem[4] == '\xB9' || stem[4] == '\xB2' || stem[4] == '\xB3')) {
    return false;
  }
  return true;
}

#ifndef _WIN32
// The Windows side of what follows is in files_windows.cpp.

namespace {

// Takes the error as a value, because a later system call may overwrite errno before the text is
// made.
Failure os_failure(const std::string& what, int error) {
  return fail(what + ": " + os_error_text(error));
}

// Drops what is below a millisecond. tv_nsec counts forward even before 1970, so -1 s with
// 999000000 ns gives -1000 + 999 = -1 ms.
int64_t milliseconds_of(const struct timespec& time) {
  return static_cast<int64_t>(time.tv_sec) * 1000 + time.tv_nsec / 1000000;
}

struct timespec timespec_of(int64_t ms) {
  struct timespec time {};
  int64_t seconds = ms / 1000;
  int64_t rest = ms % 1000;
  // Division truncates toward zero, but tv_nsec must not be negative. For -1 ms, seconds is 0 and
  // rest is -1; the correction makes them -1 and 999, so tv_nsec is 999000000.
  if (rest < 0) {
    rest += 1000;
    --seconds;
  }
  time.tv_sec = static_cast<time_t>(seconds);
  time.tv_nsec = static_cast<long>(rest * 1000000);
  return time;
}

}  // namespace

// Makes one level; the parent must exist. A folder already there counts as success and keeps its
// mode. lstat does not follow links, so a symbolic link to a folder is reported as not a folder.
Status make_folder(const std::string& path, unsigned mode) {
  if (::mkdir(path.c_str(), mode) == 0) return {};
  const int error = errno;
  struct stat info;
  if (error == EEXIST && ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
  if (error == EEXIST) return fail(path + " is not a folder");
  return os_failure(path, error);
}

// Flushes the folder's own entries. fsync on a file does not promise that its new name survives a
// power loss; this does the part for the name.
Status sync_folder(const std::string& path) {
  FileDescriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.is_open()) return os_failure(path, errno);
  if (::fsync(folder.get()) != 0) return os_failure(path, errno);
  return {};
}

// Puts the bytes under the name in one step: a reader sees the old file or the complete new one.
// The temporary lies in the same folder because rename cannot cross file systems. Its name is
// fixed, so two writers of the same name must not run at once.
Status replace_file(const std::string& folder, const std::string& name, std::string_view bytes,
                    std::optional<int64_t> modified_ms) {
  const std::string target = join_path(folder, name);
  const std::string temporary = join_path(folder, "." + name + ".tmp");
  // A leftover from a run that was stopped is stale by now.
  (void)::unlink(temporary.c_str());
  // O_EXCL insists on a new file, so nothing that appeared since the unlink is written into, and
  // 0600 keeps it to the owner.
  FileDescriptor file(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.is_open()) return os_failure(temporary, errno);
  if (const int error = write_all(file.get(), bytes)) return os_failure(temporary, error);
  // Set after the writing, which would itself change the modification time.
  if (modified_ms) {
    const struct timespec times[2] = {timespec_of(*modified_ms), timespec_of(*modified_ms)};
    if (::futimens(file.get(), times) != 0) return os_failure(temporary, errno);
  }
  // The content must reach the disk before the rename; otherwise a crash could leave the final
  // name on an empty or partial file.
  if (::fsync(file.get()) != 0) return os_failure(temporary, errno);
  if (const int error = file.close()) return os_failure(temporary, error);
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    // Kept before the unlink, which may change errno.
    const int error = errno;
    (void)::unlink(temporary.c_str());
    return os_failure(target, error);
  }
  return sync_folder(folder);
}

// Returns true if this call made the file and false if the name was already taken, in which case
// the existing file is untouched and the caller should read it.
Result<bool> create_file_once(const std::string& folder, const std::string& name,
                              std::string_view bytes) {
  const std::string target = join_path(folder, name);
  // The process number keeps two processes that start together from sharing one temporary.
  const std::string temporary =
      join_path(folder, "." + name + "." + std::to_string(::getpid()) + ".tmp");
  (void)::unlink(temporary.c_str());
  {
    FileDescriptor file(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.is_open()) return os_failure(temporary, errno);
    // Carries the first error through write, flush and close; a later step is skipped once one has
    // failed, and the temporary is removed.
    int error = write_all(file.get(), bytes);
    if (!error && ::fsync(file.get()) != 0) error = errno;
    if (!error) error = file.close();
    if (error) {
      (void)::unlink(temporary.c_str());
      return os_failure(temporary, error);
    }
  }
  // link() never replaces an existing name, so two first runs cannot both
  // make a key: the one that comes second reads the first one's.
  const int linked = ::link(temporary.c_str(), target.c_str());
  // Saved at once, since the unlink that follows may overwrite it. The temporary goes in either
  // case: after a successful link the content is held by its final name.
  const int error = errno;
  (void)::unlink(temporary.c_str());
  if (linked != 0) {
    if (error == EEXIST) return false;
    return os_failure(target, error);
  }
  if (Status synced = sync_folder(folder); !synced) return synced.failure();
  return true;
}

// A missing file is an empty optional, not a failure. lstat looks at the name itself, so a
// symbolic link is refused even if it leads to a regular file.
Result<std::optional<FileFacts>> regular_file_facts(const std::string& path) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::optional<FileFacts>();
    return os_failure(path, errno);
  }
  if (!S_ISREG(info.st_mode)) return fail(path + " is not a regular file");
  return std::optional<FileFacts>(
      FileFacts{static_cast<uint64_t>(info.st_size), milliseconds_of(info.st_mtim)});
}

namespace {

// The whole content of an opened file that must be a regular one.
Result<std::optional<std::string>> read_opened_regular(const FileDescriptor& file,
                                                       const std::string& path) {
  // Asks the open handle, not the path, so the file checked is the one read even if the name is
  // replaced in between.
  struct stat info;
  if (::fstat(file.get(), &info) != 0) return os_failure(path, errno);
  if (!S_ISREG(info.st_mode)) return fail(path + " is not a regular file");
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0) {
      // A signal interrupted the call before any byte was read; trying again loses nothing.
      if (errno == EINTR) continue;
      return os_failure(path, errno);
    }
    if (got == 0) break;
    content.append(buffer, static_cast<size_t>(got));
  }
  return std::optional<std::string>(std::move(content));
}

}  // namespace

Result<std::optional<std::string>> read_regular_file(const std::string& path) {
  // O_NOFOLLOW covers the last part of the path alone; links among the parent folders are still
  // followed.
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file.is_open()) {
    if (errno == ENOENT) return std::optional<std::string>();
    return os_failure(path, errno);
  }
  return read_opened_regular(file, path);
}

// Gives the free functions below a way to build Folder and File and reach their handles. The
// object takes over the descriptor passed in and closes it in its destructor.
struct FolderAccess {
  static Folder folder(int handle, std::string path) {
    Folder folder;
    folder.handle_ = handle;
    folder.path_ = std::move(path);
    return folder;
  }
  static int handle(const Folder& folder) { return folder.handle_; }
  static File file(int handle, uint64_t size, std::string path) {
    File file;
    file.handle_ = handle;
    file.size_ = size;
    file.path_ = std::move(path);
    return file;
  }
  static int handle(const File& file) { return file.handle_; }
  static void set_size(File& file, uint64_t size) { file.size_ = size; }
};

// The moved-from object gets -1, which the destructor takes as nothing to close, so the descriptor
// is closed once.
Folder::Folder(Folder&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}

Folder& Folder::operator=(Folder&& other) noexcept {
  // Without this check, assigning an object to itself would close the handle it is about to keep.
  if (this != &other) {
    if (handle_ >= 0) ::close(handle_);
    handle_ = std::exchange(other.handle_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

Folder::~Folder() {
  if (handle_ >= 0) ::close(handle_);
}

std::string Folder::path_of(const std::string& name) const {
  return join_path(path_, name);
}

Result<Folder> open_folder(const std::string& path, bool make) {
  if (make) {
    if (const int error = create_directories(path)) {
      return fail("Cannot make the folder " + path + ": " + os_error_text(error));
    }
  }
  // Follows a symbolic link at this path, unlike open_subfolder(): the starting folder may be a
  // link, what lies below may not.
  const int handle = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (handle < 0) return os_failure(path, errno);
  return FolderAccess::folder(handle, path);
}

// Opens a folder directly below the parent. Without make, a missing one is an empty optional.
Result<std::optional<Folder>> open_subfolder(const Folder& parent, const std::string& name,
                                             bool make) {
  const std::string path = parent.path_of(name);
  const int at = FolderAccess::handle(parent);
  // The first round opens the folder or, if it is missing, makes it; the second opens what was
  // made. Opening after mkdirat in the same guarded way means a link slipped in between is refused
  // too.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int handle = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (handle >= 0) return std::optional<Folder>(FolderAccess::folder(handle, path));
    const int error = errno;
    if (error == ELOOP || error == ENOTDIR) {
      return fail(path + " is not a folder (a symbolic link or another kind of file)");
    }
    if (error != ENOENT) return os_failure(path, error);
    if (!make) return std::optional<Folder>();
    // EEXIST is fine: another process made the name first, and the next round checks what it is.
    if (::mkdirat(at, name.c_str(), 0700) != 0 && errno != EEXIST) return os_failure(path, errno);
    // Makes the new entry lasting before anything is stored inside the folder.
    if (::fsync(at) != 0) return os_failure(parent.path(), errno);
  }
  // Both rounds found nothing, so the folder was removed between the making and the second
  // opening.
  return fail(path + " vanished while it was made");
}

Status sync_folder(const Folder& folder) {
  if (::fsync(FolderAccess::handle(folder)) != 0) return os_failure(folder.path(), errno);
  return {};
}

File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)),
      size_(other.size_),
      path_(std::move(other.path_)) {}

// Same ownership rule as Folder: the old handle is closed, the other object is left with -1.
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(handle_);
    handle_ = std::exchange(other.handle_, -1);
    size_ = other.size_;
    path_ = std::move(other.path_);
  }
  return *this;
}

File::~File() {
  if (handle_ >= 0) ::close(handle_);
}

// Fills into with exactly length bytes or fails. pread may return less than asked: of 100 bytes at
// offset 500, a first read of 60 is followed by one of 40 at 560. On failure the content of into
// must not be used.
Status File::read_at(std::string& into, size_t length, uint64_t offset) const {
  into.resize(length);
  size_t done = 0;
  while (done < length) {
    const ssize_t got =
        ::pread(handle_, into.data() + done, length - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return os_failure(path_, errno);
    }
    // Zero means the end of the file; without this the loop would not end on a file shorter than
    // expected.
    if (got == 0) return fail(path_ + ": the file ended early");
    done += static_cast<size_t>(got);
  }
  return {};
}

// Writes all the bytes at the offset, going on after a short write. They may still sit in the
// system's cache afterwards; sync() flushes them.
Status File::write_at(std::string_view bytes, uint64_t offset) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = ::pwrite(handle_, bytes.data() + done, bytes.size() - done,
                                 static_cast<off_t>(offset + done));
    if (put < 0) {
      if (errno == EINTR) continue;
      return os_failure(path_, errno);
    }
    done += static_cast<size_t>(put);
  }
  // The size grows but does not shrink: with 100 bytes, writing 20 at offset 90 makes it 110,
  // writing 20 at offset 10 leaves it at 100.
  size_ = std::max<uint64_t>(size_, offset + bytes.size());
  return {};
}

Status File::sync() {
  if (::fsync(handle_) != 0) return os_failure(path_, errno);
  return {};
}

Result<std::optional<File>> open_existing_file(const Folder& folder, const std::string& name) {
  const std::string path = folder.path_of(name);
  const int handle =
      ::openat(FolderAccess::handle(folder), name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (handle < 0) {
    if (errno == ENOENT) return std::optional<File>();
    return os_failure(path, errno);
  }
  // Wrapped in a File before the checks, so the early returns below close the handle. The size 0
  // is a placeholder until fstat gives the real one.
  File file = FolderAccess::file(handle, 0, path);
  struct stat info;
  if (::fstat(handle, &info) != 0) return os_failure(path, errno);
  if (!S_ISREG(info.st_mode)) return fail(path + " is not a regular file");
  FolderAccess::set_size(file, static_cast<uint64_t>(info.st_size));
  return std::optional<File>(std::move(file));
}

// Fails if the name is taken, even by a dangling symbolic link; use open_existing_file() to go on
// with a file.
Result<File> create_new_file(const Folder& folder, const std::string& name) {
  const std::string path = folder.path_of(name);
  const int handle = ::openat(FolderAccess::handle(folder), name.c_str(),
                              O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (handle < 0) return os_failure(path, errno);
  return FolderAccess::file(handle, 0, path);
}

// The same steps in the same order as the version taking a path, but relative to the folder's
// handle, so temporary and target stay in one folder even if its path changes meanwhile.
Status replace_file(const Folder& folder, const std::string& name, std::string_view bytes,
                    std::optional<int64_t> modified_ms) {
  const int at = FolderAccess::handle(folder);
  const std::string temporary = "." + name + ".tmp";
  const std::string temporary_path = folder.path_of(temporary);
  (void)::unlinkat(at, temporary.c_str(), 0);
  FileDescriptor file(
      ::openat(at, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.is_open()) return os_failure(temporary_path, errno);
  if (const int error = write_all(file.get(), bytes)) return os_failure(temporary_path, error);
  if (modified_ms) {
    const struct timespec times[2] = {timespec_of(*modified_ms), timespec_of(*modified_ms)};
    if (::futimens(file.get(), times) != 0) return os_failure(temporary_path, errno);
  }
  if (::fsync(file.get()) != 0) return os_failure(temporary_path, errno);
  if (const int error = file.close()) return os_failure(temporary_path, error);
  if (::renameat(at, temporary.c_str(), at, name.c_str()) != 0) {
    const int error = errno;
    (void)::unlinkat(at, temporary.c_str(), 0);
    return os_failure(folder.path_of(name), error);
  }
  return sync_folder(folder);
}

Result<std::optional<FileFacts>> regular_file_facts(const Folder& folder, const std::string& name) {
  struct stat info;
  // AT_SYMLINK_NOFOLLOW makes this behave like lstat: a link is refused as not regular.
  if (::fstatat(FolderAccess::handle(folder), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<FileFacts>();
    return os_failure(folder.path_of(name), errno);
  }
  if (!S_ISREG(info.st_mode)) return fail(folder.path_of(name) + " is not a regular file");
  return std::optional<FileFacts>(
      FileFacts{static_cast<uint64_t>(info.st_size), milliseconds_of(info.st_mtim)});
}

Result<std::optional<std::string>> read_regular_file(const Folder& folder,
                                                     const std::string& name) {
  const std::string path = folder.path_of(name);
  FileDescriptor file(
      ::openat(FolderAccess::handle(folder), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file.is_open()) {
    if (errno == ENOENT) return std::optional<std::string>();
    return os_failure(path, errno);
  }
  return read_opened_regular(file, path);
}

// A missing name counts as removed, so the call can be repeated after an interrupted run.
Status remove_file(const Folder& folder, const std::string& name) {
  if (::unlinkat(FolderAccess::handle(folder), name.c_str(), 0) != 0 && errno != ENOENT) {
    return os_failure(folder.path_of(name), errno);
  }
  return {};
}

// Replaces an existing file at the target.
Status move_file(const Folder& from, const std::string& from_name, const Folder& to,
                 const std::string& to_name) {
  if (::renameat(FolderAccess::handle(from), from_name.c_str(), FolderAccess::handle(to),
                 to_name.c_str()) != 0) {
    // EXDEV means the folders are on different file systems, where rename cannot work. The copy
    // passes through memory whole and gets a new modification time. replace_file() has flushed it
    // before the first is unlinked, so a crash in between leaves two files, not none.
    if (errno != EXDEV) return os_failure(to.path_of(to_name), errno);
    // Another file system: copy, then forget the first.
    auto bytes = read_regular_file(from, from_name);
    if (!bytes) return bytes.failure();
    if (!*bytes) return fail(from.path_of(from_name) + " vanished");
    if (Status copied = replace_file(to, to_name, **bytes); !copied) return copied;
    if (::unlinkat(FolderAccess::handle(from), from_name.c_str(), 0) != 0) {
      return os_failure(from.path_of(from_name), errno);
    }
  }
  // The target folder is flushed first, so the new name is asked to last before the loss of the
  // old one is.
  if (Status synced = sync_folder(to); !synced) return synced;
  return sync_folder(from);
}

// Clears temporaries left by a stopped run. Errors are passed over, since a leftover does no more
// than take up space here. It must not run while another writer is at work in the folder, whose
// temporary could match too.
void remove_temporaries(const Folder& folder, bool (*is_own_name)(const std::string&)) {
  const int at = FolderAccess::handle(folder);
  // Opens the folder afresh, because fdopendir takes over the descriptor and closedir closes it;
  // the Folder's own handle has to stay open.
  const int listed = ::openat(at, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return;
  DIR* listing = ::fdopendir(listed);
  // On failure the descriptor was not taken over, so it is closed by hand.
  if (!listing) {
    ::close(listed);
    return;
  }
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    // The shortest match is a dot, one character and ".tmp", six in all. For ".a.db.tmp", nine
    // characters, substr(1, 4) gives "a.db", the name that is_own_name gets to judge.
    if (name.size() <= 5 || name.front() != '.' || !name.ends_with(".tmp")) continue;
    if (!is_own_name(name.substr(1, name.size() - 5))) continue;
    struct stat info;
    // Regular files alone are removed; a folder or link with such a name stays.
    if (::fstatat(at, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode)) {
      (void)::unlinkat(at, name.c_str(), 0);
    }
  }
  ::closedir(listing);
}

// No default on these systems, so parse_arguments() fails when --data is not given.
std::optional<std::string> default_data_folder() {
  return std::nullopt;
}

#endif

}  // namespace ferrolt::pc
