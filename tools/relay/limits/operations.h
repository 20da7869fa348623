// The public-service limits as one object that the server asks at two
// points: when a connection opens (whether its peer may send a PROXY header,
// and the per-address cap) and when a request head is complete (the client
// address and the per-address rates). It also carries --max-waiting-bytes
// for the inbox and the metrics, which MetricsObserver feeds from the
// server's observer seam. Shared by every server thread; every call is
// thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/metrics.h"
#include "admin/observer.h"
#include "limits/client_address.h"
#include "limits/rate_limit.h"
#include "limits/request_limits.h"

namespace ferrolt::relay {

struct OperationsSettings {
  LimitSettings limits;
  TrustedProxies trusted_proxies;
};

// The server's observer seam feeding the metrics.
class MetricsObserver final : public RelayObserver {
 public:
  explicit MetricsObserver(Metrics& metrics) : metrics_(metrics) {}
  void request_done(std::string_view method, std::string_view endpoint, int status,
                    std::chrono::microseconds duration) override;
  void connection_opened() override { metrics_.connection_opened(); }
  void connection_closed() override { metrics_.connection_closed(); }
  void refused(Refusal why) override;

 private:
  Metrics& metrics_;
};

class Operations {
 public:
  Operations(OperationsSettings settings, SharedCounter shared_link_count);

  Metrics& metrics() { return metrics_; }
  const LimitSettings& limits() const { return settings_.limits; }

  // Whether `peer` may name a client in a PROXY header; a header from any
  // other peer closes the connection (and counts as a refusal).
  bool may_send_proxy_header(const IpAddress& peer) const;
  void refuse_proxy_header() { metrics_.count_refusal(Limit::UntrustedProxy); }

  // A connection from `peer`, for `named` when a PROXY header named a
  // client. The slot, held while the connection lives, or nothing when the
  // client is at its cap (counted). A trusted proxy's own connections carry
  // many clients and are not capped.
  std::optional<ConnectionCap::Slot> admit_connection(const IpAddress& peer,
                                                      const std::optional<IpAddress>& named);

  // The client of a request: the PROXY-named client or the peer, then, for
  // a trusted peer, X-Forwarded-For.
  IpAddress client_address(const IpAddress& connection_client,
                           const std::vector<std::string_view>& forwarded_for) const;

  // The key under which every per-address limit and share counts `client`
  // (an IPv6 client by its --ipv6-prefix).
  std::string client_key(const IpAddress& client) const;

  // Asked once the head is complete, before the body is read; a refusal is
  // counted.
  std::optional<LimitRefusal> admit_request(std::string_view path, const IpAddress& client,
                                            int64_t now_ms);

 private:
  OperationsSettings settings_;
  Metrics metrics_;
  RequestLimits request_limits_;
  ConnectionCap connections_;
};

}  // namespace ferrolt::relay
