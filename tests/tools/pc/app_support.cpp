#include "app_support.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <stdexcept>
#include <thread>
#include <tuple>

namespace ferrolt::test {

namespace {

std::string lower(std::string text) {
  // The unsigned char matters: std::tolower is undefined for the negative values that a plain char
  // may hold.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// An answer without a complete head or with another protocol version gives an HttpReply with
// nothing filled in. The body is whatever follows the blank line, not checked against
// Content-Length.
HttpReply parse_reply(const std::string& raw) {
  HttpReply reply;
  const size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos || raw.compare(0, 9, "HTTP/1.1 ") != 0) return reply;
  reply.status = std::stoi(raw.substr(9, 3));
  size_t at = raw.find("\r\n") + 2;
  // The last header's CRLF is the one at head_end, so after that line `at` is head_end + 2 and the
  // loop stops.
  while (at < head_end) {
    const size_t end = raw.find("\r\n", at);
    const std::string line = raw.substr(at, end - at);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      // For a value that is empty or all blanks the search gives npos, and erase clears the
      // string.
      value.erase(0, value.find_first_not_of(' '));
      reply.headers.emplace(lower(line.substr(0, colon)), value);
    }
    at = end + 2;
  }
  reply.body = raw.substr(head_end + 4);
  return reply;
}

// Writes the request and reads the answer until the app closes the
// connection ("Connection: close").
HttpReply exchange_over_loopback(int port, const std::string& request) {
  const int fd = connect_loopback(port, std::chrono::seconds(60));
  if (fd < 0) throw std::runtime_error("cannot connect to the app");
  size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t wrote = ::write(fd, request.data() + sent, request.size() - sent);
    // The app may answer a request it refuses before reading all of it.
    if (wrote <= 0) break;
    sent += static_cast<size_t>(wrote);
  }
  std::string raw;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    // Also reached when the 60 s limit passes; what has arrived by then is still parsed.
    if (got <= 0) break;
    raw.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  return parse_reply(raw);
}

}  // namespace

std::optional<std::string> HttpReply::header(const std::string& lower_name) const {
  const auto found = headers.find(lower_name);
  if (found == headers.end()) return std::nullopt;
  return found->second;
}

nlohmann::json HttpReply::json() const {
  // With exceptions turned off, a body that is not JSON gives a discarded value instead of
  // throwing.
  return nlohmann::json::parse(body, nullptr, false);
}

// Puts `fake_bin` first in PATH, so its commands are found before the system's. The XDG variables
// are removed so that values inherited from whoever runs the tests cannot lead away from `home`.
EnvChanges desktop_env(const std::string& home, const std::string& fake_bin) {
  const char* path = std::getenv("PATH");
  return {{"HOME", home},
          {"XDG_CONFIG_HOME", std::nullopt},
          {"XDG_DATA_HOME", std::nullopt},
          {"PATH", fake_bin + ":" + (path ? path : "/usr/bin:/bin")},
          // The browser and the file manager are stand-ins that write down
          // what they were asked to open.
          {"FERROLT_OPEN", fake_bin + "/open"}};
}

RunResult run_pc(const std::vector<std::string>& args, const std::string& home,
                 const std::string& fake_bin, const EnvChanges& more_env) {
  EnvChanges env = desktop_env(home, fake_bin);
  // Applied last, so a test can override any of the defaults, or remove one with nullopt.
  for (const auto& [name, value] : more_env) env[name] = value;
  return run(FERROLT_PC_BINARY, args, env);
}

// The file "enabled" beside the script is its whole state: enable creates it, disable removes it,
// and both is-enabled and is-active succeed while it exists. Each call's arguments are appended to
// "calls", and a command it does not know exits with 1.
void write_fake_systemctl(const std::string& fake_bin) {
  write_file(fake_bin + "/systemctl", R"(#!/bin/sh
here=$(dirname "$0")
echo "$*" >>"$here/calls"
case "$*" in
  "--user show-environment" | "--user daemon-reload" | "--user restart ferrolt-pc-receive.timer") exit 0 ;;
  "--user is-enabled --quiet ferrolt-pc-receive.timer" | "--user is-active --quiet ferrolt-pc-receive.timer")
    [ -e "$here/enabled" ] ;;
  "--user enable --now ferrolt-pc-receive.timer") touch "$here/enabled" ;;
  "--user disable --now ferrolt-pc-receive.timer") rm -f "$here/enabled" ;;
  "--user stop ferrolt-pc-receive.service") exit 0 ;;
  *) exit 1 ;;
esac
)");
  ::chmod((fake_bin + "/systemctl").c_str(), 0755);
}

AppProcess::AppProcess(const std::vector<std::string>& args, const std::string& home,
                       const std::string& fake_bin, const EnvChanges& more_env) {
  make_dirs(fake_bin);
  const std::string opener = fake_bin + "/open";
  // An "open" that the test put there beforehand is kept. The default one appends its first
  // argument to "opened" in the same folder.
  if (!exists(opener)) {
    write_file(opener, "#!/bin/sh\necho \"$1\" >>\"$(dirname \"$0\")/opened\"\n");
    ::chmod(opener.c_str(), 0755);
  }
  static int started = 0;
  // Numbered, so that a second app sharing `fake_bin` does not read the line of the first.
  const std::string line_file = fake_bin + "/app-line-" + std::to_string(++started);
  EnvChanges env = desktop_env(home, fake_bin);
  for (const auto& [name, value] : more_env) env[name] = value;
  env["APP_LINE_FILE"] = line_file;
  // The shell only redirects the output that start_quietly would discard. In `sh -c` the first
  // word after the script is $0, here the binary, and "app" with `args` forms $@. exec replaces
  // the shell, so pid_ is the app's own and signals and exit status are the app's.
  std::vector<std::string> words = {"-c", "exec \"$0\" \"$@\" >\"$APP_LINE_FILE\"",
                                    FERROLT_PC_BINARY, "app"};
  words.insert(words.end(), args.begin(), args.end());
  pid_ = start_quietly("/bin/sh", words, env);
  // A hang guard only: the app prints its line as soon as it listens.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    const std::string text = read_file(line_file).value_or("");
    // Waits for the newline, so a line caught half written is not taken for the whole.
    if (text.find('\n') != std::string::npos) {
      line_ = text.substr(0, text.find('\n'));
      break;
    }
    if (reap(pid_, false) >= 0 || std::chrono::steady_clock::now() > deadline) {
      line_ = text;
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::tie(port_, secret_) = app_address(line_);
}

AppProcess::~AppProcess() {
  // reap() gives -1 while the app runs. It is asked to end with SIGTERM first and killed only if
  // it is still there after 60 s; the last reap leaves no zombie behind.
  if (pid_ > 0 && reap(pid_, false) < 0) {
    ::kill(pid_, SIGTERM);
    if (ferrolt::test::wait_for_exit(pid_, std::chrono::seconds(60)) < 0) {
      ::kill(pid_, SIGKILL);
      reap(pid_, true);
    }
  }
}

int AppProcess::wait_for_exit() {
  if (pid_ <= 0) return -1;
  const int status = ferrolt::test::wait_for_exit(pid_, std::chrono::seconds(60));
  // The pid is forgotten once collected, so the destructor cannot signal a process that got the
  // same number later. After a timeout it is kept, and the destructor ends the app.
  if (status >= 0) pid_ = -1;
  return status;
}

// Fills in what a browser would send and lets `request` replace or suppress it. A POST gets an
// Origin and a JSON content type by default, other methods only when these are set; no_cookie and
// no_origin win over given values. Content-Length is the body's real size, and extra_headers go
// out unchanged.
HttpReply send_to_app(int port, const HttpRequest& request, const std::string& cookie) {
  const std::string own = "127.0.0.1:" + std::to_string(port);
  std::string raw = request.method + " " + request.path + " HTTP/1.1\r\n";
  raw += "Host: " + request.host.value_or(own) + "\r\nConnection: close\r\n";
  if (!request.no_cookie && (request.cookie || !cookie.empty()))
    raw += "Cookie: " + request.cookie.value_or(cookie) + "\r\n";
  const bool post = request.method == "POST";
  if (!request.no_origin && (request.origin || post))
    raw += "Origin: " + request.origin.value_or("http://" + own) + "\r\n";
  if (request.content_type || post)
    raw += "Content-Type: " + request.content_type.value_or("application/json") + "\r\n";
  if (post || !request.body.empty())
    raw += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
  for (const std::string& line : request.extra_headers) raw += line + "\r\n";
  raw += "\r\n" + request.body;
  return exchange_over_loopback(port, raw);
}

std::pair<int, std::string> app_address(const std::string& line) {
  static const std::regex listening(
      R"(app (listening|already running) http://127\.0\.0\.1:([0-9]+)/#([A-Za-z0-9_-]{43}))");
  std::smatch match;
  // regex_match needs the whole line to fit, so text before or after it gives {0, ""}. Group 1 is
  // just the wording; the port and the secret are groups 2 and 3.
  if (!std::regex_match(line, match, listening)) return {0, ""};
  return {std::stoi(match[2]), match[3]};
}

HttpReply AppProcess::send(HttpRequest request) const {
  return send_to_app(port_, request, cookie_);
}

HttpReply AppProcess::get(const std::string& path) const {
  HttpRequest request;
  request.path = path;
  return send(request);
}

HttpReply AppProcess::post(const std::string& path, const nlohmann::json& body) const {
  HttpRequest request;
  request.method = "POST";
  request.path = path;
  request.body = body.dump();
  return send(request);
}

// Needs the secret from the startup line, and must come before requests that are to carry the
// session.
void AppProcess::open_session() {
  const HttpReply reply = post("/api/session", {{"secret", secret_}});
  const auto set = reply.header("set-cookie");
  if (reply.status != 200 || !set) throw std::runtime_error("no session: " + reply.body);
  // Keeps the name and value without the attributes: "sid=abc; Path=/" becomes "sid=abc". Without
  // a semicolon the whole header is kept.
  cookie_ = set->substr(0, set->find(';'));
}
}  // namespace ferrolt::test
