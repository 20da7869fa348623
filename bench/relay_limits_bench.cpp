// The per-request cost of the relay's limits and metrics on the hot path:
// counting an answer, taking a token of a client address's bucket (one
// address, or many as from a crowd), the whole admission of a request, and
// rendering /metrics. Run with --benchmark_filter to pick; the threaded
// cases show contention.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "admin/metrics.h"
#include "limits/client_address.h"
#include "limits/operations.h"
#include "limits/rate_limit.h"

namespace {

using namespace ferrolt::relay;

Metrics& shared_metrics() {
  static Metrics metrics;
  return metrics;
}

void CountRequest(benchmark::State& state) {
  Metrics& metrics = shared_metrics();
  for (auto _ : state) {
    metrics.count_request(MetricRoute::DeckInbox, 201, std::chrono::microseconds(1500));
  }
}
BENCHMARK(CountRequest)->Threads(1)->Threads(8);

TokenBuckets& shared_buckets() {
  static TokenBuckets buckets(1e12, 1e12);  // never empty: the cost of a take alone
  return buckets;
}

void TakeOneAddress(benchmark::State& state) {
  TokenBuckets& buckets = shared_buckets();
  for (auto _ : state) {
    benchmark::DoNotOptimize(buckets.take("198.51.100.7", LimitClock::now()));
  }
}
BENCHMARK(TakeOneAddress)->Threads(1)->Threads(8);

void TakeManyAddresses(benchmark::State& state) {
  TokenBuckets& buckets = shared_buckets();
  std::vector<std::string> keys;
  for (int i = 0; i < 4096; ++i) {
    keys.push_back("10." + std::to_string(state.thread_index()) + "." + std::to_string(i / 256) +
                   "." + std::to_string(i % 256));
  }
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(buckets.take(keys[next++ % keys.size()], LimitClock::now()));
  }
}
BENCHMARK(TakeManyAddresses)->Threads(1)->Threads(8);

Operations& shared_operations() {
  static Operations operations = [] {
    OperationsSettings settings;
    settings.limits.request_rate = 1'000'000'000;
    settings.limits.request_burst = 1'000'000'000;
    settings.trusted_proxies.add(*Cidr::parse("127.0.0.1"));
    return Operations(std::move(settings), {});
  }();
  return operations;
}

// What a request through a trusted proxy costs: the client from
// X-Forwarded-For, the rate, and the answer counted.
void AdmitRequest(benchmark::State& state) {
  Operations& operations = shared_operations();
  MetricsObserver observer(operations.metrics());
  const IpAddress peer = *IpAddress::parse("127.0.0.1");
  const std::vector<std::string_view> forwarded{"203.0.113.9, 198.51.100.7"};
  for (auto _ : state) {
    const IpAddress client = operations.client_address(peer, forwarded);
    benchmark::DoNotOptimize(operations.admit_request("/v1/deck/inbox/17", client, 0));
    observer.request_done("PUT", "/v1/deck/inbox/{seq}", 201, std::chrono::microseconds(800));
  }
}
BENCHMARK(AdmitRequest)->Threads(1)->Threads(8);

void RenderMetrics(benchmark::State& state) {
  Metrics metrics;
  for (int route = 0; route < static_cast<int>(MetricRoute::Count_); ++route) {
    for (int status : {200, 201, 204, 400, 401, 404, 409, 429, 500, 507}) {
      metrics.count_request(static_cast<MetricRoute>(route), status, std::chrono::milliseconds(2));
    }
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = metrics.render(int64_t{1000}, int64_t{1} << 30);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(RenderMetrics);

}  // namespace

BENCHMARK_MAIN();
