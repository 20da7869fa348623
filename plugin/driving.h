// Driving analysis memory kept between frame ends: when the last sample was
// taken, refuelling and harsh braking or acceleration in progress, and the time
// spent over the speed limit since the last sample. All times are simulation
// seconds, distances metres in the ground plane.
#pragma once

namespace ferrolt::plugin {

struct SamplePolicy {
  static constexpr double regular_interval = 5.0;
  static constexpr double minimum_interval = 1.0;
  static constexpr double turn_angle = 10.0;
  static constexpr double stationary_interval = 60.0;
  static constexpr double movement_radius = 3.0;

  bool has_previous = false;
  double last_time = 0.0;
  double last_x = 0.0;
  double last_z = 0.0;
  double last_heading = 0.0;  // degrees
};

struct RefuelTracker {
  bool has_baseline = false;
  bool refuelling = false;
  double last_fuel = 0.0;
  double fuel_before = 0.0;
  double last_rise_time = 0.0;
};

struct HarshDetector {
  bool active = false;
  double start_time = 0.0;
  double start_speed = 0.0;
  double peak = 0.0;
  double last_end_time = -1e18;  // lets the first event start at once
};

struct HarshTracker {
  bool has_previous = false;
  double last_time = 0.0;
  double last_speed = 0.0;  // magnitude, m/s
  double smoothed_acceleration = 0.0;
  HarshDetector braking;
  HarshDetector acceleration;
};

// Seconds since the last sample: [0] driving with a known limit, then over the
// limit by (0, 5], (5, 10] and more than 10 km/h.
struct DriveCounters {
  double seconds[4] = {0.0, 0.0, 0.0, 0.0};
};

}  // namespace ferrolt::plugin
