/*
 * Accounts for transfers in two independent ways: SharedBudget limits the bytes held at once, and
 * RateFloor compares progress with a minimum rate. Each successful take() needs a give_back() with
 * the same key and bytes, or the room stays taken. RateFloor has no lock of its own, so calls on
 * one object must not overlap.
 */
#include "limits/transfer_limits.h"

#include <algorithm>

namespace ferrolt::relay {

bool SharedBudget::take(std::string_view key, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  // Subtracting from the limit avoids a sum that could wrap: with a limit of 100 and 80 used, 30
  // is refused because 80 is above 70.
  if (bytes > limit_ || used_ > limit_ - bytes) return false;
  if (key.empty()) {
    used_ += bytes;
    return true;
  }
  auto found = by_key_.find(std::string(key));
  const std::size_t held = found == by_key_.end() ? 0 : found->second;
  // Both tests come before any change, so a refusal has nothing to undo.
  if (bytes > share_ || held > share_ - bytes) return false;
  used_ += bytes;
  if (found == by_key_.end()) {
    by_key_.emplace(std::string(key), bytes);
  } else {
    found->second += bytes;
  }
  return true;
}

void SharedBudget::give_back(std::string_view key, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  used_ -= std::min(bytes, used_);
  auto found = by_key_.find(std::string(key));
  if (found == by_key_.end()) return;
  found->second -= std::min(bytes, found->second);
  // A key holding nothing is the same as no key: the table stays as small
  // as the clients holding room.
  if (found->second == 0) by_key_.erase(found);
}

std::size_t SharedBudget::in_use() const {
  std::lock_guard lock(mutex_);
  return used_;
}

std::size_t SharedBudget::in_use(std::string_view key) const {
  std::lock_guard lock(mutex_);
  const auto found = by_key_.find(std::string(key));
  return found == by_key_.end() ? 0 : found->second;
}

RateFloor::RateFloor(int64_t bytes_per_second, std::chrono::milliseconds grace,
                     std::chrono::milliseconds window, Clock::time_point start)
    : rate_(bytes_per_second), grace_(grace), window_(window), start_(start) {
  // This first mark lets the average cover the transfer's whole life until the window has passed.
  marks_.emplace_back(start, 0);
}

std::chrono::milliseconds RateFloor::check_every() const {
  return std::clamp(window_ / 10, std::chrono::milliseconds(100), std::chrono::milliseconds(1000));
}

bool RateFloor::too_slow(Clock::time_point now) {
  if (rate_ <= 0) return false;
  // Marks are noted during the grace time too, so the first real check already has a history.
  marks_.emplace_back(now, total_);
  // Keep the newest mark at or before the window's start, and what follows.
  const Clock::time_point window_start = now - window_;
  while (marks_.size() > 2 && marks_[1].first <= window_start) marks_.pop_front();
  if (now - start_ < grace_) return false;
  const auto& [since, total_then] = marks_.front();
  const double seconds = std::chrono::duration<double>(now - since).count();
  if (seconds <= 0) return false;
  // At 4096 bytes a second over 20 s the floor is 81920 bytes; exactly that many still passes.
  return static_cast<double>(total_ - total_then) < static_cast<double>(rate_) * seconds;
}

}  // namespace ferrolt::relay
