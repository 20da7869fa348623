// The 21 telemetry channels the plugin subscribes to and the callbacks that
// store each value into its `TelemetryState` member.
#pragma once

#include <cstdint>

#include "sdk.h"
#include "telemetry_state.h"

namespace ferrolt::plugin {

inline constexpr int channel_count = 21;

// Registers every channel, in a fixed order, with index SCS_U32_NIL and the
// destination member as context. All are attempted; returns how many the
// game refused.
uint32_t register_channels(scs_telemetry_register_for_channel_t register_for_channel,
                           TelemetryState& telemetry) noexcept;

// Context: the TelemetryState. A null value marks the placement unavailable.
void on_placement_channel(scs_string_t name, scs_u32_t index, const scs_value_t* value,
                          scs_context_t context);
// Context: the float, u32 or s32 member; values of another type are ignored.
void on_float_channel(scs_string_t name, scs_u32_t index, const scs_value_t* value,
                      scs_context_t context);
void on_u32_channel(scs_string_t name, scs_u32_t index, const scs_value_t* value,
                    scs_context_t context);
void on_s32_channel(scs_string_t name, scs_u32_t index, const scs_value_t* value,
                    scs_context_t context);

}  // namespace ferrolt::plugin
