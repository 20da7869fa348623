/*
 * Gives tests their surroundings: scratch folders and mounts, files, loopback sockets and child
 * processes. Children are started with posix_spawn from an argument list and an edited copy of
 * this process's environment; run() collects their output and status itself, while a pid from
 * start_quietly() has to be collected through reap() or wait_for_exit(). Failures come back as -1,
 * 0, false or nullopt where a test may want to look at them, and as exceptions where it could not
 * go on.
 */
#include "support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace ferrolt::test {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the six X in place, so `pattern` holds the
  // real path afterwards.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/ferrolt-test-XXXXXX";
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Restore permissions that a test may have taken away so removal works.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // The iterator enters a folder only on the next increment, so the mode set here already
    // applies to that step. Symlinks are left out because chmod would follow them and change a
    // folder outside this one.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      ::chmod(it->path().c_str(), 0700);
    }
  }
  std::filesystem::remove_all(path_, ignored);
}

// A failed mount does not throw; the reason goes into why_not_, so that a test can skip itself.
// The destructor body unmounts before the member dir_ is destroyed, so the folder is no mount
// point when it is removed.
TmpfsMount::TmpfsMount(size_t bytes) {
  if (::geteuid() != 0) {
    why_not_ = "mounting a tmpfs needs root";
    return;
  }
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    why_not_ = std::string("mounting a tmpfs failed: ") + std::strerror(errno);
    return;
  }
  mounted_ = true;
}

TmpfsMount::~TmpfsMount() {
  // Detached, so that a descriptor still open somewhere cannot keep it.
  if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
}

size_t fill_up(const std::string& path) {
  // O_APPEND keeps what the file already holds; the returned total counts just the bytes added
  // here.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return 0;
  const std::string chunk(65536, 'x');
  size_t total = 0;
  // Large writes first, then single bytes into the last partial block.
  for (size_t size : {chunk.size(), size_t{1}}) {
    for (;;) {
      const ssize_t written = ::write(fd, chunk.data(), size);
      // A write cut short still counts for what it took; the next one then fails and ends this
      // size's turn.
      if (written <= 0) break;
      total += static_cast<size_t>(written);
    }
  }
  ::close(fd);
  return total;
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  // An empty file gives an empty string; nullopt is kept for a file that cannot be opened.
  content << in.rdbuf();
  return content.str();
}

namespace {

// Reads and writes on `fd` give up after `io_limit` (none when zero).
void set_io_limit(int fd, std::chrono::seconds io_limit) {
  if (io_limit.count() <= 0) return;
  const timeval limit{static_cast<time_t>(io_limit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

}  // namespace

// Binds a probe socket to port 0, which makes the kernel choose a free port, and asks getsockname
// which one it was. The probe is closed before returning so that the caller can bind the port;
// nothing reserves it in between.
int free_loopback_port() {
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  if (probe >= 0) ::close(probe);
  if (port == 0) throw std::runtime_error("no free loopback port");
  return port;
}

int connect_loopback(int port, std::chrono::seconds io_limit, int receive_buffer) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Set before connecting, so that the window the handshake offers follows it.
  if (receive_buffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  // Set after connecting, so the limit covers reads and writes but not the connect itself.
  set_io_limit(fd, io_limit);
  return fd;
}

int connect_from(const std::string& source, const std::string& destination, int port,
                 std::chrono::seconds io_limit) {
  // Only an IPv6 address contains a colon, so the source decides the family for both ends. A
  // destination of the other family fails in inet_pton and gives -1 before there is a socket to
  // close.
  const bool v6 = source.find(':') != std::string::npos;
  sockaddr_storage from{};
  sockaddr_storage to{};
  socklen_t length = 0;
  if (v6) {
    auto* from6 = reinterpret_cast<sockaddr_in6*>(&from);
    auto* to6 = reinterpret_cast<sockaddr_in6*>(&to);
    from6->sin6_family = to6->sin6_family = AF_INET6;
    to6->sin6_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET6, source.c_str(), &from6->sin6_addr) != 1 ||
        ::inet_pton(AF_INET6, destination.c_str(), &to6->sin6_addr) != 1) {
      return -1;
    }
    length = sizeof(sockaddr_in6);
  } else {
    auto* from4 = reinterpret_cast<sockaddr_in*>(&from);
    auto* to4 = reinterpret_cast<sockaddr_in*>(&to);
    from4->sin_family = to4->sin_family = AF_INET;
    to4->sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, source.c_str(), &from4->sin_addr) != 1 ||
        ::inet_pton(AF_INET, destination.c_str(), &to4->sin_addr) != 1) {
      return -1;
    }
    length = sizeof(sockaddr_in);
  }
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Must be set before bind, which would otherwise refuse an address that no interface holds. The
  // source port stays 0, so the kernel picks it.
  const int on = 1;
  if (v6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_FREEBIND, &on, sizeof on);
  } else {
    ::setsockopt(fd, IPPROTO_IP, IP_FREEBIND, &on, sizeof on);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), length) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), length) != 0) {
    ::close(fd);
    return -1;
  }
  set_io_limit(fd, io_limit);
  return fd;
}

void make_dirs(const std::string& path) {
  std::filesystem::create_directories(path);
}

void write_file(const std::string& path, const std::string& bytes) {
  const auto parent = std::filesystem::path(path).parent_path();
  // A bare file name has an empty parent, which create_directories must not be given.
  if (!parent.empty()) std::filesystem::create_directories(parent);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

// The keys are relative: for the folder "/a", the file "/a/b/c.txt" is stored under "b/c.txt". A
// file that cannot be opened is listed with empty content instead of being dropped.
std::map<std::string, std::string> files_under(const std::string& folder) {
  std::map<std::string, std::string> files;
  if (!exists(folder)) return files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) {
      files[std::filesystem::relative(entry.path(), folder).string()] =
          read_file(entry.path().string()).value_or("");
    }
  }
  return files;
}

// Uses lstat, so a symlink counts as existing even when its target is gone.
bool exists(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

// Follows symlinks and keeps the permission, setuid, setgid and sticky bits. 0 means that stat
// failed, or that the file really has mode 0000.
mode_t file_mode(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

void set_mtime_ms(const std::string& path, long long ms, bool follow_links) {
  timespec times[2];
  // 1500 ms becomes 1 s and 500000000 ns.
  times[0].tv_sec = times[1].tv_sec = ms / 1000;
  times[0].tv_nsec = times[1].tv_nsec = (ms % 1000) * 1000000;
  if (::utimensat(AT_FDCWD, path.c_str(), times, follow_links ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
    throw std::runtime_error("utimensat failed on " + path);
  }
}

bool wait_for_command_line(pid_t pid, const std::string& argv0) {
  const std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
  // /proc separates the arguments with NUL bytes. Comparing with the NUL included keeps "/bin/app"
  // from matching a process started as "/bin/app2".
  const std::string expected = argv0 + std::string(1, '\0');
  // 10000 rounds of 1 ms make up the 10 s. An unreadable entry, as for a process that is gone, is
  // simply tried again.
  for (int attempt = 0; attempt < 10000; ++attempt) {
    const auto command_line = read_file(path);
    if (command_line && command_line->compare(0, expected.size(), expected) == 0) return true;
    ::usleep(1000);
  }
  return false;
}

namespace {

// Copies the inherited entries that `changes` does not name, then adds those with a value. With
// A=1 and B=2 inherited and the changes A=3 and B removed, the result is A=3 alone, so no name
// appears twice through a change.
std::vector<std::string> child_environment(const EnvChanges& changes) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry; ++entry) {
    std::string item = *entry;
    const std::string name = item.substr(0, item.find('='));
    if (!changes.count(name)) result.push_back(item);
  }
  for (const auto& [name, value] : changes) {
    if (value) result.push_back(name + "=" + *value);
  }
  return result;
}

// Does one read, and so must be called when poll reports the descriptor ready. End of file or a
// real error clears `open`, which ends the caller's polling of it; EINTR and EAGAIN leave it open
// for another round.
void drain(int fd, std::string& into, bool& open) {
  char buffer[65536];
  const ssize_t got = ::read(fd, buffer, sizeof buffer);
  if (got > 0) {
    into.append(buffer, static_cast<size_t>(got));
  } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
    open = false;
  }
}

}  // namespace

// Standard input is inherited. `program` is used as a path and is not searched for in PATH, as
// posix_spawn does no such search.
pid_t start_quietly(const std::string& program, const std::vector<std::string>& args,
                    const EnvChanges& env) {
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // These pointers lead into the strings of argv_text, which must neither change nor go away
  // before posix_spawn returns; the same holds for envp and env_text.
  std::vector<char*> argv;
  for (auto& item : argv_text) argv.push_back(item.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = child_environment(env);
  std::vector<char*> envp;
  for (auto& item : env_text) envp.push_back(item.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned =
      posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    // posix_spawn returns the error number itself and does not report through errno.
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(spawned));
  }
  return pid;
}

RunResult run(const std::string& program, const std::vector<std::string>& args,
              const EnvChanges& env) {
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the pipe ends out of the child; the dup2 copies made as its descriptors 1
  // and 2 do not carry that flag and stay open.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& item : argv_text) argv.push_back(item.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = child_environment(env);
  std::vector<char*> envp;
  for (auto& item : env_text) envp.push_back(item.data());
  envp.push_back(nullptr);

  pid_t pid;
  const int spawned =
      posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  // The parent's write ends are closed right after the spawn. While it held them, the pipes would
  // never reach end of file and the loop below would not finish.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (spawned != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(spawned));
  }

  RunResult result;
  bool out_open = true, err_open = true;
  // Both pipes are read together, because a child that fills one pipe while the parent waits on
  // the other would block for good. The loop ends at end of file on both, so a grandchild that
  // keeps them open prolongs it.
  while (out_open || err_open) {
    // poll skips an entry whose descriptor is -1, so a finished pipe does not wake it again and
    // again.
    pollfd fds[2] = {{out_open ? out_pipe[0] : -1, POLLIN, 0},
                     {err_open ? err_pipe[0] : -1, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (out_open && fds[0].revents) drain(out_pipe[0], result.out, out_open);
    if (err_open && fds[1].revents) drain(err_pipe[0], result.err, err_open);
  }
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);

  int wait_status = 0;
  // A signal handled by the test process can interrupt the wait, which is then repeated.
  while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wait_status)) {
    result.status = WEXITSTATUS(wait_status);
  } else if (WIFSIGNALED(wait_status)) {
    // A child killed by SIGKILL (9) gives 137, as a shell would report it.
    result.status = 128 + WTERMSIG(wait_status);
  }
  return result;
}

// With WNOHANG, waitpid returns 0 for a running child, which differs from `pid` and becomes -1. A
// child's status can be had once: after that waitpid fails and this returns -1 too, so callers
// must keep the first answer.
int reap(pid_t pid, bool wait) {
  int status = 0;
  pid_t got;
  while ((got = ::waitpid(pid, &status, wait ? 0 : WNOHANG)) < 0 && errno == EINTR) {
  }
  if (got != pid) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Tests `done` before the clock, so it runs at least once and a condition that already holds gives
// true even with a zero limit.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Polls with reap(), so a result of 0 or more also means that the child has been collected and its
// pid must not be used again. -1 leaves a running child running.
int wait_for_exit(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    const int status = reap(pid, false);
    if (status >= 0) return status;
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace ferrolt::test
