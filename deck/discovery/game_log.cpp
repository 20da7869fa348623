// Each game's own game.log.txt: which file is current, and the excerpt of
// its profile lines that the service uses to tell the active profile.
#include <array>

#include "common/sys.h"
#include "discovery/discovery.h"
#include "discovery/files.h"
#include "discovery/text.h"

namespace ferrolt {

namespace {

constexpr size_t kTailBytes = 4194304;
constexpr size_t kExcerptBytes = 262144;
constexpr std::array<std::string_view, 3> kProfileMarkers{
    "New profile selected: '",
    "[mods] Active ",
    "profiles/",
};

bool is_profile_line(std::string_view line) {
  for (const auto marker : kProfileMarkers) {
    if (line.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

// The lines of the text, split at "\n"; a line ended by "\r\n" loses the
// "\r" too. The text after the last "\n" is the last line.
std::vector<std::string_view> log_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t at = 0;
  for (;;) {
    const size_t end = text.find('\n', at);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(at));
      return lines;
    }
    std::string_view line = text.substr(at, end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    at = end + 1;
  }
}

}  // namespace

std::vector<GameLogFile> find_game_logs(std::string_view home) {
  const auto libraries = steam_libraries(home);
  std::vector<GameLogFile> logs;
  for (const auto& game : kGames) {
    std::vector<std::string> candidates{
        join_path(native_user_data_dir(home, game), "game.log.txt")};
    for (const auto& library : libraries) {
      candidates.push_back(join_path(proton_user_data_dir(library, game), "game.log.txt"));
    }
    // The newest wins; a later candidate wins a tie, and one without a time
    // ranks below every one with a time.
    const std::string* chosen = nullptr;
    std::optional<int64_t> chosen_ms;
    for (const auto& candidate : candidates) {
      const auto info = discovery::metadata(candidate);
      if (!info || !S_ISREG(info->st_mode)) continue;
      const auto modified = discovery::modified_ms(*info);
      if (!chosen || (modified && (!chosen_ms || *modified >= *chosen_ms)) ||
          (!modified && !chosen_ms)) {
        chosen = &candidate;
        chosen_ms = modified;
      }
    }
    if (chosen) logs.push_back(GameLogFile{std::string(game.game_id), *chosen});
  }
  return logs;
}

std::string game_log_excerpt(const std::string& path) {
  return game_log_excerpt_of(discovery::read_file_tail(path, kTailBytes).value_or(""));
}

std::string game_log_excerpt_of(std::string_view bytes) {
  if (bytes.size() > kTailBytes) bytes.remove_prefix(bytes.size() - kTailBytes);
  // The cut may fall inside a line or a UTF-8 sequence; decoding replaces
  // the broken start.
  const std::string text = utf8_lossy(bytes);
  const auto lines = log_lines(text);

  std::vector<std::string_view> kept;
  for (const auto line : lines) {
    if (is_profile_line(line)) kept.push_back(line);
  }
  // The game's latest line comes along even when it is no profile line.
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    if (discovery::is_blank(*line)) continue;
    if (kept.empty() || kept.back() != *line) kept.push_back(*line);
    break;
  }

  // The newest lines that fit the budget, in file order.
  size_t used = 0;
  auto first = kept.end();
  while (first != kept.begin()) {
    const size_t length = (first - 1)->size() + 1;
    if (used + length > kExcerptBytes) break;
    used += length;
    --first;
  }
  std::string excerpt;
  excerpt.reserve(used);
  for (auto line = first; line != kept.end(); ++line) excerpt.append(*line).push_back('\n');
  return excerpt;
}

}  // namespace ferrolt
