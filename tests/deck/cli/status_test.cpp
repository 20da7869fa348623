// `status`, through the built binary on fixture homes.
#include <gtest/gtest.h>

#include <ctime>
#include <nlohmann/json.hpp>

#include "deck_fixture.h"

namespace ferrolt::test {
namespace {

// Serves both as the game name handed to `install` and as the last part of expected folder paths,
// so a change here moves both sides of those checks together.
const std::string ets2 = "Euro Truck Simulator 2";
const std::string ats = "American Truck Simulator";

// Wall-clock time in whole milliseconds: the nanosecond part is divided as an integer, so 1 s and
// 999999 ns gives 1000. The `1000LL` keeps the product in 64 bits.
long long now_ms() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

// Runs `status` and hands back its parsed report. The exit code is checked with EXPECT because
// ASSERT cannot be used in a function that returns a value; output that is no JSON makes `parse`
// throw, which fails the test too.
nlohmann::json status_of(const DeckFixture& fixture) {
  const RunResult result = fixture.deck("status");
  EXPECT_EQ(result.status, 0) << result.out;
  return nlohmann::json::parse(result.out);
}

// Builds a state.json without log offsets and splices `members` in before the closing brace. The
// text must begin with a comma, as in `,"last_upload_ms":5`, or the result is not valid JSON.
std::string state_with(const std::string& members) {
  return R"({"offsets":{},"next_seq":0,"game_logs":{})" + members + "}";
}

TEST(Status, FreshDeckGivesTheEmptyReportInKeyOrder) {
  DeckFixture fixture;
  const RunResult result = fixture.deck("status");
  // Compared as raw text, since parsing would hide the key order, the missing spaces and the final
  // newline. The version is part of the literal and has to follow the one the binary reports.
  EXPECT_EQ(result.out,
            "{\"game_running\":false,\"games_found\":0,\"last_error\":null,\"last_log_ms\":null,"
            "\"last_photo_ms\":null,\"last_upload_ms\":null,\"linked\":false,\"ok\":true,"
            "\"pairing\":null,\"pc_photos\":null,\"photos_off\":false,\"photos_waiting\":0,"
            "\"plugins\":[],\"version\":\"0.54.1\",\"waiting_bytes\":0}\n");
  EXPECT_EQ(result.status, 0);
}

TEST(Status, CopiesTheStoredRecords) {
  DeckFixture fixture;
  write_file(fixture.data + "/state.json",
             state_with(R"(,"last_upload_ms":5,"last_error":"Could not reach x.","pc_photos":true,)"
                        R"("last_photo_ms":6)"));
  write_file(fixture.data + "/config.json", R"({"token":"t","photos_off":true})");
  const auto status = status_of(fixture);
  EXPECT_EQ(status["linked"], true);
  EXPECT_EQ(status["photos_off"], true);
  EXPECT_EQ(status["last_upload_ms"], 5);
  EXPECT_EQ(status["last_error"], "Could not reach x.");
  EXPECT_EQ(status["pc_photos"], true);
  EXPECT_EQ(status["last_photo_ms"], 6);
}

// The middle case sits exactly on the limit: the code is at least 600000 ms old when the program
// looks, however fast it starts. The first keeps a minute of slack for a slow run. The negative
// age puts the creation an hour in the future, as after a clock set back, and the code still
// shows.
TEST(Status, ShowsAPendingCodeForTenMinutes) {
  struct Case {
    long long age_ms;
    bool shown;
  };
  const Case cases[] = {{9 * 60000, true}, {10 * 60000, false}, {-3600000, true}};
  for (const auto& c : cases) {
    DeckFixture fixture;
    const long long created = now_ms() - c.age_ms;
    write_file(fixture.data + "/state.json",
               state_with(R"(,"pairing":{"lookup":"ABCDEF","secret":"GHJKMNPQRSTV","poll":"p",)"
                          R"("created_ms":)" +
                          std::to_string(created) + "}"));
    const auto status = status_of(fixture);
    if (c.shown) {
      // The code is the lookup followed by the secret in groups of four: GHJKMNPQRSTV becomes
      // GHJK-MNPQ-RSTV. The whole object is compared, so a stored member such as `poll` turning up
      // in the report would fail here.
      EXPECT_EQ(status["pairing"], (nlohmann::json{{"code", "ABCDEF-GHJK-MNPQ-RSTV"},
                                                   {"expires_ms", created + 600000}}))
          << c.age_ms;
    } else {
      EXPECT_TRUE(status["pairing"].is_null()) << c.age_ms;
    }
  }
}

TEST(Status, ReportsEveryBuildWithInstalledAndCurrent) {
  DeckFixture fixture;
  fixture.plugin_builds();
  const std::string card = fixture.dir / "card";
  fixture.list_libraries({card});
  const std::string native = DeckFixture::install(fixture.steam_root(), ets2, {"linux_x64"});
  const std::string proton = DeckFixture::install(card, ats, {"win_x64"});
  DeckFixture::install(card, ets2, {});  // no build folder: counted as a game, no entry

  auto status = status_of(fixture);
  EXPECT_EQ(status["games_found"], 3);
  // The comparison depends on order: the game in the Steam root comes before the one on the card.
  // Three games are found but only two have a build folder, hence two entries.
  const nlohmann::json not_installed = {
      {{"current", false},
       {"folder", native},
       {"game", "eut2"},
       {"installed", false},
       {"version", "linux"}},
      {{"current", false},
       {"folder", proton},
       {"game", "ats"},
       {"installed", false},
       {"version", "proton"}},
  };
  EXPECT_EQ(status["plugins"], not_installed);

  // ASSERT, because the checks below mean nothing unless both plugins were written.
  ASSERT_EQ(fixture.deck("install").out, "{\"ok\":true,\"written\":2}\n");
  status = status_of(fixture);
  EXPECT_EQ(status["plugins"][0]["installed"], true);
  EXPECT_EQ(status["plugins"][0]["current"], true);
  EXPECT_EQ(status["plugins"][1]["current"], true);

  // A newer build in the plugin files folder; then a missing one.
  fixture.plugin_builds("linux build v2", "");
  ::unlink((fixture.plugin_files + "/FerroltETS2.dll").c_str());
  status = status_of(fixture);
  // `installed` stays true because the game folders still hold what the install wrote. `current`
  // turns false for the native build, whose source now differs, and for the Proton one, whose
  // source is gone.
  EXPECT_EQ(status["plugins"][0]["installed"], true);
  EXPECT_EQ(status["plugins"][0]["current"], false);
  EXPECT_EQ(status["plugins"][1]["installed"], true);
  EXPECT_EQ(status["plugins"][1]["current"], false);
}

// The byte FF can stand in a Linux folder name but not in UTF-8 text, so the report shows U+FFFD
// (EF BF BD) in its place. Parsing is itself a check, as the JSON library rejects ill-formed
// UTF-8.
TEST(Status, FolderWithInvalidUtf8IsReportedAsValidText) {
  DeckFixture fixture;
  const std::string home = fixture.dir / "h\xFF";
  DeckFixture::install(home + "/.local/share/Steam", ets2, {"linux_x64"});
  const RunResult result = run(
      FERROLT_DECK_BINARY,
      {"status", "--data", fixture.data, "--plugin-files", fixture.plugin_files, "--home", home});
  const auto status = nlohmann::json::parse(result.out);
  EXPECT_EQ(status["plugins"][0]["folder"],
            fixture.dir / "h\xEF\xBF\xBD/.local/share/Steam/steamapps/common/" + ets2);
}

class StatusLogs : public ::testing::Test {
 protected:
  DeckFixture fixture;
  // Initialised from `fixture.home`, so it must stay declared after `fixture`.
  std::string logs = fixture.home + "/.local/share/Ferrolt/logs";

  void log_file(const std::string& name, size_t size, long long modified_ms) {
    write_file(logs + "/" + name, std::string(size, 'x'));
    // Set last, because writing the file would move its modification time to the present.
    set_mtime_ms(logs + "/" + name, modified_ms);
  }
};

TEST_F(StatusLogs, WaitingBytesCountWhatWasNotSent) {
  const long long now = now_ms();
  log_file("FerroltETS2-20261201.jsonl", 1000, now - 60000);
  log_file("FerroltETS2-20261202.jsonl", 1000, now - 50000);
  log_file("FerroltETS2-20261203.jsonl", 700, now - 40000);
  log_file("FerroltETS2-2026120.jsonl", 5000, now);  // not an event-log name
  write_file(fixture.data + "/state.json",
             R"({"offsets":{"native/FerroltETS2-20261201.jsonl":600,)"
             R"("native/FerroltETS2-20261202.jsonl":1200},"next_seq":3,"game_logs":{}})");
  const auto status = status_of(fixture);
  // The first file has 1000 - 600 = 400 bytes left. The second has an offset beyond its size, 1200
  // against 1000, and counts as 0 rather than -200. The third has no offset and counts whole. The
  // seven-digit name adds neither its 5000 bytes nor its later time.
  EXPECT_EQ(status["waiting_bytes"], 400 + 0 + 700);
  EXPECT_EQ(status["last_log_ms"], now - 40000);
}

TEST_F(StatusLogs, BeforeTheFirstSyncOldLogsDoNotWait) {
  const long long now = now_ms();
  // 30 * 86400000, too large for a 32-bit int. The two files lie a minute on either side of this
  // age, so the time the test takes cannot move one across.
  const long long thirty_days = 2592000000LL;
  log_file("FerroltETS2-20261001.jsonl", 300, now - thirty_days - 60000);
  log_file("FerroltETS2-20261101.jsonl", 20, now - thirty_days + 60000);
  auto status = status_of(fixture);
  EXPECT_EQ(status["waiting_bytes"], 20);
  EXPECT_EQ(status["last_log_ms"], now - thirty_days + 60000);

  // Once something was sent the age limit no longer applies.
  write_file(fixture.data + "/state.json",
             R"({"offsets":{"native/other":1},"next_seq":1,"game_logs":{}})");
  status = status_of(fixture);
  // Both files count now, 300 + 20, although the recorded offset belongs to neither of them.
  EXPECT_EQ(status["waiting_bytes"], 320);
}

TEST_F(StatusLogs, LastLogCoversOldFilesAndProtonFolders) {
  // `40LL` makes the multiplication 64-bit; 40 * 86400000 is 3456000000 and would overflow an int.
  const long long old = now_ms() - 40LL * 86400000;
  log_file("FerroltETS2-20250101.jsonl", 10, old);
  const std::string prefix_logs =
      fixture.steam_root() +
      "/steamapps/compatdata/270880/pfx/drive_c/users/steamuser/AppData/Local/Ferrolt/logs";
  DeckFixture::install(fixture.steam_root(), ats, {"win_x64"});
  write_file(prefix_logs + "/FerroltETS2-20250102.jsonl", "abc\n");
  set_mtime_ms(prefix_logs + "/FerroltETS2-20250102.jsonl", old + 5);
  write_file(
      fixture.data + "/state.json",
      R"({"offsets":{"proton-ats/FerroltETS2-20250102.jsonl":1},"next_seq":1,"game_logs":{}})");
  const auto status = status_of(fixture);
  EXPECT_EQ(status["last_log_ms"], old + 5);
  // The native file counts whole, and the Proton file has 4 - 1 = 3 bytes left. Its offset is
  // stored under `proton-ats/`, so equal file names in different folders keep separate offsets.
  EXPECT_EQ(status["waiting_bytes"], 10 + 3);
}

TEST(StatusPhotos, CountsPhotosThatSyncWouldStillSend) {
  DeckFixture fixture;
  const long long now = now_ms();
  const std::string folder = fixture.home + "/.local/share/" + ets2 + "/screenshot";
  const std::string names[] = {"ets2_20261218_100000_00.png", "ets2_20261218_100001_00.png",
                               "ets2_20261218_100002_00.png"};
  for (const auto& name : names) {
    write_file(folder + "/" + name, std::string(1000, 'p'));
    set_mtime_ms(folder + "/" + name, now - 60000);
  }
  const std::string modified = std::to_string(now - 60000);
  write_file(fixture.data + "/state.json",
             state_with(R"(,"photos":{"deck-ets2_20261218_100000_00.png":[1000,)" + modified +
                        R"(,"h",1000],"deck-ets2_20261218_100001_00.png":[1000,)" + modified +
                        R"(,"h",500]})"));
  // The first photo has 1000 of 1000 bytes recorded and is done, the second stands at 500, and the
  // third has no record, which leaves two.
  EXPECT_EQ(status_of(fixture)["photos_waiting"], 2);
  // A window that starts after the photos were taken leaves none.
  write_file(fixture.data + "/state.json",
             state_with(R"(,"photos_since_ms":)" + std::to_string(now - 1000)));
  EXPECT_EQ(status_of(fixture)["photos_waiting"], 0);
}

}  // namespace
}  // namespace ferrolt::test
