/*
 * Turns the logs received in a folder into one HTML page on disk and returns a JSON summary of
 * what went in. The folder check comes first, so a bad path fails before anything is read or
 * written. The page and the printed figures both come from the same LogSet.
 */
#include "report/report.h"

#include <sys/stat.h>

#include <cmath>

#include "common/sys.h"
#include "report/event_log.h"
#include "report/page.h"
#include "report/trip.h"
#include "state/state.h"

namespace ferrolt::report {

namespace {

// Rounds to the nearest multiple of unit, halves away from zero: 12.347 with 0.01 becomes 1234.7,
// then 1235, then 12.35. The unit must not be zero.
double rounded(double value, double unit) {
  return std::round(value / unit) * unit;
}

// The figures across all drives, for the printed line.
nlohmann::json summary_of(const LogSet& logs) {
  TripTotals totals;
  for (const Drive& drive : logs.drives) totals.add(analyse(drive).totals);
  // Summed before rounding: three counters of 0.04 give 0.1, where rounding each first would give
  // 0.
  const double over_limit_s = totals.counters[1] + totals.counters[2] + totals.counters[3];
  return {{"distance_km", rounded(totals.distance_km, 0.01)},
          {"driving_s", rounded(totals.duration_s, 1)},
          {"fuel_bought_l", rounded(totals.fuel_bought_l, 0.01)},
          {"harsh_accelerations", totals.accelerations},
          {"harsh_brakings", totals.brakings},
          {"income", rounded(totals.income, 0.01)},
          {"limited_s", rounded(totals.counters[0], 0.1)},
          {"over_limit_s", rounded(over_limit_s, 0.1)},
          {"samples", totals.samples}};
}

}  // namespace

Result<nlohmann::json> report_command(const std::string& outdir,
                                      const std::optional<std::string>& out_file) {
#ifdef _WIN32
  if (path_kind(outdir) != PathKind::folder)
    return fail("The folder " + outdir + " does not exist.");
#else
  // stat follows symbolic links, so a link to a folder passes.
  struct stat info {};
  if (::stat(outdir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    return fail("The folder " + outdir + " does not exist.");
#endif
  const LogSet logs = read_received_logs(outdir);
  const std::string page = render_page(logs);
  // A given out_file is used as it stands, not joined to outdir.
  const std::string path = out_file ? *out_file : join_path(outdir, kDefaultPageName);
  if (const Status written = write_file_atomically(path, page); !written)
    return fail("Could not write " + path + ": " + written.error());
  return nlohmann::json{{"bytes", page.size()},
                        {"drives", logs.drives.size()},
                        {"out", path},
                        {"records", logs.records},
                        {"summary", summary_of(logs)}};
}

}  // namespace ferrolt::report
