// Per-client limits kept in this node's memory: token buckets (a rate with a
// burst) and a cap on concurrent connections, each keyed by client address.
// Memory stays bounded: a bucket that has refilled is the same as no bucket
// and is dropped; when the table is full anyway, the longest-idle entries go.
// Both are thread-safe; a call takes one short lock of one shard.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ferrolt::relay {

using LimitClock = std::chrono::steady_clock;

class TokenBuckets {
 public:
  // `per_minute` tokens come back each minute, up to `burst` held at once.
  TokenBuckets(double per_minute, double burst, std::size_t max_keys = 65536);

  // Takes one token of `key`: nothing when it was there, else how long until
  // one is back (at least one second, for Retry-After).
  std::optional<std::chrono::seconds> take(std::string_view key, LimitClock::time_point now);
  // Keys held (for tests of the bound).
  std::size_t size() const;

 private:
  struct Bucket {
    double tokens = 0;
    LimitClock::time_point last;
  };
  struct Shard {
    mutable std::mutex mutex;
    std::unordered_map<std::string, Bucket> buckets;
  };
  static constexpr std::size_t kShards = 16;

  Shard& shard_of(std::string_view key);
  void evict(Shard& shard, LimitClock::time_point now);

  double per_second_;
  double burst_;
  std::size_t max_per_shard_;
  std::unique_ptr<Shard[]> shards_;
};

class ConnectionCap {
 public:
  // `per_key` 0: no cap.
  explicit ConnectionCap(int64_t per_key) : per_key_(per_key) {}

  // Holds one connection of a key while it lives.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept : cap_(other.cap_), key_(std::move(other.key_)) {
      other.cap_ = nullptr;
    }
    Slot& operator=(Slot&& other) noexcept;
    ~Slot() { release(); }
    void release();

   private:
    friend class ConnectionCap;
    Slot(ConnectionCap* cap, std::string key) : cap_(cap), key_(std::move(key)) {}
    ConnectionCap* cap_ = nullptr;
    std::string key_;
  };

  // A slot, or nothing when `key` already holds its cap of connections.
  std::optional<Slot> acquire(std::string_view key);
  int64_t count(std::string_view key) const;

 private:
  void release(const std::string& key);

  int64_t per_key_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, int64_t> open_;  // only keys with connections
};

}  // namespace ferrolt::relay
