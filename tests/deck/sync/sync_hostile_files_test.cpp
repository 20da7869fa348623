// sync with hostile files where it reads: FIFOs, a device and links named
// like event logs, a screenshot and the game's log. The run ends (a watchdog
// ends a hung one), sends the regular files only, and reads nothing else.
#include <sys/stat.h>
#include <unistd.h>

#include "sync_fixture.h"

namespace ferrolt::test {
namespace {

class SyncHostileFiles : public SyncTest {};

TEST_F(SyncHostileFiles, SpecialFilesAreNeverReadAndNeverHoldTheRunUp) {
  make_dirs(native_logs());
  make_dirs(ets2_screenshots());
  const std::string lines = "{\"t\":1,\"type\":\"paused\"}\n{\"t\":2,\"type\":\"started\"}\n";
  write_file(native_logs() + "/FerroltETS2-20261201.jsonl", lines);
  ASSERT_EQ(mkfifo((native_logs() + "/FerroltETS2-20261202.jsonl").c_str(), 0644), 0);
  ASSERT_EQ(symlink("/dev/zero", (native_logs() + "/FerroltETS2-20261203.jsonl").c_str()), 0);
  ASSERT_EQ(mkfifo((ets2_screenshots() + "/ets2_20261201_120000_00.png").c_str(), 0644), 0);
  ASSERT_EQ(symlink("/dev/zero", (ets2_screenshots() + "/ets2_20261201_120001_00.png").c_str()), 0);
  ASSERT_EQ(mkfifo((ets2_user_data() + "/game.log.txt").c_str(), 0644), 0);

  const RunResult result = run("/usr/bin/timeout",
                               {"-s", "KILL", "120", FERROLT_DECK_TESTNET_BINARY, "sync", "--data",
                                data, "--plugin-files", plugin_files, "--home", home},
                               {{"FERROLT_SERVICE_URL", relay.url()}});
  ASSERT_EQ(result.status, 0) << result.out << result.err;

  Rebuilt rebuilt;
  for (const ReceivedPiece& piece : received()) {
    EXPECT_FALSE(piece.content.contains("photo")) << piece.content.dump();
    EXPECT_TRUE(piece.content.value("game_logs", nlohmann::json::array()).empty());
    apply(rebuilt, piece);
  }
  EXPECT_EQ(rebuilt.logs,
            (std::map<std::string, std::string>{{"native/FerroltETS2-20261201.jsonl", lines}}));
}

}  // namespace
}  // namespace ferrolt::test
