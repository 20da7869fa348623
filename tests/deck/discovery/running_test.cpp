// The running-game check over process folders laid out like /proc, so that
// these cases need no real process and no lock.
#include <gtest/gtest.h>

#include "discovery/discovery.h"
#include "support.h"

namespace ferrolt {
namespace {

using namespace std::string_literals;

using test::TempDir;
using test::write_file;

// A process folder with what /proc also holds: ordinary processes, a kernel
// thread's empty command line, a process without cmdline, plain files.
void lay_out_processes(const TempDir& proc) {
  write_file(proc / "1/cmdline", "/sbin/init\0splash\0"s);
  write_file(proc / "2/cmdline", "");
  test::make_dirs(proc / "3");
  write_file(proc / "self/cmdline", "/usr/bin/steam\0-gamepadui\0"s);
  write_file(proc / "uptime", "4242.00 8000.00\n");
  write_file(proc / "sys/kernel/hostname", "steamdeck\n");
}

TEST(GameRunningUnder, MatchesTheLowerCasedWholeCommandLine) {
  struct Case {
    const char* what;
    std::string command_line;
    bool running;
  };
  const Case cases[] = {
      {"native executable",
       "/home/deck/.local/share/Steam/steamapps/common/Euro Truck Simulator 2/bin/"
       "linux_x64/eurotrucks2\0-nointro\0"s,
       true},
      {"Proton's Windows path",
       "Z:\\home\\deck\\.local\\share\\Steam\\steamapps\\common\\American Truck "
       "Simulator\\bin\\win_x64\\amtrucks.exe\0"s,
       true},
      {"capitals", "/opt/EuroTrucks2\0"s, true},
      {"a folder named after the game", "dolphin\0/run/media/mmcblk0p1/AmTrucks-mods\0"s, true},
      {"Kelvin sign lower-cases to k", "AMTRUC\xE2\x84\xAAS\0"s, true},
      {"invalid UTF-8 elsewhere is replaced", "\xFF\xC3 EUROTRUCKS2\0"s, true},
      {"arguments are not joined",
       "eurotrucks\0"
       "2\0"s,
       false},
      {"an invalid byte inside the marker", "amtr\xFFucks\0"s, false},
      {"near misses", "euro trucks 2\0amtruck\0"s, false},
  };
  for (const auto& c : cases) {
    TempDir proc;
    lay_out_processes(proc);
    EXPECT_FALSE(is_game_running_under(proc.path())) << "without the process";
    write_file(proc / "4242/cmdline", c.command_line);
    EXPECT_EQ(is_game_running_under(proc.path()), c.running) << c.what;
  }
}

TEST(GameRunningUnder, WithoutProcessFolderNoGameRuns) {
  TempDir proc;
  EXPECT_FALSE(is_game_running_under(proc / "missing"));
  write_file(proc / "file", "eurotrucks2");
  EXPECT_FALSE(is_game_running_under(proc / "file"));
}

}  // namespace
}  // namespace ferrolt
