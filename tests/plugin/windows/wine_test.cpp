// The Windows plugin under Wine, in a prefix laid out as Proton lays out a
// game's prefix (steamapps/compatdata/227300/pfx, profile steamuser): the
// lifecycle and overflow cases of the Windows test program, the drive
// library replayed into the DLL and into the .so with the same records, and
// the files where the Deck tool looks for them. All cases share one prefix:
// its first start takes seconds.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "discovery/discovery.h"
#include "support.h"

namespace ferrolt::test {
namespace {

namespace fs = std::filesystem;

// Sets up one temporary Wine prefix, runs Windows programs in it and compares their output and
// files with what the Linux build gives. WinePrefix does the setup once before the first test and
// runs the lifecycle program there; the parameterised tests then just look up their line in the
// stored output. The other tests start programs of their own in the same prefix and read the logs
// from its profile folder, so they clear that folder around their work. If the build or Wine is
// missing, a skip reason is set, no prefix exists and the fixture skips its tests.
const std::string windows_bin = FERROLT_WINDOWS_BIN;

// The same file seen from inside Wine, through its Z: drive.
std::string windows_path(const std::string& path) {
  // Needs an absolute path: /tmp/a.drive becomes Z:\tmp\a.drive.
  std::string result = "Z:" + path;
  std::replace(result.begin(), result.end(), '/', '\\');
  return result;
}

std::vector<std::string> drive_files() {
  std::vector<std::string> drives;
  for (const auto& entry : fs::directory_iterator(FERROLT_DRIVES_FOLDER)) {
    if (entry.path().extension() == ".drive") drives.push_back(entry.path().string());
  }
  // A directory is listed in no fixed order. Sorting makes the runs repeatable and any failure
  // easier to compare with an earlier one.
  std::sort(drives.begin(), drives.end());
  return drives;
}

// Wall-clock times and the session id differ between any two loads.
std::string without_load_members(const std::string& line) {
  // Anchored at the start, so a "t" further inside a record is still compared. A line that begins
  // {"t":123, becomes {"t":T, on both sides.
  static const std::regex time("^\\{\"t\":[0-9]+,");
  static const std::regex session("\"session\":\"[0-9a-f]{32}\"");
  return std::regex_replace(std::regex_replace(line, time, "{\"t\":T,"), session,
                            "\"session\":\"S\"");
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t from = 0; from < text.size();) {
    const size_t end = text.find('\n', from);
    lines.push_back(text.substr(from, end - from));
    // A last line without a newline is kept: "a\nb" gives a and b, while "a\n" gives just a.
    if (end == std::string::npos) break;
    from = end + 1;
  }
  return lines;
}

// The one event log of a folder and its text.
std::string event_log_in(const fs::path& folder, std::string* name = nullptr) {
  static const std::regex pattern("FerroltETS2-[0-9]{8}\\.jsonl");
  std::string text;
  int found = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (!std::regex_match(entry.path().filename().string(), pattern)) continue;
    ++found;
    text = read_file(entry.path()).value_or("");
    if (name != nullptr) *name = entry.path().filename();
  }
  // This does not stop the caller. With no log the text is empty, and the callers' own checks on
  // the number of records then fail.
  EXPECT_EQ(found, 1) << "one event log in " << folder;
  return text;
}

// One Wine prefix for the whole program, laid out as Proton lays it out.
class WinePrefix : public testing::Environment {
 public:
  void SetUp() override {
    if (windows_bin.empty()) {
      skip_reason = "mingw-w64 is not installed: no Windows build";
      return;
    }
    if (std::string(FERROLT_WINE).empty()) {
      skip_reason = "Wine (wine64) is not installed";
      return;
    }
    // Created after the skip checks, so an empty root means that there is no prefix.
    root = std::make_unique<TempDir>();
    const std::string steam = home() + "/.local/share/Steam";
    // The Deck tool is later pointed at this home and installs the DLL into a plugins folder below
    // this one, so the game's folder has to be there.
    make_dirs(steam + "/steamapps/common/Euro Truck Simulator 2/bin/win_x64");
    make_dirs(prefix());
    // The first run starts the prefix, and runs every lifecycle case.
    cases = wine(windows_bin + "/plugin_lifecycle_cases.exe", {});
  }

  void TearDown() override {
    // The prefix's background processes are ended before their folder is deleted. prefix() reads
    // root, so this has to come before the reset.
    if (root && !std::string(FERROLT_WINESERVER).empty()) {
      run(FERROLT_WINESERVER, {"-k"}, {{"WINEPREFIX", prefix()}});
    }
    root.reset();
  }

  // Reads root, so this and the paths built on it are valid only between the end of the skip
  // checks in SetUp and TearDown.
  static std::string home() { return *root / "home"; }
  static std::string prefix() {
    return home() + "/.local/share/Steam/steamapps/compatdata/227300/pfx";
  }
  static std::string proton_logs() {
    return prefix() + "/drive_c/users/steamuser/AppData/Local/Ferrolt/logs";
  }

  // Runs a Windows program in the prefix, headless, as the profile
  // steamuser, for at most two minutes. Its output goes through files: the
  // prefix's background processes would hold a pipe open long after the
  // program ends.
  static RunResult wine(const std::string& program, const std::vector<std::string>& args) {
    const std::string out = *root / "wine.out";
    const std::string err = *root / "wine.err";
    // The shell gets Wine as $0 and the program with its arguments as $@, so paths with spaces
    // need no quoting. exec puts timeout in the shell's place, which makes its exit status the
    // result; after 120 seconds it asks the program to stop and five seconds later kills it.
    std::vector<std::string> shell_args{
        "-c", "exec timeout -k 5 120 \"$0\" \"$@\" >\"$WINE_OUT\" 2>\"$WINE_ERR\"", FERROLT_WINE,
        windows_path(program)};
    shell_args.insert(shell_args.end(), args.begin(), args.end());
    // USER and LOGNAME decide the profile folder, which has to be the steamuser in proton_logs().
    // Disabling mscoree and mshtml keeps a new prefix from offering to install Mono and Gecko,
    // which would wait for an answer.
    RunResult result = run("/bin/sh", shell_args,
                           {{"WINEPREFIX", prefix()},
                            {"WINEDEBUG", "-all"},
                            {"WINEDLLOVERRIDES", "mscoree,mshtml="},
                            {"USER", "steamuser"},
                            {"LOGNAME", "steamuser"},
                            {"DISPLAY", std::nullopt},
                            {"WAYLAND_DISPLAY", std::nullopt},
                            {"WINE_OUT", out},
                            {"WINE_ERR", err}});
    // The shell's own output is empty because of the redirection, so the text of the two files
    // takes its place. Each call overwrites them.
    result.out = read_file(out).value_or("");
    result.err = read_file(err).value_or("");
    return result;
  }

  static inline std::unique_ptr<TempDir> root;
  // Empty while the prefix can be used; the fixture skips its tests on any other value.
  static inline std::string skip_reason;
  // The result of the single lifecycle run, shared by the parameterised tests.
  static inline RunResult cases;
};

// Registered while globals are initialised, before the tests are run. GoogleTest takes ownership
// of the object and deletes it.
testing::Environment* const wine_prefix = testing::AddGlobalTestEnvironment(new WinePrefix);

class WindowsPlugin : public testing::Test {
 protected:
  void SetUp() override {
    // Comes before any use of root(), which dereferences a pointer that is null when the setup was
    // skipped.
    if (!WinePrefix::skip_reason.empty()) GTEST_SKIP() << WinePrefix::skip_reason;
  }

  static TempDir& root() { return *WinePrefix::root; }
  static std::string home() { return WinePrefix::home(); }
  static std::string proton_logs() { return WinePrefix::proton_logs(); }
  static RunResult wine(const std::string& program, const std::vector<std::string>& args) {
    return WinePrefix::wine(program, args);
  }
  static void remove_proton_logs() {
    std::error_code ignored;
    // Removes the Ferrolt folder above logs, so the next load starts as on a new profile.
    fs::remove_all(fs::path(proton_logs()).parent_path(), ignored);
  }
};

class WindowsLifecycle : public WindowsPlugin, public testing::WithParamInterface<const char*> {};

TEST_P(WindowsLifecycle, CaseHolds) {
  const std::string name = GetParam();
  // The program's standard output is a text stream: its lines end in "\r\n".
  std::string output = WinePrefix::cases.out;
  output.erase(std::remove(output.begin(), output.end(), '\r'), output.end());
  const std::vector<std::string> lines = lines_of(output);
  // The whole line has to match, so a FAIL line, or a case that was never reached, fails here. The
  // exit status is only shown: one failed case must not fail the others.
  const bool passed = std::find(lines.begin(), lines.end(), "ok " + name) != lines.end();
  EXPECT_TRUE(passed) << "exit " << WinePrefix::cases.status << "\n"
                      << WinePrefix::cases.out << WinePrefix::cases.err;
}

// The names must be spelled as in the program's table of cases; one it does not know has no ok
// line and fails.
INSTANTIATE_TEST_SUITE_P(UnderWine, WindowsLifecycle,
                         testing::Values("init_and_shutdown_repeated",
                                         "init_again_replaces_the_running_load",
                                         "refused_registration", "disabled_plugin",
                                         "unload_without_shutdown", "overflow",
                                         "non_ascii_folder"));

TEST_F(WindowsPlugin, AProcessEndingDuringALoadEndsCleanly) {
  const RunResult ended =
      wine(windows_bin + "/plugin_lifecycle_cases.exe", {"--exit-with-a-load-running"});
  EXPECT_EQ(ended.status, 0) << ended.out << ended.err;
  EXPECT_NE(ended.out.find("ok exit_with_a_load_running"), std::string::npos) << ended.out;
  std::string name;
  const std::vector<std::string> records = lines_of(event_log_in(proton_logs(), &name));
  // Two records are plugin_loaded and plugin_ready: the process ended without a shutdown, so there
  // is no plugin_unloaded.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_NE(records[1].find("\"type\":\"plugin_ready\""), std::string::npos);
  remove_proton_logs();
}

TEST_F(WindowsPlugin, EveryDriveGivesTheSameRecordsFromTheDllAsFromTheSo) {
  remove_proton_logs();
  const std::vector<std::string> drives = drive_files();
  ASSERT_GE(drives.size(), 14u);

  const std::string linux_out = root() / "linux-loads";
  std::vector<std::string> linux_args{"--keep-logs", linux_out};
  linux_args.insert(linux_args.end(), drives.begin(), drives.end());
  // The data folder is redirected into the temporary one, so the native loads do not write to the
  // real user's.
  const RunResult native =
      run(FERROLT_REPLAY_BINARY, linux_args, {{"XDG_DATA_HOME", root() / "linux-data"}});
  ASSERT_EQ(native.status, 0) << native.err;

  const std::string windows_out = root() / "windows-loads";
  std::vector<std::string> windows_args{"--keep-logs", windows_path(windows_out)};
  // The drives go to both programs in the same order, because the kept folders are matched by
  // number and not by drive name.
  for (const std::string& drive : drives) windows_args.push_back(windows_path(drive));
  const RunResult windows = wine(windows_bin + "/ferrolt-replay-drive.exe", windows_args);
  ASSERT_EQ(windows.status, 0) << windows.out << windows.err;

  // The kept folders are numbered from 1, so folder 1 belongs to drives[0].
  for (size_t at = 1; at <= drives.size(); ++at) {
    const std::string drive = fs::path(drives[at - 1]).filename();
    const fs::path linux_load = fs::path(linux_out) / std::to_string(at);
    const fs::path windows_load = fs::path(windows_out) / std::to_string(at);
    std::string linux_name, windows_name;
    const std::vector<std::string> expected = lines_of(event_log_in(linux_load, &linux_name));
    const std::vector<std::string> actual = lines_of(event_log_in(windows_load, &windows_name));
    EXPECT_EQ(windows_name, linux_name) << drive;
    // Two logs that are both empty would compare as equal; the minimum rules that out.
    ASSERT_GE(expected.size(), 3u) << drive;
    ASSERT_EQ(actual.size(), expected.size()) << drive;
    for (size_t line = 0; line < expected.size(); ++line) {
      // Asserted, so a difference stops the test at its first record instead of repeating for the
      // records after it.
      ASSERT_EQ(without_load_members(actual[line]), without_load_members(expected[line]))
          << drive << ", record " << line + 1;
    }
    const std::string expected_live =
        read_file(linux_load / "FerroltETS2-live.json").value_or("(none)");
    const std::string actual_live =
        read_file(windows_load / "FerroltETS2-live.json").value_or("(none)");
    EXPECT_EQ(without_load_members(actual_live), without_load_members(expected_live)) << drive;
    // Also covers a snapshot missing on both sides: "(none)" equals "(none)" above but does not
    // have this ending.
    EXPECT_TRUE(actual_live.ends_with("\"unloaded\":true}\n")) << drive << ": " << actual_live;
  }
}

TEST_F(WindowsPlugin, TheDeckToolInstallsTheDllAndFindsItsLogsInTheProtonPrefix) {
  remove_proton_logs();
  const std::string data = root() / "deck-data";
  // Runs one command of the tool on the same data folder and home, so that status sees what
  // install left, and reads its output as JSON.
  auto deck = [&](const std::string& command) {
    const RunResult result = run(FERROLT_DECK_BINARY, {command, "--data", data, "--plugin-files",
                                                       FERROLT_PLUGIN_FILES, "--home", home()});
    EXPECT_EQ(result.status, 0) << command << ": " << result.out << result.err;
    return nlohmann::json::parse(result.out);
  };
  EXPECT_EQ(deck("install")["written"], 1);
  const std::string installed =
      home() +
      "/.local/share/Steam/steamapps/common/Euro Truck Simulator 2/bin/win_x64/plugins/"
      "FerroltETS2.dll";
  ASSERT_EQ(read_file(installed), read_file(windows_bin + "/FerroltETS2.dll"))
      << "the real DLL is installed";

  // The game loads the installed DLL and drives an evening.
  const RunResult drive =
      wine(windows_bin + "/ferrolt-replay-drive.exe",
           {"--library", windows_path(installed),
            windows_path(std::string(FERROLT_DRIVES_FOLDER) + "/evening_run.drive")});
  ASSERT_EQ(drive.status, 0) << drive.out << drive.err;

  // The whole list is compared: the tool has to find this folder and report no other one.
  EXPECT_EQ(log_folders(home()), (std::vector<LogFolder>{{"proton-eut2", proton_logs()}}));
  std::string name;
  const std::string log = event_log_in(proton_logs(), &name);
  const std::vector<std::string> records = lines_of(log);
  ASSERT_GT(records.size(), 50u);
  EXPECT_NE(records.front().find("\"type\":\"plugin_loaded\""), std::string::npos);
  EXPECT_NE(records.back().find("\"type\":\"plugin_unloaded\""), std::string::npos);
  EXPECT_TRUE(read_file(proton_logs() + "/FerroltETS2-live.json")
                  .value_or("")
                  .ends_with(",\"paused\":true,\"unloaded\":true}\n"));

  const nlohmann::json status = deck("status");
  // Nothing has taken records from the log yet, so the waiting bytes are its full size, line ends
  // included.
  EXPECT_EQ(status["waiting_bytes"], log.size()) << status.dump();
  EXPECT_FALSE(status["last_log_ms"].is_null()) << status.dump();
  ASSERT_EQ(status["plugins"].size(), 1u) << status.dump();
  EXPECT_EQ(status["plugins"][0]["version"], "proton");
  EXPECT_EQ(status["plugins"][0]["installed"], true);
  EXPECT_EQ(status["plugins"][0]["current"], true);
  remove_proton_logs();
}

}  // namespace
}  // namespace ferrolt::test
