// Driving analysis memory kept between frame ends: when the last sample was
// taken, refuelling and harsh braking or acceleration in progress, and the time
// spent over the speed limit since the last sample. All times are simulation
// seconds, distances metres in the ground plane.
#pragma once

#include <cstdint>
#include <optional>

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

// A refuelling that has ended with a gain worth recording.
struct RefuelReport {
  double liters = 0.0;
  double fuel_before = 0.0;
  double fuel_after = 0.0;
};

enum class HarshKind { brake, accel };

// "brake" or "accel", the record's spelling of the kind.
const char* harsh_kind_name(HarshKind kind);

// A harsh braking or acceleration that has just ended.
struct HarshReport {
  HarshKind kind = HarshKind::brake;
  double peak = 0.0;         // m/s², positive
  double start_speed = 0.0;  // speed magnitude at the frame end before it began
  double duration = 0.0;     // simulation seconds
};

// Live snapshots follow the monotonic clock, once a second unless forced.
inline constexpr std::int64_t live_tick_interval_ns = 1'000'000'000;

// True when a snapshot is due now; then `last_tick_ns` takes the reading, so
// a forced tick also delays the next regular one. Inline, like the clock of
// platform.h: both run at every frame end.
inline bool live_tick_due(std::int64_t& last_tick_ns, std::int64_t now_ns, bool forced) {
  if (!forced && now_ns - last_tick_ns < live_tick_interval_ns) return false;
  last_tick_ns = now_ns;
  return true;
}

// Follows the fuel amount of one frame end and reports a finished refuelling.
std::optional<RefuelReport> refuel_step(RefuelTracker& tracker, double time, double fuel);

// Feeds one detector with this frame's value; true when its event has just
// ended (the detector then still holds the event's start, peak and end).
bool update_detector(HarshDetector& detector, double value, double threshold, double time,
                     double start_speed);

// The report of the event that `detector` has just ended.
HarshReport ended_event(const HarshDetector& detector, HarshKind kind);

// Follows the signed speed and the speed limit of one frame end: adds the
// frame's time to the counters and reports a finished harsh event.
std::optional<HarshReport> harsh_step(HarshTracker& tracker, DriveCounters& counters, double time,
                                      double speed, double limit);

// Decides whether the truck at (x, z) with the heading in degrees is sampled
// now. When it is, the policy remembers this sample and the counters since
// the previous one are handed back and emptied.
std::optional<DriveCounters> sample_step(SamplePolicy& policy, DriveCounters& counters, double time,
                                         double x, double z, double heading_degrees);

// Forgets refuelling and harsh events in progress (the truck changed).
void reset_trackers(RefuelTracker& refuel, HarshTracker& harsh);

// Forgets everything about the past drive (the game restarted its timer).
void reset_after_timer_restart(SamplePolicy& policy, RefuelTracker& refuel, HarshTracker& harsh);

}  // namespace ferrolt::plugin
