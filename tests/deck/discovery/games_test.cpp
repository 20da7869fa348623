/*
 * Checks which game installations are found in the Steam libraries and which log folders are
 * reported for them. Each test lays out folders in a fixture home, most with a second library on a
 * card, and compares whole result lists, so order counts as well as content. An installation
 * depends on a "bin" folder in the game's folder, and Proton log folders are looked for only in
 * libraries where the game is installed. The last test needs no folders, as it compares path
 * strings alone.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "discovery/discovery.h"
#include "fixture.h"

namespace ferrolt {
namespace {

using test::ats;
using test::ets2;
using test::FixtureHome;
using test::make_dirs;

// Builds the entry a found game should give, using the fixture's own folder layout rather than the
// code under test for the path.
GameInstall expected_install(const std::string& library, const GameInfo& game) {
  return GameInstall{library, FixtureHome::game_dir(library, game), std::string(game.game_id),
                     std::string(game.app_id)};
}

TEST(GameInstalls, EmptyHomeHasNoInstallsAndNoLogFolders) {
  FixtureHome fixture;
  EXPECT_TRUE(game_installs(fixture.home()).empty());
  EXPECT_TRUE(log_folders(fixture.home()).empty());
}

// Covers a complete, a partly removed and a two-build installation at once. Installs are expected
// library by library, the root first, and within a library in the order of kGames.
TEST(GameInstalls, FindsEveryInstallationAndOneProtonLogFolderPerGame) {
  FixtureHome fixture;
  fixture.list_libraries({fixture.card()});
  FixtureHome::install(fixture.root(), ets2(), {"linux_x64"});
  // A partly removed installation: the game folder is there, "bin" is not.
  make_dirs(FixtureHome::game_dir(fixture.root(), ats()) + "/base");
  FixtureHome::install(fixture.card(), ets2(), {"win_x64"});
  FixtureHome::install(fixture.card(), ats(), {"linux_x64", "win_x64"});
  // The native log folder comes first in the result and belongs to no single game.
  make_dirs(fixture.native_logs());
  // Euro Truck Simulator 2's prefix in the root has no log folder, the one on
  // the card has. American Truck Simulator has one only where it has no bin.
  make_dirs(fixture.root() + "/steamapps/compatdata/227300/pfx/drive_c/users/steamuser");
  make_dirs(FixtureHome::prefix_logs(fixture.card(), ets2()));
  make_dirs(FixtureHome::prefix_logs(fixture.root(), ats()));

  const auto installs = game_installs(fixture.home());
  const std::vector<GameInstall> expected{expected_install(fixture.root(), ets2()),
                                          expected_install(fixture.card(), ets2()),
                                          expected_install(fixture.card(), ats())};
  EXPECT_EQ(installs, expected);
  EXPECT_EQ(
      log_folders(fixture.home()),
      (std::vector<LogFolder>{{"native", fixture.native_logs()},
                              {"proton-eut2", FixtureHome::prefix_logs(fixture.card(), ets2())}}));

  // Stops here on a wrong count, as the checks below index into the list.
  ASSERT_EQ(installs.size(), 3u);
  const auto& linux_build = kGameBuilds[0];
  const auto& proton_build = kGameBuilds[1];
  // By position: 0 has the Linux build only, 1 the Windows build only, 2 has both.
  EXPECT_TRUE(carries_build(installs[0], linux_build));
  EXPECT_FALSE(carries_build(installs[0], proton_build));
  EXPECT_FALSE(carries_build(installs[1], linux_build));
  EXPECT_TRUE(carries_build(installs[2], proton_build));
  // No plugins folder was created, so the path is formed from the install and the build without
  // having to exist.
  EXPECT_EQ(build_plugins_dir(installs[1], proton_build), installs[1].dir + "/bin/win_x64/plugins");
}

// Euro Truck Simulator 2 has log folders in both libraries and the root's is taken. American Truck
// Simulator is installed in both but has logs only on the card, so the search must go on past a
// library without them.
TEST(GameInstalls, TheFirstLibraryWithAPrefixLogFolderWins) {
  FixtureHome fixture;
  fixture.list_libraries({fixture.card()});
  for (const auto& library : {fixture.root(), fixture.card()}) {
    FixtureHome::install(library, ets2(), {"win_x64"});
    FixtureHome::install(library, ats(), {"win_x64"});
    make_dirs(FixtureHome::prefix_logs(library, ets2()));
  }
  make_dirs(FixtureHome::prefix_logs(fixture.card(), ats()));
  // No native folder: only the Proton folders, in install order.
  EXPECT_EQ(
      log_folders(fixture.home()),
      (std::vector<LogFolder>{{"proton-eut2", FixtureHome::prefix_logs(fixture.root(), ets2())},
                              {"proton-ats", FixtureHome::prefix_logs(fixture.card(), ats())}}));
}

// Links to folders count as folders, and a link to nothing counts as absent. The paths reported
// are those of the links, not of their targets.
TEST(GameInstalls, FollowsSymbolicLinksToFolders) {
  FixtureHome fixture;
  fixture.list_libraries({fixture.card()});
  // The root's game has its bin elsewhere; the card's bin link leads nowhere.
  make_dirs(fixture.path("elsewhere/bin"));
  // The folders are made by hand because install() would create a real "bin" where the link has to
  // go.
  make_dirs(FixtureHome::game_dir(fixture.root(), ets2()));
  test::symlink_to(fixture.path("elsewhere/bin"),
                   FixtureHome::game_dir(fixture.root(), ets2()) + "/bin");
  make_dirs(FixtureHome::game_dir(fixture.card(), ats()));
  test::symlink_to(fixture.path("missing"), FixtureHome::game_dir(fixture.card(), ats()) + "/bin");
  // The native log folder and the prefix log folder are links to folders.
  make_dirs(fixture.path("logs-native"));
  make_dirs(fixture.path("logs-prefix"));
  make_dirs(fixture.home() + "/.local/share/Ferrolt");
  test::symlink_to(fixture.path("logs-native"), fixture.native_logs());
  const std::string prefix_logs = FixtureHome::prefix_logs(fixture.root(), ets2());
  // Creates the path up to the parent of "logs", leaving that last name free for the link.
  make_dirs(prefix_logs.substr(0, prefix_logs.rfind('/')));
  test::symlink_to(fixture.path("logs-prefix"), prefix_logs);

  // The linked "bin" is empty, so an installation is listed even without a build folder in it.
  EXPECT_EQ(game_installs(fixture.home()),
            std::vector<GameInstall>{expected_install(fixture.root(), ets2())});
  EXPECT_EQ(log_folders(fixture.home()), (std::vector<LogFolder>{{"native", fixture.native_logs()},
                                                                 {"proton-eut2", prefix_logs}}));
}

TEST(GameInstalls, ANativeLogFolderThatIsAFileIsNotListed) {
  FixtureHome fixture;
  test::write_file(fixture.native_logs(), "not a folder");
  EXPECT_TRUE(log_folders(fixture.home()).empty());
  // The file has to go before a folder can take its name. The same path is then listed, which
  // shows that being a file was what kept it out.
  std::filesystem::remove(fixture.native_logs());
  make_dirs(fixture.native_logs());
  EXPECT_EQ(log_folders(fixture.home()),
            (std::vector<LogFolder>{{"native", fixture.native_logs()}}));
}

// The folders named here are not created; the paths are only put together. The library's trailing
// slash must not lead to a double one before "steamapps".
TEST(GameInstalls, UserDataFoldersOfBothBuilds) {
  EXPECT_EQ(native_user_data_dir("/home/deck", ets2()),
            "/home/deck/.local/share/Euro Truck Simulator 2");
  EXPECT_EQ(
      proton_user_data_dir("/run/media/mmcblk0p1/", ats()),
      "/run/media/mmcblk0p1/steamapps/compatdata/270880/pfx/drive_c/users/steamuser/Documents/"
      "American Truck Simulator");
}

}  // namespace
}  // namespace ferrolt
