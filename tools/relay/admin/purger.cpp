/*
 * Runs the tasks one after another on a single thread, round after round, until stopped. Each wait
 * goes through pause(), which stop() cuts short through the shared flag and condition variable. A
 * batch already under way is finished first, so stop() can take as long as one task call.
 */
#include "admin/purger.h"

#include <cstdio>

namespace ferrolt::relay {
namespace {

// Between two batches of one task, so that waiting requests get the store.
constexpr auto kBetweenBatches = std::chrono::milliseconds(20);
// A task is left for the next round after this many full batches.
constexpr int kMaxBatchesPerRound = 1000;

}  // namespace

Purger::Purger(std::vector<PurgeTask> tasks, std::chrono::milliseconds interval, int64_t batch,
               std::function<int64_t()> now_ms)
    : tasks_(std::move(tasks)), interval_(interval), batch_(batch), now_ms_(std::move(now_ms)) {}

Purger::~Purger() {
  stop();
}

// Call it once: assigning over a running std::thread terminates the process.
void Purger::start() {
  thread_ = std::thread([this] { loop(); });
}

void Purger::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

int64_t Purger::rounds() const {
  std::lock_guard lock(mutex_);
  return rounds_;
}

bool Purger::pause(std::chrono::milliseconds time) {
  std::unique_lock lock(mutex_);
  return !wake_.wait_for(lock, time, [this] { return stopping_; });
}

void Purger::loop() {
  while (true) {
    for (const PurgeTask& task : tasks_) {
      for (int round = 0; round < kMaxBatchesPerRound; ++round) {
        const Result<int64_t> deleted = task.run(now_ms_(), batch_);
        if (!deleted) {
          std::fprintf(stderr, "purging %s failed: %s\n", task.name.c_str(),
                       deleted.error().c_str());
          // A failure ends this task for the round; the other tasks still run.
          break;
        }
        if (*deleted > 0 && task.deleted) task.deleted(*deleted);
        // With a batch of 500, deleting 500 means another go, while 120 means nothing is left.
        if (*deleted < batch_) break;
        if (!pause(kBetweenBatches)) return;
      }
      {
        // A task that ended early skipped pause(), so the flag is checked here.
        std::lock_guard lock(mutex_);
        if (stopping_) return;
      }
    }
    {
      std::lock_guard lock(mutex_);
      ++rounds_;
    }
    wake_.notify_all();
    if (!pause(interval_)) return;
  }
}

}  // namespace ferrolt::relay
