// Event-log writer throughput, enqueue to file with one flush per line,
// against a plain loop that writes and flushes the same lines itself into the
// same folder, from the same freshly built line buffers. Both keep their file open for the whole
// run, as a plugin load does; each iteration moves one full queue (4096 lines) through and ends
// when the last line is in the file, so nothing is ever dropped. Between iterations (untimed) the
// file is emptied again.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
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

// The plain loop again, but run by a second thread that lives for the whole
// run and is handed each batch: what any writer thread can reach on this
// machine, queue or not. It tells the cost of the queue apart from the cost
// of doing the writing on another core.
void BM_PlainLoopOnASecondThread(benchmark::State& state) {
  const std::string folder = bench_folder();
  const std::string path = join_path(folder, event_log_file_name(std::time(nullptr)));
  const std::string line = sample_line();
  std::vector<std::string> batch(lines_per_batch);
  std::mutex mutex;
  std::condition_variable changed;
  int handed = 0;
  int finished = 0;
  bool quit = false;
  std::thread second([&] {
    std::FILE* file = std::fopen(path.c_str(), "ab");
    for (;;) {
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return handed > finished || quit; });
        if (quit) break;
      }
      for (const std::string& text : batch) {
        std::fwrite(text.data(), 1, text.size(), file);
        std::fputc('\n', file);
        std::fflush(file);
      }
      {
        std::lock_guard lock(mutex);
        ++finished;
      }
      changed.notify_all();
    }
    std::fclose(file);
  });
  for (auto _ : state) {
    state.PauseTiming();
    for (std::string& text : batch) text = line;
    state.ResumeTiming();
    {
      std::lock_guard lock(mutex);
      ++handed;
    }
    changed.notify_all();
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return finished == handed; });
    }
    state.PauseTiming();
    if (::truncate(path.c_str(), 0) != 0) state.SkipWithError("truncate failed");
    state.ResumeTiming();
  }
  {
    std::lock_guard lock(mutex);
    quit = true;
  }
  changed.notify_all();
  second.join();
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
    // The writer has caught up once the file holds the whole batch. The wait
    // sleeps half the time the rest should take at the pace so far, so the
    // waiting thread wakes only a dozen times or so per batch.
    const auto begun = std::chrono::steady_clock::now();
    for (off_t size; (size = file_size(path)) < batch_bytes;) {
      const double elapsed =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
      const double rest =
          size > 0 ? elapsed * static_cast<double>(batch_bytes - size) / size : 1e-3;
      const long nanoseconds = std::max(10000L, static_cast<long>(rest * 0.5e9));
      const timespec pause{0, std::min(nanoseconds, 999999999L)};
      nanosleep(&pause, nullptr);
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
BENCHMARK(BM_PlainLoopOnASecondThread)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EventLogWriter)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
