// The run frame of ferrolt-deck: the command line, the command table and the
// one printed line of JSON with its exit status.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/command.h"
#include "state/state.h"

namespace ferrolt {

inline constexpr const char* usage_text =
    "usage: ferrolt-deck <command> --data DIR --plugin-files DIR [--home DIR]";

// The lock file in the data folder that every command but status holds while
// it runs, how long a second run waits for it, and what it says when the wait
// ends.
inline constexpr const char* lock_file_name = "lock";
inline constexpr std::chrono::milliseconds lock_wait{5000};
inline constexpr const char* busy_message =
    "Another Ferrolt command is running; try again in a moment.";

enum ExitStatus : int { exit_success = 0, exit_failure = 1, exit_usage = 2 };

struct Invocation {
  std::string command;
  Paths paths;
};

// Reads the command (the first argument after the program name) and the
// options; nullopt when a folder stays unnamed. `home` starts from HOME.
std::optional<Invocation> parse_arguments(const std::vector<std::string>& arguments,
                                          std::optional<std::string> home_variable);

CommandResult dispatch(const std::string& command, const Paths& paths, State& state,
                       Config& config);

// Writes the result line to standard output; exit_failure also when standard
// output cannot take it.
int print_result(const CommandResult& result);

// The whole run: arguments (without the program name), then exit status.
int run_command_line(const std::vector<std::string>& arguments);

}  // namespace ferrolt
