// `install`, through the built binary on fixture homes.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "deck_fixture.h"

namespace ferrolt::test {
namespace {

// Builds a fixture home with game folders and plugin builds, runs `install` on it, and checks the
// printed count or error together with the files that appear beside the games. Several tests run
// the command repeatedly on one fixture, where the earlier run sets up the state that the later
// one must recognise. GameProcess supplies a live process for the refusal test. The folder names
// below are what the tool searches for under a library's steamapps/common.
const std::string ets2 = "Euro Truck Simulator 2";
const std::string ats = "American Truck Simulator";

// The success line; the count covers files written in this run, so plugins already current add
// nothing.
std::string written(int count) {
  return "{\"ok\":true,\"written\":" + std::to_string(count) + "}\n";
}

// The plugin files folder is empty too: absent builds are no error while no game needs one.
TEST(Install, NoInstallationWritesNothing) {
  DeckFixture fixture;
  const RunResult result = fixture.deck("install");
  EXPECT_EQ(result.out, written(0));
  EXPECT_EQ(result.status, 0);
}

TEST(Install, CreatesThePluginsFolderAndSkipsCurrentPlugins) {
  DeckFixture fixture;
  // An empty text makes plugin_builds skip that file, so only the .so exists.
  fixture.plugin_builds("linux build", "");
  const std::string dir = DeckFixture::install(fixture.steam_root(), ets2, {"linux_x64"});
  EXPECT_EQ(fixture.deck("install").out, written(1));
  const std::string target = dir + "/bin/linux_x64/plugins/FerroltETS2.so";
  EXPECT_EQ(read_file(target), "linux build");
  EXPECT_EQ(file_mode(target), 0755u);
  EXPECT_FALSE(exists(dir + "/bin/linux_x64/plugins/.FerroltETS2.so.ferrolt-tmp"));

  // Nothing changed since the first run, so the installed file is recognised as current and not
  // counted.
  EXPECT_EQ(fixture.deck("install").out, written(0));

  // A changed build replaces the installed one.
  fixture.plugin_builds("linux build v2", "");
  EXPECT_EQ(fixture.deck("install").out, written(1));
  EXPECT_EQ(read_file(target), "linux build v2");
}

TEST(Install, EveryBuildOfEveryInstallationInEveryLibrary) {
  DeckFixture fixture;
  fixture.plugin_builds();
  const std::string card = fixture.dir / "card";
  fixture.list_libraries({card});
  const std::string both =
      DeckFixture::install(fixture.steam_root(), ets2, {"linux_x64", "win_x64"});
  const std::string proton = DeckFixture::install(card, ats, {"win_x64"});
  const std::string again = DeckFixture::install(card, ets2, {"linux_x64"});
  // Two for the installation with both platforms, one for each of the two on the card: 2 + 1 + 1 =
  // 4. The same game in two libraries counts as two installations.
  EXPECT_EQ(fixture.deck("install").out, written(4));
  EXPECT_EQ(read_file(both + "/bin/linux_x64/plugins/FerroltETS2.so"), "linux build v1");
  EXPECT_EQ(read_file(both + "/bin/win_x64/plugins/FerroltETS2.dll"), "windows build v1");
  EXPECT_EQ(read_file(proton + "/bin/win_x64/plugins/FerroltETS2.dll"), "windows build v1");
  // A platform folder the game lacks must not be created.
  EXPECT_FALSE(exists(proton + "/bin/linux_x64"));
  EXPECT_EQ(read_file(again + "/bin/linux_x64/plugins/FerroltETS2.so"), "linux build v1");
}

TEST(Install, MissingSourceMattersOnlyWhenABuildNeedsIt) {
  DeckFixture fixture;
  fixture.plugin_builds("linux build", "");
  const std::string native = DeckFixture::install(fixture.steam_root(), ets2, {"linux_x64"});
  EXPECT_EQ(fixture.deck("install").out, written(1));

  // The .so of the American installation comes before its .dll: it stays written.
  const std::string both =
      DeckFixture::install(fixture.steam_root(), ats, {"linux_x64", "win_x64"});
  // The first installation is already current, so this run writes the new .so and then stops at
  // the absent .dll. An error doesn't undo earlier writes.
  const RunResult result = fixture.deck("install");
  EXPECT_EQ(result.out,
            "{\"error\":\"FerroltETS2.dll is missing from the Ferrolt plugin.\",\"ok\":false}\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(read_file(both + "/bin/linux_x64/plugins/FerroltETS2.so"), "linux build");
  // The source is checked before the target folder is made, so the failed build leaves no empty
  // plugins folder.
  EXPECT_FALSE(exists(both + "/bin/win_x64/plugins"));
}

TEST(Install, LinkedPluginFoldersAndFilesAreLeftAlone) {
  DeckFixture fixture;
  fixture.plugin_builds();
  const std::string elsewhere = fixture.dir / "elsewhere";
  make_dirs(elsewhere);
  write_file(elsewhere + "/mine.dll", "someone else's");
  const std::string linked_folder = DeckFixture::install(fixture.steam_root(), ets2, {"linux_x64"});
  // Here the plugins folder itself is the link; in the second installation the folder is real and
  // only the .dll is a link.
  ASSERT_EQ(::symlink(elsewhere.c_str(), (linked_folder + "/bin/linux_x64/plugins").c_str()), 0);
  const std::string linked_file = DeckFixture::install(fixture.steam_root(), ats, {"win_x64"});
  make_dirs(linked_file + "/bin/win_x64/plugins");
  ASSERT_EQ(::symlink((elsewhere + "/mine.dll").c_str(),
                      (linked_file + "/bin/win_x64/plugins/FerroltETS2.dll").c_str()),
            0);
  // Both links are passed over without an error, although neither leads to a current plugin.
  EXPECT_EQ(fixture.deck("install").out, written(0));
  EXPECT_FALSE(exists(elsewhere + "/FerroltETS2.so"));
  EXPECT_EQ(read_file(elsewhere + "/mine.dll"), "someone else's");
}

TEST(Install, SystemErrorsAreReportedWithTheirNumber) {
  DeckFixture fixture;
  fixture.plugin_builds();
  const std::string dir = DeckFixture::install(fixture.steam_root(), ets2, {"linux_x64"});
  // A regular file holds the folder's name, so creating the folder fails with EEXIST, error 17 on
  // Linux.
  write_file(dir + "/bin/linux_x64/plugins", "a file where the folder belongs");
  const RunResult result = fixture.deck("install");
  EXPECT_EQ(result.out, "{\"error\":\"File exists (os error 17)\",\"ok\":false}\n");
  EXPECT_EQ(result.status, 1);
}

// A real process whose command line names the game: sleep started under
// the name of the game's Windows executable, as Proton starts it.
class GameProcess {
 public:
  explicit GameProcess(const std::string& name) {
    // The first entry is only the name shown in the command line; the program run is the
    // /bin/sleep path given to posix_spawn. The 60 seconds limit how long the child can outlive a
    // test that dies before the destructor runs.
    char* const args[] = {const_cast<char*>(name.c_str()), const_cast<char*>("60"), nullptr};
    // The pid is unspecified after a failed spawn, so it is set back to -1, which the destructor
    // and started() rely on.
    if (posix_spawn(&pid_, "/bin/sleep", nullptr, nullptr, args, environ) != 0) pid_ = -1;
    // Until sleep runs, the child may still show this test's command line.
    if (pid_ > 0 && !wait_for_command_line(pid_, name)) started_ = false;
  }
  ~GameProcess() {
    // The check matters: kill with -1 would signal every process this user may signal. Waiting
    // after the kill reaps the child, so no zombie keeps its pid.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // A copy would kill and reap the same pid twice, and by then the number could belong to another
  // process.
  GameProcess(const GameProcess&) = delete;
  GameProcess& operator=(const GameProcess&) = delete;
  bool started() const { return pid_ > 0 && started_; }

 private:
  pid_t pid_ = -1;
  // Stays true unless the wait for the command line fails, so it means something only together
  // with a valid pid_.
  bool started_ = true;
};

TEST(InstallWhileGameRuns, IsRefusedEvenWhenEverythingIsCurrent) {
  DeckFixture fixture;
  fixture.plugin_builds();
  DeckFixture::install(fixture.steam_root(), ets2, {"linux_x64"});
  // Installing first leaves nothing to write, so without the running game the next run would print
  // a count of 0.
  ASSERT_EQ(fixture.deck("install").out, written(1));
  // The process carries the other game's executable name, not that of the one installed here: the
  // refusal doesn't depend on which game is being served.
  GameProcess game("C:\\Games\\bin\\win_x64\\amtrucks.exe");
  ASSERT_TRUE(game.started());
  const RunResult result = fixture.deck("install");
  EXPECT_EQ(result.out,
            "{\"error\":\"Close the game first: the plugin is put in place while it is "
            "closed.\",\"ok\":false}\n");
  EXPECT_EQ(result.status, 1);
}

}  // namespace
}  // namespace ferrolt::test
