/*
 * One thread calls the reader again and again and leaves each result in a block shared with the
 * owner. state() copies from that block and reports a good reading as bad once it is too old. Both
 * sides hold the block by shared_ptr, so a thread that stop() gave up on can still write to it
 * after the probe is gone.
 */
#include "admin/health_probe.h"

namespace ferrolt::relay {

HealthProbe::HealthProbe(std::function<StoreReading()> read, std::chrono::milliseconds interval,
                         std::chrono::milliseconds late_after)
    : shared_(std::make_shared<Shared>()), late_after_(late_after) {
  shared_->last.reachable = true;
  shared_->finished = Clock::now();
  thread_ = std::thread(run, shared_, std::move(read), interval);
}

HealthProbe::~HealthProbe() {
  stop(std::chrono::seconds(1));
}

void HealthProbe::run(std::shared_ptr<Shared> shared, std::function<StoreReading()> read,
                      std::chrono::milliseconds interval) {
  std::unique_lock lock(shared->mutex);
  while (!shared->stopping) {
    // Unlocked during the read, so state() and stop() get through even while it hangs.
    lock.unlock();
    StoreReading reading = read();
    lock.lock();
    shared->last = std::move(reading);
    shared->finished = Clock::now();
    shared->changed.wait_for(lock, interval, [&] { return shared->stopping; });
  }
  shared->ended = true;
  shared->changed.notify_all();
}

StoreReading HealthProbe::state() const {
  std::lock_guard lock(shared_->mutex);
  StoreReading reading = shared_->last;
  const auto silent = Clock::now() - shared_->finished;
  // A failed reading keeps its own problem text.
  if (reading.reachable && silent > late_after_) {
    reading.reachable = false;
    reading.problem =
        "The relay's storage has not answered for " +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(silent).count()) +
        " seconds.";
  }
  return reading;
}

bool HealthProbe::stop(std::chrono::milliseconds limit) {
  if (!thread_.joinable()) return true;
  std::unique_lock lock(shared_->mutex);
  shared_->stopping = true;
  shared_->changed.notify_all();
  const bool ended = shared_->changed.wait_for(lock, limit, [&] { return shared_->ended; });
  lock.unlock();
  if (ended) {
    thread_.join();
  } else {
    // Destroying a joinable std::thread would terminate the process.
    thread_.detach();
  }
  return ended;
}

}  // namespace ferrolt::relay
