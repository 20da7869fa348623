// The game thread's cost of a frame, measured through the built library as
// the game calls it: FerroltETS2.so natively, FerroltETS2.dll under Wine (the
// same source builds both; Google Benchmark has no Windows build here). A
// truck drives at 23.6 m/s under a 25 m/s limit; each frame is the frame
// start, the placement and speed channels and the frame end.
//   plugin_frame_timing [LIBRARY]
// prints the fastest of 41 rounds of 100000 frames, in nanoseconds per frame:
//   common_frame_ns      the common frame, nothing due: frames 10 us of
//                        simulation apart, 47 m and 2 s past the last sample,
//                        so the sample step runs its whole test and takes
//                        nothing (a sample every 400000 frames, a live
//                        snapshot once a second)
//   feed_ns              the same frames without the frame end
//   common_frame_end_ns  the difference: the frame-end handler
//   frame_60hz_ns        frames 1/60 s apart: a sample every 300 frames,
//                        which hands a line to the event-log writer
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <vector>

#include "game_host.h"

namespace {

using ferrolt::test::GameHost;
using Clock = std::chrono::steady_clock;

constexpr int rounds = 41;
constexpr int frames_per_round = 100000;
constexpr double speed = 23.6;

// The plugin's callbacks as it registered them, called directly (as the
// game does), so that the host's bookkeeping stays out of the figures.
struct Callbacks {
  scs_telemetry_event_callback_t frame_start = nullptr;
  scs_telemetry_event_callback_t frame_end = nullptr;
  const ferrolt::test::ChannelRegistration* placement = nullptr;
  const ferrolt::test::ChannelRegistration* speed = nullptr;

  explicit Callbacks(const GameHost& host) {
    for (const auto& event : host.event_registrations()) {
      if (event.event == SCS_TELEMETRY_EVENT_frame_start) frame_start = event.callback;
      if (event.event == SCS_TELEMETRY_EVENT_frame_end) frame_end = event.callback;
    }
    for (const auto& channel : host.channel_registrations()) {
      if (channel.name == "truck.world.placement") placement = &channel;
      if (channel.name == "truck.speed") speed = &channel;
    }
    if (!frame_start || !frame_end || !placement || !speed) throw std::runtime_error("callbacks");
  }
};

struct Drive {
  const Callbacks& callbacks;
  double frame_seconds;
  double time = 1000.0;
  double x = -31415.926;

  void feed() {
    time += frame_seconds;
    x += speed * frame_seconds;
    scs_telemetry_frame_start_t start{};
    start.paused_simulation_time = static_cast<scs_timestamp_t>(time * 1e6);
    start.simulation_time = start.render_time = start.paused_simulation_time;
    callbacks.frame_start(SCS_TELEMETRY_EVENT_frame_start, &start, nullptr);
    scs_value_t value{};
    value.type = SCS_VALUE_TYPE_dplacement;
    value.value_dplacement.position = {x, 42.517, 27182.818};
    value.value_dplacement.orientation = {0.25f, 0.0f, 0.0f};
    callbacks.placement->callback(callbacks.placement->name.c_str(), SCS_U32_NIL, &value,
                                  callbacks.placement->context);
    value = {};
    value.type = SCS_VALUE_TYPE_float;
    value.value_float.value = static_cast<float>(speed);
    callbacks.speed->callback(callbacks.speed->name.c_str(), SCS_U32_NIL, &value,
                              callbacks.speed->context);
  }
  void frame() {
    feed();
    callbacks.frame_end(SCS_TELEMETRY_EVENT_frame_end, nullptr, nullptr);
  }
};

// The fastest round: on a shared machine the slower ones measure the other
// processes as well.
double fastest(const std::vector<double>& values) {
  return *std::min_element(values.begin(), values.end());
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
  return fastest(results);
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
    const Callbacks callbacks(host);

    // A sample now, then 2 s and 47 m further on.
    Drive common{callbacks, 10e-6};
    common.frame();
    common.time += 2.0;
    common.x += 47.0;
    common.frame();
    const double frame = nanoseconds_per_frame([&] { common.frame(); });
    const double feed = nanoseconds_per_frame([&] { common.feed(); });

    Drive at_60hz{callbacks, 1.0 / 60.0, common.time + 10.0, common.x + 100.0};
    for (int at = 0; at < 1000; ++at) at_60hz.frame();
    const double frame_60hz = nanoseconds_per_frame([&] { at_60hz.frame(); });
    host.shutdown();
    std::printf(
        "common_frame_ns %.1f\nfeed_ns %.1f\ncommon_frame_end_ns %.1f\nframe_60hz_ns %.1f\n", frame,
        feed, frame - feed, frame_60hz);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}
