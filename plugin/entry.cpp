// The two functions the game looks up by name: init brings the plugin up in a
// fixed order and reports through SDK result codes and the game's log;
// shutdown writes the closing records and drains both writers. Nothing thrown
// inside ever reaches the game.
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "channels.h"
#include "handlers.h"
#include "log_files.h"
#include "platform.h"
#include "plugin_state.h"
#include "record_text.h"
#include "records.h"
#include "sdk.h"

namespace ferrolt::plugin {
namespace {

constexpr const char* message_loaded = "[Ferrolt] Telemetry plugin loaded.";
constexpr const char* message_no_folder =
    "[Ferrolt] Could not open the log folder; plugin disabled.";
constexpr const char* message_no_events = "[Ferrolt] Could not register events; plugin disabled.";
constexpr const char* message_newer_major =
    "[Ferrolt] Newer telemetry major version than tested; some data may be missing.";

constexpr scs_u32_t first_untested_version = 0x00020000;

void log_to_game(scs_log_t log, scs_log_type_t type, const char* message) {
  if (log != nullptr) log(type, message);
}

// Four random unsigned 32-bit values from the system's random source as 32
// lowercase hexadecimal digits; nothing when the source cannot be read.
std::optional<std::string> draw_run_id() {
  uint32_t words[4];
  if (!platform::random_bytes(words, sizeof words)) return std::nullopt;
  char hex[33];
  for (int at = 0; at < 4; ++at) {
    std::snprintf(hex + at * 8, 9, "%08x", static_cast<unsigned>(words[at]));
  }
  return std::string(hex, 32);
}

bool acceptable(scs_u32_t version, const scs_telemetry_init_params_t* params) {
  if (version != SCS_TELEMETRY_VERSION_1_01 || params == nullptr) return false;
  const char* game_id = params->common.game_id;
  return game_id != nullptr &&
         (std::strcmp(game_id, "eut2") == 0 || std::strcmp(game_id, "ats") == 0);
}

scs_result_t register_event(const scs_telemetry_init_params_t& params, scs_event_t event,
                            scs_telemetry_event_callback_t callback) {
  if (params.register_for_event == nullptr) return SCS_RESULT_generic_error;
  return params.register_for_event(event, callback, nullptr);
}

// Steps 2 onwards of init, for an accepted parameter block. Throws only on
// memory exhaustion; the caller turns that into -7.
scs_result_t bring_up(const scs_telemetry_init_params_t& params) {
  install_state(std::make_unique<PluginState>());
  PluginState& state = *current_state();
  state.log = params.common.log;
  state.game_id = std::strcmp(params.common.game_id, "ats") == 0 ? "ats" : "eut2";

  if (!state.event_log.start()) {
    log_to_game(state.log, SCS_LOG_TYPE_error, message_no_folder);
    destroy_state();
    return SCS_RESULT_generic_error;
  }
  // The live file sits beside the event log. A live writer that did not start
  // ignores every snapshot, which is all the plugin needs from it.
  const std::string& log_path = state.event_log.path();
  state.live.start(std::string_view(log_path).substr(0, log_path.rfind(platform::path_separator)));

  const std::optional<std::string> run_id = draw_run_id();
  if (!run_id) {
    destroy_state();
    return SCS_RESULT_generic_error;
  }
  std::string loaded = build_plugin_loaded(now_ms(), *run_id, params.common.game_name,
                                           state.game_id, params.common.game_version);
  if (loaded.empty()) {
    destroy_state();
    return SCS_RESULT_generic_error;
  }
  state.enqueue(std::move(loaded));

  if (params.common.game_version >= first_untested_version) {
    log_to_game(state.log, SCS_LOG_TYPE_warning, message_newer_major);
  }

  // Stop at the first refusal. Registrations that did succeed stay with the
  // game; their callbacks find no state and return.
  const std::pair<scs_event_t, scs_telemetry_event_callback_t> required[] = {
      {SCS_TELEMETRY_EVENT_paused, on_pause},
      {SCS_TELEMETRY_EVENT_started, on_pause},
      {SCS_TELEMETRY_EVENT_frame_start, on_frame_start},
      {SCS_TELEMETRY_EVENT_frame_end, on_frame_end},
  };
  for (const auto& [event, callback] : required) {
    if (register_event(params, event, callback) != SCS_RESULT_ok) {
      log_to_game(state.log, SCS_LOG_TYPE_error, message_no_events);
      // Stopping drains the queue, so "plugin_loaded" still reaches the file.
      state.live.stop();
      state.event_log.stop();
      destroy_state();
      return SCS_RESULT_generic_error;
    }
  }

  const bool configuration_events =
      register_event(params, SCS_TELEMETRY_EVENT_configuration, on_configuration) == SCS_RESULT_ok;
  const bool gameplay_events =
      register_event(params, SCS_TELEMETRY_EVENT_gameplay, on_gameplay) == SCS_RESULT_ok;

  // A callback run during registration could in principle have replaced the
  // state; look it up again rather than trusting the reference.
  PluginState* current = current_state();
  if (current == nullptr) return SCS_RESULT_generic_error;
  const uint32_t refused = register_channels(params.register_for_channel, current->telemetry);
  current->enqueue(build_plugin_ready(now_ms(), configuration_events, gameplay_events, refused));

  log_to_game(current->log, SCS_LOG_TYPE_message, message_loaded);
  return SCS_RESULT_ok;
}

}  // namespace
}  // namespace ferrolt::plugin

extern "C" scs_result_t scs_telemetry_init(scs_u32_t version,
                                           const scs_telemetry_init_params_t* params) {
  using namespace ferrolt::plugin;
  if (!acceptable(version, params)) return SCS_RESULT_unsupported;
  scs_result_t result = SCS_RESULT_generic_error;
  try {
    result = bring_up(*params);
  } catch (...) {
    // Whatever was queued is still written: destroying the state drains both
    // writers before it frees anything.
    destroy_state();
  }
  platform::keep_loaded(current_state() != nullptr);
  return result;
}

extern "C" void scs_telemetry_shutdown(void) {
  using namespace ferrolt::plugin;
  PluginState* state = current_state();
  if (state == nullptr) return;
  try {
    state->enqueue(build_plugin_unloaded(now_ms()));
    // The closing snapshot, whether or not a placement was ever seen.
    state->post_live(build_live(now_ms(), state->telemetry, true, state->game_id, true));
  } catch (...) {
    // The stop sequence runs regardless.
  }
  state->live.stop();
  state->log = nullptr;
  state->event_log.stop();
  destroy_state();
  platform::keep_loaded(false);
}
