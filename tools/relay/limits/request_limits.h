// The per-client limits of a public relay, asked once per request before
// the request's body is read:
//  - link registrations and PC link attempts (--link-rate per minute, per
//    client address): a bucket in this node's memory, then, when the store
//    keeps a count shared by every node on the database, that count;
//  - every other request (--request-rate per minute with --request-burst).
// Both count a client under its client_key() (an IPv6 client by its prefix).
// A value of 0 turns a limit off. A refusal carries its status, the seconds
// for Retry-After and the message a person reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "admin/metrics.h"
#include "common/result.h"
#include "limits/client_address.h"
#include "limits/rate_limit.h"

namespace ferrolt::relay {

struct LimitSettings {
  int64_t link_rate = 10;       // per client address per minute
  int64_t request_rate = 1200;  // per client address per minute
  int64_t request_burst = 600;  // requests at once before the rate applies
  int64_t max_connections_per_address = 64;
  int64_t max_waiting_bytes = int64_t{1} << 30;  // per device
  int64_t max_waiting_pieces = 10000;            // per device
  // Link attempts registered and not yet linked nor expired; 0: no bound.
  int64_t max_pending_links = 100000;
  int64_t max_pending_links_per_address = 20;
  // IPv6 clients count by this prefix, IPv4 clients by their address.
  int ipv6_prefix = kDefaultIpv6Prefix;
};

struct LimitRefusal {
  int status = 429;
  Limit limit = Limit::RequestRate;
  int64_t retry_after_seconds = 0;  // 0: no Retry-After
  std::string message;
};

// Counts one try of `key` in the minute window starting at `window_start_ms`
// for every node together, answering the tries in that window so far.
using SharedCounter =
    std::function<Result<int64_t>(const std::string& key, int64_t window_start_ms, int64_t now_ms)>;

class RequestLimits {
 public:
  // `shared` may be empty: the link rate is then this node's alone.
  RequestLimits(const LimitSettings& settings, SharedCounter shared);

  std::optional<LimitRefusal> admit(MetricRoute route, const IpAddress& client, int64_t now_ms,
                                    LimitClock::time_point now);

  const LimitSettings& settings() const { return settings_; }

 private:
  LimitSettings settings_;
  SharedCounter shared_;
  TokenBuckets link_buckets_;
  TokenBuckets request_buckets_;
};

}  // namespace ferrolt::relay
