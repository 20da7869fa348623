// The latest value of every telemetry channel the plugin subscribes to. Only
// the game thread reads and writes it; each channel callback stores into one
// member, which it receives as its callback context.
#pragma once

#include <cstdint>
#include <limits>

namespace ferrolt::plugin {

struct TelemetryState {
  // Stands for "rest.stop has not given a value yet".
  static constexpr int32_t no_rest_stop = std::numeric_limits<int32_t>::min();

  double x = 0.0;  // metres, world coordinates; y is vertical
  double y = 0.0;
  double z = 0.0;
  float heading = 0.0f;          // fraction of a full turn
  bool placement_valid = false;  // the last placement callback carried a value
  float speed = 0.0f;            // m/s, negative when reversing
  float speed_limit = 0.0f;      // m/s, 0 when no limit is known
  float fuel = 0.0f;             // litres
  float odometer = 0.0f;         // km
  uint32_t game_time = 0;        // in-game minutes
  float truck_wear[5] = {};      // engine, transmission, cabin, chassis, wheels
  float trailer_wear[3] = {};    // chassis, body, wheels
  float cargo_damage = 0.0f;
  float navigation_distance = 0.0f;  // m
  float navigation_time = 0.0f;      // s
  float local_scale = 0.0f;
  float fuel_range = 0.0f;                // km
  float fuel_consumption_average = 0.0f;  // l/km
  int32_t rest_stop = no_rest_stop;       // minutes
};

}  // namespace ferrolt::plugin
