// Drives of the library replayed into the built plugin: the samples, harsh
// events, refuellings and drive counters that land in the event log.
//
// The drives set local.scale to 60, so a sample's "gt" (in-game minutes) is
// the simulation time in whole seconds; frames come 64 a second, so every
// frame time is exact.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin_drive.h"

namespace ferrolt::test::replay {
namespace {

std::vector<int> game_times(const std::vector<LoggedRecord>& samples) {
  std::vector<int> times;
  for (const auto& sample : samples) times.push_back(sample.json.at("gt").get<int>());
  return times;
}

std::vector<std::string> raws(const std::vector<LoggedRecord>& records, const std::string& key) {
  std::vector<std::string> values;
  for (const auto& record : records) values.push_back(record.raw(key));
  return values;
}

const std::vector<std::string> sample_keys = {"t",    "type", "pos", "hdg", "spd", "lim",
                                              "fuel", "odo",  "gt",  "dmg", "drv"};
const std::vector<std::string> harsh_keys = {"t", "type", "kind", "peak", "spd", "dur", "pos"};
const std::vector<std::string> refuel_keys = {"t",           "type",       "liters",
                                              "fuel_before", "fuel_after", "pos"};

TEST(DriveReplay, StandingTruckIsSampledOnceAMinuteAndNotWhilePaused) {
  PluginDrive drive;
  drive.play_drive("standing.drive");
  drive.finish();

  const auto records = drive.drive_records();
  EXPECT_EQ(types_of(records), (std::vector<std::string>{"started", "sample", "sample", "sample",
                                                         "paused", "started", "sample"}));
  const auto samples = drive.records_of("sample");
  // The game clock started at 600; 120 paused seconds in between do not count.
  EXPECT_EQ(game_times(samples), (std::vector<int>{600, 660, 720, 780}));

  const LoggedRecord& first = samples[0];
  EXPECT_EQ(first.keys(), sample_keys);
  EXPECT_EQ(first.raw("pos"), "[-5120.50,43.20,1870.25]");
  EXPECT_EQ(first.raw("hdg"), "90.0");
  EXPECT_EQ(first.raw("spd"), "0.00");
  EXPECT_EQ(first.raw("lim"), "0.00");
  EXPECT_EQ(first.raw("fuel"), "412.00");
  EXPECT_EQ(first.raw("odo"), "183402.500");
  EXPECT_EQ(first.raw("dmg"), "[0.0000,0.0000,0.0000]");
  for (const auto& sample : samples) EXPECT_EQ(sample.raw("drv"), "[0.0,0.0,0.0,0.0]");
}

TEST(DriveReplay, StraightDriveIsSampledEveryFiveSeconds) {
  PluginDrive drive;
  drive.play_drive("straight.drive");
  drive.finish();

  EXPECT_EQ(types_of(drive.drive_records()),
            (std::vector<std::string>{"started", "sample", "sample", "sample", "sample", "sample",
                                      "sample"}));
  const auto samples = drive.records_of("sample");
  EXPECT_EQ(game_times(samples), (std::vector<int>{0, 5, 10, 15, 20, 25}));
  // 20 m/s towards +x; the first frame after the start is at 1/64 s.
  EXPECT_EQ(raws(samples, "pos"),
            (std::vector<std::string>{"[0.31,12.00,500.00]", "[100.31,12.00,500.00]",
                                      "[200.31,12.00,500.00]", "[300.31,12.00,500.00]",
                                      "[400.31,12.00,500.00]", "[500.31,12.00,500.00]"}));
  EXPECT_EQ(
      raws(samples, "drv"),
      (std::vector<std::string>{"[0.0,0.0,0.0,0.0]", "[5.0,0.0,0.0,0.0]", "[5.0,0.0,0.0,0.0]",
                                "[5.0,0.0,0.0,0.0]", "[5.0,0.0,0.0,0.0]", "[5.0,0.0,0.0,0.0]"}));
  for (const auto& sample : samples) {
    EXPECT_EQ(sample.keys(), sample_keys);
    EXPECT_EQ(sample.raw("hdg"), "270.0");
    EXPECT_EQ(sample.raw("spd"), "20.00");
    EXPECT_EQ(sample.raw("lim"), "25.00");
    EXPECT_EQ(sample.raw("fuel"), "300.00");
  }
  EXPECT_EQ(samples[1].raw("odo"), "1000.100");
}

TEST(DriveReplay, TurnsTakeEarlySamplesButNotWithinASecond) {
  PluginDrive drive;
  drive.play_drive("turning.drive");
  drive.finish();

  const auto samples = drive.records_of("sample");
  // 15 degrees 2 s after a sample: at once (2 s); 15 degrees 0.5 s after:
  // only once a second has passed (3 s); 355 to 5 degrees: at once (9 s).
  EXPECT_EQ(game_times(samples), (std::vector<int>{0, 2, 3, 4, 9}));
  EXPECT_EQ(raws(samples, "hdg"),
            (std::vector<std::string>{"0.0", "15.0", "30.0", "355.0", "5.0"}));
}

TEST(DriveReplay, HardBrakingGivesOneBrakeRecord) {
  PluginDrive drive;
  drive.play_drive("hard_braking.drive");
  drive.finish();

  const auto harsh = drive.records_of("harsh");
  ASSERT_EQ(harsh.size(), 1u) << "the second braking falls within 3 s of the first one's end";
  const LoggedRecord& brake = harsh[0];
  EXPECT_EQ(brake.keys(), harsh_keys);
  EXPECT_EQ(brake.raw("kind"), "\"brake\"");
  // Smoothed deceleration of a 4 m/s² braking: past 3, never beyond 4.
  const double peak = std::stod(brake.raw("peak"));
  EXPECT_GE(peak, 3.0);
  EXPECT_LE(peak, 4.0);
  EXPECT_EQ(brake.raw("peak").size(), 4u) << "two decimals";
  // It begins about 0.3 s into the braking, which starts at 25 m/s.
  const double start_speed = std::stod(brake.raw("spd"));
  EXPECT_GT(start_speed, 23.5);
  EXPECT_LT(start_speed, 24.5);
  const double duration = std::stod(brake.raw("dur"));
  EXPECT_GT(duration, 1.8);
  EXPECT_LT(duration, 2.3);
  // It ends a little after the braking, between 117 m and 140 m along +x.
  const auto position = brake.json.at("pos");
  EXPECT_GT(position[0].get<double>(), 117.0);
  EXPECT_LT(position[0].get<double>(), 140.0);
  EXPECT_EQ(position[1].get<double>(), 0.0);
}

TEST(DriveReplay, HardAccelerationGivesOneAccelRecord) {
  PluginDrive drive;
  drive.play_drive("hard_acceleration.drive");
  drive.finish();

  const auto harsh = drive.records_of("harsh");
  ASSERT_EQ(harsh.size(), 1u);
  EXPECT_EQ(harsh[0].raw("kind"), "\"accel\"");
  EXPECT_EQ(harsh[0].raw("peak"), "2.50");
  EXPECT_LT(std::stod(harsh[0].raw("spd")), 0.6);
  const double duration = std::stod(harsh[0].raw("dur"));
  EXPECT_GT(duration, 3.0);
  EXPECT_LT(duration, 3.6);
}

TEST(DriveReplay, FiftyLitresGiveOneRefuelThreeSecondsAfterTheLastRise) {
  PluginDrive drive;
  drive.play_drive("refuel.drive");
  drive.finish();

  const auto refuels = drive.records_of("refuel");
  ASSERT_EQ(refuels.size(), 1u);
  EXPECT_EQ(refuels[0].keys(), refuel_keys);
  EXPECT_EQ(refuels[0].raw("liters"), "50.00");
  EXPECT_EQ(refuels[0].raw("fuel_before"), "100.00");
  EXPECT_EQ(refuels[0].raw("fuel_after"), "150.00");
  EXPECT_EQ(refuels[0].raw("pos"), "[10.00,0.00,10.00]");
}

TEST(DriveReplay, RefuelEndsExactlyThreeSecondsAfterTheLastRise) {
  PluginDrive drive;
  // The last rise at 5.125 s; from the next frame on the truck rolls at
  // 1 m/s along +x, so x - 10 is the time since 5.140625 s.
  drive.play(R"(
frame 0 truck.world.placement=10,0,10,270 truck.fuel.amount=100 local.scale=60
start
run 2
run 3.125 refuel=16
frame +0.015625 truck.speed=1
run 5
)");
  drive.finish();
  const auto refuels = drive.records_of("refuel");
  ASSERT_EQ(refuels.size(), 1u);
  // 8.125 s - 5.140625 s = 2.984375 m past x = 10.
  EXPECT_EQ(refuels[0].raw("pos"), "[12.98,0.00,10.00]");
}

TEST(DriveReplay, TopUpOfLessThanALitreLeavesNoRecord) {
  PluginDrive drive;
  drive.play_drive("refuel_small.drive");
  drive.finish();
  EXPECT_TRUE(drive.records_of("refuel").empty());
  EXPECT_EQ(types_of(drive.drive_records()), (std::vector<std::string>{"started", "sample"}));
}

TEST(DriveReplay, TimeOverTheLimitGoesToTheCountersOfItsBand) {
  PluginDrive drive;
  drive.play_drive("speeding.drive");
  drive.finish();

  const auto samples = drive.records_of("sample");
  // 30 m/s under 25 m/s is 18 km/h over; the limit goes away at 10 s.
  EXPECT_EQ(game_times(samples), (std::vector<int>{0, 5, 10, 15, 20}));
  EXPECT_EQ(raws(samples, "drv"),
            (std::vector<std::string>{"[0.0,0.0,0.0,0.0]", "[5.0,0.0,0.0,5.0]", "[5.0,0.0,0.0,5.0]",
                                      "[0.0,0.0,0.0,0.0]", "[0.0,0.0,0.0,0.0]"}));
  // The sample at 10 s comes with the frame that took the limit away.
  EXPECT_EQ(raws(samples, "lim"),
            (std::vector<std::string>{"25.00", "25.00", "0.00", "0.00", "0.00"}));
}

TEST(DriveReplay, CountersFollowTheBandsOfTheLimit) {
  struct Case {
    double speed;
    std::string drv;
  };
  // Under a limit of 20 m/s for the 5 s between two samples.
  const Case cases[] = {
      {20.0, "[5.0,0.0,0.0,0.0]"},  // at the limit
      {21.0, "[5.0,5.0,0.0,0.0]"},  // 3.6 km/h over
      {22.5, "[5.0,0.0,5.0,0.0]"},  // 9 km/h over
      {23.0, "[5.0,0.0,0.0,5.0]"},  // 10.8 km/h over
  };
  for (const auto& c : cases) {
    PluginDrive drive;
    drive.play(
        "frame 0 truck.world.placement=0,0,0,270 truck.navigation.speed.limit=20 truck.speed=" +
        std::to_string(c.speed) + "\nstart\nrun 5.015625\n");
    drive.finish();
    const auto samples = drive.records_of("sample");
    ASSERT_EQ(samples.size(), 2u) << c.speed;
    EXPECT_EQ(samples[1].raw("drv"), c.drv) << c.speed;
  }
}

TEST(DriveReplay, PauseStopsTheDriveAndItsCounters) {
  PluginDrive drive;
  drive.play_drive("pause_midway.drive");
  drive.finish();

  EXPECT_EQ(types_of(drive.drive_records()),
            (std::vector<std::string>{"started", "sample", "sample", "paused", "started", "sample",
                                      "sample"}));
  const auto samples = drive.records_of("sample");
  EXPECT_EQ(game_times(samples), (std::vector<int>{0, 5, 10, 15}));
  // The 30 paused seconds count nowhere.
  EXPECT_EQ(samples[2].raw("drv"), "[5.0,0.0,0.0,0.0]");
  EXPECT_EQ(samples[2].raw("pos"), "[200.31,0.00,0.00]");
}

TEST(DriveReplay, TimeJumpsAndTimerRestartsSampleAtOnceAndForgetEventsInProgress) {
  PluginDrive drive;
  drive.play_drive("timer_restart.drive");
  drive.finish();

  // Samples at 0 and 5 s, at the jump back to 2 s, at the restart, 5 s later.
  EXPECT_EQ(
      types_of(drive.drive_records()),
      (std::vector<std::string>{"started", "sample", "sample", "sample", "sample", "sample"}));
  EXPECT_TRUE(drive.records_of("harsh").empty());
  EXPECT_TRUE(drive.records_of("refuel").empty());
}

TEST(DriveReplay, WithoutTheJumpTheSameBrakingIsRecorded) {
  // The control for the test above: the braking of timer_restart.drive, left
  // alone, does end with a record.
  PluginDrive drive;
  drive.play(R"(
frame 0 truck.world.placement=0,0,0,270 truck.speed=25 truck.fuel.amount=200 local.scale=60
start
run 6
run 1 accel=-4 refuel=20
run 4
)");
  drive.finish();
  EXPECT_EQ(types_of(drive.drive_records()),
            (std::vector<std::string>{"started", "sample", "sample", "harsh", "refuel", "sample"}));
}

TEST(DriveReplay, GapBetweenFramesResetsTheHarshTrackerWithoutCounting) {
  PluginDrive drive;
  drive.play(R"(
frame 0 truck.world.placement=0,0,0,270 truck.speed=25 truck.navigation.speed.limit=25 local.scale=60
start
run 1
run 1 accel=-4      # braking in progress
frame +0.625        # a gap of more than half a second
run 2.390625        # up to the next regular sample at 5.015625 s
run 3
)");
  drive.finish();
  EXPECT_TRUE(drive.records_of("harsh").empty());
  const auto samples = drive.records_of("sample");
  ASSERT_EQ(samples.size(), 2u);
  // 5 s since the first sample, less the 0.625 s gap.
  EXPECT_EQ(samples[1].raw("drv"), "[4.4,0.0,0.0,0.0]");
}

TEST(DriveReplay, RefuelHarshAndSampleOfOneFrameComeInThatOrder) {
  PluginDrive drive;
  // Braking and refuelling at once; one frame 0.5 s later ends the refuelling
  // (3 s after the last rise), ends the braking (the speed rises again) and
  // turns the truck by 30 degrees (a sample).
  drive.play(R"(
frame 0 truck.world.placement=0,0,0,270 truck.speed=25 truck.fuel.amount=100 local.scale=60
start
run 1
run 0.5 refuel=64 accel=-4
run 2.984375 accel=-4
frame +0.5 heading=300 truck.speed=16.5
)");
  drive.finish();
  const auto records = drive.drive_records();
  ASSERT_GE(records.size(), 3u);
  const std::vector<LoggedRecord> last(records.end() - 3, records.end());
  EXPECT_EQ(types_of(last), (std::vector<std::string>{"refuel", "harsh", "sample"}));
  EXPECT_EQ(last[0].raw("pos"), last[2].raw("pos"));
  EXPECT_EQ(last[1].raw("pos"), last[2].raw("pos"));
  EXPECT_EQ(last[0].raw("liters"), "32.00");
  EXPECT_EQ(last[2].raw("hdg"), "300.0");
}

TEST(DriveReplay, LostPlacementStopsAllFrameEndWorkUntilOneArrives) {
  PluginDrive drive;
  drive.play_drive("lost_placement.drive");
  drive.finish();

  const auto samples = drive.records_of("sample");
  EXPECT_EQ(game_times(samples), (std::vector<int>{0, 13}));
  // Only the time before the placement went away is counted: the harsh
  // tracker was not fed for 10 s, so the first frame after is not compared.
  EXPECT_EQ(samples[1].raw("drv"), "[3.0,0.0,0.0,0.0]");
  EXPECT_EQ(samples[1].raw("pos"), "[260.31,0.00,0.00]");
}

TEST(DriveReplay, PlacementBeforeTheStartTakesTheFirstSampleOnTheFirstFrame) {
  PluginDrive drive;
  drive.play(R"(
frame 0 truck.world.placement=1,2,3,0 local.scale=60
run 3             # still paused: the plugin starts paused
start
frame 3.5
frame 4
)");
  drive.finish();
  const auto samples = drive.records_of("sample");
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].raw("pos"), "[1.00,2.00,3.00]");
}

TEST(DriveReplay, PauseHandlerTakesAnyOtherEventForAStart) {
  PluginDrive drive;
  drive.play("frame 0 truck.world.placement=0,0,0,270");
  bool called = false;
  for (const auto& registration : drive.host().event_registrations()) {
    if (registration.event != SCS_TELEMETRY_EVENT_paused) continue;
    registration.callback(7, nullptr, registration.context);  // no such event in the game
    called = true;
  }
  ASSERT_TRUE(called);
  drive.play("frame 1");
  drive.finish();
  EXPECT_EQ(types_of(drive.drive_records()), (std::vector<std::string>{"started", "sample"}));
}

// The long drive of the library, for the demonstration: everything it holds
// shows up once, in order, among about a hundred samples.
TEST(DriveReplay, EveningRunRecordsTheWholeDelivery) {
  PluginDrive drive;
  drive.play_drive("evening_run.drive");
  drive.finish();

  std::vector<std::string> events;
  int samples = 0;
  double driving = 0.0, over = 0.0;
  for (const auto& record : drive.drive_records()) {
    if (record.type() != "sample") {
      events.push_back(record.type() == "gameplay" ? record.json["id"].get<std::string>()
                                                   : record.type());
      continue;
    }
    ++samples;
    EXPECT_EQ(record.keys(), sample_keys);
    const auto& drv = record.json["drv"];
    driving += drv[0].get<double>();
    over += drv[1].get<double>() + drv[2].get<double>() + drv[3].get<double>();
  }
  EXPECT_EQ(events, (std::vector<std::string>{"truck", "trailer", "job", "started", "harsh",
                                              "player.tollgate.paid", "player.fined", "paused",
                                              "started", "refuel", "job.delivered", "job"}));
  EXPECT_GT(samples, 100);
  EXPECT_GT(driving, 400.0);  // most of the 532 s were driven under a known limit
  EXPECT_GT(over, 30.0);      // the overtake, the camera and the town sign

  const auto harsh = drive.records_of("harsh");
  EXPECT_EQ(harsh[0].raw("kind"), "\"brake\"");
  EXPECT_EQ(harsh[0].raw("peak"), "3.50");
  const auto refuel = drive.records_of("refuel");
  EXPECT_EQ(refuel[0].raw("liters"), "120.00");
  EXPECT_EQ(refuel[0].raw("fuel_before"), "380.00");
  EXPECT_EQ(refuel[0].raw("fuel_after"), "500.00");
  EXPECT_EQ(drive.records_of("job").back().raw("active"), "false");
}

}  // namespace
}  // namespace ferrolt::test::replay
