// Whether one of the games runs now, judged by the command lines in /proc.
#include "common/sys.h"
#include "discovery/discovery.h"
#include "discovery/files.h"
#include "discovery/text.h"

namespace ferrolt {

bool is_game_running() {
  return is_game_running_under("/proc");
}

bool is_game_running_under(const std::string& process_folder) {
  discovery::DirectoryListing listing(process_folder);
  // Every entry is tried; those without a readable cmdline (not a process,
  // ended, refused) are passed over.
  while (const auto name = listing.next()) {
    const auto command_line =
        discovery::read_whole_file(join_path(join_path(process_folder, *name), "cmdline"));
    if (!command_line || command_line->empty()) continue;
    // Matched as a whole, NUL separators included.
    const std::string text = discovery::lower_case_full(utf8_lossy(*command_line));
    if (text.find("eurotrucks2") != std::string::npos ||
        text.find("amtrucks") != std::string::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace ferrolt
