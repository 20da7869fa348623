// Driving analysis memory kept between frame ends: when the last sample was
// taken, refuelling and harsh braking or acceleration in progress, and the time
// spent over the speed limit since the last sample. All times are simulation
// seconds, distances metres in the ground plane.
#pragma once

#include <cmath>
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

// The steps below run at every frame end: defined inline here, they are
// compiled into the frame-end handler as one piece instead of being called
// one by one.

namespace driving_rules {

// A rise of the fuel amount between two frame ends larger than this starts or
// prolongs a refuelling; the tank sloshing or rounding never does.
inline constexpr double refuel_rise = 0.2;
// A refuelling is over when the fuel has not risen for this long.
inline constexpr double refuel_settle_seconds = 3.0;
// Smaller gains are left unrecorded.
inline constexpr double refuel_minimum_liters = 1.0;

// Frame ends further apart than this (or going back) are not compared.
inline constexpr double harsh_maximum_gap = 0.5;
// Accelerations beyond this are glitches such as a teleport, not driving.
inline constexpr double harsh_implausible_acceleration = 12.0;
// Time constant of the exponential smoothing of the acceleration.
inline constexpr double harsh_smoothing_seconds = 0.3;
inline constexpr double brake_threshold = 2.5;
inline constexpr double accel_threshold = 1.0;
// After an event ends another of its kind may not start for this long.
inline constexpr double harsh_quiet_seconds = 3.0;

// Below these the truck is standing or the game knows no limit.
inline constexpr double moving_speed = 1.0;
inline constexpr double known_limit = 1.0;
inline constexpr double mps_to_kmh = 3.6;

inline void reset_and_store(HarshTracker& tracker, double time, double speed_magnitude) {
  tracker.smoothed_acceleration = 0.0;
  tracker.braking.active = false;
  tracker.acceleration.active = false;
  tracker.has_previous = true;
  tracker.last_time = time;
  tracker.last_speed = speed_magnitude;
}

inline void count_driving(DriveCounters& counters, double dt, double speed, double limit) {
  if (!(speed > moving_speed && limit > known_limit)) return;
  counters.seconds[0] += dt;
  const double over_kmh = (speed - limit) * mps_to_kmh;
  if (over_kmh <= 0.0) return;
  if (over_kmh <= 5.0) {
    counters.seconds[1] += dt;
  } else if (over_kmh <= 10.0) {
    counters.seconds[2] += dt;
  } else {
    counters.seconds[3] += dt;
  }
}

}  // namespace driving_rules

// Follows the fuel amount of one frame end and reports a finished refuelling.
inline std::optional<RefuelReport> refuel_step(RefuelTracker& tracker, double time, double fuel) {
  if (!std::isfinite(time) || !std::isfinite(fuel) || fuel < 0.0) [[unlikely]] {
    return std::nullopt;
  }
  if (!tracker.has_baseline) {
    tracker.last_fuel = fuel;
    tracker.has_baseline = true;
    return std::nullopt;
  }
  if (fuel - tracker.last_fuel > driving_rules::refuel_rise) {
    if (!tracker.refuelling) {
      tracker.refuelling = true;
      tracker.fuel_before = tracker.last_fuel;
    }
    tracker.last_rise_time = time;
    tracker.last_fuel = fuel;
  } else {
    tracker.last_fuel = fuel;
    if (!tracker.refuelling) return std::nullopt;
  }
  const bool time_went_back = tracker.last_rise_time > time;
  if (!time_went_back && time - tracker.last_rise_time < driving_rules::refuel_settle_seconds)
    return std::nullopt;
  tracker.refuelling = false;
  const double liters = fuel - tracker.fuel_before;
  if (!(liters >= driving_rules::refuel_minimum_liters)) return std::nullopt;
  return RefuelReport{liters, tracker.fuel_before, fuel};
}

// Feeds one detector with this frame's value; true when its event has just
// ended (the detector then still holds the event's start, peak and end).
inline bool update_detector(HarshDetector& detector, double value, double threshold, double time,
                            double start_speed) {
  if (detector.active) {
    if (value > detector.peak) detector.peak = value;
    if (value >= threshold * 0.5) return false;
    // Below half the threshold, or not a number: the event is over.
    detector.active = false;
    detector.last_end_time = time;
    return true;
  }
  if (value >= threshold && time - detector.last_end_time >= driving_rules::harsh_quiet_seconds) {
    detector.active = true;
    detector.start_time = time;
    detector.start_speed = start_speed;
    detector.peak = value;
  }
  return false;
}

// The report of the event that `detector` has just ended.
inline HarshReport ended_event(const HarshDetector& detector, HarshKind kind) {
  return HarshReport{kind, detector.peak, detector.start_speed,
                     detector.last_end_time - detector.start_time};
}

// Follows the signed speed and the speed limit of one frame end: adds the
// frame's time to the counters and reports a finished harsh event.
inline std::optional<HarshReport> harsh_step(HarshTracker& tracker, DriveCounters& counters,
                                             double time, double speed, double limit) {
  // The glitches below (values that are not numbers, frames that repeat, jump
  // or go back, teleports) are rare: marked so, the ordinary frame is laid out
  // as the straight path, with both detectors inlined into it.
  if (!std::isfinite(time) || !std::isfinite(speed) || !std::isfinite(limit)) [[unlikely]] {
    return std::nullopt;
  }
  const double magnitude = std::fabs(speed);
  if (!tracker.has_previous) [[unlikely]] {
    tracker.has_previous = true;
    tracker.last_time = time;
    tracker.last_speed = magnitude;
    return std::nullopt;
  }
  const double dt = time - tracker.last_time;
  if (dt == 0.0) [[unlikely]] {
    return std::nullopt;
  }
  if (dt < 0.0 || dt > driving_rules::harsh_maximum_gap) [[unlikely]] {
    driving_rules::reset_and_store(tracker, time, magnitude);
    return std::nullopt;
  }
  driving_rules::count_driving(counters, dt, speed, limit);

  const double acceleration = (magnitude - tracker.last_speed) / dt;
  if (std::fabs(acceleration) > driving_rules::harsh_implausible_acceleration) [[unlikely]] {
    driving_rules::reset_and_store(tracker, time, magnitude);
    return std::nullopt;
  }
  tracker.smoothed_acceleration += (acceleration - tracker.smoothed_acceleration) * dt /
                                   (driving_rules::harsh_smoothing_seconds + dt);
  const double previous_speed = tracker.last_speed;
  tracker.last_time = time;
  tracker.last_speed = magnitude;

  const double smoothed = tracker.smoothed_acceleration;
  const bool braking_ended = update_detector(tracker.braking, -smoothed,
                                             driving_rules::brake_threshold, time, previous_speed);
  const bool acceleration_ended =
      update_detector(tracker.acceleration, speed > 0.0 ? smoothed : 0.0,
                      driving_rules::accel_threshold, time, previous_speed);
  if (acceleration_ended) return ended_event(tracker.acceleration, HarshKind::accel);
  if (braking_ended) return ended_event(tracker.braking, HarshKind::brake);
  return std::nullopt;
}

// Decides whether the truck at (x, z) with the heading in degrees is sampled
// now. When it is, the policy remembers this sample and the counters since
// the previous one are handed back and emptied.
inline std::optional<DriveCounters> sample_step(SamplePolicy& policy, DriveCounters& counters,
                                                double time, double x, double z,
                                                double heading_degrees) {
  if (!std::isfinite(time) || !std::isfinite(x) || !std::isfinite(z) ||
      !std::isfinite(heading_degrees)) [[unlikely]] {
    return std::nullopt;
  }
  bool take = !policy.has_previous;
  if (!take) {
    const double elapsed = time - policy.last_time;
    if (elapsed < 0.0) {
      take = true;
    } else if (elapsed < SamplePolicy::minimum_interval) {
      return std::nullopt;
    } else {
      const double dx = x - policy.last_x;
      const double dz = z - policy.last_z;
      const double radius = SamplePolicy::movement_radius;
      if (radius * radius > dx * dx + dz * dz) {
        take = elapsed >= SamplePolicy::stationary_interval;
      } else if (elapsed >= SamplePolicy::regular_interval) {
        take = true;
      } else {
        double turn = std::fabs(heading_degrees - policy.last_heading);
        // The remainder of a smaller value is the value itself.
        if (turn >= 360.0) turn = std::fmod(turn, 360.0);
        if (turn > 180.0) turn = 360.0 - turn;
        take = turn >= SamplePolicy::turn_angle;
      }
    }
  }
  if (!take) return std::nullopt;
  policy.has_previous = true;
  policy.last_time = time;
  policy.last_x = x;
  policy.last_z = z;
  policy.last_heading = heading_degrees;
  const DriveCounters since_last = counters;
  counters = DriveCounters{};
  return since_last;
}

// Forgets refuelling and harsh events in progress (the truck changed).
void reset_trackers(RefuelTracker& refuel, HarshTracker& harsh);

// Forgets everything about the past drive (the game restarted its timer).
void reset_after_timer_restart(SamplePolicy& policy, RefuelTracker& refuel, HarshTracker& harsh);

}  // namespace ferrolt::plugin
