/*
 * Parses addresses and CIDR blocks, matches one against the other, and builds the key a client is
 * counted under. Parsing folds IPv4-mapped IPv6 into plain IPv4, so the family flag then decides
 * how many bytes matter. The trusted-proxy list tries its blocks in turn, and the X-Forwarded-For
 * walk uses that answer to choose between returning a hop and stepping past it.
 */
#include "limits/client_address.h"

#include <arpa/inet.h>

#include <cstring>

namespace ferrolt::relay {
namespace {

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

IpAddress IpAddress::v4(uint32_t host_order) {
  IpAddress address;
  address.bytes[0] = static_cast<uint8_t>(host_order >> 24);
  address.bytes[1] = static_cast<uint8_t>(host_order >> 16);
  address.bytes[2] = static_cast<uint8_t>(host_order >> 8);
  address.bytes[3] = static_cast<uint8_t>(host_order);
  return address;
}

IpAddress IpAddress::from_v6_bytes(const uint8_t* bytes16) {
  IpAddress address;
  if (std::memcmp(bytes16, kMappedPrefix, sizeof kMappedPrefix) == 0) {
    std::memcpy(address.bytes.data(), bytes16 + 12, 4);
    return address;
  }
  address.v6 = true;
  std::memcpy(address.bytes.data(), bytes16, 16);
  return address;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
    if (text.find(':') == std::string_view::npos) return std::nullopt;
  }
  // INET6_ADDRSTRLEN covers the longest form, IPv4-in-IPv6 included.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char buffer[INET6_ADDRSTRLEN];
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  uint8_t raw[16];
  if (text.find(':') == std::string_view::npos) {
    // inet_pton takes only the dotted quad: no octal, hex or short forms.
    if (inet_pton(AF_INET, buffer, raw) != 1) return std::nullopt;
    IpAddress address;
    std::memcpy(address.bytes.data(), raw, 4);
    return address;
  }
  if (inet_pton(AF_INET6, buffer, raw) != 1) return std::nullopt;
  return from_v6_bytes(raw);
}

std::string IpAddress::text() const {
  char buffer[INET6_ADDRSTRLEN] = "";
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buffer, sizeof buffer);
  return buffer;
}

std::optional<Cidr> Cidr::parse(std::string_view text) {
  const std::size_t slash = text.find('/');
  const std::optional<IpAddress> base = IpAddress::parse(text.substr(0, slash));
  if (!base) return std::nullopt;
  const int bits = base->v6 ? 128 : 32;
  if (slash == std::string_view::npos) return Cidr{*base, bits};
  const std::string_view digits = text.substr(slash + 1);
  // Three digits keep the sum below at 999 or less, so it cannot overflow.
  if (digits.empty() || digits.size() > 3) return std::nullopt;
  int prefix = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    prefix = prefix * 10 + (c - '0');
  }
  if (prefix > bits || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  return Cidr{*base, prefix};
}

bool Cidr::contains(const IpAddress& address) const {
  if (address.v6 != base.v6) return false;
  const int whole = prefix / 8;
  if (std::memcmp(address.bytes.data(), base.bytes.data(), static_cast<std::size_t>(whole)) != 0) {
    return false;
  }
  const int rest = prefix % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (address.bytes[whole] & mask) == (base.bytes[whole] & mask);
}

std::string client_key(const IpAddress& client, int ipv6_prefix) {
  if (!client.v6) return client.text();
  IpAddress network = client;
  const int bits = ipv6_prefix < 1 ? 1 : ipv6_prefix > 128 ? 128 : ipv6_prefix;
  // Clears each bit after the prefix, so neighbours share one key. With a prefix of 60 the first
  // bit cleared is 0x08 of byte 7.
  for (int bit = bits; bit < 128; ++bit) {
    network.bytes[static_cast<std::size_t>(bit / 8)] &= static_cast<uint8_t>(~(0x80 >> (bit % 8)));
  }
  return network.text() + "/" + std::to_string(bits);
}

bool TrustedProxies::trusts(const IpAddress& address) const {
  for (const Cidr& block : blocks_) {
    if (block.contains(address)) return true;
  }
  return false;
}

IpAddress TrustedProxies::client_from_forwarded(
    const IpAddress& peer, const std::vector<std::string_view>& forwarded) const {
  IpAddress client = peer;
  if (!trusts(peer)) return client;
  for (auto value = forwarded.rbegin(); value != forwarded.rend(); ++value) {
    std::string_view rest = *value;
    while (true) {
      const std::size_t comma = rest.rfind(',');
      const std::string_view entry =
          trim(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
      const std::optional<IpAddress> hop = IpAddress::parse(entry);
      if (!hop) return client;
      client = *hop;
      if (!trusts(client)) return client;
      if (comma == std::string_view::npos) break;
      rest = rest.substr(0, comma);
    }
  }
  // Reached when every hop was trusted, giving the left-most one, or when there were no values,
  // giving the peer.
  return client;
}

}  // namespace ferrolt::relay
