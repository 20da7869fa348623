#include "cli/cli.h"

#include <unistd.h>

#include <cstdlib>

#include "common/file_lock.h"
#include "common/sys.h"
#include "discovery/commands.h"
#include "discovery/discovery.h"
#include "link/commands.h"
#include "sync/sync.h"

namespace ferrolt {

std::optional<Invocation> parse_arguments(const std::vector<std::string>& arguments,
                                          std::optional<std::string> home_variable) {
  Invocation invocation;
  if (!arguments.empty()) invocation.command = arguments[0];
  std::optional<std::string> home = std::move(home_variable), data, plugin_files;
  for (size_t i = 1; i < arguments.size(); ++i) {
    std::optional<std::string>* target = nullptr;
    if (arguments[i] == "--plugin-files") {
      target = &plugin_files;
    } else if (arguments[i] == "--data") {
      target = &data;
    } else if (arguments[i] == "--home") {
      target = &home;
    } else {
      continue;
    }
    // The option takes the next argument whatever it looks like; as the last
    // argument it has no value and is absent again.
    if (i + 1 < arguments.size()) {
      *target = arguments[++i];
    } else {
      target->reset();
    }
  }
  if (!home || !data || !plugin_files) return std::nullopt;
  invocation.paths = Paths{std::move(*home), std::move(*data), std::move(*plugin_files)};
  return invocation;
}

namespace {

CommandResult set_photos_off(Config& config, bool off) {
  config.photos_off = off;
  return nlohmann::json{{"photos_off", off}};
}

struct Command {
  const char* name;
  CommandResult (*run)(const Paths&, State&, Config&);
};

// Matched exactly and case-sensitively.
CommandResult install(const Paths& paths, State&, Config&) {
  if (is_game_running()) return fail(game_running_message);
  return install_plugins(paths);
}

// The run frame keeps the outcome of the last sync in State.
CommandResult sync_command(const Paths& paths, State& state, Config& config) {
  const Result<SyncOutcome> outcome = sync_run(paths, state, config);
  if (!outcome) {
    state.last_error = outcome.error();
    return outcome.failure();
  }
  state.last_error.reset();
  return nlohmann::json{{"more", outcome->more}, {"sent", outcome->sent}};
}

CommandResult status(const Paths& paths, State& state, Config& config) {
  return status_report(paths, state, config.token.has_value(), config.photos_off);
}

constexpr Command commands[] = {
    {"sync", sync_command},
    {"status", status},
    {"install", install},
    {"pair-start",
     [](const Paths&, State& state, Config& config) { return link::pair_start(state, config); }},
    {"pair-poll",
     [](const Paths&, State& state, Config& config) { return link::pair_poll(state, config); }},
    {"unpair",
     [](const Paths&, State& state, Config& config) { return link::unpair(state, config); }},
    {"photos-on",
     [](const Paths&, State&, Config& config) { return set_photos_off(config, false); }},
    {"photos-off",
     [](const Paths&, State&, Config& config) { return set_photos_off(config, true); }},
};

}  // namespace

CommandResult dispatch(const std::string& command, const Paths& paths, State& state,
                       Config& config) {
  for (const Command& entry : commands) {
    if (command == entry.name) return entry.run(paths, state, config);
  }
  // The command text is echoed as valid UTF-8 whatever bytes it held.
  return fail("unknown command " + utf8_lossy(command));
}

int print_result(const CommandResult& result) {
  if (write_all(STDOUT_FILENO, result_line(result)) != 0) return exit_failure;
  return result.ok() ? exit_success : exit_failure;
}

int run_command_line(const std::vector<std::string>& arguments) {
  const char* home = std::getenv("HOME");
  auto invocation =
      parse_arguments(arguments, home ? std::optional<std::string>(home) : std::nullopt);
  if (!invocation) {
    // Nothing else happens: no folder is created, no file read or written.
    return write_all(STDOUT_FILENO, result_line(fail(usage_text))) == 0 ? exit_usage : exit_failure;
  }
  const Paths& paths = invocation->paths;

  // A failure shows up later only as unreadable or unwritable state.
  (void)create_directories(paths.data);

  // status only reads, so it runs beside anything and writes nothing back;
  // every other command holds the data folder's lock from loading the
  // records to saving them, so that two runs never both work from one state.
  const bool reads_only = invocation->command == "status";
  std::optional<FileLock> data_lock;
  if (!reads_only) {
    Result<FileLock> lock = lock_file(join_path(paths.data, lock_file_name), lock_wait);
    if (held_by_another(lock)) return print_result(fail(busy_message));
    // A folder that cannot hold the lock file cannot hold the records
    // either: the command runs as before and meets the same error when it
    // saves, reporting it as it always has (a command that changed nothing
    // keeps its result).
    if (lock) data_lock.emplace(std::move(lock).value());
  }

  const std::string state_path = join_path(paths.data, "state.json");
  const std::string config_path = join_path(paths.data, "config.json");
  State state = load_state(state_path);
  Config config = load_config(config_path);
  const State loaded_state = state;
  const Config loaded_config = config;

  CommandResult result = dispatch(invocation->command, paths, state, config);
  if (reads_only) return print_result(result);

  // Both records are written back whatever the outcome. A record the command
  // left as it was loses nothing when its save fails; a change that could not
  // be saved is lost, so a command that succeeded reports that failure rather
  // than a success the next run would not see (a link, a photo setting).
  const Status state_saved = save_state(state_path, state);
  const Status config_saved = save_config(config_path, config);
  if (result.ok()) {
    if (!state_saved.ok() && state != loaded_state) {
      result = state_saved.failure();
    } else if (!config_saved.ok() && config != loaded_config) {
      result = config_saved.failure();
    }
  }
  data_lock.reset();
  return print_result(result);
}

}  // namespace ferrolt
