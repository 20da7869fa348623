// The running-game check against real processes. A child whose command line
// carries a game marker is seen while it runs and not after it has been
// reaped. Every test here holds the CTest lock on game-like processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <stdexcept>

#include "discovery/discovery.h"
#include "fixture.h"

extern char** environ;

namespace ferrolt {
namespace {

using test::TempDir;

// A child process started with the given argv[0]; killed and reaped by stop().
class Child {
 public:
  Child(const std::string& program, const std::string& argv0,
        const std::vector<std::string>& args) {
    std::vector<std::string> text{argv0};
    text.insert(text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& item : text) argv.push_back(item.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start " + program);
    }
    if (!test::wait_for_command_line(pid_, argv0)) throw std::runtime_error("no exec: " + argv0);
  }
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
};

TEST(GameProcess, NoneBeforehand) {
  EXPECT_FALSE(is_game_running());
}

TEST(GameProcess, SeenWhileRunningAndNotAfterItEnded) {
  TempDir dir;
  const std::string native = dir / "Euro Truck Simulator 2/bin/linux_x64/eurotrucks2";
  test::make_dirs(dir / "Euro Truck Simulator 2/bin/linux_x64");
  test::symlink_to("/bin/sleep", native);
  const std::string capitals = dir / "EuroTrucks2";
  test::symlink_to("/bin/sleep", capitals);

  struct Case {
    const char* what;
    std::string program;
    std::string argv0;
  };
  const Case cases[] = {
      {"native executable", native, native},
      {"Proton's Windows path", "/bin/sleep",
       "Z:\\home\\deck\\.local\\share\\Steam\\steamapps\\common\\American Truck "
       "Simulator\\bin\\win_x64\\amtrucks.exe"},
      {"capitals", capitals, capitals},
  };
  for (const auto& c : cases) {
    Child child(c.program, c.argv0, {"60"});
    EXPECT_TRUE(is_game_running()) << c.what;
    child.stop();
    EXPECT_FALSE(is_game_running()) << c.what << " after it ended";
  }
}

}  // namespace
}  // namespace ferrolt
