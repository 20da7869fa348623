// The player's screenshots: the games' own "screenshot" folders (native and
// in each Proton prefix) and Steam's screenshot folders, renamed to their
// upload names. Only metadata is read.
#include <fcntl.h>

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "common/sys.h"
#include "discovery/discovery.h"
#include "discovery/files.h"

namespace ferrolt {

namespace {

constexpr int64_t kSettleMs = 10000;  // the writer may not have finished a newer file
// 32 MiB; a file of exactly this size is still taken.
constexpr uint64_t kMaxPhotoBytes = 33554432;

// A folder to search; game points at an entry of kGames, and steam selects the naming rule in
// photo_upload_name.
struct ScreenshotFolder {
  std::string path;
  const GameInfo* game;
  bool steam;
};

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

// True for empty text as well, so callers that need a digit check the length themselves.
bool all_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), is_ascii_digit);
}

// These prefixes must stay in step with the ones is_upload_name accepts, or collect_photos drops
// the renamed files.
std::string_view short_name(const GameInfo& game) {
  return game.game_id == "eut2" ? "ets2" : "ats";
}

// Steam's "YYYYMMDDhhmmss_N.jpg" as "deck-{short}_YYYYMMDD_hhmmss_NN.jpg",
// N being a decimal number below 100 ("+" and leading zeros allowed).
std::optional<std::string> steam_upload_name(std::string_view file, const GameInfo& game) {
  constexpr std::string_view kEnding = ".jpg";
  if (!file.ends_with(kEnding)) return std::nullopt;
  file.remove_suffix(kEnding.size());
  const size_t underscore = file.find('_');
  if (underscore == std::string_view::npos) return std::nullopt;
  // For eut2, "20261218143005_1.jpg" splits into stamp "20261218143005" and counter "1" and
  // becomes "deck-ets2_20261218_143005_01.jpg".
  const std::string_view stamp = file.substr(0, underscore);
  std::string_view counter = file.substr(underscore + 1);
  if (stamp.size() != 14 || !all_digits(stamp)) return std::nullopt;
  // One "+" at most is dropped: a lone "+" then fails as empty, and "++1" fails the digit test.
  if (counter.starts_with('+')) counter.remove_prefix(1);
  if (counter.empty() || !all_digits(counter)) return std::nullopt;
  unsigned number = 0;
  for (const char digit : counter) {
    number = number * 10 + static_cast<unsigned>(digit - '0');
    // Tested after every digit, so number stays below 1000 and cannot overflow however long the
    // counter is. "007" gives 7; "100" is refused.
    if (number >= 100) return std::nullopt;
  }
  std::string name = "deck-";
  name.append(short_name(game)).append("_");
  name.append(stamp.substr(0, 8)).append("_").append(stamp.substr(8)).append("_");
  name.push_back(static_cast<char>('0' + number / 10));
  name.push_back(static_cast<char>('0' + number % 10));
  name.append(kEnding);
  return name;
}

// The game's own "{short}_..." file as "deck-{short}_...".
std::optional<std::string> own_upload_name(std::string_view file, const GameInfo& game) {
  const std::string_view short_game = short_name(game);
  // When the file name is just the short name, substr starts at its end and gives an empty view,
  // which differs from "_", so nothing is thrown.
  if (!file.starts_with(short_game) || file.substr(short_game.size(), 1) != "_")
    return std::nullopt;
  // Only the prefix has been checked here; collect_photos passes the result through is_upload_name
  // for the rest.
  return "deck-" + std::string(file);
}

std::vector<ScreenshotFolder> screenshot_folders(std::string_view home) {
  const auto libraries = steam_libraries(home);
  std::vector<std::string> accounts;
  {
    discovery::DirectoryListing userdata(join_path(home, ".local/share/Steam/userdata"));
    while (const auto name = userdata.next()) {
      // Only entries named entirely in digits are taken as accounts; others in userdata are
      // skipped.
      if (all_digits(*name)) accounts.emplace_back(*name);
    }
  }

  std::vector<ScreenshotFolder> folders;
  for (const auto& game : kGames) {
    folders.push_back({join_path(native_user_data_dir(home, game), "screenshot"), &game, false});
    for (const auto& library : libraries) {
      folders.push_back(
          {join_path(proton_user_data_dir(library, game), "screenshot"), &game, false});
    }
    for (const auto& account : accounts) {
      const std::string remote = join_path(
          join_path(join_path(home, ".local/share/Steam/userdata"), account), "760/remote");
      folders.push_back({join_path(join_path(remote, game.app_id), "screenshots"), &game, true});
    }
  }
  // A linked folder could lead anywhere; only real folders are searched.
  std::erase_if(folders, [](const ScreenshotFolder& folder) {
    // This also drops candidates that do not exist, since lstat fails for them.
    return !discovery::is_real_directory(folder.path);
  });
  return folders;
}

}  // namespace

std::optional<std::string> photo_upload_name(std::string_view file, const GameInfo& game,
                                             bool steam) {
  return steam ? steam_upload_name(file, game) : own_upload_name(file, game);
}

bool is_upload_name(std::string_view name) {
  if (!name.starts_with("deck-")) return false;
  name.remove_prefix(5);
  if (name.starts_with("ets2_")) {
    name.remove_prefix(5);
  } else if (name.starts_with("ats_")) {
    name.remove_prefix(4);
  } else {
    return false;
  }
  // What remains is 8 digits, "_", 6 digits, "_", 2 digits and a 4-character ending: 8+1+6+1+2 =
  // 18, plus 4 is 22. The underscores therefore sit at positions 8 and 15, as in
  // "20261218_143005_01.jpg".
  if (name.size() != 22 || !(name.ends_with(".jpg") || name.ends_with(".png"))) return false;
  for (size_t i = 0; i < 18; ++i) {
    const bool separator = i == 8 || i == 15;
    if (separator ? name[i] != '_' : !is_ascii_digit(name[i])) return false;
  }
  return true;
}

std::vector<PhotoFile> collect_photos(std::string_view home, int64_t since_ms, int64_t now_ms) {
  // Clamped at the lowest value, because subtracting the settle time from a now_ms near the
  // minimum would overflow.
  const int64_t limit = now_ms < std::numeric_limits<int64_t>::min() + kSettleMs
                            ? std::numeric_limits<int64_t>::min()
                            : now_ms - kSettleMs;
  std::vector<PhotoFile> photos;
  for (const auto& folder : screenshot_folders(home)) {
    discovery::DirectoryListing listing(folder.path);
    while (const auto file = listing.next()) {
      // The upload names are ASCII, so a name that is not UTF-8 never fits.
      if (!is_valid_utf8(*file)) continue;
      auto name = photo_upload_name(*file, *folder.game, folder.steam);
      if (!name || !is_upload_name(*name)) continue;

      struct stat info;
      // Looks the name up relative to the open folder and does not follow a link, so a symbolic
      // link shows up as one and fails the regular-file test below. The name is valid only until
      // the next call of next().
      if (::fstatat(listing.fd(), file->data(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISREG(info.st_mode) || info.st_mtim.tv_sec < 0) continue;
      const auto modified = discovery::modified_ms(info);
      // Both bounds are inclusive. With now_ms 50000 the limit is 40000: a file modified at 40000
      // is taken, one at 40001 is left for a later call.
      if (!modified || *modified < since_ms || *modified > limit) continue;
      const auto size = static_cast<uint64_t>(info.st_size);
      if (size < 1 || size > kMaxPhotoBytes) continue;
      photos.push_back(PhotoFile{std::move(*name), join_path(folder.path, *file), size, *modified});
    }
  }

  // Oldest first, then by name. Entries equal in both keep the order in which they were found, so
  // for one game native folders come before Proton ones and those before Steam's.
  std::stable_sort(photos.begin(), photos.end(), [](const PhotoFile& a, const PhotoFile& b) {
    if (a.modified_ms != b.modified_ms) return a.modified_ms < b.modified_ms;
    return a.name < b.name;
  });
  // The oldest file of a name is the one that was sent first, if any.
  std::unordered_set<std::string> seen;
  std::vector<PhotoFile> unique;
  unique.reserve(photos.size());
  for (auto& photo : photos) {
    // insert copies the name into the set before the photo is moved, and its second is false for a
    // name already seen. The sorted order carries over to the result.
    if (seen.insert(photo.name).second) unique.push_back(std::move(photo));
  }
  return unique;
}

}  // namespace ferrolt
