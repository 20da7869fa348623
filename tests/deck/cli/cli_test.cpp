// The run frame, through the built binary: arguments, printed line, exit
// status and the files left in the data folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support.h"

namespace ferrolt {
namespace {

using test::exists;
using test::read_file;
using test::run;
using test::RunResult;
using test::TempDir;

// Starts the built tool as a child process and compares its printed text byte for byte, so a
// change in JSON key order or spacing shows up here. A table covers how the arguments are read;
// later tests seed state.json and config.json, run a command and read the files back to see what
// was kept, defaulted or reset. Each test works in its own TempDir, so none depends on another
// having run. The output failure tests go through /bin/sh, which can replace or close standard
// output before the tool starts. The line below is the whole answer to a usage error, which exits
// with status 2.
const std::string usage_line =
    "{\"error\":\"usage: ferrolt-deck <command> --data DIR --plugin-files DIR [--home DIR]\","
    "\"ok\":false}\n";

// Without changes the child must find HOME in the inherited environment: cases such as photos-off
// pass no --home and still expect success. A std::nullopt value unsets a variable.
RunResult deck(const std::vector<std::string>& args, const test::EnvChanges& env = {}) {
  return run(FERROLT_DECK_BINARY, args, env);
}

// One run and what it must leave behind. Status and files are checked separately because they
// don't go together: an unknown command ends with status 1, yet both records are written.
struct LineCase {
  const char* name;
  std::vector<std::string> args;  // "{D}" stands for the data folder, "{P}" for plugin files
  test::EnvChanges env;
  std::string out;
  int status;
  // True expects both state.json and config.json; false expects that even the data folder was not
  // created.
  bool data_written;
};

TEST(CommandLine, PrintsOneLineAndExitStatus) {
  const std::string home = "/nonexistent-home";
  // An option takes the next argument as its value whatever that looks like. In "--plugin-files
  // --data {D}" the plugin folder becomes "--data" and {D} is a stray argument, so no data folder
  // is set and the usage line follows. An option at the very end has no value and also cancels an
  // earlier one.
  const LineCase cases[] = {
      {"no command: --data is the command",
       {"--data", "{D}", "--plugin-files", "{P}"},
       {},
       usage_line,
       2,
       false},
      {"empty command",
       {"", "--data", "{D}", "--plugin-files", "{P}"},
       {},
       "{\"error\":\"unknown command \",\"ok\":false}\n",
       1,
       true},
      {"HOME unset and no --home",
       {"photos-on", "--data", "{D}", "--plugin-files", "{P}"},
       {{"HOME", std::nullopt}},
       usage_line,
       2,
       false},
      {"--home given while HOME is unset",
       {"photos-on", "--data", "{D}", "--plugin-files", "{P}", "--home", home},
       {{"HOME", std::nullopt}},
       "{\"ok\":true,\"photos_off\":false}\n",
       0,
       true},
      {"trailing --home discards HOME",
       {"status", "--data", "{D}", "--plugin-files", "{P}", "--home"},
       {},
       usage_line,
       2,
       false},
      {"trailing --data discards an earlier one",
       {"photos-on", "--data", "{D}", "--plugin-files", "{P}", "--data"},
       {},
       usage_line,
       2,
       false},
      {"capitalised command",
       {"Sync", "--data", "{D}", "--plugin-files", "{P}"},
       {},
       "{\"error\":\"unknown command Sync\",\"ok\":false}\n",
       1,
       true},
      {"option swallows the next option's name",
       {"photos-on", "--plugin-files", "--data", "{D}"},
       {},
       usage_line,
       2,
       false},
      {"option value that looks like an option",
       {"photos-off", "--data", "{D}", "--plugin-files", "--home"},
       {},
       "{\"ok\":true,\"photos_off\":true}\n",
       0,
       true},
      {"unknown arguments are ignored",
       {"photos-off", "-x", "--data", "{D}", "stray", "--plugin-files", "{P}", "--verbose"},
       {},
       "{\"ok\":true,\"photos_off\":true}\n",
       0,
       true},
      {"sync without a link sends nothing",
       {"sync", "--data", "{D}", "--plugin-files", "{P}"},
       {},
       "{\"more\":false,\"ok\":true,\"sent\":0}\n",
       0,
       true},
      {"unpair needs no service",
       {"unpair", "--data", "{D}", "--plugin-files", "{P}"},
       {},
       "{\"ok\":true}\n",
       0,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, or files left by one case would satisfy or break the existence
    // checks of the next.
    TempDir dir;
    const std::string data = dir / "data";
    std::vector<std::string> args;
    for (const auto& arg : c.args) {
      // Only an argument that equals a placeholder exactly is replaced. Neither folder is created
      // here, so a data folder found afterwards was made by the tool.
      args.push_back(arg == "{D}" ? data : arg == "{P}" ? dir / "plugins" : arg);
    }
    const RunResult result = deck(args, c.env);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.status, c.status);
    // Failures too are reported on standard output as JSON; standard error stays empty.
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(exists(data + "/state.json"), c.data_written);
    EXPECT_EQ(exists(data + "/config.json"), c.data_written);
    if (!c.data_written) {
      EXPECT_FALSE(exists(data)) << "a usage error must create nothing";
    }
  }
}

TEST(CommandLine, LaterDataOptionWins) {
  TempDir dir;
  const RunResult result =
      deck({"photos-off", "--data", dir / "a", "--data", dir / "b", "--plugin-files", dir / "p"});
  EXPECT_EQ(result.status, 0);
  // The earlier folder is not even created, so the options are settled before anything touches the
  // disk.
  EXPECT_FALSE(exists(dir / "a"));
  EXPECT_TRUE(exists(dir / "b/config.json"));
}

TEST(CommandLine, PhotoSwitchPersistsAndRepeats) {
  TempDir dir;
  const std::vector<std::string> off = {"photos-off", "--data", dir / "d", "--plugin-files", "p"};
  // The second run starts from a saved true and must answer exactly as the first did.
  for (int i = 0; i < 2; ++i) {
    const RunResult result = deck(off);
    EXPECT_EQ(result.out, "{\"ok\":true,\"photos_off\":true}\n");
    EXPECT_EQ(result.status, 0);
  }
  // The full text pins the layout: two-space indents, unset values written as null, no newline at
  // the end.
  EXPECT_EQ(read_file(dir / "d/config.json"),
            "{\n  \"device_id\": null,\n  \"token\": null,\n  \"pc_key\": null,\n"
            "  \"photos_off\": true\n}");
  EXPECT_EQ(deck({"photos-on", "--data", dir / "d", "--plugin-files", "p"}).out,
            "{\"ok\":true,\"photos_off\":false}\n");
  EXPECT_NE(read_file(dir / "d/config.json")->find("\"photos_off\": false"), std::string::npos);
}

// An unknown command is used because it changes nothing itself, so what differs afterwards comes
// from loading and saving alone.
TEST(CommandLine, EveryRunRewritesBothFilesInFull) {
  TempDir dir;
  test::write_file(dir / "d/state.json", R"({"offsets":{"k":3},"next_seq":5,"game_logs":{}})");
  // "token" must survive, the unknown "extra" must vanish, and the absent keys must appear with
  // their defaults.
  test::write_file(dir / "d/config.json", R"({"token":"abc","extra":1})");
  ::chmod((dir / "d/state.json").c_str(), 0644);
  const RunResult result = deck({"frob", "--data", dir / "d", "--plugin-files", "p"});
  EXPECT_EQ(result.out, "{\"error\":\"unknown command frob\",\"ok\":false}\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(read_file(dir / "d/state.json"),
            "{\n  \"offsets\": {\n    \"k\": 3\n  },\n  \"next_seq\": 5,\n  \"game_logs\": {},\n"
            "  \"pairing\": null,\n  \"last_upload_ms\": null,\n  \"last_error\": null,\n"
            "  \"photos\": {},\n  \"photos_since_ms\": null,\n  \"pc_photos\": null,\n"
            "  \"last_photo_ms\": null\n}");
  EXPECT_EQ(read_file(dir / "d/config.json"),
            "{\n  \"device_id\": null,\n  \"token\": \"abc\",\n  \"pc_key\": null,\n"
            "  \"photos_off\": false\n}");
  // state.json was seeded with mode 0644, so 0600 shows that a save doesn't keep the old file's
  // mode.
  EXPECT_EQ(test::file_mode(dir / "d/state.json"), 0600u);
  EXPECT_EQ(test::file_mode(dir / "d/config.json"), 0600u);
}

// A record followed by anything but JSON white space is damaged; a NUL byte
// (what a crash may leave at the end of a file) is no white space.
TEST(CommandLine, RecordsFollowedByOtherBytesLoadAsDefaults) {
  using namespace std::string_literals;
  TempDir dir;
  // The s suffix keeps the NUL as part of the string; a plain literal converted to std::string
  // would end before it.
  test::write_file(dir / "d/state.json", "{\"offsets\":{},\"next_seq\":5,\"game_logs\":{}}\0"s);
  test::write_file(dir / "d/config.json", "{\"token\":\"t\"}\n\0{\"token\":\"u\"}"s);
  const RunResult result = deck({"photos-off", "--data", dir / "d", "--plugin-files", "p"});
  EXPECT_EQ(result.status, 0);
  // 0 instead of the seeded 5: the damaged record is dropped whole, not read up to the damage, and
  // the command still succeeds.
  EXPECT_NE(read_file(dir / "d/state.json")->find("\"next_seq\": 0,"), std::string::npos);
  EXPECT_NE(read_file(dir / "d/config.json")->find("\"token\": null,"), std::string::npos);
}

TEST(CommandLine, DataFolderIsCreatedWithParents) {
  TempDir dir;
  const RunResult result = deck({"photos-on", "--data", dir / "x/y/z", "--plugin-files", "p"});
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(exists(dir / "x/y/z/state.json"));
}

// With the data folder unusable every save fails: a command whose change is
// lost says so; one that changed nothing, or failed anyway, keeps its result.
TEST(CommandLine, AChangeThatCannotBeSavedIsReportedAsAFailure) {
  TempDir dir;
  // A regular file as a parent makes "file/d" impossible to create, which fails with ENOTDIR,
  // error 20 on Linux.
  test::write_file(dir / "file", "not a folder");
  // photos_off is false by default, so photos-on changes nothing and keeps its success, while
  // photos-off loses a change and must fail.
  const struct {
    std::string command, out;
    int status;
  } cases[] = {
      {"photos-off", "{\"error\":\"Not a directory (os error 20)\",\"ok\":false}\n", 1},
      {"photos-on", "{\"ok\":true,\"photos_off\":false}\n", 0},
      {"unpair", "{\"ok\":true}\n", 0},
      {"frob", "{\"error\":\"unknown command frob\",\"ok\":false}\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const RunResult result = deck({c.command, "--data", dir / "file/d", "--plugin-files", "p"});
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.status, c.status);
  }
}

TEST(CommandLine, InvalidUtf8CommandIsReportedAsValidUtf8) {
  TempDir dir;
  // 0xFF is never valid in UTF-8, and 0xC3 opens a two-byte sequence that the end of the argument
  // cuts short. Each becomes one U+FFFD, the bytes EF BF BD.
  const RunResult result = deck({"sy\xFFnc\xC3", "--data", dir / "d", "--plugin-files", "p"});
  EXPECT_EQ(result.out,
            "{\"error\":\"unknown command sy\xEF\xBF\xBDnc\xEF\xBF\xBD\",\"ok\":false}\n");
  EXPECT_EQ(result.status, 1);
}

TEST(CommandLine, ControlCharactersInTheCommandAreEscaped) {
  TempDir dir;
  const RunResult result = deck({"a\"b\\c\td\x01/", "--data", dir / "d", "--plugin-files", "p"});
  EXPECT_EQ(result.out, "{\"error\":\"unknown command a\\\"b\\\\c\\td\\u0001/\",\"ok\":false}\n");
}

TEST(CommandLine, UnwritableStandardOutputGivesStatusOne) {
  TempDir dir;
  // The shell receives the binary as $0 and its arguments as "$@"; exec replaces the shell, so the
  // status seen is the tool's own. Writes to /dev/full fail with "no space left".
  const std::string redirect = "exec \"$0\" \"$@\" >/dev/full";
  for (const char* command : {"photos-on", "frob"}) {
    const RunResult result = run("/bin/sh", {"-c", redirect, FERROLT_DECK_BINARY, command, "--data",
                                             dir / "d", "--plugin-files", "p"});
    EXPECT_EQ(result.status, 1) << command;
    // The records are on disk although the answer could not be printed.
    EXPECT_TRUE(exists(dir / "d/config.json"));
  }
  // --plugin-files is missing, which would normally give status 2; the failed write of the usage
  // line turns it into 1.
  const RunResult usage =
      run("/bin/sh", {"-c", redirect, FERROLT_DECK_BINARY, "photos-on", "--data", dir / "e"});
  EXPECT_EQ(usage.status, 1);
  EXPECT_FALSE(exists(dir / "e"));
  // A closed pipe is a failed write too, not a death by signal.
  const RunResult closed =
      run("/bin/sh", {"-c", "exec \"$0\" \"$@\" >&-", FERROLT_DECK_BINARY, "photos-on", "--data",
                      dir / "d", "--plugin-files", "p"});
  EXPECT_EQ(closed.status, 1);
}

}  // namespace
}  // namespace ferrolt
