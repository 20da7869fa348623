// A link planted in the plugin's log folder at the live snapshot's temporary
// name: the snapshot is written to a file of its own and the link's target
// stays as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "plugin_drive.h"
#include "support.h"

namespace ferrolt::test::replay {
namespace {

TEST(HostileLogFolder, LinkAtTheLiveTemporaryNameIsNeverWrittenThrough) {
  TempDir outside;
  const std::string victim = outside / "victim";
  write_file(victim, "precious");
  PluginDrive drive;
  const std::string temporary = drive.log_folder() + "/FerroltETS2-live.json.tmp";
  ASSERT_EQ(symlink(victim.c_str(), temporary.c_str()), 0);

  drive.play("frame 0 truck.world.placement=1,2,3,90\nstart\n");
  std::optional<std::string> live;
  for (auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       std::chrono::steady_clock::now() < give_up;
       std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
    live = drive.live_text();
    if (live && !live->empty() && live->back() == '\n') break;
  }
  ASSERT_TRUE(live && !live->empty());
  EXPECT_EQ(read_file(victim), "precious");
  struct stat info {};
  ASSERT_EQ(lstat((drive.log_folder() + "/FerroltETS2-live.json").c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
}

}  // namespace
}  // namespace ferrolt::test::replay
