#include "handlers.h"

#include "driving.h"
#include "game_events.h"
#include "platform.h"
#include "plugin_state.h"
#include "record_text.h"
#include "records.h"

namespace ferrolt::plugin {

namespace {

// Refreshes the live snapshot: at most once a second of monotonic time, or at
// once when forced (pause and start), and only with a known placement.
void live_tick(PluginState& state, bool forced) {
  if (!state.telemetry.placement_valid) return;
  if (!live_tick_due(state.last_live_tick_ns, platform::monotonic_ns(), forced)) return;
  state.post_live(build_live(now_ms(), state.telemetry, state.paused, state.game_id));
}

// The driving analysis of one frame end, in the order the records must keep:
// refuelling, then harsh events (which also count the time over the limit),
// then the sample that carries those counters.
void analyse_frame(PluginState& state) {
  const TelemetryState& telemetry = state.telemetry;
  const double time = state.simulation_time;
  if (const auto refuel = refuel_step(state.refuel, time, telemetry.fuel)) {
    state.enqueue(build_refuel(now_ms(), refuel->fuel_before, refuel->fuel_after, telemetry.x,
                               telemetry.y, telemetry.z));
  }
  if (const auto harsh = harsh_step(state.harsh, state.drive_counters, time, telemetry.speed,
                                    telemetry.speed_limit)) {
    state.enqueue(build_harsh(now_ms(), harsh_kind_name(harsh->kind), harsh->peak,
                              harsh->start_speed, harsh->duration, telemetry.x, telemetry.y,
                              telemetry.z));
  }
  const double heading_degrees = static_cast<double>(telemetry.heading) * 360.0;
  if (const auto counters = sample_step(state.sample_policy, state.drive_counters, time,
                                        telemetry.x, telemetry.z, heading_degrees)) {
    state.enqueue(build_sample(now_ms(), telemetry, counters->seconds));
  }
}

}  // namespace

void on_pause(scs_event_t event, const void*, scs_context_t) {
  try {
    PluginState* state = current_state();
    if (state == nullptr) return;
    state->paused = event == SCS_TELEMETRY_EVENT_paused;
    live_tick(*state, true);
    state->enqueue(state->paused ? build_paused(now_ms()) : build_started(now_ms()));
  } catch (...) {
  }
}

void on_frame_start(scs_event_t, const void* event_info, scs_context_t) {
  try {
    PluginState* state = current_state();
    if (state == nullptr || event_info == nullptr) return;
    const auto& frame = *static_cast<const scs_telemetry_frame_start_t*>(event_info);
    if (frame.flags & SCS_TELEMETRY_FRAME_START_FLAG_timer_restart) {
      reset_after_timer_restart(state->sample_policy, state->refuel, state->harsh);
    }
    state->simulation_time = static_cast<double>(frame.paused_simulation_time) / 1000000.0;
  } catch (...) {
  }
}

void on_frame_end(scs_event_t, const void*, scs_context_t) {
  try {
    PluginState* state = current_state();
    if (state == nullptr || !state->telemetry.placement_valid) return;
    live_tick(*state, false);
    if (state->paused) return;
    analyse_frame(*state);
  } catch (...) {
  }
}

void on_configuration(scs_event_t, const void* event_info, scs_context_t) {
  try {
    PluginState* state = current_state();
    if (state == nullptr || event_info == nullptr) return;
    const auto& configuration = *static_cast<const scs_telemetry_configuration_t*>(event_info);
    // Another truck: refuelling and harsh events in progress belonged to the
    // old one. The sample memory stays so the trip goes on being sampled.
    if (is_truck_configuration(configuration.id)) reset_trackers(state->refuel, state->harsh);
    state->enqueue(
        build_configuration_record(now_ms(), configuration.id, configuration.attributes));
  } catch (...) {
  }
}

void on_gameplay(scs_event_t, const void* event_info, scs_context_t) {
  try {
    PluginState* state = current_state();
    if (state == nullptr || event_info == nullptr) return;
    const auto& gameplay = *static_cast<const scs_telemetry_gameplay_event_t*>(event_info);
    state->enqueue(build_gameplay_record(now_ms(), gameplay.id, gameplay.attributes));
  } catch (...) {
  }
}

}  // namespace ferrolt::plugin
