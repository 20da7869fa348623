#include "handlers.h"

namespace ferrolt::plugin {

void on_pause(scs_event_t, const void*, scs_context_t) {}
void on_frame_start(scs_event_t, const void*, scs_context_t) {}
void on_frame_end(scs_event_t, const void*, scs_context_t) {}
void on_configuration(scs_event_t, const void*, scs_context_t) {}
void on_gameplay(scs_event_t, const void*, scs_context_t) {}

}  // namespace ferrolt::plugin
