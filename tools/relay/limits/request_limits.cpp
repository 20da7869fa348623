/*
 * Turns a route, a client address and two clocks into a pass or a refusal. Link routes and all
 * other routes spend from separate buckets, so neither uses up the other's tokens. A link attempt
 * asks the local bucket first, and one refused there never reaches the shared counter.
 */
#include "limits/request_limits.h"

#include <cstdio>

namespace ferrolt::relay {
namespace {

constexpr int64_t kMinuteMs = 60000;

LimitRefusal too_many(Limit limit, int64_t seconds, const char* what) {
  return LimitRefusal{429, limit, std::max<int64_t>(1, seconds),
                      std::string("Too many ") + what + " from this address. Try again in " +
                          std::to_string(std::max<int64_t>(1, seconds)) + " seconds."};
}

}  // namespace

// The link rate is also its burst: at 10, ten attempts may come at once, then one every 6 s.
RequestLimits::RequestLimits(const LimitSettings& settings, SharedCounter shared)
    : settings_(settings),
      shared_(std::move(shared)),
      link_buckets_(static_cast<double>(settings.link_rate),
                    static_cast<double>(settings.link_rate)),
      request_buckets_(static_cast<double>(settings.request_rate),
                       static_cast<double>(settings.request_burst)) {}

std::optional<LimitRefusal> RequestLimits::admit(MetricRoute route, const IpAddress& client,
                                                 int64_t now_ms, LimitClock::time_point now) {
  const std::string key = client_key(client, settings_.ipv6_prefix);
  if (route == MetricRoute::DeckPair || route == MetricRoute::PcLink) {
    if (settings_.link_rate <= 0) return std::nullopt;
    if (const auto wait = link_buckets_.take(key, now)) {
      return too_many(Limit::LinkRate, wait->count(), "link attempts");
    }
    if (!shared_) return std::nullopt;
    // Rounds down to the whole minute: 125400 gives 120000.
    const int64_t window = now_ms - now_ms % kMinuteMs;
    const Result<int64_t> counted = shared_("link " + key, window, now_ms);
    // When the shared count cannot be had, this node's bucket still holds.
    if (counted && *counted > settings_.link_rate) {
      // The wait runs to the window's end, rounded up: at 125400 there are 54600 ms left, so 55 s.
      return too_many(Limit::LinkRate, (window + kMinuteMs - now_ms + 999) / 1000, "link attempts");
    }
    return std::nullopt;
  }
  if (settings_.request_rate <= 0) return std::nullopt;
  if (const auto wait = request_buckets_.take(key, now)) {
    return too_many(Limit::RequestRate, wait->count(), "requests");
  }
  return std::nullopt;
}

}  // namespace ferrolt::relay
