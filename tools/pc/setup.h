// Receiving on its own: `setup` puts in place a receive every 5 minutes at
// low priority, followed by the trip page, and `setup --remove` takes it
// away; `status` tells what the PC knows and what waits at the relay. How a
// schedule is put in place depends on the system (a systemd user timer on
// Linux); that part sits behind install_schedule and remove_schedule.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/result.h"

namespace ferrolt::pc {

// What the scheduled run runs: `program receive outdir --data data --relay
// relay [--ca ca]`, then `program report outdir`. Every path is absolute.
struct ScheduledReceive {
  std::string program;
  std::string outdir;
  std::string data;
  std::string relay;
  std::optional<std::string> ca;
};

// The absolute path of the running program.
Result<std::string> own_program_path();

// The path made absolute against the current folder, for a run that starts
// elsewhere (the schedule, a menu entry); links are kept as the user named
// them.
Result<std::string> absolute_path(const std::string& path);

// Puts the schedule in place (replacing an earlier one) and starts it where
// the system allows; the members of the printed line.
Result<nlohmann::json> install_schedule(const ScheduledReceive& run);
// Stops and removes the schedule; fine when there is none.
Result<nlohmann::json> remove_schedule();
// Whether a schedule is in place (the timer's unit file, or the task).
bool schedule_installed();

// Beside the other files in the data folder: the last receive's time and
// outcome, replaced at the end of every receive (0600).
inline constexpr char kLastReceiveFile[] = "last_receive.json";

// Records a receive's outcome: its printed members, or its failure text.
Status record_last_receive(const std::string& data, const std::string& outdir,
                           const Result<nlohmann::json>& outcome);

}  // namespace ferrolt::pc
