// The store's state for the admin port, kept by a background probe so that
// /healthz and /metrics never wait on the database. The probe reads the store
// every interval on a thread of its own; a reading that failed, or none
// finished for longer than the lateness bound (the database hangs), makes the
// state unhealthy at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace ferrolt::relay {

// One reading of the store.
struct StoreReading {
  bool reachable = false;
  std::string problem;  // why not, for a person
  // The pieces and bytes waiting, when they could be counted.
  std::optional<int64_t> pieces;
  std::optional<int64_t> bytes;
};

class HealthProbe {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts reading with `read` every `interval`; late after `late_after`
  // without a finished reading. The store was just opened: healthy until the
  // first reading says otherwise.
  HealthProbe(std::function<StoreReading()> read, std::chrono::milliseconds interval,
              std::chrono::milliseconds late_after);
  // stop() with a short bound.
  ~HealthProbe();
  HealthProbe(const HealthProbe&) = delete;
  HealthProbe& operator=(const HealthProbe&) = delete;

  // The last reading, made unhealthy when it is late. Never waits on the store.
  StoreReading state() const;

  // Ends the probe; false when a reading under way did not end within
  // `limit` (the store hangs), in which case its thread is left to itself
  // and the store must not be closed under it.
  bool stop(std::chrono::milliseconds limit);

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    StoreReading last;
    Clock::time_point finished;
    bool stopping = false;
    bool ended = false;
  };
  static void run(std::shared_ptr<Shared> shared, std::function<StoreReading()> read,
                  std::chrono::milliseconds interval);

  std::shared_ptr<Shared> shared_;
  std::chrono::milliseconds late_after_;
  std::thread thread_;
};

}  // namespace ferrolt::relay
