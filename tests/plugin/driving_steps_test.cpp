// The driving rules on their own: plain inputs in, plain reports out.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "driving.h"

namespace ferrolt::plugin {
namespace {

// Two kinds of bad reading: comparisons such as < and >= are false for NaN, while infinity passes
// a plain "greater than", so a range check that stops one can let the other through.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

TEST(LiveTick, DueOnceASecondUnlessForced) {
  struct Case {
    std::int64_t last, now;
    bool forced, due;
  };
  const Case cases[] = {
      {0, 5'000'000'000, false, true},               // first tick after load
      {1'000'000'000, 1'999'999'999, false, false},  // 1 ns short
      {1'000'000'000, 2'000'000'000, false, true},   // exactly a second
      {1'000'000'000, 1'000'000'001, true, true},    // forced
  };
  for (const auto& c : cases) {
    // live_tick_due writes to its first argument, so it gets a copy and the table entry keeps the
    // value to compare with.
    std::int64_t last = c.last;
    EXPECT_EQ(live_tick_due(last, c.now, c.forced), c.due) << c.last << " " << c.now;
    // A tick that is due moves the mark to now, a forced one too; a refused tick leaves it. The
    // second is therefore counted from the last accepted tick, however many calls are refused in
    // between.
    EXPECT_EQ(last, c.due ? c.now : c.last);
  }
}

TEST(HarshDetector, StartsAtThresholdEndsBelowHalfAndWaitsThreeSeconds) {
  HarshDetector detector;
  struct Tick {
    double value, time;
    bool reports;
  };
  // Threshold 2.0: starts at 2.0, lasts while >= 1.0, quiet for 3 s after.
  const Tick ticks[] = {
      {1.9, 0.0, false}, {2.0, 1.0, false}, {3.5, 1.5, false},
      {1.0, 2.0, false}, {0.99, 2.5, true},  // ends: peak 3.5, duration 1.5
      {5.0, 5.4, false},                     // 2.9 s after the end: too soon to start
      {2.5, 5.5, false},                     // exactly 3 s after: starts
  };
  std::vector<HarshReport> reports;
  for (const auto& tick : ticks) {
    // Returns true on the tick that ends the event. The report has to be taken from the detector
    // then, because the next start overwrites start time and peak.
    const bool ended = update_detector(detector, tick.value, 2.0, tick.time, 7.0);
    EXPECT_EQ(ended, tick.reports) << tick.time;
    if (ended) reports.push_back(ended_event(detector, HarshKind::brake));
  }
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].kind, HarshKind::brake);
  EXPECT_EQ(reports[0].peak, 3.5);
  EXPECT_EQ(reports[0].start_speed, 7.0);
  // From the start at 1.0 to the tick that fell below half at 2.5. The tick at 2.0 carries exactly
  // 1.0, half the threshold, and keeps the event going.
  EXPECT_EQ(reports[0].duration, 1.5);
  // The second event is running by now, but only an end moves this mark, so it still holds 2.5.
  // Peak and start time already belong to the new event: 2.5 and 5.5, not 3.5 and 1.0.
  EXPECT_EQ(detector.last_end_time, 2.5);
  EXPECT_TRUE(detector.active);
  EXPECT_EQ(detector.start_time, 5.5);
  EXPECT_EQ(detector.peak, 2.5);

  // A value that is not a number ends an active event.
  EXPECT_TRUE(update_detector(detector, nan, 2.0, 6.0, 0.0));
}

TEST(HarshStep, CountsTimeByHowFarOverTheLimit) {
  struct Case {
    double speed, limit;
    // Index 0 takes all time driven under a known limit; 1 to 3 take the part over it, in rising
    // bands. A frame goes into one band at most: 5 m/s over is 18 km/h and lands in index 3, not
    // in 1 and 2 as well.
    DriveCounters expected;
  };
  // An exact binary fraction, so 10.0 + dt - 10.0 gives back dt and the seconds can be compared
  // exactly. It also stays below the half-second gap that would reset the tracker.
  const double dt = 0.25;
  const Case cases[] = {
      {30.0, 25.0, {{dt, 0, 0, dt}}},  // 18 km/h over
      {25.0, 25.0, {{dt, 0, 0, 0}}},   // at the limit
      {26.0, 25.0, {{dt, dt, 0, 0}}},  // 3.6 km/h over
      {27.5, 25.0, {{dt, 0, dt, 0}}},  // 9 km/h over
      {-30.0, 25.0, {{0, 0, 0, 0}}},   // reversing
      {1.0, 25.0, {{0, 0, 0, 0}}},     // standing
      {30.0, 0.0, {{0, 0, 0, 0}}},     // no known limit
      {30.0, 1.0, {{0, 0, 0, 0}}},
  };
  for (const auto& c : cases) {
    HarshTracker tracker;
    DriveCounters counters;
    // The first call has no earlier frame to measure from and only leaves one behind; the second
    // adds the time between the two.
    harsh_step(tracker, counters, 10.0, c.speed, c.limit);
    harsh_step(tracker, counters, 10.0 + dt, c.speed, c.limit);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(counters.seconds[i], c.expected.seconds[i])
          << c.speed << "/" << c.limit << " [" << i << "]";
    }
  }
}

TEST(HarshStep, GapsAndJumpsResetWithoutCounting) {
  struct Case {
    const char* name;
    double second_time, second_speed;
    bool counts, resets;
  };
  // Counting and resetting are separate decisions. From 30.0 to 31.3 in 0.1 s is 13 m/s², which
  // discards the running event, yet the 0.1 s was driven and is still counted. A repeated time
  // does neither.
  const Case cases[] = {
      {"same time", 10.0, 30.0, false, false},
      {"gap over half a second", 10.51, 30.0, false, true},
      {"time going back", 9.0, 30.0, false, true},
      {"implausible acceleration", 10.1, 31.3, true, true},  // 13 m/s²
      {"ordinary frame", 10.1, 29.5, true, false},
  };
  for (const auto& c : cases) {
    HarshTracker tracker;
    DriveCounters counters;
    harsh_step(tracker, counters, 10.0, 30.0, 25.0);
    // Sets up a braking in progress with values that differ from a fresh tracker, so that a reset
    // shows.
    tracker.smoothed_acceleration = -1.0;
    tracker.braking.active = true;
    tracker.braking.peak = 4.0;
    // A reset drops the running event without a report, since its end was not observed.
    EXPECT_FALSE(harsh_step(tracker, counters, c.second_time, c.second_speed, 25.0)) << c.name;
    EXPECT_EQ(counters.seconds[0] > 0.0, c.counts) << c.name;
    EXPECT_EQ(!tracker.braking.active, c.resets) << c.name;
    if (c.resets) {
      EXPECT_EQ(tracker.smoothed_acceleration, 0.0) << c.name;
      EXPECT_EQ(tracker.braking.peak, 4.0) << c.name << ": only the active flag is cleared";
      // The frame that caused the reset is kept as the new starting point. Otherwise, after time
      // went back to 9.0, the following frames would still be measured against 10.0.
      EXPECT_EQ(tracker.last_time, c.second_time) << c.name;
      EXPECT_EQ(tracker.last_speed, c.second_speed) << c.name;
    }
  }
}

TEST(HarshStep, IgnoresValuesThatAreNotFinite) {
  HarshTracker tracker;
  DriveCounters counters;
  // Time, speed and limit are bad in turn while the other two are good. One bad value discards the
  // whole frame, so no previous frame is remembered.
  for (double bad : {nan, inf}) {
    harsh_step(tracker, counters, bad, 10.0, 20.0);
    harsh_step(tracker, counters, 1.0, bad, 20.0);
    harsh_step(tracker, counters, 1.0, 10.0, bad);
  }
  EXPECT_FALSE(tracker.has_previous);
}

// Feeds frames at 60 Hz with the given acceleration for each span.
struct Span {
  double seconds, acceleration;
};
// `direction` -1 drives in reverse (negative speeds of the same magnitude).
std::vector<HarshReport> drive(HarshTracker& tracker, double& time, double& speed,
                               const std::vector<Span>& spans, double direction = 1.0) {
  std::vector<HarshReport> reports;
  // Thrown away at the end: the limit of 0.0 passed below means no known limit, so these drives
  // exercise the harsh events alone.
  DriveCounters counters;
  for (const auto& span : spans) {
    const int frames = static_cast<int>(std::lround(span.seconds * 60.0));
    for (int i = 0; i < frames; ++i) {
      // Time and speed belong to the caller and carry on from one call to the next, so a second
      // drive continues the first without a gap that would reset the tracker.
      time += 1.0 / 60.0;
      speed = std::max(0.0, speed + span.acceleration / 60.0);
      if (auto report = harsh_step(tracker, counters, time, direction * speed, 0.0)) {
        reports.push_back(*report);
      }
    }
  }
  return reports;
}

TEST(HarshStep, HardBrakingGivesOneReportAndAnotherWithinThreeSecondsNone) {
  HarshTracker tracker;
  double time = 100.0, speed = 25.0;
  auto reports = drive(tracker, time, speed, {{1.0, 0.0}, {2.0, -4.0}, {1.0, 0.0}});
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].kind, HarshKind::brake);
  EXPECT_GE(reports[0].peak, 3.0);
  // The smoothed value approaches 4.0 without reaching it, so the peak lies between the two
  // bounds.
  EXPECT_LT(reports[0].peak, 4.0);
  EXPECT_NEAR(reports[0].start_speed, 25.0 - 4.0 * 0.25, 0.5);  // smoothing delays the start
  EXPECT_GT(reports[0].duration, 1.5);

  // A second braking that begins and ends inside the quiet time leaves nothing.
  reports = drive(tracker, time, speed, {{1.5, -4.0}, {0.5, 0.0}});
  EXPECT_TRUE(reports.empty());
  // Once the quiet time is over, the next one is reported.
  speed = 25.0;
  // Speed was down to 11 m/s (25 - 8 - 6), so setting it to 25 looks like 840 m/s² in one frame.
  // That is implausible and resets the tracker instead of starting an acceleration. The three
  // steady seconds then outlast the quiet time.
  reports = drive(tracker, time, speed, {{3.0, 0.0}, {2.0, -4.0}, {1.0, 0.0}});
  EXPECT_EQ(reports.size(), 1u);
}

TEST(HarshStep, HardAccelerationCountsOnlyForwards) {
  for (const double direction : {1.0, -1.0}) {
    HarshTracker tracker;
    double time = 0.0, speed = 0.0;
    const auto reports =
        drive(tracker, time, speed, {{0.5, 0.0}, {2.0, 2.0}, {1.0, 0.0}}, direction);
    // Reversing from 0 to -4 m/s raises the magnitude just as driving forwards does, so the sign
    // of the speed has to be checked separately.
    if (direction < 0) {
      EXPECT_TRUE(reports.empty()) << "reversing faster is no harsh acceleration";
      continue;
    }
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].kind, HarshKind::accel);
    EXPECT_GE(reports[0].peak, 1.9);
    EXPECT_LT(reports[0].peak, 2.0);
    // At 2 m/s² this speed is reached after 0.25 s, so the event must start within that time
    // despite the smoothing.
    EXPECT_LT(reports[0].start_speed, 0.5);
  }
}

TEST(HarshStep, AccelerationEndsAsSoonAsTheTruckReverses) {
  HarshTracker tracker;
  DriveCounters counters;
  double time = 0.0, speed = 0.0;
  drive(tracker, time, speed, {{0.5, 0.0}, {0.5, 2.0}});
  ASSERT_TRUE(tracker.acceleration.active);
  // Same magnitude backwards: no change of speed, but no longer forwards.
  const auto report = harsh_step(tracker, counters, time + 1.0 / 60.0, -speed, 0.0);
  // The change is taken between magnitudes. With signs, 1.0 to -1.0 m/s in one frame would be 120
  // m/s², and the reset for implausible values would swallow the event without a report.
  ASSERT_TRUE(report);
  EXPECT_EQ(report->kind, HarshKind::accel);
}

// Three ways to a sample: 60 s passed, 5 s passed with movement, or a turn of 10 degrees with
// movement after a shorter wait. The point (2, 2) is 2.83 m away and does not count as moved; (3,
// 0) does.
TEST(SampleStep, FollowsTheSamplingRules) {
  struct Case {
    const char* name;
    double time, x, z, heading;
    bool takes;
  };
  // After a sample at t = 100 at (0, 0) heading 90.
  const Case cases[] = {
      {"standing 59 s", 159.0, 2.0, 2.0, 90.0, false},
      {"standing 60 s", 160.0, 2.0, 2.0, 90.0, true},
      {"moved 3 m, 4.99 s", 104.99, 3.0, 0.0, 90.0, false},
      {"moved 3 m, 5 s", 105.0, 3.0, 0.0, 90.0, true},
      {"turned 15 degrees after 2 s", 102.0, 30.0, 0.0, 105.0, true},
      {"turned 15 degrees after 0.5 s", 100.5, 30.0, 0.0, 105.0, false},
      {"turned 9.9 degrees after 2 s", 102.0, 30.0, 0.0, 80.1, false},
      {"turned 10 degrees the other way", 102.0, 30.0, 0.0, 80.0, true},
      {"turned on the spot", 102.0, 1.0, 1.0, 180.0, false},
      {"time went back", 99.0, 0.0, 0.0, 90.0, true},
      {"time not finite", nan, 30.0, 0.0, 90.0, false},
      {"position not finite", 200.0, inf, 0.0, 90.0, false},
      {"heading not finite", 200.0, 30.0, 0.0, nan, false},
  };
  for (const auto& c : cases) {
    SamplePolicy policy;
    DriveCounters counters;
    ASSERT_TRUE(sample_step(policy, counters, 100.0, 0.0, 0.0, 90.0)) << "first sample";
    // The cases at t = 200 are 100 s after the last sample and would be due by time alone, so
    // their refusal comes from the bad value.
    EXPECT_EQ(sample_step(policy, counters, c.time, c.x, c.z, c.heading).has_value(), c.takes)
        << c.name;
    // A refused call leaves the time of the last sample alone, so the waits add up over many
    // frames. Time going back takes a sample and moves the mark back to 99, from where the waits
    // count again.
    EXPECT_EQ(policy.last_time, c.takes ? c.time : 100.0) << c.name;
  }
}

TEST(SampleStep, HeadingsAcrossNorthAreClose) {
  // 355 and 5 degrees as the game gives them: fractions of a turn in floats.
  const double from = static_cast<float>(355.0 / 360.0) * 360.0;
  const double to = static_cast<float>(5.0 / 360.0) * 360.0;
  const double near_to = static_cast<float>(4.0 / 360.0) * 360.0;
  // Unwrapped, the differences are 350 and 351 degrees and both would count as turns. Taken the
  // short way round they are 10 and 9, so only the first one gives a sample.
  for (const auto& [heading, takes] : {std::pair{to, true}, std::pair{near_to, false}}) {
    SamplePolicy policy;
    DriveCounters counters;
    sample_step(policy, counters, 10.0, 0.0, 0.0, from);
    // 1.5 s is too early for the 5 s rule even after 20 m, which leaves the turn as the sole
    // reason for a sample.
    EXPECT_EQ(sample_step(policy, counters, 11.5, 20.0, 0.0, heading).has_value(), takes)
        << heading;
  }
}

TEST(SampleStep, HandsBackAndEmptiesTheCounters) {
  SamplePolicy policy;
  DriveCounters counters{{4.0, 1.0, 2.0, 0.5}};
  const auto first = sample_step(policy, counters, 1.0, 0.0, 0.0, 0.0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->seconds[0], 4.0);
  EXPECT_EQ(first->seconds[3], 0.5);
  // Plays the part of harsh_step, which adds to the same counters between samples.
  counters.seconds[1] = 3.0;
  EXPECT_FALSE(sample_step(policy, counters, 1.5, 0.0, 0.0, 0.0));
  EXPECT_EQ(counters.seconds[1], 3.0) << "kept until the next sample";
  const auto second = sample_step(policy, counters, 61.0, 0.0, 0.0, 0.0);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->seconds[1], 3.0);
  EXPECT_EQ(counters.seconds[1], 0.0);
}

// Fuel readings one frame end each; returns the reports with their frame.
struct Reading {
  double time, fuel;
};
std::vector<std::pair<size_t, RefuelReport>> refuel(const std::vector<Reading>& readings) {
  // Each call starts with a fresh tracker, so the first usable reading becomes the baseline and
  // cannot count as a rise.
  RefuelTracker tracker;
  std::vector<std::pair<size_t, RefuelReport>> reports;
  for (size_t i = 0; i < readings.size(); ++i) {
    if (auto report = refuel_step(tracker, readings[i].time, readings[i].fuel)) {
      reports.emplace_back(i, *report);
    }
  }
  return reports;
}

// Times and amounts below are exact binary fractions, so that no rounding
// decides which frame crosses a threshold.
TEST(RefuelStep, ReportsAFillThreeSecondsAfterTheLastRise) {
  std::vector<Reading> readings{{0.0, 100.0}, {0.125, 100.0}};
  double fuel = 100.0, time = 0.125;
  // Each step of 0.25 is above the 0.2 that starts a refuelling, and 200 of them make 50.
  for (int i = 0; i < 200; ++i) readings.push_back({time += 0.125, fuel += 0.25});  // 50 l
  const size_t last_rise = readings.size() - 1;
  for (int i = 0; i < 40; ++i) readings.push_back({time += 0.125, fuel});
  const auto reports = refuel(readings);
  ASSERT_EQ(reports.size(), 1u);
  const auto& [frame, report] = reports[0];
  // 24 frames of 0.125 s. Each rise restarts the wait, so the report carries the whole fill and
  // not a part of it.
  EXPECT_EQ(frame, last_rise + 24);  // exactly 3 s after the last rise
  EXPECT_EQ(report.liters, 50.0);
  EXPECT_EQ(report.fuel_before, 100.0);
  EXPECT_EQ(report.fuel_after, 150.0);
}

TEST(RefuelStep, SmallOrSlowGainsAndBadReadingsLeaveNoReport) {
  std::vector<Reading> slow{{0.0, 10.0}};
  // 0.1875 per frame stays under the starting rise, so even 5.625 in total goes unreported: the
  // rise between neighbouring readings decides, not the sum.
  for (int i = 1; i <= 30; ++i) slow.push_back({i * 0.125, 10.0 + i * 0.1875});  // 5.6 l
  slow.push_back({10.0, slow.back().fuel});
  const std::vector<std::vector<Reading>> drives = {
      // 0.75 litres in rises above 0.2
      {{0, 10}, {1, 10.25}, {2, 10.5}, {3, 10.75}, {7, 10.75}},
      // rises of 0.2 or less never start a refuelling
      slow,
      {{0, 10}, {1, 10.125}, {2, 10.25}, {3, 10.5}, {9, 10.5}},
      // negative and non-finite readings are skipped
      {{0, -1}, {1, nan}, {2, inf}, {nan, 5}},
  };
  for (size_t i = 0; i < drives.size(); ++i) EXPECT_TRUE(refuel(drives[i]).empty()) << i;

  RefuelTracker tracker;
  refuel_step(tracker, 0, -1);
  refuel_step(tracker, nan, 5);
  // Were -1 kept as the baseline, the next real reading would look like a large fill.
  EXPECT_FALSE(tracker.has_baseline);
  refuel_step(tracker, 1, 0.0);
  EXPECT_TRUE(tracker.has_baseline) << "an empty tank is a reading";
}

TEST(RefuelStep, TimeGoingBackEndsTheRefuelling) {
  const auto reports = refuel({{10, 10}, {10.1, 20}, {10.2, 30}, {5.0, 30}});
  ASSERT_EQ(reports.size(), 1u);
  // The report comes with the reading that went back in time, without the three-second wait.
  // Unlike harsh_step, which drops its event on such a jump, the fill from 10 to 30 is kept.
  EXPECT_EQ(reports[0].first, 3u);
  EXPECT_EQ(reports[0].second.liters, 20.0);
}

TEST(Resets, ForgetTheDriveAsTheyShould) {
  SamplePolicy policy;
  RefuelTracker refuel;
  HarshTracker harsh;
  DriveCounters counters{{1, 2, 3, 4}};
  policy.has_previous = refuel.has_baseline = refuel.refuelling = harsh.has_previous = true;
  harsh.smoothed_acceleration = -3.0;
  // Both detectors get values unlike the defaults, one active and one idle, to show that the reset
  // clears them whatever their state.
  harsh.braking = {true, 1.0, 20.0, 3.0, 0.5};
  harsh.acceleration = {false, 1.0, 20.0, 3.0, 0.5};

  reset_trackers(refuel, harsh);
  EXPECT_TRUE(policy.has_previous) << "the truck changing keeps the sample memory";
  EXPECT_FALSE(refuel.has_baseline || refuel.refuelling || harsh.has_previous);
  EXPECT_EQ(harsh.smoothed_acceleration, 0.0);
  for (const auto* detector : {&harsh.braking, &harsh.acceleration}) {
    EXPECT_FALSE(detector->active);
    EXPECT_EQ(detector->start_time, 0.0);
    EXPECT_EQ(detector->start_speed, 0.0);
    EXPECT_EQ(detector->peak, 0.0);
    // Far enough in the past that the quiet time cannot hold up the first event. With 0.0, nothing
    // could start before t = 3.
    EXPECT_EQ(detector->last_end_time, -1e18);
  }
  // A restarted timer makes the remembered sample time meaningless, so the sample memory goes too
  // and the next valid call to sample_step counts as the first.
  reset_after_timer_restart(policy, refuel, harsh);
  EXPECT_FALSE(policy.has_previous);
  EXPECT_EQ(counters.seconds[3], 4.0) << "only a sample empties the counters";
}

}  // namespace
}  // namespace ferrolt::plugin
