// Event-log writer throughput, enqueue to file with one flush per line,
// against a plain loop that writes and flushes the same lines itself into the
// same folder. Each iteration moves one full queue (4096 lines) through: the
// writer is started, fed and stopped (stop returns once every line is in the
// file), so nothing is ever dropped.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "log_files.h"
#include "records.h"
#include "writers.h"

namespace {

using namespace ferrolt::plugin;

constexpr int lines_per_batch = static_cast<int>(EventLogWriter::capacity);

std::string bench_folder() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/ferrolt-bench-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

// A realistic line: a "sample" record of about 200 bytes.
std::string sample_line() {
  TelemetryState telemetry;
  telemetry.x = -31415.93;
  telemetry.y = 42.5;
  telemetry.z = 27182.82;
  telemetry.heading = 0.3125f;
  telemetry.speed = 23.6f;
  telemetry.speed_limit = 25.0f;
  telemetry.fuel = 512.3f;
  telemetry.odometer = 123456.789f;
  telemetry.game_time = 98765;
  const double drive[4] = {4.9, 0.0, 0.0, 0.0};
  return build_sample(1700000000000, telemetry, drive);
}

void BM_PlainWriteAndFlushLoop(benchmark::State& state) {
  const std::string folder = bench_folder();
  const std::string path = join_path(folder, event_log_file_name(std::time(nullptr)));
  const std::string line = sample_line();
  for (auto _ : state) {
    std::FILE* file = std::fopen(path.c_str(), "ab");
    for (int n = 0; n < lines_per_batch; ++n) {
      std::fwrite(line.data(), 1, line.size(), file);
      std::fputc('\n', file);
      std::fflush(file);
    }
    std::fclose(file);
    state.PauseTiming();
    unlink(path.c_str());
    state.ResumeTiming();
  }
  rmdir(folder.c_str());
  state.SetItemsProcessed(state.iterations() * lines_per_batch);
  state.SetBytesProcessed(state.iterations() * lines_per_batch * (line.size() + 1));
}

void BM_EventLogWriter(benchmark::State& state) {
  const std::string folder = bench_folder();
  const std::string line = sample_line();
  std::vector<std::string> batch(lines_per_batch);
  std::string path;
  for (auto _ : state) {
    state.PauseTiming();
    for (std::string& text : batch) text = line;  // the copies are the game thread's records
    state.ResumeTiming();
    EventLogWriter writer;
    writer.start_in(folder);
    for (std::string& text : batch) writer.enqueue(std::move(text));
    writer.stop();
    state.PauseTiming();
    path = writer.path();
    unlink(path.c_str());
    state.ResumeTiming();
  }
  rmdir(folder.c_str());
  state.SetItemsProcessed(state.iterations() * lines_per_batch);
  state.SetBytesProcessed(state.iterations() * lines_per_batch * (line.size() + 1));
}

BENCHMARK(BM_PlainWriteAndFlushLoop)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EventLogWriter)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
