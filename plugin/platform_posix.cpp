// The POSIX side of the platform layer (Linux).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "log_files.h"
#include "platform.h"

namespace ferrolt::plugin::platform {
namespace {

bool is_directory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// mkdir -p: every missing folder on the way is created with 0777 (before the
// umask). An existing folder is fine; anything else that is in the way, or a
// refused creation, is failure.
bool make_folders(const std::string& path) {
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    if (!prefix.empty() && ::mkdir(prefix.c_str(), 0777) != 0 && !is_directory(prefix)) {
      return false;
    }
    if (slash == std::string::npos) break;
  }
  return is_directory(path);
}

// An environment value counts only when it is an absolute path.
const char* absolute_variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] == '/' ? value : nullptr;
}

// Takes the last `bytes` bytes off the end of the file again.
void cut_back(int file, size_t bytes) {
  const off_t end = ::lseek(file, 0, SEEK_END);
  if (end < static_cast<off_t>(bytes)) return;
  // Should this fail too, the remains stay: nothing more can be done here.
  [[maybe_unused]] const int result = ::ftruncate(file, end - static_cast<off_t>(bytes));
}

}  // namespace

std::string log_folder() {
  std::string base;
  if (const char* data_home = absolute_variable("XDG_DATA_HOME")) {
    base = data_home;
  } else if (const char* home = absolute_variable("HOME")) {
    base = join_path(join_path(home, ".local"), "share");
  } else {
    return {};
  }
  std::string folder = join_path(join_path(base, "Ferrolt"), "logs");
  if (!make_folders(folder)) return {};
  return folder;
}

std::tm local_time(std::time_t when) noexcept {
  std::tm local{};
  localtime_r(&when, &local);
  return local;
}

std::int64_t realtime_us() noexcept {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

bool random_bytes(void* out, std::size_t size) noexcept {
  std::FILE* source = std::fopen("/dev/urandom", "rb");
  if (source == nullptr) return false;
  const size_t read = std::fread(out, 1, size, source);
  std::fclose(source);
  return read == size;
}

std::FILE* open_truncated(const std::string& path) noexcept {
  // Made afresh, so that a link planted at the name is never written through:
  // unlink removes a link itself, O_EXCL|O_NOFOLLOW refuses one planted in
  // between.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return nullptr;
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (file < 0) return nullptr;
  std::FILE* stream = ::fdopen(file, "wb");
  if (stream == nullptr) ::close(file);
  return stream;
}

bool replace_file(const std::string& from, const std::string& to) noexcept {
  return std::rename(from.c_str(), to.c_str()) == 0;
}

void keep_loaded(bool) noexcept {}

bool AppendFile::open(const std::string& path) noexcept {
  close();
  handle_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  return handle_ >= 0;
}

void AppendFile::close() noexcept {
  if (handle_ >= 0) ::close(handle_);
  handle_ = -1;
}

std::size_t AppendFile::write_all(Bytes* parts, int count) noexcept {
  iovec vectors[4];
  if (count > 4) count = 4;
  for (int at = 0; at < count; ++at) {
    vectors[at] = {const_cast<char*>(parts[at].data), parts[at].size};
  }
  iovec* next = vectors;
  size_t written_total = 0;  // bytes of `parts` in the file
  size_t whole_lines = 0;    // of those, the bytes up to the last line feed
  while (count > 0) {
    const ssize_t written = ::writev(handle_, next, count);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      if (written_total > whole_lines) cut_back(handle_, written_total - whole_lines);
      return whole_lines;
    }
    written_total += static_cast<size_t>(written);
    size_t left = static_cast<size_t>(written);
    while (count > 0 && left >= next->iov_len) {
      left -= next->iov_len;
      const char* bytes = static_cast<const char*>(next->iov_base);
      if (next->iov_len > 0 && bytes[next->iov_len - 1] == '\n') {
        whole_lines = written_total - left;
      }
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + left;
      next->iov_len -= left;
    }
  }
  return written_total;
}

}  // namespace ferrolt::plugin::platform
