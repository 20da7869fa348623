// Who the client is. A peer's own address counts unless the peer is one of
// the trusted front proxies (--trusted-proxy, an address or a CIDR block);
// only such a peer may name the client, in a PROXY protocol header or in
// X-Forwarded-For. IPv4-mapped IPv6 addresses count as their IPv4 form, so a
// relay listening on [::] sees the same addresses as one on 0.0.0.0.
// Per-address limits count a client under client_key(): one home line gets a
// whole IPv6 prefix, so its addresses count as one.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ferrolt::relay {

struct IpAddress {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // IPv4 in the first 4

  // "192.0.2.1", "2001:db8::1", "[2001:db8::1]"; nothing for anything else.
  static std::optional<IpAddress> parse(std::string_view text);
  static IpAddress v4(uint32_t host_order);
  static IpAddress from_v6_bytes(const uint8_t* bytes16);
  std::string text() const;
  bool operator==(const IpAddress&) const = default;
};

struct Cidr {
  IpAddress base;
  int prefix = 0;  // bits

  // "10.0.0.0/8", "::1/128" or a single address (all bits).
  static std::optional<Cidr> parse(std::string_view text);
  bool contains(const IpAddress& address) const;
};

// The default of --ipv6-prefix: what one home line is given.
inline constexpr int kDefaultIpv6Prefix = 64;

// The key every per-address limit counts `client` under: an IPv4 address
// whole ("192.0.2.1"), an IPv6 address by its first `ipv6_prefix` bits
// (1 to 128) in CIDR form ("2001:db8:7::/64").
std::string client_key(const IpAddress& client, int ipv6_prefix);

class TrustedProxies {
 public:
  void add(const Cidr& block) { blocks_.push_back(block); }
  bool empty() const { return blocks_.empty(); }
  bool trusts(const IpAddress& address) const;

  // The client behind `peer`: `peer` itself unless it is trusted; then the
  // right-most X-Forwarded-For address that is not itself trusted (walking
  // past trusted hops). `forwarded` holds the header's values in the order
  // received. An entry that is not an address ends the walk at the hop
  // before it.
  IpAddress client_from_forwarded(const IpAddress& peer,
                                  const std::vector<std::string_view>& forwarded) const;

 private:
  std::vector<Cidr> blocks_;
};

}  // namespace ferrolt::relay
