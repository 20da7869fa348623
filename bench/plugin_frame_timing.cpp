// The game thread's cost of a common frame, measured through the built
// library as the game calls it: FerroltETS2.so natively, FerroltETS2.dll
// under Wine (the same source builds both; Google Benchmark has no Windows
// build here). A truck drives at 23.6 m/s under a 25 m/s limit, 60 frames a
// simulated second; each frame is the frame start, the placement and speed
// channels and the frame end. Most frames take nothing (a sample is due
// every 300 frames, a live snapshot once a second).
//   plugin_frame_timing [LIBRARY]
// prints, as medians of 15 rounds of 200000 frames, nanoseconds per frame
// for the whole frame ("frame_ns"), for the frame start and channels alone
// ("feed_ns") and their difference, the frame end ("frame_end_ns").
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <vector>

#include "game_host.h"

namespace {

using ferrolt::test::GameHost;
using Clock = std::chrono::steady_clock;

constexpr int rounds = 15;
constexpr int frames_per_round = 200000;
constexpr double frame_seconds = 1.0 / 60.0;
constexpr double speed = 23.6;

struct Drive {
  GameHost& host;
  double time = 1000.0;
  double x = -31415.926;

  void feed() {
    time += frame_seconds;
    x += speed * frame_seconds;
    host.frame_start(static_cast<scs_timestamp_t>(time * 1e6));
    host.placement(x, 42.517, 27182.818, 0.25f);
    host.channel_float("truck.speed", static_cast<float>(speed));
  }
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

template <typename Frame>
double nanoseconds_per_frame(Frame frame) {
  std::vector<double> results;
  for (int round = 0; round < rounds; ++round) {
    const auto start = Clock::now();
    for (int at = 0; at < frames_per_round; ++at) frame();
    const std::chrono::duration<double, std::nano> spent = Clock::now() - start;
    results.push_back(spent.count() / frames_per_round);
  }
  return median(results);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    GameHost host(argc > 1 ? argv[1] : ferrolt::test::plugin_library_path());
    if (host.init() != SCS_RESULT_ok) {
      std::fprintf(stderr, "init failed\n");
      return 1;
    }
    host.channel_float("truck.navigation.speed.limit", 25.0f);
    host.channel_float("truck.fuel.amount", 512.0f);
    host.start();
    Drive drive{host};
    for (int at = 0; at < 1000; ++at) {
      drive.feed();
      host.frame_end();
    }
    const double frame = nanoseconds_per_frame([&] {
      drive.feed();
      host.frame_end();
    });
    const double feed = nanoseconds_per_frame([&] { drive.feed(); });
    host.shutdown();
    std::printf("frame_ns %.1f\nfeed_ns %.1f\nframe_end_ns %.1f\n", frame, feed, frame - feed);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}
