// The drive index: one small file in the output folder that lists every
// drive of the received event logs with the figures a list shows, so that a
// list of a year of drives never re-reads a year of logs. Each log file's
// entry remembers the size and time of the file it was read from; an entry
// that no longer matches its file is read again from that file alone, and a
// missing or damaged index is rebuilt from the logs. The file is replaced
// atomically, so a run stopped at any moment leaves the old or the new one.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "report/event_log.h"

namespace ferrolt::drive_index {

inline constexpr char kIndexFile[] = "drives-index.json";

// One drive as the list shows it.
struct DriveRow {
  std::string id;    // "<source>~<YYYYMMDD>~<n>": the log file and the drive's place in it
  std::string game;  // "eut2" or "ats"
  std::string day;   // "YYYY-MM-DD", the log file's day
  int64_t start_ms = 0;
  double distance_m = 0.0;
  double driving_s = 0.0;
  std::optional<double> over_limit_share;  // of the time with a known limit
  int64_t harsh_events = 0;
  double income = 0.0;
  std::string currency;  // "EUR" or "USD"

  nlohmann::json to_json() const;
};

// Every drive, newest first (by start, then id).
struct Index {
  std::vector<DriveRow> rows;
  bool rebuilt = false;    // some entries were read again from their logs
  bool was_saved = false;  // the index file was written
};

// Reads the index and brings it up to date with the logs: entries whose
// file changed or vanished are read again or dropped, new files are read,
// and the file is written back when anything changed.
Result<Index> refresh(const std::string& outdir);

// The rows of one log file's bytes; drives without a sample are left out.
std::vector<DriveRow> rows_of_log(std::string_view bytes, const std::string& source,
                                  const std::string& file);

// Where a drive's records are.
struct DriveId {
  std::string source;  // "native", "proton-eut2", ...
  std::string file;    // "FerroltETS2-YYYYMMDD.jsonl"
  size_t number = 0;   // its place among the file's drives, from 0
};
std::optional<DriveId> parse_drive_id(const std::string& id);
std::string drive_id_text(const std::string& source, const std::string& file, size_t number);

// One drive, read from its own log file only; nothing when the id names none.
std::optional<report::Drive> read_drive(const std::string& outdir, const DriveId& id);

// A page of rows strictly older than the cursor (the last row of the page
// before), at most `limit`; the cursor of the next page, if there is one.
struct Page {
  std::vector<const DriveRow*> rows;
  std::optional<std::string> next;
};
Page page_of(const std::vector<DriveRow>& rows, const std::optional<std::string>& before,
             size_t limit);
// A cursor is "<start_ms>.<id>"; false when the text is none.
bool is_cursor(const std::string& text);

}  // namespace ferrolt::drive_index
