// The relay's metrics, rendered in the Prometheus text exposition format for
// GET /metrics on the admin port. Counting is a relaxed atomic add into a
// fixed table, so the request path never takes a lock. Routes are a fixed
// set of names, never raw paths, so a client cannot grow the table.
//
//   ferrolt_relay_requests_total{route,status}       counter
//   ferrolt_relay_request_duration_seconds{route}    histogram
//   ferrolt_relay_refusals_total{limit}              counter
//   ferrolt_relay_store_errors_total                 counter
//   ferrolt_relay_open_connections                   gauge
//   ferrolt_relay_certificate_reloads_total{outcome} counter
//   ferrolt_relay_purged_total{what}                 counter
//   ferrolt_relay_pieces_waiting, ferrolt_relay_waiting_bytes  gauges, read
//     from the store at scrape time (absent when the store does not answer)
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ferrolt::relay {

enum class MetricRoute {
  DeckPair,
  DeckPoll,
  DeckInbox,
  DeckStatus,
  PcLink,
  PcPieces,
  PcPiece,
  PcAck,
  PcPhotos,
  PcStatus,
  TestControl,
  Other,
  Count_
};
// The route a request path belongs to; Other for anything unknown.
MetricRoute route_of(std::string_view path);
std::string_view route_name(MetricRoute route);

enum class Limit {
  LinkRate,        // --link-rate
  RequestRate,     // --request-rate / --request-burst
  Connections,     // --max-connections-per-address
  WaitingBytes,    // --max-waiting-bytes
  UntrustedProxy,  // a PROXY header from a peer not trusted to send one
  Busy,            // the relay is full: connections, buffered bytes or work queued
  HeadTooLarge,    // 414 or 431
  BodyTooLarge,    // 413
  Malformed,       // 400 on the framing or head, or a broken PROXY header
  Deadline,        // a stall, head, body or answer deadline passed
  Slow,            // a body or answer below its minimum rate
  Count_
};
std::string_view limit_name(Limit limit);

enum class Purged { LinkAttempts, AcknowledgedPieces, Devices, Count_ };

// Label values as the format writes them: backslash, double quote and line
// feed escaped.
std::string escape_label_value(std::string_view value);

class Metrics {
 public:
  void count_request(MetricRoute route, int status, std::chrono::nanoseconds duration);
  void count_refusal(Limit limit) { add(refusals_[static_cast<std::size_t>(limit)]); }
  void count_store_error() { add(store_errors_); }
  void count_reload(bool accepted) { add(accepted ? reloads_ok_ : reloads_refused_); }
  void count_purged(Purged what, int64_t n) {
    purged_[static_cast<std::size_t>(what)].fetch_add(static_cast<uint64_t>(n),
                                                      std::memory_order_relaxed);
  }
  void connection_opened() { open_connections_.fetch_add(1, std::memory_order_relaxed); }
  void connection_closed() { open_connections_.fetch_sub(1, std::memory_order_relaxed); }

  // `pieces` and `bytes` waiting come from the store; nothing when it failed.
  std::string render(std::optional<int64_t> pieces, std::optional<int64_t> bytes) const;

  // Bucket bounds of the latency histogram, in seconds.
  static constexpr std::array<double, 12> kBounds = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                     0.1,   0.25,   0.5,   1.0,  2.5,   10.0};

 private:
  static void add(std::atomic<uint64_t>& counter) {
    counter.fetch_add(1, std::memory_order_relaxed);
  }
  static constexpr std::size_t kRoutes = static_cast<std::size_t>(MetricRoute::Count_);
  // Statuses 100..599; anything else counts as 0 ("other").
  static constexpr std::size_t kStatuses = 501;

  struct Histogram {
    std::array<std::atomic<uint64_t>, kBounds.size()> buckets{};  // not cumulative
    std::atomic<uint64_t> count{0};
    std::atomic<uint64_t> sum_ns{0};
  };

  std::array<std::array<std::atomic<uint64_t>, kStatuses>, kRoutes> requests_{};
  std::array<Histogram, kRoutes> durations_{};
  std::array<std::atomic<uint64_t>, static_cast<std::size_t>(Limit::Count_)> refusals_{};
  std::array<std::atomic<uint64_t>, static_cast<std::size_t>(Purged::Count_)> purged_{};
  std::atomic<uint64_t> store_errors_{0};
  std::atomic<uint64_t> reloads_ok_{0};
  std::atomic<uint64_t> reloads_refused_{0};
  std::atomic<int64_t> open_connections_{0};
};

}  // namespace ferrolt::relay
