/*
 * Spreads token buckets over sixteen separately locked shards, picked by the key's hash, and
 * counts open connections per key in one locked map. A take refills the key's bucket from the time
 * since its last refill, then spends a token or works out the wait. A connection counted by
 * acquire is given back when its Slot is released, destroyed or assigned over, so a Slot must not
 * outlive its ConnectionCap.
 */
#include "limits/rate_limit.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

namespace ferrolt::relay {

TokenBuckets::TokenBuckets(double per_minute, double burst, std::size_t max_keys)
    : per_second_(per_minute / 60.0),
      burst_(std::max(burst, 1.0)),
      max_per_shard_(std::max<std::size_t>(max_keys / kShards, 1)),
      shards_(std::make_unique<Shard[]>(kShards)) {}

TokenBuckets::Shard& TokenBuckets::shard_of(std::string_view key) {
  return shards_[std::hash<std::string_view>{}(key) % kShards];
}

void TokenBuckets::evict(Shard& shard, LimitClock::time_point now) {
  // The time an empty bucket needs to fill: at 60 a minute and a burst of 10, 10 s. The rate must
  // be above zero, which take() checks first.
  const auto refill = std::chrono::duration<double>(burst_ / per_second_);
  std::erase_if(shard.buckets,
                [&](const auto& entry) { return now - entry.second.last >= refill; });
  // Still full: the idlest half goes, which keeps eviction rare.
  if (shard.buckets.size() < max_per_shard_) return;
  std::vector<LimitClock::time_point> times;
  times.reserve(shard.buckets.size());
  for (const auto& entry : shard.buckets) times.push_back(entry.second.last);
  auto middle = times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2);
  std::nth_element(times.begin(), middle, times.end());
  const LimitClock::time_point cut = *middle;
  // Ties with the cut go too, so at least one entry leaves: of the times 1, 2, 3 and 4 the cut is
  // 3, and only 4 stays.
  std::erase_if(shard.buckets, [&](const auto& entry) { return entry.second.last <= cut; });
}

std::optional<std::chrono::seconds> TokenBuckets::take(std::string_view key,
                                                       LimitClock::time_point now) {
  if (per_second_ <= 0) return std::nullopt;
  Shard& shard = shard_of(key);
  std::lock_guard lock(shard.mutex);
  auto found = shard.buckets.find(std::string(key));
  if (found == shard.buckets.end()) {
    // Runs only for a key not in the table, so it cannot remove the bucket about to be used.
    if (shard.buckets.size() >= max_per_shard_) evict(shard, now);
    found = shard.buckets.emplace(std::string(key), Bucket{burst_, now}).first;
  }
  Bucket& bucket = found->second;
  const double elapsed = std::chrono::duration<double>(now - bucket.last).count();
  // A caller may have read its clock before another that got the lock first; an older time then
  // adds nothing and leaves the last refill alone.
  if (elapsed > 0) {
    bucket.tokens = std::min(burst_, bucket.tokens + elapsed * per_second_);
    bucket.last = now;
  }
  if (bucket.tokens >= 1.0) {
    bucket.tokens -= 1.0;
    return std::nullopt;
  }
  // Rounded up so that a token is there after the wait: at 0.5 tokens a second with 0.25 left, 1.5
  // s becomes 2.
  const double wait = std::ceil((1.0 - bucket.tokens) / per_second_);
  return std::chrono::seconds(std::max<int64_t>(1, static_cast<int64_t>(wait)));
}

std::size_t TokenBuckets::size() const {
  std::size_t total = 0;
  for (std::size_t i = 0; i < kShards; ++i) {
    std::lock_guard lock(shards_[i].mutex);
    total += shards_[i].buckets.size();
  }
  return total;
}

ConnectionCap::Slot& ConnectionCap::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    release();
    cap_ = other.cap_;
    key_ = std::move(other.key_);
    // Emptied so that the moved-from slot's destructor does not give the same connection back
    // again.
    other.cap_ = nullptr;
  }
  return *this;
}

void ConnectionCap::Slot::release() {
  if (cap_ != nullptr) cap_->release(key_);
  cap_ = nullptr;
}

std::optional<ConnectionCap::Slot> ConnectionCap::acquire(std::string_view key) {
  std::lock_guard lock(mutex_);
  // Creates the entry at 0 for a new key; a positive cap cannot refuse at 0, so a refusal leaves
  // no empty entry behind.
  int64_t& open = open_[std::string(key)];
  if (per_key_ > 0 && open >= per_key_) return std::nullopt;
  ++open;
  return Slot(this, std::string(key));
}

void ConnectionCap::release(const std::string& key) {
  std::lock_guard lock(mutex_);
  const auto found = open_.find(key);
  if (found == open_.end()) return;
  if (--found->second <= 0) open_.erase(found);
}

int64_t ConnectionCap::count(std::string_view key) const {
  std::lock_guard lock(mutex_);
  const auto found = open_.find(std::string(key));
  return found == open_.end() ? 0 : found->second;
}

}  // namespace ferrolt::relay
