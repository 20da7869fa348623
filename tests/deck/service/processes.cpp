/*
 * Starts a tinyproxy process for a test, finds out when it accepts connections and reads back from
 * its log how often it was used. The constructor tries free ports in turn; each try writes a
 * configuration, starts the child and then watches both the child and its port until one of them
 * decides the outcome. The process id is the shared state: positive while there is a child to
 * stop, -1 otherwise.
 */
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

bool wait_for_listener(int port, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    // Each attempt takes a new socket, since one whose connect failed is not portably usable
    // again.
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

// Each false return leaves the child reaped and pid_ at -1, so the constructor can try again or
// throw; after a throw the destructor would not run to clean up.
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
  pid_ = start_quietly("/usr/bin/tinyproxy", {"-d", "-c", config});

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // The child's end is looked for before the port, because on a taken port the other listener
    // would accept the probe too.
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
  // kill with 0 or -1 would signal a whole group of processes, so without a child there is no
  // call.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // A signal can interrupt the wait; without the repeat the child could stay a zombie.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

int TinyProxy::connects_to(int port) const {
  const std::string log = read_file(dir_ / "tinyproxy.log").value_or("");
  return static_cast<int>(count_of(log, "CONNECT 127.0.0.1:" + std::to_string(port)) +
                          count_of(log, "CONNECT localhost:" + std::to_string(port)));
}

}  // namespace ferrolt::test
