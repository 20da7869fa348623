// The app as a player's browser meets it: `ferrolt-pc app` started as a
// program, its one printed line read, and plain HTTP/1.1 requests written
// byte for byte on loopback, so that a test can send exactly the Host,
// Origin, cookie and body an attacking page would.
#pragma once

#include <sys/types.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support.h"

namespace ferrolt::test {

struct HttpReply {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::optional<std::string> header(const std::string& lower_name) const;
  nlohmann::json json() const;
};

// A request as it goes on the wire; unset members get the app's own values.
struct HttpRequest {
  std::string method = "GET";
  std::string path = "/";
  std::string body;
  std::optional<std::string> host;          // default 127.0.0.1:PORT
  std::optional<std::string> origin;        // default http://127.0.0.1:PORT for POST
  std::optional<std::string> content_type;  // default application/json for POST
  std::optional<std::string> cookie;        // default the session's cookie
  std::vector<std::string> extra_headers;   // whole "Name: value" lines
  bool no_origin = false;
  bool no_cookie = false;
};

// Sends the request to the app at 127.0.0.1:port, with the session cookie
// when one is given.
HttpReply send_to_app(int port, const HttpRequest& request, const std::string& cookie = "");

// The port and the launch secret in the app's printed line; 0 and "" when
// the line is not one.
std::pair<int, std::string> app_address(const std::string& line);

// The running app, stopped with SIGTERM when the object goes away.
class AppProcess {
 public:
  // `ferrolt-pc app ARGS`, with HOME and XDG folders of its own under
  // `home` and `fake_bin` first on PATH, so that nothing of the machine's
  // own desktop or systemd is touched.
  AppProcess(const std::vector<std::string>& args, const std::string& home,
             const std::string& fake_bin, const EnvChanges& more_env = {});
  ~AppProcess();
  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;

  const std::string& line() const { return line_; }
  int port() const { return port_; }
  const std::string& secret() const { return secret_; }
  pid_t pid() const { return pid_; }

  HttpReply send(HttpRequest request) const;
  HttpReply get(const std::string& path) const;
  HttpReply post(const std::string& path,
                 const nlohmann::json& body = nlohmann::json::object()) const;
  // Exchanges the launch secret for the session cookie, used from then on.
  void open_session();
  // Waits (a hang guard of 60 s) for the app to end; its exit status or -1.
  int wait_for_exit();

 private:
  pid_t pid_ = -1;
  std::string line_;
  int port_ = 0;
  std::string secret_;
  std::string cookie_;
};

// The environment every app and command of these tests runs with.
EnvChanges desktop_env(const std::string& home, const std::string& fake_bin);

// Runs `ferrolt-pc ARGS` with that environment; what it printed.
RunResult run_pc(const std::vector<std::string>& args, const std::string& home,
                 const std::string& fake_bin, const EnvChanges& more_env = {});

// A stand-in for `systemctl --user` that records its calls in `fake_bin/calls`
// and keeps the timer's state in `fake_bin/enabled`.
void write_fake_systemctl(const std::string& fake_bin);

}  // namespace ferrolt::test
