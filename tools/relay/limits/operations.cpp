/*
 * Ties the trusted-proxy list, the connection cap and the request rates to one set of settings,
 * and records refusals in the metrics. A connection is admitted first, under the PROXY-named
 * client or the peer; each request then resolves its own client from that address and is checked
 * against the rates.
 */
#include "limits/operations.h"

namespace ferrolt::relay {

void MetricsObserver::request_done(std::string_view, std::string_view endpoint, int status,
                                   std::chrono::microseconds duration) {
  // The endpoint is the route's pattern ("/v1/deck/inbox/{seq}"), or "other".
  metrics_.count_request(route_of(endpoint), status, duration);
  // A 507 counts twice: as a finished request and as a refusal.
  if (status == 507) metrics_.count_refusal(Limit::WaitingBytes);
}

void MetricsObserver::refused(Refusal why) {
  switch (why) {
    case Refusal::HeadTooLarge:
      return metrics_.count_refusal(Limit::HeadTooLarge);
    case Refusal::BodyTooLarge:
      return metrics_.count_refusal(Limit::BodyTooLarge);
    case Refusal::Malformed:
      return metrics_.count_refusal(Limit::Malformed);
    case Refusal::BufferBudget:
    case Refusal::WorkQueueFull:
    case Refusal::TooManyConnections:
      // These three causes share one counter, so the metrics do not tell them apart.
      return metrics_.count_refusal(Limit::Busy);
    case Refusal::Deadline:
      return metrics_.count_refusal(Limit::Deadline);
    case Refusal::Slow:
      return metrics_.count_refusal(Limit::Slow);
  }
}

// The later members read settings_, not the parameter, which has been moved from. This relies on
// settings_ being declared first in the class.
Operations::Operations(OperationsSettings settings, SharedCounter shared_link_count)
    : settings_(std::move(settings)),
      request_limits_(settings_.limits, std::move(shared_link_count)),
      connections_(settings_.limits.max_connections_per_address) {}

bool Operations::may_send_proxy_header(const IpAddress& peer) const {
  return settings_.trusted_proxies.trusts(peer);
}

std::optional<ConnectionCap::Slot> Operations::admit_connection(
    const IpAddress& peer, const std::optional<IpAddress>& named) {
  // An empty Slot still means admitted; only nullopt means refused. A named client is used without
  // checking the peer here, so the caller must ask may_send_proxy_header first.
  if (!named && settings_.trusted_proxies.trusts(peer)) return ConnectionCap::Slot();
  std::optional<ConnectionCap::Slot> slot = connections_.acquire(client_key(named ? *named : peer));
  if (!slot) metrics_.count_refusal(Limit::Connections);
  return slot;
}

std::string Operations::client_key(const IpAddress& client) const {
  // The qualifier is needed: this member hides the free function of the same name.
  return relay::client_key(client, settings_.limits.ipv6_prefix);
}

IpAddress Operations::client_address(const IpAddress& connection_client,
                                     const std::vector<std::string_view>& forwarded_for) const {
  // Trust is judged on connection_client, so once a PROXY header has named a client outside the
  // trusted blocks, X-Forwarded-For is ignored.
  return settings_.trusted_proxies.client_from_forwarded(connection_client, forwarded_for);
}

std::optional<LimitRefusal> Operations::admit_request(std::string_view path,
                                                      const IpAddress& client, int64_t now_ms) {
  std::optional<LimitRefusal> refusal =
      request_limits_.admit(route_of(path), client, now_ms, LimitClock::now());
  if (refusal) metrics_.count_refusal(refusal->limit);
  return refusal;
}

}  // namespace ferrolt::relay
