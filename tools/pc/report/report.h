// `ferrolt-pc report OUTDIR [--out FILE]`: reads every received event log
// under OUTDIR and writes the trip page (default OUTDIR/report.html).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/result.h"

namespace ferrolt::report {

// The default page path inside OUTDIR.
inline constexpr const char* kDefaultPageName = "report.html";

// Writes the page (replaced atomically, 0600) and gives the members of the
// printed line: {"bytes":B,"drives":N,"out":PATH,"records":R,"summary":{...}},
// the summary holding the totals across all drives (distance, driving time,
// time with a known limit and over it, harsh events, fuel bought, income,
// samples).
Result<nlohmann::json> report_command(const std::string& outdir,
                                      const std::optional<std::string>& out_file);

}  // namespace ferrolt::report
