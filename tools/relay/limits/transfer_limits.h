// What request bodies and answers may hold while they travel, so that
// clients that send or read slowly cannot take the relay's memory from
// others:
// - bodies take room in one body budget as their bytes arrive (never by the
//   length they declare), and no client address holds more than its share;
//   a body that finds no room gets 503 at once;
// - a piece's answer goes out in slices; each answer holds one slice of
//   room in one answer budget while it is sent, again with a share per
//   client address; an answer that finds no room gets 503;
// - a body, and an answer, must keep a minimum rate averaged over a window
//   once its grace time is past (else it is cut off and counted "slow"),
//   and an answer must be done by its deadline.
// Client addresses are keyed as the per-address limits key them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ferrolt::relay {

struct TransferSettings {
  // Bytes per second; 0 turns the floor off.
  int64_t min_body_rate = 4096;
  int64_t min_answer_rate = 4096;
  // The floor holds once a transfer is this old, over the last `rate_window`.
  std::chrono::milliseconds rate_grace{10000};
  std::chrono::milliseconds rate_window{20000};
  std::chrono::milliseconds answer_deadline{300000};
  std::size_t body_budget = std::size_t{128} << 20;
  // The largest piece and a JSON request at once.
  std::size_t body_share = (std::size_t{16} << 20) + (std::size_t{64} << 10);
  std::size_t answer_budget = std::size_t{64} << 20;
  std::size_t answer_share = std::size_t{16} << 20;
};

// The largest slice of a piece that an answer holds at once.
constexpr std::size_t kAnswerSlice = 256 * 1024;

// Bytes that all clients together may hold, with a share for each client key.
class SharedBudget {
 public:
  SharedBudget(std::size_t limit, std::size_t share) : limit_(limit), share_(share) {}
  // Takes `bytes` for `key` when they fit in both the whole and the key's
  // share (an empty key has no share); false (nothing taken) when not.
  bool take(std::string_view key, std::size_t bytes);
  void give_back(std::string_view key, std::size_t bytes);
  std::size_t in_use() const;
  std::size_t in_use(std::string_view key) const;

 private:
  const std::size_t limit_;
  const std::size_t share_;
  mutable std::mutex mutex_;
  std::size_t used_ = 0;
  std::unordered_map<std::string, std::size_t> by_key_;
};

// Whether a transfer keeps its minimum rate: bytes counted as they move,
// averaged over the last window (or the transfer's life while shorter than
// the window) once the grace time is past.
class RateFloor {
 public:
  using Clock = std::chrono::steady_clock;

  RateFloor() = default;
  // `bytes_per_second` 0: never too slow.
  RateFloor(int64_t bytes_per_second, std::chrono::milliseconds grace,
            std::chrono::milliseconds window, Clock::time_point start);
  void count(std::size_t bytes) { total_ += bytes; }
  // Notes the total at `now` and tells whether the rate fell below the floor.
  bool too_slow(Clock::time_point now);
  // How often too_slow() should be asked.
  std::chrono::milliseconds check_every() const;

 private:
  int64_t rate_ = 0;
  std::chrono::milliseconds grace_{0};
  std::chrono::milliseconds window_{0};
  Clock::time_point start_;
  uint64_t total_ = 0;
  // (time, total then), oldest first, spanning a little more than the window.
  std::deque<std::pair<Clock::time_point, uint64_t>> marks_;
};

}  // namespace ferrolt::relay
