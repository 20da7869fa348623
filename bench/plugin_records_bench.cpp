// Building records on the game thread: a "sample" (the record a drive writes
// most often) and the live snapshot, each with its clock reading.
#include <benchmark/benchmark.h>

#include "record_text.h"
#include "records.h"

namespace {

using namespace ferrolt::plugin;

// Fields not assigned here, such as the other truck_wear and trailer_wear entries, keep what
// TelemetryState's own initialisation gives them, so a change to those defaults can change the
// records being timed.
TelemetryState driving_truck() {
  TelemetryState telemetry;
  telemetry.x = -31415.926;
  telemetry.y = 42.517;
  telemetry.z = 27182.818;
  telemetry.heading = 0.3125f;
  telemetry.placement_valid = true;
  telemetry.speed = 23.61f;
  telemetry.speed_limit = 25.0f;
  telemetry.fuel = 512.34f;
  telemetry.odometer = 123456.789f;
  telemetry.game_time = 98765;
  telemetry.truck_wear[0] = 0.0312f;
  telemetry.truck_wear[3] = 0.0421f;
  telemetry.trailer_wear[1] = 0.0177f;
  telemetry.cargo_damage = 0.0025f;
  telemetry.navigation_distance = 152345.5f;
  telemetry.navigation_time = 8450.25f;
  telemetry.local_scale = 19.0f;
  telemetry.fuel_range = 1234.56f;
  telemetry.fuel_consumption_average = 0.3456f;
  telemetry.rest_stop = 431;
  return telemetry;
}

// The state and the drive figures are built once before the loop, so their setup stays out of the
// timing.
void BM_BuildSample(benchmark::State& state) {
  const TelemetryState telemetry = driving_truck();
  const double drive[4] = {4.93, 1.25, 0.0, 0.0};
  for (auto _ : state) {
    std::string record = build_sample(now_ms(), telemetry, drive);
    // Passing the buffer's address makes the record count as used; otherwise the optimiser could
    // drop work whose result is never read. Freeing the string at the end of each pass is timed
    // too.
    benchmark::DoNotOptimize(record.data());
  }
}

void BM_BuildLive(benchmark::State& state) {
  const TelemetryState telemetry = driving_truck();
  for (auto _ : state) {
    // The flag and the game name stay fixed, so only the clock reading differs between passes.
    std::string record = build_live(now_ms(), telemetry, false, "eut2");
    benchmark::DoNotOptimize(record.data());
  }
}

BENCHMARK(BM_BuildSample);
BENCHMARK(BM_BuildLive);

}  // namespace
