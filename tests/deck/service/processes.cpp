#include "processes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "relay_process.h"

extern char** environ;

namespace ferrolt::test {

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

}  // namespace

int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

bool wait_for_listener(int port, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(port);
    const bool connected =
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (connected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TinyProxy::TinyProxy(int connect_port) : connect_port_(connect_port) {
  // Another test may take the port between choosing and binding it: try again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (start_on(free_loopback_port())) return;
  }
  throw std::runtime_error("tinyproxy did not start");
}

TinyProxy::~TinyProxy() {
  stop();
}

bool TinyProxy::start_on(int port) {
  const std::string config = dir_ / "tinyproxy.conf";
  write_file(config, "Port " + std::to_string(port) +
                         "\n"
                         "Listen 127.0.0.1\n"
                         "Timeout 60\n"
                         "MaxClients 20\n"
                         "Allow 127.0.0.1\n"
                         "ConnectPort " +
                         std::to_string(connect_port_) +
                         "\n"
                         "LogLevel Connect\n"
                         "LogFile \"" +
                         (dir_ / "tinyproxy.log") + "\"\n");
  std::string program = "/usr/bin/tinyproxy";
  std::vector<std::string> args = {program, "-d", "-c", config};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start tinyproxy");

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;  // it ended: the port was taken
      return false;
    }
    if (wait_for_listener(port, 20)) {
      port_ = port;
      return true;
    }
  }
  stop();
  return false;
}

void TinyProxy::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

OtherCaRelay::OtherCaRelay() {
  int out_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const std::string pki = test_pki();
  std::vector<std::string> args{FERROLT_RELAY_BINARY,
                                "--listen",
                                "127.0.0.1:0",
                                "--cert",
                                pki + "/other-server.pem",
                                "--key",
                                pki + "/other-server.key",
                                "--db",
                                dir_ / "relay.db",
                                "--test-control"};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const int spawned =
      posix_spawn(&pid_, FERROLT_RELAY_BINARY, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  if (spawned != 0) {
    ::close(out_pipe[0]);
    throw std::runtime_error("cannot start the relay");
  }
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (out.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{out_pipe[0], POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    char buffer[256];
    const ssize_t got = ::read(out_pipe[0], buffer, sizeof buffer);
    if (got <= 0) break;
    out.append(buffer, static_cast<size_t>(got));
  }
  ::close(out_pipe[0]);
  const std::string prefix = "listening 127.0.0.1:";
  if (out.compare(0, prefix.size(), prefix) != 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    throw std::runtime_error("the relay did not start: " + out);
  }
  port_ = std::stoi(out.substr(prefix.size()));
}

OtherCaRelay::~OtherCaRelay() {
  ::kill(pid_, SIGTERM);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

size_t OtherCaRelay::request_count() const {
  const HttpsAnswer answer =
      https_request(url(), "GET", "/test/requests", {}, "", test_pki() + "/other-ca.pem");
  if (answer.status != 200) throw std::runtime_error("no recorded requests: " + answer.error);
  return nlohmann::json::parse(answer.body).at("requests").size();
}

int TinyProxy::connects_to(int port) const {
  const std::string log = read_file(dir_ / "tinyproxy.log").value_or("");
  return static_cast<int>(count_of(log, "CONNECT 127.0.0.1:" + std::to_string(port)) +
                          count_of(log, "CONNECT localhost:" + std::to_string(port)));
}

}  // namespace ferrolt::test
