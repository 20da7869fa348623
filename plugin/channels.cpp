/*
 * Connects the game's telemetry channels to the members of TelemetryState. One table gives each
 * channel its type, callback kind and member offset; register_channels() walks it and hands the
 * game the member's address as context. When the game later calls back, destination() first checks
 * that address against the current plugin state, and the callback then stores the value if its
 * type fits. The telemetry passed at registration must therefore belong to the state that
 * current_state() returns, or every value is dropped.
 */
#include "channels.h"

#include <cstddef>
#include <cstdint>

#include "plugin_state.h"

namespace ferrolt::plugin {
namespace {

// Selects the callback, and with it the C++ type written at the destination.
enum class Kind { placement, u32, s32, floating };

// `type`, `kind` and the member at `offset` must agree, and the compiler does not check it: the
// callback writes through the context as its own type, so a wrong row would overwrite neighbouring
// members.
struct Channel {
  const char* name;
  scs_value_type_t type;
  scs_u32_t flags;
  Kind kind;
  // The placement row uses 0 because its callback takes the whole TelemetryState, not one member.
  size_t offset;  // destination member within TelemetryState
};

// Also accepts an array element: truck_wear[3] gives the array's offset plus three floats.
#define FERROLT_MEMBER(member) offsetof(TelemetryState, member)

// The subscription order is part of what the game sees; keep it.
constexpr Channel channels[channel_count] = {
    {"truck.world.placement", SCS_VALUE_TYPE_dplacement, SCS_TELEMETRY_CHANNEL_FLAG_no_value,
     Kind::placement, 0},
    {"game.time", SCS_VALUE_TYPE_u32, SCS_TELEMETRY_CHANNEL_FLAG_none, Kind::u32,
     FERROLT_MEMBER(game_time)},
    {"truck.speed", SCS_VALUE_TYPE_float, SCS_TELEMETRY_CHANNEL_FLAG_none, Kind::floating,
     FERROLT_MEMBER(speed)},
    {"truck.navigation.speed.limit", SCS_VALUE_TYPE_float, SCS_TELEMETRY_CHANNEL_FLAG_none,
     Kind::floating, FERROLT_MEMBER(speed_limit)},
    {"truck.fuel.amount", SCS_VALUE_TYPE_float, SCS_TELEMETRY_CHANNEL_FLAG_none, Kind::floating,
     FERROLT_MEMBER(fuel)},
    {"truck.odometer", SCS_VALUE_TYPE_float, SCS_TELEMETRY_CHANNEL_FLAG_none, Kind::floating,
     FERROLT_MEMBER(odometer)},
    {"truck.wear.engine", SCS_VALUE_TYPE_float, SCS_TELEMETRY_CHANNEL_FLAG_none, Kind::floating,
     FERROLT_MEMBER(truck_wear[0])},
    {"truck.wear.transmission", SCS_VALUE_TYPE_float, SCS_TELEMETRY_CHANNEL_FLAG_none,
     Kind::floating, FERROLT_MEMBER(truck_wear[1])},
    {"truck.wear.cabin", SCS_VALUE_TYPE_float, SCS_TELEMETRY_CHANNEL_FLAG_none, Kind::floating,
     FERROLT_MEMBER(truck_wear[2])},
    {"truck.wear.chassis", SCS_VALUE_TYPE_float, SCS_TELEMETRY_CHANNEL_FLAG_none, Kind::floating,
     FERROLT_MEMBER(truck_wear[3])},
    {"truck.wear.wheels", SCS_VALUE_TYPE_float, SCS_TELEMETRY_CHANNEL_FLAG_none, Kind::floating,
     FERROLT_MEMBER(truck_wear[4])},
    {"trailer.0.wear.chassis", SCS_VALUE_TYPE_float, SCS_TELEMETRY_CHANNEL_FLAG_none,
     Kind::floating, FERROLT_MEMBER(trailer_wear[0])},
    {"trailer.0.wear.body", SCS_VALUE_TYPE_float, SCS_TELEMETRY_CHANNEL_FLAG_none, Kind::floating,
     FERROLT_MEMBER(trailer_wear[1])},
    {"trailer.0.wear.wheels", SCS_VALUE_TYPE_float, SCS_TELEMETRY_CHANNEL_FLAG_none, Kind::floating,
     FERROLT_MEMBER(trailer_wear[2])},
    {"job.cargo.damage", SCS_VALUE_TYPE_float, SCS_TELEMETRY_CHANNEL_FLAG_none, Kind::floating,
     FERROLT_MEMBER(cargo_damage)},
    {"truck.navigation.distance", SCS_VALUE_TYPE_float, SCS_TELEMETRY_CHANNEL_FLAG_none,
     Kind::floating, FERROLT_MEMBER(navigation_distance)},
    {"truck.navigation.time", SCS_VALUE_TYPE_float, SCS_TELEMETRY_CHANNEL_FLAG_none, Kind::floating,
     FERROLT_MEMBER(navigation_time)},
    {"local.scale", SCS_VALUE_TYPE_float, SCS_TELEMETRY_CHANNEL_FLAG_none, Kind::floating,
     FERROLT_MEMBER(local_scale)},
    {"truck.fuel.range", SCS_VALUE_TYPE_float, SCS_TELEMETRY_CHANNEL_FLAG_none, Kind::floating,
     FERROLT_MEMBER(fuel_range)},
    {"truck.fuel.consumption.average", SCS_VALUE_TYPE_float, SCS_TELEMETRY_CHANNEL_FLAG_none,
     Kind::floating, FERROLT_MEMBER(fuel_consumption_average)},
    {"rest.stop", SCS_VALUE_TYPE_s32, SCS_TELEMETRY_CHANNEL_FLAG_none, Kind::s32,
     FERROLT_MEMBER(rest_stop)},
};

#undef FERROLT_MEMBER

scs_telemetry_channel_callback_t callback_for(Kind kind) {
  switch (kind) {
    case Kind::placement:
      return on_placement_channel;
    case Kind::u32:
      return on_u32_channel;
    case Kind::s32:
      return on_s32_channel;
    case Kind::floating:
      return on_float_channel;
  }
  // Reached only by a value that is no enumerator. Without a `default` label, compilers can warn
  // when a new Kind is not handled above.
  return on_float_channel;
}

// The destination a callback was registered with, when it lies inside the
// current state's telemetry. A context left over from an earlier load
// (registrations are never withdrawn) then points at freed memory and is
// ignored instead of written through.
template <typename Member>
Member* destination(scs_context_t context) noexcept {
  PluginState* state = current_state();
  if (state == nullptr || context == nullptr) return nullptr;
  // Compared as integers, because ordering pointers into unrelated objects has no specified
  // result.
  const auto first = reinterpret_cast<uintptr_t>(&state->telemetry);
  const auto at = reinterpret_cast<uintptr_t>(context);
  // The whole member must fit, not just its first byte. A 4-byte float is accepted up to 4 bytes
  // before the end; for TelemetryState itself only the exact start passes.
  if (at < first || at + sizeof(Member) > first + sizeof(TelemetryState)) return nullptr;
  return static_cast<Member*>(context);
}

}  // namespace

uint32_t register_channels(scs_telemetry_register_for_channel_t register_for_channel,
                           TelemetryState& telemetry) noexcept {
  // With no way to register, all channels count as refused.
  if (register_for_channel == nullptr) return channel_count;
  uint32_t refused = 0;
  auto* base = reinterpret_cast<unsigned char*>(&telemetry);
  for (const Channel& channel : channels) {
    // A refusal is counted and the loop goes on, so one channel unknown to the game does not cost
    // the others.
    const scs_result_t result =
        register_for_channel(channel.name, SCS_U32_NIL, channel.type, channel.flags,
                             callback_for(channel.kind), base + channel.offset);
    if (result != SCS_RESULT_ok) ++refused;
  }
  return refused;
}

void on_placement_channel(scs_string_t, scs_u32_t, const scs_value_t* value,
                          scs_context_t context) {
  auto* telemetry = destination<TelemetryState>(context);
  if (telemetry == nullptr) return;
  // Set on every call, so a null or wrongly typed value withdraws an earlier placement. The
  // coordinates and heading then keep their old contents, and readers must check placement_valid
  // first.
  telemetry->placement_valid = value != nullptr && value->type == SCS_VALUE_TYPE_dplacement;
  if (!telemetry->placement_valid) return;
  const scs_value_dplacement_t& placement = value->value_dplacement;
  telemetry->x = placement.position.x;
  telemetry->y = placement.position.y;
  telemetry->z = placement.position.z;
  telemetry->heading = placement.orientation.heading;
}

// A null or wrongly typed value leaves the last stored number in place; unlike the placement,
// these members have no flag to show it. The type is tested before the union is read.
void on_float_channel(scs_string_t, scs_u32_t, const scs_value_t* value, scs_context_t context) {
  auto* member = destination<float>(context);
  if (member != nullptr && value != nullptr && value->type == SCS_VALUE_TYPE_float) {
    *member = value->value_float.value;
  }
}

// Works as on_float_channel() does; game.time is the only row that uses it.
void on_u32_channel(scs_string_t, scs_u32_t, const scs_value_t* value, scs_context_t context) {
  auto* member = destination<uint32_t>(context);
  if (member != nullptr && value != nullptr && value->type == SCS_VALUE_TYPE_u32) {
    *member = value->value_u32.value;
  }
}

// Signed counterpart, used only by rest.stop, so negative values are stored unchanged.
void on_s32_channel(scs_string_t, scs_u32_t, const scs_value_t* value, scs_context_t context) {
  auto* member = destination<int32_t>(context);
  if (member != nullptr && value != nullptr && value->type == SCS_VALUE_TYPE_s32) {
    *member = value->value_s32.value;
  }
}

}  // namespace ferrolt::plugin
