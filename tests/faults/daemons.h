// Programs that a multi-process test keeps running in the background: relay
// nodes that can be killed and started again on their port, and HAProxy in
// front of them on loopback.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace ferrolt::test {

// One ferrolt-relay on 127.0.0.1 with the test certificate, the database
// `db` (a file or a connection URI), no per-address limits (all clients here
// share one address) and `extra` flags. Its standard error, the request log,
// is appended to `log_path` across restarts.
class RelayNode {
 public:
  RelayNode(std::string db, std::string log_path, std::vector<std::string> extra = {});
  ~RelayNode();
  RelayNode(const RelayNode&) = delete;
  RelayNode& operator=(const RelayNode&) = delete;

  // Starts it on `port` (0: a free one) and waits for its "listening" line;
  // throws std::runtime_error when it does not come up.
  void start(int port = 0);
  // SIGKILL, and waits for the process to end.
  void kill9();
  // SIGTERM and waits; the exit status, or 128 + signal.
  int stop();
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  std::string log() const;

 private:
  std::string db_, log_path_;
  std::vector<std::string> extra_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// HAProxy in TCP mode on 127.0.0.1 passing TLS through to `backends`
// (loopback ports), round robin, with quick health checks and a retry on
// another node when one refuses the connection. With `proxy_protocol` each
// connection to a node starts with a PROXY protocol v2 header.
class Haproxy {
 public:
  Haproxy(const std::string& folder, const std::vector<int>& backends, bool proxy_protocol);
  ~Haproxy();
  Haproxy(const Haproxy&) = delete;
  Haproxy& operator=(const Haproxy&) = delete;

  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  std::string url() const;
  std::string log() const;

 private:
  std::string log_path_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// The CPU time (user and system) the process has used so far, in seconds;
// 0 when it is gone.
double cpu_seconds(pid_t pid);

// The CPU time of every process of this name (its command, as /proc shows
// it) that runs now, in seconds.
double cpu_seconds_of(const std::string& command);

// The program's path on PATH (or in the usual system folders), "" when absent.
std::string find_on_path(const std::string& name);

}  // namespace ferrolt::test
