/*
 * Checks which game log is picked for each game and which of its lines go into an excerpt. The
 * find_game_logs tests lay out native and Proton user data folders in a fixture home and set
 * modification times by hand, so the choice does not depend on when the files were written. The
 * game_log_excerpt tests write one log and compare the returned text byte for byte. They cover
 * line selection first, then the two size limits: how much of the file's end is read, and how much
 * text is returned.
 */
#include <gtest/gtest.h>

#include <optional>

#include "discovery/discovery.h"
#include "fixture.h"

namespace ferrolt {
namespace {

using test::ats;
using test::ets2;
using test::FixtureHome;
using test::TempDir;
using test::write_file;

// No library list is written here, so the native folder alone must be enough. A game without a log
// is left out of the result rather than given an empty entry.
TEST(FindGameLogs, AGameThatNeverRanHasNoEntry) {
  FixtureHome fixture;
  EXPECT_TRUE(find_game_logs(fixture.home()).empty());
  write_file(native_user_data_dir(fixture.home(), ats()) + "/game.log.txt", "x\n");
  EXPECT_EQ(find_game_logs(fixture.home()),
            (std::vector<GameLogFile>{
                {"ats", native_user_data_dir(fixture.home(), ats()) + "/game.log.txt"}}));
}

TEST(FindGameLogs, ChoosesTheNewestLogOfEachGame) {
  constexpr int64_t t = 1780000000000;
  // The first three values are indexes into `paths` below, so the two orders must stay the same.
  // kNone has no path and is tested for before indexing.
  enum Where { kNative, kRootProton, kCardProton, kNone };
  struct Case {
    const char* what;
    std::optional<int64_t> native, root_proton, card_proton;
    Where chosen;
  };
  // An empty time means that the file is not created. Candidates run native, root prefix, card
  // prefix, and a later one wins when its time is equal or newer: with t, t, t the card's log is
  // chosen.
  const Case cases[] = {
      {"native newer", t + 1, t, t, kNative},
      {"Proton newer, on the card", t, std::nullopt, t + 1, kCardProton},
      {"a tie goes to the later candidate", t, t, t, kCardProton},
      {"native against the root prefix", t, t + 5, std::nullopt, kRootProton},
      {"none", std::nullopt, std::nullopt, std::nullopt, kNone},
  };
  for (const auto& c : cases) {
    FixtureHome fixture;
    fixture.list_libraries({fixture.card()});
    const std::string paths[] = {native_user_data_dir(fixture.home(), ets2()) + "/game.log.txt",
                                 proton_user_data_dir(fixture.root(), ets2()) + "/game.log.txt",
                                 proton_user_data_dir(fixture.card(), ets2()) + "/game.log.txt"};
    const std::optional<int64_t> times[] = {c.native, c.root_proton, c.card_proton};
    for (int i = 0; i < 3; ++i) {
      if (!times[i]) continue;
      write_file(paths[i], "log\n");
      // The time is set after the write, since writing would move it to the present.
      test::set_mtime_ms(paths[i], *times[i]);
    }
    // A newer folder in the place of the American Truck Simulator log, and a
    // link to a log file elsewhere that is followed.
    test::make_dirs(native_user_data_dir(fixture.home(), ats()) + "/game.log.txt");
    write_file(fixture.path("real.log"), "log\n");
    test::set_mtime_ms(fixture.path("real.log"), t);
    const std::string linked = proton_user_data_dir(fixture.card(), ats()) + "/game.log.txt";
    // symlink_to creates no parent folders, so the link's folder has to exist first.
    test::make_dirs(proton_user_data_dir(fixture.card(), ats()));
    test::symlink_to(fixture.path("real.log"), linked);

    std::vector<GameLogFile> expected;
    if (c.chosen != kNone) expected.push_back({"eut2", paths[c.chosen]});
    // The entry carries the path of the link, not of its target. It is expected in each case, even
    // "none", because the games are decided independently, and it comes after Euro Truck Simulator
    // 2's.
    expected.push_back({"ats", linked});
    EXPECT_EQ(find_game_logs(fixture.home()), expected) << c.what;
  }
}

TEST(GameLogExcerpt, KeepsProfileLinesAndTheLastLine) {
  // U+FFFD in UTF-8, the replacement character. In the invalid UTF-8 case each of the bytes FF, C3
  // and FE becomes one of these.
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    const char* what;
    std::string log;
    std::string excerpt;
  };
  // A line is kept for a marker inside it or for being the last one that is not blank. Near misses
  // show how exact the markers are: a missing quote after "selected: " or a missing space after
  // "[mods] Active" is enough to drop the line. The kept last line gets a line feed even if the
  // log had none, so "tail\r" comes back as "tail\r\n": a CR is removed only in front of a line
  // feed.
  const Case cases[] = {
      {"profile, mod profile and the closing line",
       "00:00:00.000 : [sys] Game started\n"
       "00:00:04.120 : New profile selected: 'Trucker'\n"
       "00:00:04.300 : [sys] Loading\n"
       "00:00:05.010 : [mods] Active mod profile: profiles/5472756365/mods\n"
       "00:09:59.900 : [sys] Closing the game\n",
       "00:00:04.120 : New profile selected: 'Trucker'\n"
       "00:00:05.010 : [mods] Active mod profile: profiles/5472756365/mods\n"
       "00:09:59.900 : [sys] Closing the game\n"},
      {"a last line that is a profile line comes once",
       "start\n[mods] Active mods: 3\nsave profiles/abc\n",
       "[mods] Active mods: 3\nsave profiles/abc\n"},
      {"trailing blank lines are passed over",
       "New profile selected: 'A'\nlast words  \n\n   \n\t\xE3\x80\x80\xC2\xA0\r\n\n",
       "New profile selected: 'A'\nlast words  \n"},
      {"CR LF line ends lose the CR, a last line without line feed counts",
       "New profile selected: 'A'\r\nmiddle\r\ntail\r", "New profile selected: 'A'\ntail\r\n"},
      {"markers are case-sensitive and exact",
       "new profile selected: 'a'\nNew profile selected: b\n[mods] active x\n[mods] Active\n"
       "Profiles/x\n[Mods] Active y\nend\n",
       "end\n"},
      {"invalid UTF-8 is replaced", "profiles/\xFF\xC3\nend\xFE\n",
       "profiles/" + r + r + "\nend" + r + "\n"},
      {"only blank lines", "\n \n\t\n", ""},
      {"empty", "", ""},
  };
  TempDir dir;
  for (const auto& c : cases) {
    write_file(dir / "game.log.txt", c.log);
    EXPECT_EQ(game_log_excerpt(dir / "game.log.txt"), c.excerpt) << c.what;
  }
  // A log that is missing or is a folder gives an empty excerpt, not an error.
  EXPECT_EQ(game_log_excerpt(dir / "missing.log.txt"), "");
  test::make_dirs(dir / "folder.log.txt");
  EXPECT_EQ(game_log_excerpt(dir / "folder.log.txt"), "");
}

TEST(GameLogExcerpt, ReadsOnlyTheLast4MiB) {
  constexpr size_t kTail = 4194304;
  auto filler = [](size_t bytes) {
    // Lines of non-ASCII text, so that cuts may fall inside a character.
    std::string text;
    while (text.size() < bytes) text += "00:01:00.000 : [sys] caf\xC3\xA9 au lait\n";
    // Cuts to the exact byte count, then ends on a line feed so that the text appended next starts
    // a line of its own.
    text.resize(bytes);
    if (!text.empty()) text.back() = '\n';
    return text;
  };
  const std::string early = "New profile selected: 'Old'\n";
  const std::string straddling = "AAAA[mods] Active profile: profiles/cut\n";
  const std::string late = "New profile selected: 'New'\n";
  const std::string closing = "Closing\n";
  // The tail begins two bytes into `straddling`.
  const std::string after =
      late + filler(kTail - (straddling.size() - 2) - late.size() - closing.size()) + closing;
  // `early` lies far before the tail and must not show up. `straddling` has 40 bytes, of which the
  // last 38 are in the tail, so `after` is 4194304 - 38 = 4194266 bytes long.
  const std::string log = early +
                          filler(10 * 1048576 - early.size() - straddling.size() - after.size()) +
                          straddling + after;
  ASSERT_EQ(log.size(), 10u * 1048576);
  TempDir dir;
  write_file(dir / "game.log.txt", log);
  // The line cut by the tail's start is not discarded: what is left of it still holds a marker, so
  // it appears without its first two letters.
  EXPECT_EQ(game_log_excerpt(dir / "game.log.txt"),
            "AA[mods] Active profile: profiles/cut\nNew profile selected: 'New'\nClosing\n");
}

TEST(GameLogExcerpt, KeepsTheNewestLinesWithin256KiB) {
  TempDir dir;
  std::string log, profile_lines[300];
  for (int i = 0; i < 300; ++i) {
    profile_lines[i] = "profiles/" + std::to_string(1000 + i);
    profile_lines[i].resize(1000, '.');
    log += profile_lines[i] + "\n";
  }
  write_file(dir / "game.log.txt", log + "bye\n");
  // "bye\n" takes 4 bytes, each profile line 1001: 261 of them fit in 262144.
  std::string expected;
  // 261 lines take 261261 bytes, 261265 with "bye\n"; one more would make 262266. The oldest are
  // dropped, so the first line kept is number 39, "profiles/1039".
  for (int i = 300 - 261; i < 300; ++i) expected += profile_lines[i] + "\n";
  expected += "bye\n";
  EXPECT_EQ(game_log_excerpt(dir / "game.log.txt"), expected);

  // A last line that fills the budget with its line feed stays; one byte more
  // leaves nothing at all, not even the older lines.
  const std::string fits(262143, 'x');
  write_file(dir / "game.log.txt", log + fits + "\n");
  EXPECT_EQ(game_log_excerpt(dir / "game.log.txt"), fits + "\n");
  write_file(dir / "game.log.txt", log + fits + "x\n");
  EXPECT_EQ(game_log_excerpt(dir / "game.log.txt"), "");
}

}  // namespace
}  // namespace ferrolt
