// The game thread's per-frame cost: the frame-end handler on an ordinary
// frame (placement valid, not paused, nothing due), which the game calls 60 or
// more times a second, and the live tick when a snapshot is due. Every heap
// allocation of the process is counted and shown per iteration.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <new>
#include <string>

#include "driving.h"
#include "handlers.h"
#include "plugin_state.h"

namespace {

std::atomic<std::uint64_t> allocations{0};

void* counted_allocation(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) {
  return counted_allocation(size);
}
void* operator new[](std::size_t size) {
  return counted_allocation(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return counted_allocation(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return counted_allocation(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* memory) noexcept {
  std::free(memory);
}
void operator delete[](void* memory) noexcept {
  std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
  std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
  std::free(memory);
}

namespace {

using namespace ferrolt::plugin;

constexpr double frame_seconds = 1.0 / 60.0;

// A truck on the motorway at 23.6 m/s under a 25 m/s limit, sampled 2 s ago.
PluginState& driving_state() {
  install_state(std::make_unique<PluginState>());
  PluginState& state = *current_state();
  TelemetryState& telemetry = state.telemetry;
  telemetry.x = -31415.926;
  telemetry.y = 42.517;
  telemetry.z = 27182.818;
  telemetry.heading = 0.3125f;
  telemetry.placement_valid = true;
  telemetry.speed = 23.6f;
  telemetry.speed_limit = 25.0f;
  telemetry.fuel = 512.34f;
  telemetry.odometer = 123456.789f;
  telemetry.game_time = 98765;
  state.paused = false;
  state.simulation_time = 1000.0;
  // Two frames so that every tracker has its previous reading.
  on_frame_end(SCS_TELEMETRY_EVENT_frame_end, nullptr, nullptr);
  state.simulation_time += frame_seconds;
  on_frame_end(SCS_TELEMETRY_EVENT_frame_end, nullptr, nullptr);
  return state;
}

void report_allocations(benchmark::State& bench, std::uint64_t before) {
  bench.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations.load() - before),
                                                benchmark::Counter::kAvgIterations);
}

// The common frame: the live snapshot is not due (the last one is pinned in
// the future), the truck moves on, and the last sample is kept 2 s and 47 m
// behind, so the sample step runs its whole test (distance, interval, turn)
// and takes nothing.
void BM_FrameEndNothingDue(benchmark::State& bench) {
  PluginState& state = driving_state();
  state.last_live_tick_ns = std::numeric_limits<std::int64_t>::max() / 2;
  const double step = 23.6 * frame_seconds;
  const std::uint64_t before = allocations.load();
  for (auto _ : bench) {
    state.simulation_time += frame_seconds;
    state.telemetry.x += step;
    state.sample_policy.last_time = state.simulation_time - 2.0;
    state.sample_policy.last_x = state.telemetry.x - 47.0;
    on_frame_end(SCS_TELEMETRY_EVENT_frame_end, nullptr, nullptr);
  }
  report_allocations(bench, before);
  benchmark::DoNotOptimize(state.drive_counters.seconds[0]);
  destroy_state();
}
BENCHMARK(BM_FrameEndNothingDue);

// A paused frame end with a snapshot due every time: the clock, the live
// record and its hand-over. With a running live writer the hand-over trades
// buffers with the writer thread, which keeps writing files meanwhile.
void BM_LiveTickDue(benchmark::State& bench) {
  const bool writer_running = bench.range(0) != 0;
  PluginState& state = driving_state();
  state.paused = true;
  std::string folder;
  if (writer_running) {
    char pattern[] = "/tmp/ferrolt-bench-XXXXXX";
    folder = mkdtemp(pattern);
    state.live.start(folder);
  }
  const std::uint64_t before = allocations.load();
  for (auto _ : bench) {
    state.last_live_tick_ns = 0;
    on_frame_end(SCS_TELEMETRY_EVENT_frame_end, nullptr, nullptr);
  }
  report_allocations(bench, before);
  destroy_state();
  if (!folder.empty()) std::filesystem::remove_all(folder);
}
BENCHMARK(BM_LiveTickDue)->ArgName("writer_running")->Arg(0)->Arg(1);

}  // namespace
