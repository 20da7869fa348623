// The schedule on Linux: a systemd user service that receives and then
// writes the trip page, at the lowest CPU and I/O priority, and a timer that
// starts it every 5 minutes. Written into $XDG_CONFIG_HOME/systemd/user (or
// ~/.config/systemd/user); started with `systemctl --user` when that works,
// else the line says which command to run.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "common/sys.h"
#include "pc/files.h"
#include "pc/setup.h"

extern char** environ;

namespace ferrolt::pc {

namespace {

constexpr char kServiceName[] = "ferrolt-pc-receive.service";
constexpr char kTimerName[] = "ferrolt-pc-receive.timer";

struct Ran {
  bool started = false;
  int status = -1;
  std::string output;  // standard output and error together
};

// Runs a program found on PATH with the arguments, no shell between; its
// output is collected.
Ran run_program(const std::vector<std::string>& args) {
  Ran ran;
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return ran;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDERR_FILENO);
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_ends[1]);
  if (spawned != 0) {
    ::close(pipe_ends[0]);
    return ran;
  }
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(pipe_ends[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // Enough to tell what went wrong.
    if (ran.output.size() < 65536) ran.output.append(buffer, static_cast<size_t>(got));
  }
  ::close(pipe_ends[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ran.started = true;
  // A program that is not there comes back as 127 from the spawned child.
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (ran.status == 127) ran.started = false;
  return ran;
}

bool systemctl(const std::vector<std::string>& words) {
  std::vector<std::string> args = {"systemctl", "--user"};
  args.insert(args.end(), words.begin(), words.end());
  return run_program(args).status == 0;
}

bool systemctl_works() {
  return systemctl({"show-environment"});
}

bool has_control(const std::string& value) {
  for (const char c : value) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// One argument of an ExecStart line: quoted, with systemd's specifiers and
// variables escaped, so no path can change what the service runs.
Result<std::string> unit_argument(const std::string& value) {
  if (has_control(value)) {
    return fail("systemd cannot carry a path or address that holds a control character: " +
                utf8_lossy(value));
  }
  std::string out = "\"";
  for (const char c : value) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%') out += '%';
    if (c == '$') out += '$';
    out += c;
  }
  return out + "\"";
}

// The program of an ExecStart line: systemd runs no path that holds quotes,
// apostrophes, backslashes or control characters, and expands specifiers.
Result<std::string> unit_program(const std::string& value) {
  if (has_control(value) || value.find_first_of("\"'\\") != std::string::npos) {
    return fail(
        "systemd cannot run a program from a folder whose name holds quotes, apostrophes, "
        "backslashes or control characters: " +
        utf8_lossy(value));
  }
  std::string out = "\"";
  for (const char c : value) {
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

Result<std::string> unit_folder() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config && config[0] == '/') return join_path(config, "systemd/user");
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/') return fail("HOME does not name your home folder.");
  return join_path(join_path(home, ".config"), "systemd/user");
}

Result<std::string> service_text(const ScheduledReceive& run) {
  auto program = unit_program(run.program);
  if (!program) return program.failure();
  std::string receive = *program + " receive";
  const auto append = [](std::string& line, const std::string& value) -> Status {
    auto quoted = unit_argument(value);
    if (!quoted) return quoted.failure();
    line += " " + *quoted;
    return {};
  };
  Status built = append(receive, run.outdir);
  if (built) built = append(receive, "--data");
  if (built) built = append(receive, run.data);
  if (built) built = append(receive, "--relay");
  if (built) built = append(receive, run.relay);
  if (built && run.ca) built = append(receive, "--ca");
  if (built && run.ca) built = append(receive, *run.ca);
  std::string report = *program + " report";
  if (built) built = append(report, run.outdir);
  if (!built) return built.failure();
  // "-": the trip page is written again even when the relay could not be
  // reached; the receive's outcome is in the data folder for `status`.
  return "[Unit]\n"
         "Description=Ferrolt: receive what the Deck sent and update the trip page\n"
         "\n"
         "[Service]\n"
         "Type=oneshot\n"
         "Nice=19\n"
         "IOSchedulingClass=idle\n"
         "ExecStart=-" +
         receive + "\nExecStart=" + report + "\n";
}

constexpr char kTimerText[] =
    "[Unit]\n"
    "Description=Ferrolt: receive what the Deck sent every 5 minutes\n"
    "\n"
    "[Timer]\n"
    "OnStartupSec=1min\n"
    "OnActiveSec=1min\n"
    "OnUnitActiveSec=5min\n"
    "\n"
    "[Install]\n"
    "WantedBy=timers.target\n";

// systemd's own judgement of the two units, when systemd-analyze is there:
// the complaints it has about their lines ("PATH:LINE: ..."), else nothing.
// Its exit status says little: a unit line it ignores still gives 0.
std::optional<std::string> verify_units(const std::string& folder) {
  const std::string service = join_path(folder, kServiceName) + ":";
  const std::string timer = join_path(folder, kTimerName) + ":";
  const Ran ran = run_program({"systemd-analyze", "verify", service.substr(0, service.size() - 1),
                               timer.substr(0, timer.size() - 1)});
  if (!ran.started) return std::nullopt;
  std::string about;
  size_t start = 0;
  while (start < ran.output.size()) {
    size_t end = ran.output.find('\n', start);
    if (end == std::string::npos) end = ran.output.size();
    const std::string line = ran.output.substr(start, end - start);
    if ((line.starts_with(service) || line.starts_with(timer)) &&
        about.find(line) == std::string::npos) {
      if (!about.empty()) about += "; ";
      about += line;
    }
    start = end + 1;
  }
  if (about.empty()) return std::nullopt;
  return about;
}

// Whether the file holds exactly these bytes.
bool holds(const std::string& path, const std::string& text) {
  auto there = read_regular_file(path);
  return there && *there && **there == text;
}

}  // namespace

bool schedule_installed() {
  auto folder = unit_folder();
  if (!folder) return false;
  struct stat info;
  return ::lstat(join_path(*folder, kTimerName).c_str(), &info) == 0;
}

Result<std::string> own_program_path() {
  char buffer[PATH_MAX + 1];
  const ssize_t length = ::readlink("/proc/self/exe", buffer, PATH_MAX);
  if (length <= 0) return fail("Cannot tell where this program is: " + os_error_text(errno));
  return std::string(buffer, static_cast<size_t>(length));
}

Result<nlohmann::json> install_schedule(const ScheduledReceive& run) {
  auto service = service_text(run);
  if (!service) return service.failure();
  auto folder = unit_folder();
  if (!folder) return folder.failure();
  if (const int error = create_directories(*folder)) {
    return fail("Cannot make the folder " + *folder + ": " + os_error_text(error));
  }
  const std::string service_path = join_path(*folder, kServiceName);
  const std::string timer_path = join_path(*folder, kTimerName);
  const bool changed = !holds(service_path, *service) || !holds(timer_path, kTimerText);
  if (changed) {
    // Judged in a folder of their own before they replace anything.
    char pattern[] = "/tmp/ferrolt-pc-units-XXXXXX";
    if (!::mkdtemp(pattern)) return fail("Cannot make a temporary folder: " + os_error_text(errno));
    const std::string trial = pattern;
    Status written = replace_file(trial, kServiceName, *service);
    if (written) written = replace_file(trial, kTimerName, kTimerText);
    const std::optional<std::string> verdict = written ? verify_units(trial) : std::nullopt;
    (void)::unlink(join_path(trial, kServiceName).c_str());
    (void)::unlink(join_path(trial, kTimerName).c_str());
    (void)::rmdir(trial.c_str());
    if (!written) return written.failure();
    if (verdict) return fail("systemd would not accept the service: " + *verdict);
    if (Status put = replace_file(*folder, kServiceName, *service); !put) return put.failure();
    if (Status put = replace_file(*folder, kTimerName, kTimerText); !put) return put.failure();
  }

  nlohmann::json line{{"changed", changed}, {"service", service_path}, {"timer", timer_path}};
  if (!systemctl_works()) {
    line["timer_state"] = "not running";
    line["next"] = std::string("systemctl --user daemon-reload && systemctl --user enable --now ") +
                   kTimerName;
    return line;
  }
  if (changed && !systemctl({"daemon-reload"})) {
    return fail("systemctl --user daemon-reload failed.");
  }
  if (systemctl({"is-enabled", "--quiet", kTimerName}) &&
      systemctl({"is-active", "--quiet", kTimerName})) {
    if (changed && !systemctl({"restart", kTimerName})) {
      return fail(std::string("systemctl --user restart ") + kTimerName + " failed.");
    }
    line["timer_state"] = changed ? "restarted" : "running";
    return line;
  }
  if (!systemctl({"enable", "--now", kTimerName})) {
    return fail(std::string("systemctl --user enable --now ") + kTimerName + " failed.");
  }
  line["changed"] = true;
  line["timer_state"] = "started";
  return line;
}

Result<nlohmann::json> remove_schedule() {
  auto folder = unit_folder();
  if (!folder) return folder.failure();
  const std::string service_path = join_path(*folder, kServiceName);
  const std::string timer_path = join_path(*folder, kTimerName);
  const std::string wants = join_path(join_path(*folder, "timers.target.wants"), kTimerName);
  const auto present = [](const std::string& path) {
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0;
  };
  if (!present(service_path) && !present(timer_path) && !present(wants)) {
    return nlohmann::json{{"removed", false}};
  }
  const bool works = systemctl_works();
  if (works) {
    (void)systemctl({"disable", "--now", kTimerName});
    (void)systemctl({"stop", kServiceName});
  }
  for (const std::string& path : {wants, timer_path, service_path}) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return fail("Cannot remove " + path + ": " + os_error_text(errno));
    }
  }
  (void)::rmdir(join_path(*folder, "timers.target.wants").c_str());
  if (works) (void)systemctl({"daemon-reload"});
  return nlohmann::json{{"removed", true}, {"timer_state", works ? "stopped" : "not running"}};
}

}  // namespace ferrolt::pc
