// Purging old records in small batches on a background thread. Each task
// deletes at most `batch` rows per call and says how many it deleted; a
// task is called again while it fills its batches, with a short pause in
// between, so a purge never holds the store for long and requests go on
// meanwhile. Every `interval` the round starts again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"

namespace ferrolt::relay {

struct PurgeTask {
  std::string name;  // for the log line of a failure
  // Deletes at most `batch` rows as of `now_ms`; the number deleted.
  std::function<Result<int64_t>(int64_t now_ms, int64_t batch)> run;
  std::function<void(int64_t deleted)> deleted;  // may be empty
};

class Purger {
 public:
  Purger(std::vector<PurgeTask> tasks, std::chrono::milliseconds interval, int64_t batch,
         std::function<int64_t()> now_ms);
  ~Purger();
  Purger(const Purger&) = delete;
  Purger& operator=(const Purger&) = delete;

  void start();
  void stop();
  // Completed rounds so far.
  int64_t rounds() const;

 private:
  void loop();
  // False once stopping.
  bool pause(std::chrono::milliseconds time);

  std::vector<PurgeTask> tasks_;
  std::chrono::milliseconds interval_;
  int64_t batch_;
  std::function<int64_t()> now_ms_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  int64_t rounds_ = 0;
  std::thread thread_;
};

}  // namespace ferrolt::relay
