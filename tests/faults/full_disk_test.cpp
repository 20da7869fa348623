// The Deck tool on a full disk (a small tmpfs; needs root, skips otherwise):
// saving fails, state.json, config.json and the installed plugin keep their
// previous content, and once space returns the next run saves again.
#include <gtest/gtest.h>

#include "deck_fixture.h"

namespace ferrolt::test {
namespace {

const std::string old_state = R"({"offsets":{},"next_seq":7,"game_logs":{}})";
const std::string old_config = R"({"token":"t","photos_off":false})";

TEST(DeckFullDisk, SavingFailsAndThePreviousFilesStay) {
  TmpfsMount disk(512 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  DeckFixture fixture;
  fixture.data = disk / "data";
  fixture.home = disk / "home";
  write_file(fixture.data + "/state.json", old_state);
  write_file(fixture.data + "/config.json", old_config);
  fixture.plugin_builds("linux build v2", "");
  const std::string game =
      DeckFixture::install(fixture.steam_root(), "Euro Truck Simulator 2", {"linux_x64"});
  const std::string plugin = game + "/bin/linux_x64/plugins/FerroltETS2.so";
  write_file(plugin, "linux build v1");

  ASSERT_GT(fill_up(disk / "filler"), 0u);
  // The saves fail. A change that is lost is reported; a run that changed
  // nothing keeps its result.
  const RunResult photos_off = fixture.deck("photos-off");
  EXPECT_EQ(photos_off.out, "{\"error\":\"No space left on device (os error 28)\",\"ok\":false}\n");
  EXPECT_EQ(photos_off.status, 1);
  EXPECT_EQ(fixture.deck("status").status, 0);
  const RunResult install = fixture.deck("install");
  EXPECT_EQ(install.out, "{\"error\":\"No space left on device (os error 28)\",\"ok\":false}\n");
  EXPECT_EQ(read_file(fixture.data + "/state.json"), old_state);
  EXPECT_EQ(read_file(fixture.data + "/config.json"), old_config);
  EXPECT_EQ(read_file(plugin), "linux build v1");

  ASSERT_EQ(unlink((disk / "filler").c_str()), 0);
  EXPECT_EQ(fixture.deck("photos-off").status, 0);
  EXPECT_NE(read_file(fixture.data + "/config.json")->find("\"photos_off\": true"),
            std::string::npos);
  EXPECT_NE(read_file(fixture.data + "/state.json")->find("\"next_seq\": 7"), std::string::npos);
  EXPECT_EQ(fixture.deck("install").out, "{\"ok\":true,\"written\":1}\n");
  EXPECT_EQ(read_file(plugin), "linux build v2");
}

}  // namespace
}  // namespace ferrolt::test
