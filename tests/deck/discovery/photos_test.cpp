/*
 * Checks which screenshots are collected for upload, under which names and in what order. Files
 * are laid out in the three kinds of place searched: the native user data folder, the Proton
 * prefixes of the libraries and Steam's own screenshot folders for each account. collect_photos
 * gets its time window as arguments, so fixed times replace the clock and the limits can be tested
 * to the millisecond. Names from all places are brought into one upload form, which is why files
 * from different folders can clash. is_upload_name must accept that form, and it is tested on its
 * own at the end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <limits>

#include "discovery/discovery.h"
#include "fixture.h"

namespace ferrolt {
namespace {

using test::ats;
using test::ets2;
using test::FixtureHome;

constexpr int64_t kNow = 1800000000000;  // January 2027
// 2592000000 ms are 30 days of 86400 seconds.
constexpr int64_t kSince = kNow - 2592000000;
constexpr uint64_t kMiB = 1048576;

// A screenshot file of `size` bytes (sparse: only metadata is read) modified
// at `modified_ms`.
void shot(const std::string& path, int64_t modified_ms, uint64_t size = 1000) {
  test::write_file(path, "");
  std::filesystem::resize_file(path, size);
  // Set last, because writing and resizing both change the modification time.
  test::set_mtime_ms(path, modified_ms);
}

std::string native_shots(const FixtureHome& fixture, const GameInfo& game) {
  return native_user_data_dir(fixture.home(), game) + "/screenshot";
}
std::string proton_shots(const std::string& library, const GameInfo& game) {
  return proton_user_data_dir(library, game) + "/screenshot";
}
// Steam files its screenshots by account and then by app id, so one game can have a folder under
// several accounts.
std::string steam_shots(const FixtureHome& fixture, const std::string& account,
                        const GameInfo& game) {
  return fixture.root() + "/userdata/" + account + "/760/remote/" + std::string(game.app_id) +
         "/screenshots";
}

// The home folder exists but holds no Steam root; that gives an empty list, not an error.
TEST(CollectPhotos, NothingInstalledNothingFound) {
  FixtureHome fixture;
  EXPECT_TRUE(collect_photos(fixture.home(), kSince, kNow).empty());
}

TEST(CollectPhotos, NamesAndFiltersEveryKindOfFolder) {
  FixtureHome fixture;
  fixture.list_libraries({fixture.card()});
  const std::string native = native_shots(fixture, ets2());
  const std::string proton = proton_shots(fixture.card(), ets2());
  const std::string steam_ats = steam_shots(fixture, "12345", ats());
  const std::string steam_ets2 = steam_shots(fixture, "67890", ets2());
  // Five minutes back, well inside the window. Collected cases add or subtract a few milliseconds
  // so that no two of them share a time.
  const int64_t minutes_ago = kNow - 300000;

  struct Case {
    std::string folder;
    std::string file;
    int64_t modified_ms;
    uint64_t size;
    const char* upload_name;  // nullptr: not collected
  };
  // Game folders take the game's own prefix, a date of 8 digits, a time of 6, a two-digit index
  // and a lower-case .png or .jpg; "deck-" goes in front. Steam names are split and padded:
  // "20240501183022_7.jpg" becomes "deck-ats_20240501_183022_07.jpg". The index is read as a
  // number, so "+5" gives 05 and "0042" gives 42, while 100 no longer fits two digits. A file
  // changed 9 seconds ago is left out and one of 10 seconds is taken. The start of the window and
  // a size of 32 MiB are both still accepted, an empty file is not.
  const Case cases[] = {
      {native, "ets2_20240501_183022_00.png", minutes_ago, 1000,
       "deck-ets2_20240501_183022_00.png"},
      {native, "ets2_20240501_183023_00.PNG", minutes_ago, 1000, nullptr},
      {native, "ats_20240501_183024_00.png", minutes_ago, 1000, nullptr},
      {native, "ets2_20240501_18302_00.png", minutes_ago, 1000, nullptr},
      {native, "ets2_20240501_183025_00.jpg.tmp", minutes_ago, 1000, nullptr},
      {native, "ets2_20240501_183026_00.jpg", kNow - 9000, 1000, nullptr},
      {native, "ets2_20240501_183027_00.jpg", kNow - 10000, 1000,
       "deck-ets2_20240501_183027_00.jpg"},
      {native, "ets2_20240501_183028_00.jpg", kSince, 1000, "deck-ets2_20240501_183028_00.jpg"},
      {native, "ets2_20240501_183029_00.jpg", kSince - 1, 1000, nullptr},
      {native, "ets2_20240501_183030_00.jpg", minutes_ago + 1, 0, nullptr},
      {native, "ets2_20240501_183031_00.jpg", minutes_ago + 2, 32 * kMiB,
       "deck-ets2_20240501_183031_00.jpg"},
      {native, "ets2_20240501_183032_00.jpg", minutes_ago + 3, 32 * kMiB + 1, nullptr},
      {native, "ets2_\xFF\xFE_183033_00.jpg", minutes_ago, 1000, nullptr},
      {proton, "ets2_20240502_101010_05.jpg", minutes_ago - 5, 1000,
       "deck-ets2_20240502_101010_05.jpg"},
      {steam_ats, "20240501183022_7.jpg", minutes_ago - 4, 1000, "deck-ats_20240501_183022_07.jpg"},
      {steam_ats, "20240501183022_100.jpg", minutes_ago, 1000, nullptr},
      {steam_ats, "2024050118302_1.jpg", minutes_ago, 1000, nullptr},
      {steam_ats, "20240501183023_+5.jpg", minutes_ago - 3, 1000,
       "deck-ats_20240501_183023_05.jpg"},
      {steam_ats, "20240501183024_0042.jpg", minutes_ago - 2, 1000,
       "deck-ats_20240501_183024_42.jpg"},
      {steam_ats, "20240501183031_99.jpg", minutes_ago - 1, 1000,
       "deck-ats_20240501_183031_99.jpg"},
      {steam_ats, "20240501183025_1.JPG", minutes_ago, 1000, nullptr},
      {steam_ats, "20240501183026_1.png", minutes_ago, 1000, nullptr},
      {steam_ats, "20240501183027.jpg", minutes_ago, 1000, nullptr},
      {steam_ats, "20240501183028_.jpg", minutes_ago, 1000, nullptr},
      {steam_ats, "20240501183029_-1.jpg", minutes_ago, 1000, nullptr},
      {steam_ats, "20240501183030_1_2.jpg", minutes_ago, 1000, nullptr},
      {steam_ats, "ats_20240501_183030_00.jpg", minutes_ago, 1000, nullptr},
      {steam_ats, "thumbnails/20240501183032_1.jpg", minutes_ago, 1000, nullptr},
      {steam_ets2, "20240601120000_1.jpg", minutes_ago - 6, 1000,
       "deck-ets2_20240601_120000_01.jpg"},
      {fixture.root() + "/userdata/anonymous/760/remote/227300/screenshots", "20240601120001_1.jpg",
       minutes_ago, 1000, nullptr},
  };
  std::vector<PhotoFile> expected;
  for (const auto& c : cases) {
    shot(c.folder + "/" + c.file, c.modified_ms, c.size);
    if (c.upload_name) {
      // The size and time expected are those given to shot(), so the metadata in the result is
      // checked along with the name.
      expected.push_back(PhotoFile{c.upload_name, c.folder + "/" + c.file, c.size, c.modified_ms});
    }
  }
  // A linked screenshot, a folder named like one, and a linked folder.
  shot(fixture.path("elsewhere/ets2_20240501_183040_00.png"), minutes_ago);
  // The target has a fitting name, time and size, so being a link is what keeps it out.
  test::symlink_to(fixture.path("elsewhere/ets2_20240501_183040_00.png"),
                   native + "/ets2_20240501_183040_00.png");
  test::make_dirs(native + "/ets2_20240501_183041_00.png");
  shot(fixture.path("linked/ats_20240601_000000_00.png"), minutes_ago);
  test::make_dirs(proton_user_data_dir(fixture.root(), ats()));
  // Here the screenshot folder itself is the link, and the file behind it must not be collected
  // either. Log folders differ: there, links are followed.
  test::symlink_to(fixture.path("linked"), proton_shots(fixture.root(), ats()));

  // Sorting by time alone gives one definite order because the collected times are all different;
  // with equal times std::sort could leave either file first.
  std::sort(expected.begin(), expected.end(),
            [](const PhotoFile& a, const PhotoFile& b) { return a.modified_ms < b.modified_ms; });
  EXPECT_EQ(collect_photos(fixture.home(), kSince, kNow), expected);
  // Ties the two functions together: a name that collect_photos produces must pass the check for
  // upload names.
  for (const auto& photo : expected) EXPECT_TRUE(is_upload_name(photo.name)) << photo.name;
}

// Results are ordered by time and then by name. Where several files map to one upload name a
// single one stays: the oldest, or at equal times the one from the folder searched first.
TEST(CollectPhotos, OldestFirstAndEachNameOnce) {
  FixtureHome fixture;
  fixture.list_libraries({fixture.card()});
  const std::string native = native_shots(fixture, ets2());
  const std::string root_proton = proton_shots(fixture.root(), ets2());
  const std::string card_proton = proton_shots(fixture.card(), ets2());
  const std::string steam = steam_shots(fixture, "12345", ets2());
  const int64_t t = kNow - 3600000;
  // The same name in two folders: the older file stays, wherever it is.
  shot(native + "/ets2_20240501_183022_00.png", t + 200);
  // 100 ms older than the native file, so the card's copy wins although its folder comes later.
  shot(card_proton + "/ets2_20240501_183022_00.png", t + 100);
  // The same name at the same time: the earlier folder (native) stays.
  shot(card_proton + "/ets2_20240501_000000_01.jpg", t + 300, 7);
  // Written after the card's copy and with another size, so neither creation order nor size
  // explains why it is kept.
  shot(native + "/ets2_20240501_000000_01.jpg", t + 300, 5);
  // Many Steam accounts hold it too, at that time: still the native one.
  for (int account = 0; account < 40; ++account) {
    // Steam's "20240501000000_1.jpg" maps to the same upload name as the native file above. With
    // 40 accounts, 100 to 139, there are 42 candidates of equal time for one place in the result.
    shot(steam_shots(fixture, std::to_string(100 + account), ets2()) + "/20240501000000_1.jpg",
         t + 300, 9);
  }
  // Equal times, different names: by name.
  shot(root_proton + "/ets2_20240501_000000_03.png", t + 400);
  shot(native + "/ets2_20240501_000000_02.png", t + 400);
  // A Steam screenshot older than all; an American Truck Simulator one.
  shot(steam + "/20240501000000_9.jpg", t);
  shot(native_shots(fixture, ats()) + "/ats_20240501_000000_00.jpg", t + 250);

  std::vector<std::string> names, paths;
  for (const auto& photo : collect_photos(fixture.home(), kSince, kNow)) {
    names.push_back(photo.name);
    paths.push_back(photo.path);
  }
  // In order of time: t, t + 100, t + 250, t + 300, then two files at t + 400 that the index in
  // their names puts in order.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "deck-ets2_20240501_000000_09.jpg", "deck-ets2_20240501_183022_00.png",
                       "deck-ats_20240501_000000_00.jpg", "deck-ets2_20240501_000000_01.jpg",
                       "deck-ets2_20240501_000000_02.png", "deck-ets2_20240501_000000_03.png"}));
  // Guards the indexing below. Names alone cannot tell which copy was kept, so the paths of the
  // two contested entries are checked.
  ASSERT_EQ(paths.size(), 6u);
  EXPECT_EQ(paths[1], card_proton + "/ets2_20240501_183022_00.png");
  EXPECT_EQ(paths[3], native + "/ets2_20240501_000000_01.jpg");
}

// The window's start is the lowest possible value, so it excludes nothing and the limit at zero
// must come from elsewhere. One second before 1970 is refused, while time 0 itself is accepted.
TEST(CollectPhotos, TimesBefore1970AreNeverCollected) {
  FixtureHome fixture;
  const std::string native = native_shots(fixture, ets2());
  shot(native + "/ets2_19691231_235959_00.png", -1000);
  shot(native + "/ets2_19700101_000000_00.png", 0);
  const auto photos = collect_photos(fixture.home(), std::numeric_limits<int64_t>::min(), kNow);
  ASSERT_EQ(photos.size(), 1u);
  EXPECT_EQ(photos[0].name, "deck-ets2_19700101_000000_00.png");
}

TEST(UploadName, HasTheFixedForm) {
  struct Case {
    const char* name;
    bool valid;
  };
  // Each refused name breaks the form in one place: upper-case extension, index of one or three
  // digits, a dash for an underscore, a letter in the date, no "deck-" or another file type. The
  // name with "atsx" shows that the game's name must be followed directly by the underscore.
  const Case cases[] = {
      {"deck-ets2_20240501_183022_00.jpg", true},  {"deck-ats_20240501_183022_99.png", true},
      {"deck-ets2_20240501_183022_00.JPG", false}, {"deck-ets2_20240501_183022_0.jpg", false},
      {"deck-ets2_20240501-183022_00.jpg", false}, {"deck-atsx20240501_183022_00.jpg", false},
      {"deck-ets2_2024050a_183022_00.jpg", false}, {"deck-ets2_20240501_183022_000.jpg", false},
      {"ets2_20240501_183022_00.jpg", false},      {"deck-ets2_20240501_183022_00.gif", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_upload_name(c.name), c.valid) << c.name;
}

}  // namespace
}  // namespace ferrolt
