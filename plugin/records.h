// Builders for every record of the event log and the live snapshot. Each
// takes plain values, reads nothing global and returns the finished text
// without a line end; on failure (memory) it returns an empty text, which the
// writers never receive.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "sdk.h"
#include "telemetry_state.h"

namespace ferrolt::plugin {

inline constexpr std::string_view plugin_version = "0.5.0";
inline constexpr int record_format = 1;

// "plugin_loaded": the game name may be null (written as ""); the game
// version carries the major number in its high 16 bits.
std::string build_plugin_loaded(int64_t t, std::string_view session, const char* game_name,
                                std::string_view game_id, scs_u32_t game_version) noexcept;
std::string build_plugin_ready(int64_t t, bool configuration_events, bool gameplay_events,
                               uint32_t refused_channels) noexcept;
std::string build_plugin_unloaded(int64_t t) noexcept;
std::string build_paused(int64_t t) noexcept;
std::string build_started(int64_t t) noexcept;
// A record of the header only: {"t":…,"type":"<type>"}.
std::string build_header_record(int64_t t, std::string_view type) noexcept;

// "sample": position, heading, speeds, fuel, odometer, game time and damage
// from the telemetry; `drive_seconds` are the four drive counters.
std::string build_sample(int64_t t, const TelemetryState& telemetry,
                         const double (&drive_seconds)[4]) noexcept;

// "harsh": kind is "brake" or "accel"; the position is where it ended.
std::string build_harsh(int64_t t, std::string_view kind, double peak, double start_speed,
                        double duration, double x, double y, double z) noexcept;

// "refuel": "liters" is fuel_after minus fuel_before.
std::string build_refuel(int64_t t, double fuel_before, double fuel_after, double x, double y,
                         double z) noexcept;

// One row of an attribute map: the game's attribute name and the key the
// record uses for it.
struct AttributeKey {
  std::string_view game_name;
  std::string_view output_key;
};

// The most attributes a mapped record examines.
inline constexpr int mapped_attribute_limit = 64;

// True when the configuration carries attributes: the array is present and
// its first entry has a name.
bool attributes_active(const scs_named_value_t* attributes) noexcept;

// "job", "truck" and "trailer": for each of the first 64 attributes (ending at
// the first null name) that is not indexed and whose name is in `map`, the
// mapped key and the value, in the game's order; then "active".
std::string build_mapped_record(int64_t t, std::string_view type, std::span<const AttributeKey> map,
                                const scs_named_value_t* attributes) noexcept;

// The live snapshot. `unloaded` adds ,"unloaded":true after "paused" (the
// last snapshot of a load).
std::string build_live(int64_t t, const TelemetryState& telemetry, bool paused,
                       std::string_view game_id, bool unloaded = false) noexcept;

// {"type":"dropped","count":N}: the only record without "t".
std::string build_dropped(uint64_t count) noexcept;

}  // namespace ferrolt::plugin
