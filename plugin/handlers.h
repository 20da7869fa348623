// The game's event callbacks that the plugin registers at load: pause and
// start, frame start and end, configuration and gameplay events. Each finds the
// plugin state through the process-wide owner and does nothing without one;
// none lets an exception reach the game.
#pragma once

#include "sdk.h"

namespace ferrolt::plugin {

void on_pause(scs_event_t event, const void* event_info, scs_context_t context);
void on_frame_start(scs_event_t event, const void* event_info, scs_context_t context);
void on_frame_end(scs_event_t event, const void* event_info, scs_context_t context);
void on_configuration(scs_event_t event, const void* event_info, scs_context_t context);
void on_gameplay(scs_event_t event, const void* event_info, scs_context_t context);

}  // namespace ferrolt::plugin
