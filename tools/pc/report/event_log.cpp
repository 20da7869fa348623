/*
 * Reads the JSONL event logs of an output folder back into a LogSet: drives with their samples and
 * events, and counts. read_received_logs walks the source folders in name order and hands the
 * bytes of each matching file to read_event_log, which appends finished drives to the shared list;
 * the list is then sorted by start time. Within a file a DriveReader carries the state from line
 * to line: the driving clock, the pause state and the flags that the next sample picks up. That
 * state ends with the file, so a load that runs on into another file gives a second drive there,
 * with loaded false.
 */
#include "report/event_log.h"

#ifndef _WIN32
#include <dirent.h>
#include <sys/stat.h>
#endif

#include <algorithm>
#include <cmath>
#include <string_view>

#include "common/sys.h"

namespace ferrolt::report {

namespace {

std::optional<double> number_at(const nlohmann::ordered_json& value) {
  if (!value.is_number()) return std::nullopt;
  const double number = value.get<double>();
  if (!std::isfinite(number)) return std::nullopt;
  return number;
}

std::optional<double> member_number(const nlohmann::ordered_json& record, const char* key) {
  const auto found = record.find(key);
  if (found == record.end()) return std::nullopt;
  return number_at(*found);
}

std::string text_member(const nlohmann::ordered_json& record, const char* key) {
  const auto found = record.find(key);
  return found != record.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The kinds that read_event_log accepts besides "plugin_loaded", "sample" and "plugin_unloaded",
// which it handles by name. A type missing here is skipped whole: it neither moves the clock nor
// counts as a record.
bool is_known_event_type(std::string_view type) {
  static constexpr std::string_view kinds[] = {"plugin_ready", "paused",  "started", "harsh",
                                               "refuel",       "job",     "truck",   "trailer",
                                               "bus_job",      "gameplay"};
  return std::find(std::begin(kinds), std::end(kinds), type) != std::end(kinds);
}

// A number within what a truck can do, else unknown: a forged or damaged
// value must neither distort the page nor drive its loops.
std::optional<double> plausible(std::optional<double> value, double low, double high) {
  return value && *value >= low && *value <= high ? value : std::nullopt;
}

Sample read_sample(const nlohmann::ordered_json& record) {
  Sample sample;
  if (const auto pos = record.find("pos");
      pos != record.end() && pos->is_array() && pos->size() == 3) {
    // Elements 0 and 2 are the map plane; element 1 is not read. Both are stored or neither, and
    // the map drawing relies on it: it tests x alone before it reads z.
    const auto x = plausible(number_at((*pos)[0]), -kFarthest_m, kFarthest_m);
    const auto z = plausible(number_at((*pos)[2]), -kFarthest_m, kFarthest_m);
    if (x && z) {
      sample.x = x;
      sample.z = z;
    }
  }
  sample.speed = plausible(member_number(record, "spd"), -kFastest_ms, kFastest_ms);
  sample.limit = plausible(member_number(record, "lim"), 0.0, kFastest_ms);
  sample.fuel = member_number(record, "fuel");
  sample.odometer = plausible(member_number(record, "odo"), 0.0, kLongestOdometer_km);
  if (const auto drv = record.find("drv");
      drv != record.end() && drv->is_array() && drv->size() == 4) {
    for (size_t i = 0; i < 4; ++i) {
      const auto part = plausible(number_at((*drv)[i]), 0.0, kLongestCounter_s);
      // Counters are never negative; a damaged one counts as nothing.
      sample.counters[i] = part.value_or(0.0);
    }
  }
  return sample;
}

// What one drive keeps while its records are read.
struct DriveReader {
  Drive drive;
  bool paused = false;
  bool pause_pending = false;
  bool truck_pending = false;
  // The latest time seen so far, kept apart from drive.last_t because advance_clock needs the
  // value from before the current record.
  int64_t last_t = 0;
  double active_s = 0.0;

  // Adds the time since the latest record unless the drive is paused. A time that jumps back adds
  // nothing and leaves last_t alone, so no span counts twice: 5000, 3000, 6000 ms give 1.0 s in
  // all. Must run before note_record, as records == 0 marks the first record here.
  void advance_clock(int64_t t) {
    if (drive.records > 0 && !paused && t > last_t) active_s += double(t - last_t) / 1000.0;
    if (drive.records == 0 || t > last_t) last_t = t;
  }

  void note_record(int64_t t) {
    if (drive.records == 0) drive.first_t = t;
    drive.last_t = std::max(drive.last_t, t);
    ++drive.records;
  }
};

}  // namespace

// The length test comes first, so the substr calls stay in range: 12 + 8 + 6 = 26 characters. The
// digits are not checked as a calendar date, so 99999999 passes.
bool is_event_log_name(std::string_view name) {
  constexpr std::string_view prefix = "FerroltETS2-", suffix = ".jsonl";
  if (name.size() != prefix.size() + 8 + suffix.size()) return false;
  if (name.substr(0, prefix.size()) != prefix) return false;
  if (name.substr(prefix.size() + 8) != suffix) return false;
  const std::string_view digits = name.substr(prefix.size(), 8);
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void read_event_log(std::string_view bytes, const std::string& source, const std::string& file,
                    std::vector<Drive>& drives, size_t& records) {
  std::optional<DriveReader> reader;
  // Hands over the current drive, if it holds a record, and empties the reader, so the moved-from
  // drive is not used again. Calling it with no drive open does nothing.
  const auto finish = [&] {
    if (reader && reader->drive.records > 0) drives.push_back(std::move(reader->drive));
    reader.reset();
  };
  const auto open_drive = [&](bool loaded) {
    finish();
    reader.emplace();
    reader->drive.source = source;
    reader->drive.file = file;
    reader->drive.loaded = loaded;
    // The plugin starts paused; records ahead of any load cannot tell.
    reader->paused = loaded;
  };

  size_t start = 0;
  while (start < bytes.size()) {
    const size_t end = bytes.find('\n', start);
    // A last line without its line feed may still be in the writing.
    if (end == std::string_view::npos) break;
    const std::string_view line = bytes.substr(start, end - start);
    start = end + 1;

    // With exceptions off, damaged JSON gives a discarded value, which is no object and so is
    // skipped below. An empty line goes the same way.
    nlohmann::ordered_json record = nlohmann::ordered_json::parse(line, nullptr, false);
    // Game texts pass through byte for byte; a line with ill-formed UTF-8 is
    // read with those bytes replaced rather than lost.
    if (record.is_discarded() && !is_valid_utf8(line))
      record = nlohmann::ordered_json::parse(utf8_lossy(line), nullptr, false);
    if (!record.is_object()) continue;
    const auto type_member = record.find("type");
    const auto t_member = record.find("t");
    // "dropped" lines carry no "t"; such lines are skipped like damaged ones.
    if (type_member == record.end() || !type_member->is_string()) continue;
    if (t_member == record.end() || !t_member->is_number_integer()) continue;
    const std::string& type = type_member->get_ref<const std::string&>();
    // An unsigned number too large for int64_t turns negative in this conversion and is caught by
    // the range test that follows.
    const int64_t t = t_member->get<int64_t>();
    // A time outside any the plugin can write is a damaged line.
    if (t < 0 || t > kLatest_ms) continue;

    // A new load closes the drive before it even if no "plugin_unloaded" was seen; that drive then
    // keeps unloaded == false.
    if (type == "plugin_loaded") {
      open_drive(true);
      Drive& drive = reader->drive;
      drive.session = text_member(record, "session");
      drive.game = text_member(record, "game");
      drive.game_id = text_member(record, "game_id");
      reader->advance_clock(t);
      reader->note_record(t);
      ++records;
      continue;
    }
    if (type != "sample" && type != "plugin_unloaded" && !is_known_event_type(type)) continue;
    if (!reader) open_drive(false);
    DriveReader& current = *reader;
    // The clock moves before this record changes the pause state. With "paused" at 3000 and
    // "started" at 8000, the span up to 3000 counts and the 5 s between them do not, since paused
    // is still true when 8000 arrives.
    current.advance_clock(t);
    current.note_record(t);
    ++records;

    if (type == "sample") {
      Sample sample = read_sample(record);
      sample.t = t;
      sample.active_s = current.active_s;
      sample.after_pause = current.pause_pending;
      sample.after_truck_change = current.truck_pending;
      // The flags describe the gap before one sample, so the first sample after the pause or truck
      // change uses them up.
      current.pause_pending = current.truck_pending = false;
      current.drive.samples.push_back(sample);
      continue;
    }
    if (type == "plugin_unloaded") {
      current.drive.unloaded = true;
      // With the reader empty, a later record in this file that is not a "plugin_loaded" opens a
      // drive of its own with loaded false.
      finish();
      continue;
    }
    if (type == "paused") {
      current.paused = true;
      current.pause_pending = true;
    } else if (type == "started") {
      current.paused = false;
    } else if (type == "truck") {
      current.truck_pending = true;
    }
    if (type == "plugin_ready") continue;
    // type refers to a string inside record. The braces initialise the members in order, so type
    // is copied before record is moved away. The sample count is also the index of the next sample
    // to come.
    current.drive.events.push_back(Event{t, type, std::move(record), current.drive.samples.size()});
  }
  finish();
}

namespace {

#ifdef _WIN32
std::vector<std::string> folder_entries(const std::string& folder) {
  std::vector<std::string> names = folder_names(folder);
  std::sort(names.begin(), names.end());
  return names;
}

bool is_folder(const std::string& path) {
  return path_kind(path) == PathKind::folder;
}

bool is_regular_file(const std::string& path) {
  return path_kind(path) == PathKind::regular;
}
#else
// readdir gives no fixed order, so the names are sorted to make the result repeatable. A folder
// that cannot be opened gives an empty list.
std::vector<std::string> folder_entries(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

bool is_folder(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool is_regular_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

#endif

}  // namespace

LogSet read_received_logs(const std::string& outdir) {
  LogSet set;
  for (const std::string& source : folder_entries(outdir)) {
    if (source == "game-logs" || source == "photos") continue;
    const std::string folder = join_path(outdir, source);
    if (!is_folder(folder)) continue;
    for (const std::string& name : folder_entries(folder)) {
      if (!is_event_log_name(name)) continue;
      const std::string path = join_path(folder, name);
      if (!is_regular_file(path)) continue;
      const auto bytes = read_whole_file(path);
      if (!bytes) continue;
      ++set.files;
      read_event_log(*bytes, source, name, set.drives, set.records);
    }
  }
  // Drives that start at the same millisecond keep the order in which they were read: by source,
  // then file, then place in the file.
  std::stable_sort(set.drives.begin(), set.drives.end(),
                   [](const Drive& a, const Drive& b) { return a.first_t < b.first_t; });
  const std::string photos = join_path(outdir, "photos");
  for (const std::string& name : folder_entries(photos)) {
    if (is_regular_file(join_path(photos, name))) ++set.photos;
  }
  return set;
}

}  // namespace ferrolt::report
