#include "report/report.h"

#include <sys/stat.h>

#include "common/sys.h"
#include "report/event_log.h"
#include "report/page.h"
#include "state/state.h"

namespace ferrolt::report {

Result<nlohmann::json> report_command(const std::string& outdir,
                                      const std::optional<std::string>& out_file) {
  struct stat info {};
  if (::stat(outdir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    return fail("The folder " + outdir + " does not exist.");
  const LogSet logs = read_received_logs(outdir);
  const std::string page = render_page(logs);
  const std::string path = out_file ? *out_file : join_path(outdir, kDefaultPageName);
  if (const Status written = write_file_atomically(path, page); !written)
    return fail("Could not write " + path + ": " + written.error());
  return nlohmann::json{{"bytes", page.size()},
                        {"drives", logs.drives.size()},
                        {"out", path},
                        {"records", logs.records}};
}

}  // namespace ferrolt::report
