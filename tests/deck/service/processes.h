// A real HTTP proxy for the network tests (Debian's tinyproxy), and loopback
// port helpers.
#pragma once

#include <sys/types.h>

#include <string>

#include "support.h"

namespace ferrolt::test {

// tinyproxy in the foreground on a free loopback port, its configuration and
// log in a folder of its own, allowing CONNECT to one port only. Stopped on
// destruction.
class TinyProxy {
 public:
  explicit TinyProxy(int connect_port);
  ~TinyProxy();
  TinyProxy(const TinyProxy&) = delete;
  TinyProxy& operator=(const TinyProxy&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The CONNECT lines the proxy logged so far ("CONNECT host:port ...").
  int connects_to(int port) const;

 private:
  bool start_on(int port);
  void stop();

  TempDir dir_;
  int connect_port_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// True once something accepts connections on the loopback port.
bool wait_for_listener(int port, int timeout_ms);

}  // namespace ferrolt::test
