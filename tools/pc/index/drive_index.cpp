/*
 * Turns the event logs below an output folder into a list of drives, newest first, and keeps the
 * computed rows in an index file so that unchanged logs need no second parse. refresh scans the
 * logs, takes over the rows of those whose size and time still match, builds the others with
 * rows_of_log, and saves when something changed. The id given to a row is later split by
 * parse_drive_id, and read_drive uses its parts to find the same drive in its log. page_of cuts
 * the rows into pages and relies on the order in which refresh sorts them.
 */
#include "index/drive_index.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <system_error>

#include "common/sys.h"
#include "report/trip.h"
#include "report/words.h"
#include "state/state.h"

namespace ferrolt::drive_index {

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// Raised whenever the form of an entry changes, so that an older index is
// rebuilt rather than misread.
constexpr int kVersion = 1;

// On Windows a path built from a narrow string is read in the system's code page, not as UTF-8, so
// the text is widened first. utf8_of does the reverse.
fs::path fs_path(const std::string& path) {
#ifdef _WIN32
  return fs::path(wide_from_utf8(path));
#else
  return fs::path(path);
#endif
}

std::string utf8_of(const fs::path& path) {
#ifdef _WIN32
  return utf8_from_wide(path.wstring());
#else
  return path.string();
#endif
}

// Only the names a receive writes can become an id, so that an id is safe
// in an address and names a file inside the output folder.
bool is_source_name(std::string_view name) {
  // The allowed characters also leave out "~" and ".", which separate the parts of an id and of a
  // cursor; a name with either would make those impossible to split. The empty test must come
  // before front().
  return !name.empty() && name.size() <= 32 && name != "game-logs" && name != "photos" &&
         std::all_of(
             name.begin(), name.end(),
             [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }) &&
         name.front() != '-';
}

// The key to reusing a row: if either value differs from the one in the index, the log is parsed
// again.
struct FileState {
  uint64_t size = 0;
  int64_t modified = 0;  // the file system's own clock, only compared for equality
};

// `source` is the name of the folder directly below the output folder, `file` the log's name
// within it; together they are the key of an Entry.
struct LogFile {
  std::string source, file;
  FileState state;
};

// Every event log under the output folder with its size and time.
std::vector<LogFile> log_files(const std::string& outdir) {
  // Errors never reach the caller: a folder that cannot be listed ends its own scan, and what was
  // found until then is returned. The order is whatever the file system gives; refresh puts the
  // logs into a sorted map.
  std::vector<LogFile> found;
  std::error_code error;
  for (fs::directory_iterator sources(fs_path(outdir), error), end; !error && sources != end;
       sources.increment(error)) {
    const std::string source = utf8_of(sources->path().filename());
    // A link in the output folder is not followed: receive never writes through one.
    std::error_code kind;
    // is_directory follows a link, so the separate is_symlink test is what keeps links out; the
    // files below are tested in the same way.
    if (!is_source_name(source) || sources->is_symlink(kind) || !sources->is_directory(kind))
      continue;
    std::error_code inner;
    for (fs::directory_iterator files(sources->path(), inner); !inner && files != end;
         files.increment(inner)) {
      const std::string name = utf8_of(files->path().filename());
      if (!report::is_event_log_name(name)) continue;
      std::error_code facts;
      if (files->is_symlink(facts) || !files->is_regular_file(facts)) continue;
      // A log may vanish between the listing and these two calls; it is then skipped rather than
      // listed with a false size or time.
      const uint64_t size = files->file_size(facts);
      if (facts) continue;
      const auto time = files->last_write_time(facts);
      if (facts) continue;
      found.push_back(LogFile{
          source, name, FileState{size, static_cast<int64_t>(time.time_since_epoch().count())}});
    }
  }
  return found;
}

std::string day_of(const std::string& file) {
  // "FerroltETS2-YYYYMMDD.jsonl"
  const std::string digits = file.substr(12, 8);
  // The prefix has 12 characters, so the 8 digits start at index 12. A shorter name would make
  // substr throw, so callers pass names in the event log form.
  return digits.substr(0, 4) + "-" + digits.substr(4, 2) + "-" + digits.substr(6, 2);
}

// Rounds to the nearest multiple of the unit: 12.3456 with unit 0.01 becomes 1234.56, then 1235,
// then 12.35. The unit must not be 0.
double rounded(double value, double unit) {
  return std::round(value / unit) * unit;
}

DriveRow row_of(const report::Drive& drive, const std::string& id, const std::string& day) {
  const report::Trip trip = report::analyse(drive);
  const report::TripTotals& totals = trip.totals;
  DriveRow row;
  row.id = id;
  // A drive whose game nothing tells was, like most, driven in the first game.
  const std::string game = report::game_id_of(drive);
  row.game = game.empty() ? "eut2" : game;
  row.day = day;
  row.start_ms = drive.first_t;
  row.distance_m = rounded(totals.distance_km * 1000.0, 1.0);
  row.driving_s = rounded(totals.duration_s, 1.0);
  // counters[0] is the whole and the next three are parts of it: 200 with 10, 5 and 1 gives 16 /
  // 200 = 0.08. When the whole is 0 the share stays unset, which to_json writes as null, so
  // "unknown" differs from a share of 0.
  const double over = totals.counters[1] + totals.counters[2] + totals.counters[3];
  if (totals.counters[0] > 0)
    row.over_limit_share = std::clamp(rounded(over / totals.counters[0], 0.0001), 0.0, 1.0);
  row.harsh_events = totals.brakings + totals.accelerations;
  row.income = rounded(totals.income, 0.01);
  // Looked up from row.game, not from `game`, so that the fallback above gets its currency too.
  row.currency = report::currency_of(row.game);
  return row;
}

// Takes a row whole or not at all: one missing key or wrong type gives nothing, and read_entries
// then drops the entire index. The share's key must be present even when its value is null. Keys
// and types have to stay in step with DriveRow::to_json.
std::optional<DriveRow> row_from_json(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto text = [&](const char* key) -> std::optional<std::string> {
    const auto found = value.find(key);
    if (found == value.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
  };
  const auto number = [&](const char* key) -> std::optional<double> {
    const auto found = value.find(key);
    if (found == value.end() || !found->is_number()) return std::nullopt;
    return found->get<double>();
  };
  DriveRow row;
  const auto id = text("id"), game = text("game"), day = text("day"), currency = text("currency");
  const auto start = value.find("start_ms");
  const auto distance = number("distance_m"), driving = number("driving_s"),
             income = number("income");
  const auto harsh = value.find("harsh_events");
  const auto share = value.find("over_limit_share");
  if (!id || !parse_drive_id(*id) || !game || !day || !currency || start == value.end() ||
      !start->is_number_integer() || !distance || !driving || !income || harsh == value.end() ||
      !harsh->is_number_integer() || share == value.end() ||
      !(share->is_null() || share->is_number()))
    return std::nullopt;
  row.id = *id;
  row.game = *game;
  row.day = *day;
  row.currency = *currency;
  row.start_ms = start->get<int64_t>();
  row.distance_m = *distance;
  row.driving_s = *driving;
  row.income = *income;
  row.harsh_events = harsh->get<int64_t>();
  if (share->is_number()) row.over_limit_share = share->get<double>();
  return row;
}

// What the index knows of one log. `rows` may be empty, for a log without a usable drive; the
// entry is still kept, so that this log is not parsed at each refresh.
struct Entry {
  FileState state;
  std::vector<DriveRow> rows;
};

using Entries = std::map<std::pair<std::string, std::string>, Entry>;

// The entries of the index file; empty when it is missing or damaged (then
// every file is read again).
Entries read_entries(const std::string& path, bool& damaged) {
  Entries entries;
  damaged = false;
  const auto text = read_whole_file(path);
  if (!text) return entries;
  // With exceptions turned off, broken JSON gives a discarded value, which is no object and so
  // ends in bad() below.
  const Json root = Json::parse(*text, nullptr, false);
  // Returns an empty map rather than the entries read so far, so one damaged entry has the whole
  // index rebuilt. A missing file does not set `damaged`; refresh tests for that itself.
  const auto bad = [&] {
    damaged = true;
    return Entries();
  };
  if (!root.is_object() || root.value("v", 0) != kVersion || !root.contains("files") ||
      !root["files"].is_array())
    return bad();
  for (const Json& file : root["files"]) {
    if (!file.is_object()) return bad();
    const auto source = file.find("source"), name = file.find("file"), size = file.find("size"),
               modified = file.find("modified"), drives = file.find("drives");
    // The size must be unsigned, which refuses a negative one. The time may be negative, as the
    // file clock need not count from 1970.
    if (source == file.end() || !source->is_string() || name == file.end() || !name->is_string() ||
        size == file.end() || !size->is_number_unsigned() || modified == file.end() ||
        !modified->is_number_integer() || drives == file.end() || !drives->is_array())
      return bad();
    Entry entry;
    entry.state = FileState{size->get<uint64_t>(), modified->get<int64_t>()};
    for (const Json& drive : *drives) {
      auto row = row_from_json(drive);
      if (!row) return bad();
      entry.rows.push_back(std::move(*row));
    }
    entries[{source->get<std::string>(), name->get<std::string>()}] = std::move(entry);
  }
  return entries;
}

// The map is sorted by source and then file, so equal entries give equal bytes.
std::string serialize(const Entries& entries) {
  Json files = Json::array();
  for (const auto& [key, entry] : entries) {
    Json drives = Json::array();
    for (const DriveRow& row : entry.rows) drives.push_back(row.to_json());
    files.push_back(Json{{"source", key.first},
                         {"file", key.second},
                         {"size", entry.state.size},
                         {"modified", entry.state.modified},
                         {"drives", std::move(drives)}});
  }
  return Json{{"v", kVersion}, {"files", std::move(files)}}.dump() + "\n";
}

// False for empty text, so the number conversions that follow this test never get an empty string.
bool is_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Equal start times are decided by the id, compared as text, so that two different drives never
// rank as equal. The sort in refresh and the search in page_of must use this same order, or pages
// would skip or repeat rows.
bool newer_first(const DriveRow& a, const DriveRow& b) {
  if (a.start_ms != b.start_ms) return a.start_ms > b.start_ms;
  return a.id > b.id;
}

}  // namespace

// These keys are both the stored form and what row_from_json demands; a change here needs a change
// there and a higher kVersion.
Json DriveRow::to_json() const {
  return Json{{"id", id},
              {"game", game},
              {"day", day},
              {"start_ms", start_ms},
              {"distance_m", distance_m},
              {"driving_s", driving_s},
              {"over_limit_share", over_limit_share ? Json(*over_limit_share) : Json(nullptr)},
              {"harsh_events", harsh_events},
              {"income", income},
              {"currency", currency}};
}

std::vector<DriveRow> rows_of_log(std::string_view bytes, const std::string& source,
                                  const std::string& file) {
  std::vector<report::Drive> drives;
  size_t records = 0;
  report::read_event_log(bytes, source, file, drives, records);
  std::vector<DriveRow> rows;
  const std::string day = day_of(file);
  for (size_t number = 0; number < drives.size(); ++number) {
    // Drives without samples are left out, but their number is still used up: of drives 0, 1 and 2
    // with 1 empty, the ids end in 0 and 2. read_drive counts in the same way, so an id keeps
    // pointing at its drive.
    if (drives[number].samples.empty()) continue;
    rows.push_back(row_of(drives[number], drive_id_text(source, file, number), day));
  }
  return rows;
}

Result<Index> refresh(const std::string& outdir) {
  const std::string path = join_path(outdir, kIndexFile);
  std::error_code missing;
  // Nothing received yet: nothing to list, and no folder is made for it.
  if (!fs::is_directory(fs_path(outdir), missing)) return Index{};
  bool damaged = false;
  Entries entries = read_entries(path, damaged);
  Index index;
  // True from the start when the index is damaged or missing, so that it is written even if no log
  // has to be parsed.
  bool changed = damaged || !read_whole_file(path);

  const std::vector<LogFile> logs = log_files(outdir);
  // No event log and no index yet: nothing to list, and no file is made.
  if (logs.empty() && !read_whole_file(path)) return index;
  Entries fresh;
  for (const LogFile& log : logs) {
    const auto key = std::make_pair(log.source, log.file);
    const auto known = entries.find(key);
    if (known != entries.end() && known->second.state.size == log.state.size &&
        known->second.state.modified == log.state.modified) {
      // Moving the entry out leaves its key in `entries`, so the comparison of sizes after the
      // loop still counts it.
      fresh[key] = std::move(known->second);
      continue;
    }
    const auto bytes = read_whole_file(join_path(join_path(outdir, log.source), log.file));
    // A log that cannot be read is left out of the list and of the index, so the next refresh
    // tries it again.
    if (!bytes) continue;
    changed = true;
    index.rebuilt = true;
    // The size of the bytes read: a file still growing is read again next time.
    fresh[key] = Entry{FileState{bytes->size(), log.state.modified},
                       rows_of_log(*bytes, log.source, log.file)};
  }
  // Catches logs that are gone: 3 old entries and 2 fresh ones differ. If one log went and another
  // came the counts match, but parsing the new one has already set `changed`.
  if (fresh.size() != entries.size()) changed = true;
  for (const auto& [key, entry] : fresh) {
    index.rows.insert(index.rows.end(), entry.rows.begin(), entry.rows.end());
  }
  std::sort(index.rows.begin(), index.rows.end(), newer_first);
  // A failed save fails the whole call, although the rows are ready. Without a change the file is
  // not touched.
  if (changed) {
    if (Status saved = write_file_atomically(path, serialize(fresh)); !saved)
      return fail("Could not write the drive index " + path + ": " + saved.error());
    index.was_saved = true;
  }
  return index;
}

// "pc-1", digits 12345678 and drive 2 give "pc-1~12345678~2". Just the digits of the file name are
// kept; parse_drive_id puts the fixed parts back around them.
std::string drive_id_text(const std::string& source, const std::string& file, size_t number) {
  return source + "~" + file.substr(12, 8) + "~" + std::to_string(number);
}

std::optional<DriveId> parse_drive_id(const std::string& id) {
  const size_t first = id.find('~');
  if (first == std::string::npos) return std::nullopt;
  const size_t second = id.find('~', first + 1);
  // Eight digits lie between the separators, so the second is 9 after the first: 4 and 13 in
  // "pc-1~12345678~2".
  if (second == std::string::npos || second != first + 9) return std::nullopt;
  const std::string source = id.substr(0, first);
  const std::string digits = id.substr(first + 1, 8);
  const std::string number = id.substr(second + 1);
  // At most 6 digits, so that std::stoul cannot overflow and throw.
  if (!is_source_name(source) || !is_digits(digits) || !is_digits(number) || number.size() > 6)
    return std::nullopt;
  return DriveId{source, "FerroltETS2-" + digits + ".jsonl", std::stoul(number)};
}

// Parses the log anew rather than using the index, which holds no samples. Nothing is returned
// when the log is gone, the number is past the last drive, or the drive has no samples and so
// never had a row.
std::optional<report::Drive> read_drive(const std::string& outdir, const DriveId& id) {
  const auto bytes = read_whole_file(join_path(join_path(outdir, id.source), id.file));
  if (!bytes) return std::nullopt;
  std::vector<report::Drive> drives;
  size_t records = 0;
  report::read_event_log(*bytes, id.source, id.file, drives, records);
  if (id.number >= drives.size() || drives[id.number].samples.empty()) return std::nullopt;
  return std::move(drives[id.number]);
}

// A cursor is a start time, a dot and a drive id, as in "5000.pc-1~12345678~2". At most 18 digits
// always fit into 64 bits, so the std::stoll in page_of cannot throw.
bool is_cursor(const std::string& text) {
  const size_t dot = text.find('.');
  return dot != std::string::npos && dot > 0 && dot <= 18 &&
         is_digits(std::string_view(text).substr(0, dot)) &&
         parse_drive_id(text.substr(dot + 1)).has_value();
}

// Rows must be sorted by newer_first. The page holds pointers into `rows`, so that vector must
// outlive it unchanged. Text that is no cursor is ignored and gives the first page. The cursor's
// own row need not exist any more, since the search goes by order and not by equality.
Page page_of(const std::vector<DriveRow>& rows, const std::optional<std::string>& before,
             size_t limit) {
  Page page;
  auto from = rows.begin();
  if (before && is_cursor(*before)) {
    const size_t dot = before->find('.');
    DriveRow probe;
    probe.start_ms = std::stoll(before->substr(0, dot));
    probe.id = before->substr(dot + 1);
    // The first row strictly older than the cursor's.
    from = std::upper_bound(rows.begin(), rows.end(), probe, newer_first);
  }
  for (auto it = from; it != rows.end() && page.rows.size() < limit; ++it)
    page.rows.push_back(&*it);
  // A cursor is given only if rows remain. With starts 50, 40, 30, 20, 10 and limit 2, the pages
  // are 50 and 40, then 30 and 20, then 10 without a cursor. A limit of 0 gives an empty page and
  // no cursor.
  if (!page.rows.empty() && from + static_cast<std::ptrdiff_t>(page.rows.size()) != rows.end()) {
    const DriveRow& last = *page.rows.back();
    page.next = std::to_string(last.start_ms) + "." + last.id;
  }
  return page;
}

}  // namespace ferrolt::drive_index
