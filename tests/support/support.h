// Test helpers: temporary folders, whole-file reads and writes, and running
// a built program with chosen arguments and environment.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ferrolt::test {

// A fresh folder under $TMPDIR (or /tmp), removed with its content when the
// object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& part) const { return path_ + "/" + part; }

 private:
  std::string path_;
};

// A small tmpfs mounted on a fresh folder, for full-disk tests; unmounted
// when the object goes away. Mounting needs root: mounted() tells whether it
// worked, and why_not() says why not.
class TmpfsMount {
 public:
  explicit TmpfsMount(size_t bytes);
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why_not() const { return why_not_; }
  const std::string& path() const { return dir_.path(); }
  std::string operator/(const std::string& part) const { return dir_ / part; }

 private:
  TempDir dir_;
  bool mounted_ = false;
  std::string why_not_;
};

// Writes a file at `path` until the file system holding it refuses more
// bytes; returns the bytes written.
size_t fill_up(const std::string& path);

// A port on 127.0.0.1 that nothing listened on a moment ago: for a server to
// start on, or for a peer that is down. Throws when none can be had.
int free_loopback_port();

// A TCP connection to 127.0.0.1:port, with reads and writes that give up
// after `io_limit` (none when zero) and, when `receive_buffer` is positive,
// that receive buffer; its descriptor, or -1.
int connect_loopback(int port, std::chrono::seconds io_limit = std::chrono::seconds(0),
                     int receive_buffer = 0);
// The same from the address `source` to `destination` (both IPv4 or both
// IPv6, e.g. "2001:db8::5" and "2001:db8::1"). The source is bound even when
// no interface holds it (IP_FREEBIND), as a network namespace's local route
// for a whole prefix allows.
int connect_from(const std::string& source, const std::string& destination, int port,
                 std::chrono::seconds io_limit = std::chrono::seconds(0));

std::optional<std::string> read_file(const std::string& path);
// Writes the bytes, creating missing parent folders.
void write_file(const std::string& path, const std::string& bytes);
void make_dirs(const std::string& path);
bool exists(const std::string& path);
// Every regular file under the folder, by path relative to it; empty when
// the folder is missing.
std::map<std::string, std::string> files_under(const std::string& folder);
mode_t file_mode(const std::string& path);
// Sets the modification time (and access time) to whole milliseconds.
void set_mtime_ms(const std::string& path, long long ms, bool follow_links = true);

// Waits (up to 10 s) until the process shows `argv0` as the first argument of
// its command line, that is until it has started the program it was spawned
// with; until then it may still show its parent's. False on timeout.
bool wait_for_command_line(pid_t pid, const std::string& argv0);

// Polls `done` every few milliseconds until it holds or `limit` (a hang
// guard, never a measure of speed) passes; whether it held.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Environment changes for a child: a value sets the variable, nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// Starts `program` with `args` (not counting argv[0]) and the environment
// changes, its standard output and error thrown away, without waiting for
// it. The child's pid; throws when it cannot be started.
pid_t start_quietly(const std::string& program, const std::vector<std::string>& args,
                    const EnvChanges& env = {});

// The exit status of a child that has ended (128 + signal when a signal
// ended it), or -1 while it runs; `wait` blocks until it ends.
int reap(pid_t pid, bool wait);
// Waits up to `limit` for the child to end; its exit status, or -1.
int wait_for_exit(pid_t pid, std::chrono::milliseconds limit);

// Runs `program` with `args` (not counting argv[0]) and waits for it.
RunResult run(const std::string& program, const std::vector<std::string>& args,
              const EnvChanges& env = {});

}  // namespace ferrolt::test
