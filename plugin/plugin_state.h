// Everything one plugin load keeps between the game's calls, and the single
// process-wide owner that the callbacks reach it through. Apart from the two
// writers, the state is touched only on the game's thread, one call at a time,
// so it needs no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "driving.h"
#include "sdk.h"
#include "telemetry_state.h"
#include "writers.h"

namespace ferrolt::plugin {

struct PluginState {
  // Members are destroyed in reverse order, which is the teardown order: the
  // game id, the live writer (drained and joined), then the event-log writer
  // (every queued line written, joined) with its queue.
  EventLogWriter event_log;
  LiveWriter live;
  int64_t last_live_tick_ns = 0;  // monotonic clock
  scs_log_t log = nullptr;
  TelemetryState telemetry;
  SamplePolicy sample_policy;
  RefuelTracker refuel;
  HarshTracker harsh;
  DriveCounters drive_counters;
  bool paused = true;            // the plugin starts paused
  double simulation_time = 0.0;  // seconds; stops while the game is paused
  std::string game_id = "eut2";

  // Hands a finished record to the event-log writer; empty texts (a builder
  // that failed) are not handed over.
  void enqueue(std::string line) noexcept {
    if (!line.empty()) event_log.enqueue(std::move(line));
  }
  // Hands a finished live snapshot to the live writer.
  void post_live(std::string text) noexcept {
    if (!text.empty()) live.post(std::move(text));
  }
};

// The state of the current load, or null outside init/shutdown. Every
// callback checks it and does nothing without one.
PluginState* current_state() noexcept;

// Installs `state` as the current one; the previous state, if any, is torn
// down after the new one is in place.
void install_state(std::unique_ptr<PluginState> state) noexcept;

// Tears down the current state (if any) and leaves none.
void destroy_state() noexcept;

// Leaves none without tearing the current state down: for a process that is
// ending, whose other threads are already gone.
void abandon_state() noexcept;

}  // namespace ferrolt::plugin
