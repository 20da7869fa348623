// Stand-alone runner of the report command with the same command line as
// `ferrolt-pc report OUTDIR [--out FILE]`.
#include <cstdio>
#include <optional>
#include <string>

#include "report/report.h"

int main(int argc, char** argv) {
  std::optional<std::string> outdir, out_file;
  // The command word may be left out, so `report OUT` and `OUT` parse alike. A folder that is
  // itself called "report" has to be given as `report report` or `./report`.
  int first = argc > 1 && std::string(argv[1]) == "report" ? 2 : 1;
  bool usage_error = false;
  for (int i = first; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--out") {
      if (i + 1 < argc)
        out_file = argv[++i];
      else
        usage_error = true;
    } else if (!outdir) {
      outdir = argument;
    } else {
      usage_error = true;
    }
  }
  if (usage_error || !outdir) {
    std::puts(R"({"error":"usage: report OUTDIR [--out FILE]","ok":false})");
    return 2;
  }
  const auto result = ferrolt::report::report_command(*outdir, out_file);
  if (!result) {
    std::puts(nlohmann::json{{"error", result.error()}, {"ok", false}}.dump().c_str());
    return 1;
  }
  std::puts(result->dump().c_str());
  // Output is buffered, so a full disk may only show at the flush; the exit status then says 1.
  return std::fflush(stdout) == 0 ? 0 : 1;
}
