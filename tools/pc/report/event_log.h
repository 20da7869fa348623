// Received event logs read back into drives: one drive per plugin load, told
// apart by "plugin_loaded" and its "session". Lines that cannot be used (a
// partial last line, "dropped", unknown types, damaged JSON) are skipped.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace ferrolt::report {

// What a truck in either game can do, with a wide margin; a number beyond
// counts as unknown, as a null one does, and a record whose "t" lies outside
// the plugin's years is skipped like a damaged line.
inline constexpr double kFastest_ms = 100.0;          // 360 km/h, speed and limit
inline constexpr double kFarthest_m = 1e7;            // from the map's origin
inline constexpr double kLongestOdometer_km = 1e8;    // a truck's odometer
inline constexpr double kLongestCounter_s = 86400.0;  // one "drv" part between samples
inline constexpr int64_t kLatest_ms = 4102444800000;  // 2100-01-01 00:00 UTC

// One "sample" record; a null, missing or implausible number stays empty.
struct Sample {
  int64_t t = 0;
  // Wall-clock seconds since the load began with the paused spans left out.
  double active_s = 0.0;
  std::optional<double> x, z, speed, limit, fuel, odometer;
  std::array<double, 4> counters{};  // "drv"; null parts count as 0
  // A "paused"/"started" pair or a "truck" change lies between the previous
  // sample and this one.
  bool after_pause = false;
  bool after_truck_change = false;
};

// Any other record the page shows, kept whole, with the number of samples
// that came before it in its drive.
struct Event {
  int64_t t = 0;
  std::string type;
  nlohmann::ordered_json record;
  size_t samples_before = 0;
};

struct Drive {
  std::string source;  // "native", "proton-eut2", ...
  std::string file;    // "FerroltETS2-YYYYMMDD.jsonl"
  std::string session;
  std::string game;     // the game's name, "" when unknown
  std::string game_id;  // "eut2", "ats" or ""
  bool loaded = false;  // began with "plugin_loaded"
  bool unloaded = false;
  int64_t first_t = 0, last_t = 0;
  size_t records = 0;
  std::vector<Sample> samples;
  std::vector<Event> events;
};

struct LogSet {
  std::vector<Drive> drives;  // in order of their first record
  size_t records = 0;         // records used
  size_t files = 0;
  size_t photos = 0;
};

// Reads OUTDIR/<source>/FerroltETS2-YYYYMMDD.jsonl for every source folder
// (not "game-logs" or "photos") and counts OUTDIR/photos. A missing or
// unreadable folder or file counts as empty.
LogSet read_received_logs(const std::string& outdir);

// Splits one file's bytes into drives; used for each file by the above.
void read_event_log(std::string_view bytes, const std::string& source, const std::string& file,
                    std::vector<Drive>& drives, size_t& records);

// True for exactly "FerroltETS2-" + eight digits + ".jsonl".
bool is_event_log_name(std::string_view name);

}  // namespace ferrolt::report
