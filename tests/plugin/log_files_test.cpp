// Where the log folder is, how the event log is named and how the live
// snapshot is replaced.
#include "log_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "support.h"

namespace ferrolt::plugin {
namespace {

using ferrolt::test::TempDir;

// An absent value removes the variable, while an empty string sets it to nothing, so the table
// below can test those two states apart. The change stays in the process environment after the
// call.
void set_or_unset(const char* name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

TEST(LogFilesTest, JoiningAddsOneSeparator) {
  EXPECT_EQ(join_path("/data", "Ferrolt"), "/data/Ferrolt");
  EXPECT_EQ(join_path("/data/", "Ferrolt"), "/data/Ferrolt");
  // The root already ends in a separator; adding another would give "//x".
  EXPECT_EQ(join_path("/", "x"), "/x");
}

TEST(LogFilesTest, TheFolderComesFromXdgDataHomeOrHome) {
  TempDir temp;
  const std::string data = temp / "data";
  const std::string home = temp / "home";
  struct Case {
    const char* name;
    std::optional<std::string> xdg_data_home;
    std::optional<std::string> home;
    std::string expected;  // empty: no folder
  };
  // The test itself makes neither folder. The first case therefore needs the whole chain down to
  // logs created, and the second meets a folder that already exists.
  const Case cases[] = {
      {"XDG_DATA_HOME wins", data, home, data + "/Ferrolt/logs"},
      {"a trailing separator is not doubled", data + "/", home, data + "/Ferrolt/logs"},
      {"a relative XDG_DATA_HOME is ignored", std::string("relative/data"), home,
       home + "/.local/share/Ferrolt/logs"},
      {"an empty XDG_DATA_HOME is ignored", std::string(""), home,
       home + "/.local/share/Ferrolt/logs"},
      {"HOME alone", std::nullopt, home, home + "/.local/share/Ferrolt/logs"},
      {"neither set", std::nullopt, std::nullopt, ""},
      {"both relative", std::string("a"), std::string("b"), ""},
      {"both empty", std::string(""), std::string(""), ""},
  };
  for (const Case& c : cases) {
    // Both variables are set or removed for each case, since values left by the case before would
    // otherwise decide the result.
    set_or_unset("XDG_DATA_HOME", c.xdg_data_home);
    set_or_unset("HOME", c.home);
    const std::string folder = resolve_log_folder();
    EXPECT_EQ(folder, c.expected) << c.name;
    if (!c.expected.empty()) {
      struct stat info {};
      // A correct path is not enough: the folder must exist on disk by the time its name is
      // returned.
      EXPECT_TRUE(::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) << c.name;
    }
  }
}

TEST(LogFilesTest, AnExistingFolderIsKeptAndABlockedOneFails) {
  TempDir temp;
  ferrolt::test::write_file(temp / "data/Ferrolt/logs/FerroltETS2-20240101.jsonl", "old\n");
  setenv("XDG_DATA_HOME", (temp / "data").c_str(), 1);
  EXPECT_EQ(resolve_log_folder(), temp / "data/Ferrolt/logs");
  EXPECT_EQ(ferrolt::test::read_file(temp / "data/Ferrolt/logs/FerroltETS2-20240101.jsonl"),
            "old\n");

  // A plain file where a folder should be.
  ferrolt::test::write_file(temp / "blocked/Ferrolt", "not a folder");
  setenv("XDG_DATA_HOME", (temp / "blocked").c_str(), 1);
  EXPECT_EQ(resolve_log_folder(), "");
  // Here the obstacle sits at the last level, where a check for mere existence would accept the
  // plain file as the log folder.
  ferrolt::test::write_file(temp / "blocked2/Ferrolt/logs", "not a folder");
  setenv("XDG_DATA_HOME", (temp / "blocked2").c_str(), 1);
  EXPECT_EQ(resolve_log_folder(), "");
}

TEST(LogFilesTest, TheEventLogIsNamedByTheLocalDate) {
  // 2023-11-14 22:13:20 UTC, already the 15th nine hours east.
  const std::time_t when = 1700000000;
  // The C library need not reread TZ when it converts a time, so tzset follows each change.
  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_EQ(event_log_file_name(when), "FerroltETS2-20231114.jsonl");
  // POSIX offsets count westward, so -9 means nine hours ahead of UTC: 22:13 becomes 07:13 the
  // next day.
  setenv("TZ", "JST-9", 1);
  tzset();
  EXPECT_EQ(event_log_file_name(when), "FerroltETS2-20231115.jsonl");
  // 12 bytes of prefix, 8 date digits and 6 bytes of extension.
  EXPECT_EQ(event_log_file_name(when).size(), 26u);
}

TEST(LogFilesTest, TheLiveSnapshotIsReplacedWhole) {
  TempDir temp;
  const LivePaths paths = live_paths(temp.path());
  EXPECT_EQ(paths.live, temp / "FerroltETS2-live.json");
  EXPECT_EQ(paths.temporary, temp / "FerroltETS2-live.json.tmp");

  EXPECT_TRUE(replace_live_snapshot(paths, "{\"n\":1}"));
  // The line feed is added by the function, not the caller.
  EXPECT_EQ(ferrolt::test::read_file(paths.live), "{\"n\":1}\n");
  EXPECT_FALSE(ferrolt::test::exists(paths.temporary));
  // The second call starts with a live file present, which must be replaced and not extended.
  EXPECT_TRUE(replace_live_snapshot(paths, "{\"n\":2}"));
  EXPECT_EQ(ferrolt::test::read_file(paths.live), "{\"n\":2}\n");

  // When the temporary file cannot be written the last good snapshot stays.
  ferrolt::test::make_dirs(paths.temporary);
  // A folder now holds the temporary name, so opening it for writing fails whatever the user's
  // permissions.
  EXPECT_FALSE(replace_live_snapshot(paths, "{\"n\":3}"));
  EXPECT_EQ(ferrolt::test::read_file(paths.live), "{\"n\":2}\n");
}

}  // namespace
}  // namespace ferrolt::plugin
