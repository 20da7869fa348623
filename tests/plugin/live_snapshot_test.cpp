// The live snapshot as the replayed drives leave it in the log folder: when it
// is replaced and what it holds.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "plugin_drive.h"

namespace ferrolt::test::replay {
namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

// Counts how often the live file is replaced (renamed into place) in a folder.
// The temporary file's events are watched too: they come in between, so the
// kernel never merges two replacements into one event.
class LiveWatch {
 public:
  explicit LiveWatch(const std::string& folder) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0 ||
        inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO | IN_MOVED_FROM | IN_CLOSE_WRITE) < 0) {
      throw std::runtime_error("inotify");
    }
  }
  ~LiveWatch() { ::close(fd_); }

  // Replacements seen so far.
  int count() {
    alignas(inotify_event) char buffer[65536];
    ssize_t got;
    while ((got = ::read(fd_, buffer, sizeof buffer)) > 0) {
      for (char* at = buffer; at < buffer + got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        if ((event->mask & IN_MOVED_TO) && event->len > 0 &&
            std::string(event->name) == "FerroltETS2-live.json") {
          ++count_;
        }
        at += sizeof(inotify_event) + event->len;
      }
    }
    return count_;
  }

 private:
  int fd_;
  int count_ = 0;
};

// Waits (up to 10 s) for a live snapshot that satisfies `wanted`.
std::optional<LoggedRecord> wait_for_live(const PluginDrive& drive,
                                          const std::function<bool(const Json&)>& wanted) {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    if (const auto text = drive.live_text(); text && !text->empty() && text->back() == '\n') {
      const std::string line = text->substr(0, text->size() - 1);
      const Json json = Json::parse(line, nullptr, false);
      if (!json.is_discarded() && wanted(json)) return LoggedRecord{line, json};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return std::nullopt;
}

TEST(LiveSnapshot, ShowsTheTruckAndRestOnlyOnceRestStopHasAValue) {
  PluginDrive drive;
  drive.play(R"(
frame 0 truck.world.placement=1,2,3,90 truck.speed=12.5 truck.navigation.speed.limit=13.89 truck.fuel.amount=321 truck.fuel.range=987.6 truck.fuel.consumption.average=0.3187 truck.navigation.distance=12345.6 truck.navigation.time=789.4 local.scale=19 game.time=1234 job.cargo.damage=0.0123
start
)");
  const auto started = wait_for_live(drive, [](const Json& live) { return !live["paused"]; });
  ASSERT_TRUE(started);
  EXPECT_EQ(started->keys(), (std::vector<std::string>{
                                 "t", "type", "pos", "hdg", "spd", "lim", "fuel", "range", "avg",
                                 "nav_m", "nav_s", "scale", "gt", "cargo_dmg", "game", "paused"}));
  EXPECT_EQ(started->raw("type"), "\"live\"");
  EXPECT_EQ(started->raw("pos"), "[1.00,2.00,3.00]");
  EXPECT_EQ(started->raw("hdg"), "90.0");
  EXPECT_EQ(started->raw("spd"), "12.50");
  EXPECT_EQ(started->raw("lim"), "13.89");
  EXPECT_EQ(started->raw("fuel"), "321.00");
  EXPECT_EQ(started->raw("range"), "987.6");
  EXPECT_EQ(started->raw("avg"), "0.3187");
  EXPECT_EQ(started->raw("nav_m"), "12346");
  EXPECT_EQ(started->raw("nav_s"), "789");
  EXPECT_EQ(started->raw("scale"), "19.00");
  EXPECT_EQ(started->raw("gt"), "1234");
  EXPECT_EQ(started->raw("cargo_dmg"), "0.0123");
  EXPECT_EQ(started->raw("game"), "\"eut2\"");

  drive.play("channel rest.stop=-30\npause\n");
  const auto paused = wait_for_live(drive, [](const Json& live) { return live["paused"]; });
  ASSERT_TRUE(paused);
  const auto keys = paused->keys();
  const auto rest = std::find(keys.begin(), keys.end(), "rest");
  ASSERT_NE(rest, keys.end());
  EXPECT_EQ(*(rest - 1), "scale");
  EXPECT_EQ(*(rest + 1), "gt");
  EXPECT_EQ(paused->raw("rest"), "-30");
}

TEST(LiveSnapshot, ForAmericanTruckSimulatorNamesThatGame) {
  GameParams params;
  params.game_id = "ats";
  params.game_name = "American Truck Simulator";
  PluginDrive drive(params);
  drive.play("frame 0 truck.world.placement=1,2,3,90\nstart\n");
  const auto live = wait_for_live(drive, [](const Json& json) { return !json["paused"]; });
  ASSERT_TRUE(live);
  EXPECT_EQ(live->raw("game"), "\"ats\"");
}

// Frames for about 2.5 s of real time, paused or driving: the live file is
// replaced at most once a second besides the forced snapshots, and paused
// frames write nothing else.
TEST(LiveSnapshot, IsReplacedAtMostOnceASecondWhilePausedOrDriving) {
  for (const bool paused : {true, false}) {
    SCOPED_TRACE(paused ? "paused" : "driving");
    PluginDrive drive;
    LiveWatch watch(drive.log_folder());
    const auto begin = Clock::now();
    drive.play(R"(
frame 0 truck.world.placement=0,0,0,270 truck.speed=20 local.scale=60
start
run 1
)");
    if (paused) drive.play("pause");
    const auto pause_snapshot =
        wait_for_live(drive, [&](const Json& live) { return live["paused"] == paused; });
    ASSERT_TRUE(pause_snapshot);
    const int64_t forced_at = pause_snapshot->json["t"];

    const auto frames_until = Clock::now() + std::chrono::milliseconds(2500);
    while (Clock::now() < frames_until) {
      drive.play("run 0.015625");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A frame end more than a second after the forced snapshot refreshed it.
    const auto refreshed = wait_for_live(drive, [&](const Json& live) {
      return live["t"].get<int64_t>() >= forced_at + 1000 && live["paused"] == paused;
    });
    EXPECT_TRUE(refreshed);
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    drive.finish();

    // The first frame (the first tick is due at once), the start, the pause,
    // one a second at most after those, and the last one at shutdown.
    const int most = 2 + (paused ? 1 : 0) + static_cast<int>(seconds) + 1;
    EXPECT_LE(watch.count(), most) << seconds << " s";
    EXPECT_GE(watch.count(), 3);
    if (paused) {
      const auto records = drive.drive_records();
      EXPECT_EQ(records.back().type(), "paused") << "paused frames write no records";
    }
  }
}

TEST(LiveSnapshot, NoneWithoutAPlacementEvenOnPauseAndStart) {
  PluginDrive drive;
  LiveWatch watch(drive.log_folder());
  drive.play(R"(
lost
frame 0 truck.speed=20
start
run 1
pause
run 1
start
)");
  drive.finish();
  EXPECT_EQ(watch.count(), 1) << "only the last snapshot at shutdown";
  EXPECT_EQ(types_of(drive.drive_records()),
            (std::vector<std::string>{"started", "paused", "started"}));
}

}  // namespace
}  // namespace ferrolt::test::replay
