#include "limits/proxy_protocol.h"

#include <cstring>

namespace ferrolt::relay {
namespace {

constexpr char kV2Signature[12] = {'\r', '\n', '\r', '\n', '\0', '\r',
                                   '\n', 'Q',  'U',  'I',  'T',  '\n'};
constexpr std::string_view kV1Prefix = "PROXY ";

ConnectionStartInfo invalid() {
  return {ConnectionStart::Invalid, 0, std::nullopt};
}

// A decimal port 0..65535 without a leading zero.
bool is_port(std::string_view text) {
  if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return false;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  return value <= 65535;
}

// "PROXY TCP4 192.0.2.1 198.51.100.1 56324 443\r\n", or "PROXY UNKNOWN...\r\n".
ConnectionStartInfo parse_v1(std::string_view bytes) {
  const std::size_t end = bytes.find("\r\n");
  if (end == std::string_view::npos) {
    // A lone CR or LF, or a NUL, can never become a valid line.
    const std::string_view seen = bytes.substr(0, kMaxProxyV1);
    for (std::size_t i = 0; i < seen.size(); ++i) {
      const char c = seen[i];
      if (c == '\n' || c == '\0' || (c == '\r' && i + 1 < seen.size())) return invalid();
    }
    return bytes.size() >= kMaxProxyV1 ? invalid()
                                       : ConnectionStartInfo{ConnectionStart::NeedMore, 0, {}};
  }
  const std::size_t length = end + 2;
  if (length > kMaxProxyV1) return invalid();
  const std::string_view line = bytes.substr(kV1Prefix.size(), end - kV1Prefix.size());
  // Decided on the bytes up to CR LF alone, as it would be with fewer bytes come.
  if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return invalid();
  }
  // UNKNOWN: the proxy does not know the client; whatever follows is ignored.
  if (line == "UNKNOWN" || line.substr(0, 8) == "UNKNOWN ") {
    return {ConnectionStart::ProxyHeader, length, std::nullopt};
  }
  std::string_view fields[5];
  std::string_view rest = line;
  for (int i = 0; i < 5; ++i) {
    const std::size_t space = rest.find(' ');
    if ((i < 4) == (space == std::string_view::npos)) return invalid();
    fields[i] = rest.substr(0, space);
    if (fields[i].empty()) return invalid();
    rest = i < 4 ? rest.substr(space + 1) : std::string_view();
  }
  const bool v6 = fields[0] == "TCP6";
  if (!v6 && fields[0] != "TCP4") return invalid();
  for (int i = 1; i <= 2; ++i) {
    // The address must be in its family's own form: no brackets, no mapping.
    if ((fields[i].find(':') != std::string_view::npos) != v6 || fields[i].front() == '[') {
      return invalid();
    }
  }
  const std::optional<IpAddress> source = IpAddress::parse(fields[1]);
  const std::optional<IpAddress> destination = IpAddress::parse(fields[2]);
  if (!source || !destination || !is_port(fields[3]) || !is_port(fields[4])) return invalid();
  return {ConnectionStart::ProxyHeader, length, source};
}

ConnectionStartInfo parse_v2(std::string_view bytes) {
  if (bytes.size() < 16) return {ConnectionStart::NeedMore, 0, {}};
  const auto byte = [&](std::size_t i) { return static_cast<uint8_t>(bytes[i]); };
  const uint8_t version = byte(12) >> 4;
  const uint8_t command = byte(12) & 0x0f;
  if (version != 2 || command > 1) return invalid();
  const std::size_t body = (static_cast<std::size_t>(byte(14)) << 8) | byte(15);
  const std::size_t length = 16 + body;
  if (length > kMaxProxyV2) return invalid();
  const uint8_t family = byte(13) >> 4;
  const uint8_t transport = byte(13) & 0x0f;
  if (family > 3 || transport > 2) return invalid();
  if (bytes.size() < length) return {ConnectionStart::NeedMore, 0, {}};
  // LOCAL: the proxy's own connection (a health check); the peer counts.
  if (command == 0) return {ConnectionStart::ProxyHeader, length, std::nullopt};
  const auto* block = reinterpret_cast<const uint8_t*>(bytes.data() + 16);
  if (transport != 1) {
    // Only TCP is relayed here; an unspecified pair names nobody.
    if (family == 0 && transport == 0) return {ConnectionStart::ProxyHeader, length, std::nullopt};
    return invalid();
  }
  if (family == 1) {
    if (body < 12) return invalid();
    IpAddress source;
    std::memcpy(source.bytes.data(), block, 4);
    return {ConnectionStart::ProxyHeader, length, source};
  }
  if (family == 2) {
    if (body < 36) return invalid();
    return {ConnectionStart::ProxyHeader, length, IpAddress::from_v6_bytes(block)};
  }
  return invalid();
}

}  // namespace

ConnectionStartInfo examine_connection_start(std::string_view bytes) {
  if (bytes.empty()) return {ConnectionStart::NeedMore, 0, {}};
  // Compare what has come so far with each signature's start.
  const std::size_t v1_seen = std::min(bytes.size(), kV1Prefix.size());
  const bool may_be_v1 = bytes.substr(0, v1_seen) == kV1Prefix.substr(0, v1_seen);
  const std::size_t v2_seen = std::min(bytes.size(), sizeof kV2Signature);
  const bool may_be_v2 = std::memcmp(bytes.data(), kV2Signature, v2_seen) == 0;
  if (may_be_v1) {
    return bytes.size() < kV1Prefix.size() ? ConnectionStartInfo{ConnectionStart::NeedMore, 0, {}}
                                           : parse_v1(bytes);
  }
  if (may_be_v2) {
    return bytes.size() < sizeof kV2Signature
               ? ConnectionStartInfo{ConnectionStart::NeedMore, 0, {}}
               : parse_v2(bytes);
  }
  return {ConnectionStart::NoHeader, 0, std::nullopt};
}

}  // namespace ferrolt::relay
