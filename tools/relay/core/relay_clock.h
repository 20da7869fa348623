// The relay's wall clock in milliseconds, which test control may move
// forward (for the 10-minute expiry of link attempts).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace ferrolt::relay {

class RelayClock {
 public:
  int64_t now_ms() const {
    const int64_t wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    return wall + offset_ms_.load();
  }
  // The total offset after moving by `ms`.
  int64_t advance(int64_t ms) { return offset_ms_ += ms; }

 private:
  std::atomic<int64_t> offset_ms_{0};
};

}  // namespace ferrolt::relay
