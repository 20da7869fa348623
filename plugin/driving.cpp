#include "driving.h"

#include <cmath>

namespace ferrolt::plugin {

namespace {

// A rise of the fuel amount between two frame ends larger than this starts or
// prolongs a refuelling; the tank sloshing or rounding never does.
constexpr double refuel_rise = 0.2;
// A refuelling is over when the fuel has not risen for this long.
constexpr double refuel_settle_seconds = 3.0;
// Smaller gains are left unrecorded.
constexpr double refuel_minimum_liters = 1.0;

// Frame ends further apart than this (or going back) are not compared.
constexpr double harsh_maximum_gap = 0.5;
// Accelerations beyond this are glitches such as a teleport, not driving.
constexpr double harsh_implausible_acceleration = 12.0;
// Time constant of the exponential smoothing of the acceleration.
constexpr double harsh_smoothing_seconds = 0.3;
constexpr double brake_threshold = 2.5;
constexpr double accel_threshold = 1.0;
// After an event ends another of its kind may not start for this long.
constexpr double harsh_quiet_seconds = 3.0;

// Below these the truck is standing or the game knows no limit.
constexpr double moving_speed = 1.0;
constexpr double known_limit = 1.0;
constexpr double mps_to_kmh = 3.6;

void reset_and_store(HarshTracker& tracker, double time, double speed_magnitude) {
  tracker.smoothed_acceleration = 0.0;
  tracker.braking.active = false;
  tracker.acceleration.active = false;
  tracker.has_previous = true;
  tracker.last_time = time;
  tracker.last_speed = speed_magnitude;
}

void count_driving(DriveCounters& counters, double dt, double speed, double limit) {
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

}  // namespace

const char* harsh_kind_name(HarshKind kind) {
  return kind == HarshKind::brake ? "brake" : "accel";
}

std::optional<RefuelReport> refuel_step(RefuelTracker& tracker, double time, double fuel) {
  if (!std::isfinite(time) || !std::isfinite(fuel) || fuel < 0.0) [[unlikely]] {
    return std::nullopt;
  }
  if (!tracker.has_baseline) {
    tracker.last_fuel = fuel;
    tracker.has_baseline = true;
    return std::nullopt;
  }
  if (fuel - tracker.last_fuel > refuel_rise) {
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
  if (!time_went_back && time - tracker.last_rise_time < refuel_settle_seconds) return std::nullopt;
  tracker.refuelling = false;
  const double liters = fuel - tracker.fuel_before;
  if (!(liters >= refuel_minimum_liters)) return std::nullopt;
  return RefuelReport{liters, tracker.fuel_before, fuel};
}

bool update_detector(HarshDetector& detector, double value, double threshold, double time,
                     double start_speed) {
  if (detector.active) {
    if (value > detector.peak) detector.peak = value;
    if (value >= threshold * 0.5) return false;
    // Below half the threshold, or not a number: the event is over.
    detector.active = false;
    detector.last_end_time = time;
    return true;
  }
  if (value >= threshold && time - detector.last_end_time >= harsh_quiet_seconds) {
    detector.active = true;
    detector.start_time = time;
    detector.start_speed = start_speed;
    detector.peak = value;
  }
  return false;
}

HarshReport ended_event(const HarshDetector& detector, HarshKind kind) {
  return HarshReport{kind, detector.peak, detector.start_speed,
                     detector.last_end_time - detector.start_time};
}

std::optional<HarshReport> harsh_step(HarshTracker& tracker, DriveCounters& counters, double time,
                                      double speed, double limit) {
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
  if (dt < 0.0 || dt > harsh_maximum_gap) [[unlikely]] {
    reset_and_store(tracker, time, magnitude);
    return std::nullopt;
  }
  count_driving(counters, dt, speed, limit);

  const double acceleration = (magnitude - tracker.last_speed) / dt;
  if (std::fabs(acceleration) > harsh_implausible_acceleration) [[unlikely]] {
    reset_and_store(tracker, time, magnitude);
    return std::nullopt;
  }
  tracker.smoothed_acceleration +=
      (acceleration - tracker.smoothed_acceleration) * dt / (harsh_smoothing_seconds + dt);
  const double previous_speed = tracker.last_speed;
  tracker.last_time = time;
  tracker.last_speed = magnitude;

  const double smoothed = tracker.smoothed_acceleration;
  const bool braking_ended =
      update_detector(tracker.braking, -smoothed, brake_threshold, time, previous_speed);
  const bool acceleration_ended = update_detector(
      tracker.acceleration, speed > 0.0 ? smoothed : 0.0, accel_threshold, time, previous_speed);
  if (acceleration_ended) return ended_event(tracker.acceleration, HarshKind::accel);
  if (braking_ended) return ended_event(tracker.braking, HarshKind::brake);
  return std::nullopt;
}

std::optional<DriveCounters> sample_step(SamplePolicy& policy, DriveCounters& counters, double time,
                                         double x, double z, double heading_degrees) {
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

void reset_trackers(RefuelTracker& refuel, HarshTracker& harsh) {
  refuel = RefuelTracker{};
  harsh = HarshTracker{};
}

void reset_after_timer_restart(SamplePolicy& policy, RefuelTracker& refuel, HarshTracker& harsh) {
  policy.has_previous = false;
  reset_trackers(refuel, harsh);
}

}  // namespace ferrolt::plugin
