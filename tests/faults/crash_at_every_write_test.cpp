// Every Deck command that writes, run once per write point with the fault
// shim making that point fail (EIO, ENOSPC) or killing the process there:
// state.json and config.json are always the old or the new complete file,
// each plugin is the old or the new build, and a later clean run ends
// exactly where an undisturbed run ends.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "deck_fixture.h"
#include "state/state.h"

namespace ferrolt::test {
namespace {

const std::string ets2 = "Euro Truck Simulator 2";
const std::string old_state = R"({"offsets":{"native/FerroltETS2-20240501.jsonl":12},)"
                              R"("next_seq":7,"game_logs":{"eut2":5}})";
const std::string old_config = R"({"device_id":3,"token":"t","pc_key":null,"photos_off":true})";
const std::string old_so = "linux build v1";
const std::string new_so = "linux build v2, longer than the old one";
const std::string new_dll = "windows build v2";

struct Files {
  std::optional<std::string> state, config, so, dll;
  bool operator==(const Files&) const = default;
};

struct Deck : DeckFixture {
  std::string game = DeckFixture::install(steam_root(), ets2, {"linux_x64", "win_x64"});
  std::string so_path = game + "/bin/linux_x64/plugins/FerroltETS2.so";
  std::string dll_path = game + "/bin/win_x64/plugins/FerroltETS2.dll";

  Deck() {
    write_file(data + "/state.json", old_state);
    write_file(data + "/config.json", old_config);
    write_file(so_path, old_so);
    plugin_builds(new_so, new_dll);
  }

  Files files() const {
    return {read_file(data + "/state.json"), read_file(data + "/config.json"), read_file(so_path),
            read_file(dll_path)};
  }

  RunResult deck_with_fault(const std::string& command, long at, const std::string& mode,
                            const std::string& mark) const {
    const char* asan = std::getenv("ASAN_OPTIONS");
    return run(FERROLT_DECK_BINARY,
               {command, "--data", data, "--plugin-files", plugin_files, "--home", home},
               {{"LD_PRELOAD", FERROLT_FAULT_SHIM},
                {"FERROLT_FAULT_AT", std::to_string(at)},
                {"FERROLT_FAULT_MODE", mode},
                {"FERROLT_FAULT_MARK", mark},
                // The shim comes before the sanitizer runtime of a debug build.
                {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"}});
  }
};

void expect_old_or_new(const std::optional<std::string>& found,
                       const std::optional<std::string>& before,
                       const std::optional<std::string>& after, const char* what) {
  EXPECT_TRUE(found == before || found == after)
      << what << " is neither the old nor the new file: " << found.value_or("(missing)");
}

class CrashAtEveryWrite : public testing::TestWithParam<const char*> {};

TEST_P(CrashAtEveryWrite, LeavesOldOrNewFilesAndALaterRunFinishes) {
  const std::string command = GetParam();
  Files before, after;
  {
    const Deck reference;
    before = reference.files();
    const RunResult result = reference.deck(command);
    ASSERT_EQ(result.status, 0) << result.out;
    after = reference.files();
  }
  for (const std::string mode : {"eio", "enospc", "kill"}) {
    long at = 1;
    for (;; ++at) {
      SCOPED_TRACE(command + " with " + mode + " at write point " + std::to_string(at));
      ASSERT_LT(at, 200) << "the command never ran past its write points";
      const Deck deck;
      const std::string mark = deck.dir / "fault-struck";
      const RunResult result = deck.deck_with_fault(command, at, mode, mark);
      if (!exists(mark)) {
        // Every write point has been tried: this run was undisturbed.
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_EQ(deck.files(), after);
        break;
      }
      const Files found = deck.files();
      if (mode == "kill") {
        EXPECT_EQ(result.status, 128 + SIGKILL) << result.out << result.err;
      } else if (result.status == 0) {
        // A run that reports success has kept every change it made.
        EXPECT_TRUE(parse_state(found.state.value_or("")) == parse_state(after.state.value_or("")))
            << result.out;
        EXPECT_TRUE(parse_config(found.config.value_or("")) ==
                    parse_config(after.config.value_or("")))
            << result.out;
      }
      expect_old_or_new(found.state, before.state, after.state, "state.json");
      expect_old_or_new(found.config, before.config, after.config, "config.json");
      expect_old_or_new(found.so, before.so, after.so, "FerroltETS2.so");
      expect_old_or_new(found.dll, before.dll, after.dll, "FerroltETS2.dll");
      if (found.so != before.so) {
        EXPECT_EQ(file_mode(deck.so_path), 0755u);
      }

      const RunResult again = deck.deck(command);
      EXPECT_EQ(again.status, 0) << again.out;
      EXPECT_EQ(deck.files(), after);
    }
    // Each command that changes the data folder has write points: the saves
    // at least. status only reads: it leaves every file as it was.
    if (command == "status") {
      EXPECT_EQ(before, after);
    } else {
      EXPECT_GT(at, 4) << mode;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Commands, CrashAtEveryWrite,
                         // sync stops at the damaged PC key, before any request.
                         testing::Values("photos-on", "photos-off", "status", "install", "unpair",
                                         "sync"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           for (char& c : name) {
                             if (c == '-') c = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace ferrolt::test
