/*
 * Runs relay nodes and HAProxy as child processes for multi-process tests and measures CPU time
 * through /proc. Constructing a RelayNode launches nothing: start spawns the relay and learns its
 * port from the line it prints, and after kill9 or stop it can be started again. A Haproxy is up
 * once its constructor returns, so the nodes' ports must be settled before it is built. Both keep
 * the child in pid_, where a positive value means a process that still has to be ended and reaped.
 */
#include "daemons.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "relay_process.h"
#include "support.h"

extern char** environ;

namespace ferrolt::test {
namespace {

using Clock = std::chrono::steady_clock;

// SIGTERM, then SIGKILL after `limit`; the exit status.
int terminate(pid_t pid, std::chrono::seconds limit) {
  ::kill(pid, SIGTERM);
  // A negative status means the process outlived the limit; only then does SIGKILL follow. Either
  // way the child is reaped here, so the caller must not wait for this pid again.
  const int status = wait_for_exit(pid, limit);
  if (status >= 0) return status;
  ::kill(pid, SIGKILL);
  return reap(pid, true);
}

// Starts the program with its standard error appended to `log_path` and its
// standard output to `out_fd` (or the log, when -1).
pid_t spawn(const std::vector<std::string>& command, const std::string& log_path, int out_fd) {
  // Append mode keeps what earlier starts wrote. This descriptor closes on exec, but the copies
  // dup2 makes for the child do not carry that flag.
  const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log_fd < 0) throw std::runtime_error("cannot open " + log_path);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_fd >= 0 ? out_fd : log_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, log_fd, 2);
  std::vector<std::string> words = command;
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid;
  // There is no PATH search, so command[0] must be a path. The error comes back as the return
  // value and not in errno.
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(log_fd);
  if (spawned != 0) {
    throw std::runtime_error("cannot start " + command[0] + ": " + std::strerror(spawned));
  }
  return pid;
}

bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// The flags that turn the per-address limits off, for a relay that has
// them: every client of these tests comes from 127.0.0.1.
const std::vector<std::string>& limits_off() {
  static const std::vector<std::string> flags = [] {
    // The usage text of a relay run without arguments shows which flags it knows, and only those
    // are passed on. The static keeps this to one run per test process.
    const std::string usage = run_relay({}).err;
    std::vector<std::string> found;
    for (const char* flag : {"--link-rate", "--request-rate", "--max-connections-per-address"}) {
      if (usage.find(flag) != std::string::npos) found.insert(found.end(), {flag, "0"});
    }
    return found;
  }();
  return flags;
}

}  // namespace

double cpu_seconds(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
  // The command in parentheses may hold spaces; the fields after it do not.
  const std::size_t end = stat.rfind(')');
  if (end == std::string::npos) return 0;
  // Skips the parenthesis and the space, so the first word read is field 3.
  std::istringstream fields(stat.substr(end + 2));
  std::string field;
  unsigned long long user = 0, system = 0;
  // State is field 3; utime and stime are fields 14 and 15.
  for (int number = 3; number <= 15 && fields >> field; ++number) {
    if (number == 14) user = std::stoull(field);
    if (number == 15) system = std::stoull(field);
  }
  // Both counts are clock ticks: 150 user and 50 system ticks at 100 per second make 2.0 seconds.
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double cpu_seconds_of(const std::string& command) {
  double total = 0;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  while (const dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string comm = read_file("/proc/" + name + "/comm").value_or("");
    // The kernel cuts comm to 15 characters and ends it with a line feed, so a longer name matches
    // nothing. A process that ends during the walk adds 0.
    if (comm == command + "\n") total += cpu_seconds(static_cast<pid_t>(std::stol(name)));
  }
  ::closedir(proc);
  return total;
}

std::string find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  // The system folders come last, so a program on PATH wins.
  std::istringstream folders(std::string(path ? path : "") + ":/usr/sbin:/usr/bin:/sbin:/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    if (folder.empty()) continue;
    const std::string candidate = folder + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

RelayNode::RelayNode(std::string db, std::string log_path, std::vector<std::string> extra)
    : db_(std::move(db)), log_path_(std::move(log_path)), extra_(std::move(extra)) {}

RelayNode::~RelayNode() {
  if (running()) terminate(pid_, std::chrono::seconds(20));
}

std::string RelayNode::log() const {
  return read_file(log_path_).value_or("");
}

// Call it only while this node has no process, because pid_ is overwritten. pid_ and port_ change
// only once the listening line has been read, so a start that throws leaves running() false.
void RelayNode::start(int port) {
  int out_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const std::string pki = test_pki();
  std::vector<std::string> command{FERROLT_RELAY_BINARY,
                                   "--listen",
                                   "127.0.0.1:" + std::to_string(port),
                                   "--cert",
                                   pki + "/server.pem",
                                   "--key",
                                   pki + "/server.key",
                                   "--db",
                                   db_};
  command.insert(command.end(), limits_off().begin(), limits_off().end());
  command.insert(command.end(), extra_.begin(), extra_.end());
  pid_t pid;
  try {
    pid = spawn(command, log_path_, out_pipe[1]);
  } catch (...) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    throw;
  }
  ::close(out_pipe[1]);
  // With the parent's write end closed, read returns 0 when a failed relay exits, and the loop
  // ends early instead of waiting out the 30 seconds.
  std::string out;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (out.find('\n') == std::string::npos && Clock::now() < deadline) {
    pollfd ready{out_pipe[0], POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    char buffer[256];
    const ssize_t got = ::read(out_pipe[0], buffer, sizeof buffer);
    if (got <= 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(out_pipe[0]);
  const std::string prefix = "listening 127.0.0.1:";
  if (out.compare(0, prefix.size(), prefix) != 0 || out.find('\n') == std::string::npos) {
    ::kill(pid, SIGKILL);
    reap(pid, true);
    const std::string said = log();
    throw std::runtime_error("the relay did not start; it said: " + out +
                             said.substr(said.size() - std::min<size_t>(said.size(), 2048)));
  }
  pid_ = pid;
  port_ = std::stoi(out.substr(prefix.size()));
}

void RelayNode::kill9() {
  if (!running()) return;
  ::kill(pid_, SIGKILL);
  reap(pid_, true);
  // Keeps the destructor from signalling a pid that may belong to another process by then. port_
  // stays, so a test can start the node on the same port again.
  pid_ = -1;
}

int RelayNode::stop() {
  if (!running()) return -1;
  // A relay that is still running 30 seconds after SIGTERM is killed and reports 128 + 9 = 137.
  const int status = terminate(pid_, std::chrono::seconds(30));
  pid_ = -1;
  return status;
}

Haproxy::Haproxy(const std::string& folder, const std::vector<int>& backends, bool proxy_protocol)
    : log_path_(folder + "/haproxy.log") {
  const std::string program = find_on_path("haproxy");
  if (program.empty()) throw std::runtime_error("haproxy is not installed");
  // A port taken between the choice and HAProxy's bind makes it fail; try again.
  for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
    port_ = free_loopback_port();
    std::string config =
        "global\n"
        "    maxconn 4096\n"
        "defaults\n"
        "    mode tcp\n"
        "    timeout connect 2s\n"
        "    timeout client 90s\n"
        "    timeout server 90s\n"
        "    timeout check 1s\n"
        "    retries 3\n"
        "    option redispatch\n"
        "frontend relay\n"
        "    bind 127.0.0.1:" +
        std::to_string(port_) +
        "\n"
        "    default_backend nodes\n"
        "backend nodes\n"
        "    balance roundrobin\n"
        "    default-server check inter 200ms fall 1 rise 1" +
        (proxy_protocol ? " send-proxy-v2" : "") + "\n";
    for (size_t i = 0; i < backends.size(); ++i) {
      config += "    server node" + std::to_string(i) +
                " 127.0.0.1:" + std::to_string(backends[i]) + "\n";
    }
    const std::string config_path = folder + "/haproxy.cfg";
    write_file(config_path, config);
    // -db keeps HAProxy in the foreground, so pid is the process to watch and to signal later.
    const pid_t pid = spawn({program, "-db", "-f", config_path}, log_path_, -1);
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    bool ended = false;
    // The exit check comes first, so a HAProxy that has already ended does not pass as started
    // because another program answers on the port. ended also records that the pid is reaped and
    // must not be killed below.
    while (Clock::now() < deadline && !(ended = reap(pid, false) >= 0)) {
      if (accepts(port_)) {
        pid_ = pid;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (pid_ < 0 && !ended) {
      ::kill(pid, SIGKILL);
      reap(pid, true);
    }
  }
  // No process is left behind here, as the failed attempts were reaped above; the destructor does
  // not run when the constructor throws.
  if (pid_ < 0) throw std::runtime_error("haproxy did not start: " + log());
}

Haproxy::~Haproxy() {
  if (pid_ > 0) terminate(pid_, std::chrono::seconds(10));
}

std::string Haproxy::url() const {
  return "https://127.0.0.1:" + std::to_string(port_);
}

std::string Haproxy::log() const {
  return read_file(log_path_).value_or("");
}

}  // namespace ferrolt::test
