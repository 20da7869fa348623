// Event-log writer throughput, enqueue to file with one flush per line,
// against a plain loop that writes and flushes the same lines itself into the
// same folder, from the same freshly built line buffers. Both keep their file open for the whole
// run, as a plugin load does; each iteration moves one full queue (4096 lines) through and ends
// when the last line is in the file, so nothing is ever dropped. Between iterations (untimed) the
// file is emptied again.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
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

off_t file_size(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_size : -1;
}

void BM_PlainWriteAndFlushLoop(benchmark::State& state) {
  const std::string folder = bench_folder();
  const std::string path = join_path(folder, event_log_file_name(std::time(nullptr)));
  const std::string line = sample_line();
  std::vector<std::string> batch(lines_per_batch);
  std::FILE* file = std::fopen(path.c_str(), "ab");
  for (auto _ : state) {
    state.PauseTiming();
    for (std::string& text : batch) text = line;  // the same lines as the writer gets
    state.ResumeTiming();
    for (const std::string& text : batch) {
      std::fwrite(text.data(), 1, text.size(), file);
      std::fputc('\n', file);
      std::fflush(file);
    }
    state.PauseTiming();
    if (::truncate(path.c_str(), 0) != 0) state.SkipWithError("truncate failed");
    state.ResumeTiming();
  }
  std::fclose(file);
  unlink(path.c_str());
  rmdir(folder.c_str());
  state.SetItemsProcessed(state.iterations() * lines_per_batch);
  state.SetBytesProcessed(state.iterations() * lines_per_batch * (line.size() + 1));
}

void BM_EventLogWriter(benchmark::State& state) {
  const std::string folder = bench_folder();
  const std::string line = sample_line();
  const off_t batch_bytes = static_cast<off_t>(lines_per_batch * (line.size() + 1));
  std::vector<std::string> batch(lines_per_batch);
  EventLogWriter writer;
  if (!writer.start_in(folder)) state.SkipWithError("writer did not start");
  const std::string path = writer.path();
  for (auto _ : state) {
    state.PauseTiming();
    for (std::string& text : batch) text = line;  // the game thread's finished records
    state.ResumeTiming();
    for (std::string& text : batch) writer.enqueue(std::move(text));
    // The writer has caught up once the file holds the whole batch. Polling
    // is coarse until the end is near, so the waiting thread rarely wakes.
    const timespec coarse{0, 1000000};
    const timespec fine{0, 20000};
    for (off_t size; (size = file_size(path)) < batch_bytes;) {
      nanosleep(size < batch_bytes - batch_bytes / 8 ? &coarse : &fine, nullptr);
    }
    state.PauseTiming();
    if (::truncate(path.c_str(), 0) != 0) state.SkipWithError("truncate failed");
    state.ResumeTiming();
  }
  writer.stop();
  unlink(path.c_str());
  rmdir(folder.c_str());
  state.SetItemsProcessed(state.iterations() * lines_per_batch);
  state.SetBytesProcessed(state.iterations() * lines_per_batch * (line.size() + 1));
}

BENCHMARK(BM_PlainWriteAndFlushLoop)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EventLogWriter)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
