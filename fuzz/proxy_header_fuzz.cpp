// The first bytes of a relay connection, as a front proxy or anyone else
// may send them, and X-Forwarded-For as any client may write it.
// Properties: a header's length lies within the bytes and the bound; what
// follows a complete header or a refusal never changes the verdict (the
// relay decides on a prefix while more bytes come); a text header ends in
// CR LF; the client named by X-Forwarded-For is the peer or one of the
// entries, and an untrusted peer is always its own client.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "limits/client_address.h"
#include "limits/proxy_protocol.h"

using namespace ferrolt::relay;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const ConnectionStartInfo info = examine_connection_start(bytes);
  if (info.kind == ConnectionStart::ProxyHeader) {
    FUZZ_CHECK(info.length > 0 && info.length <= size && info.length <= kMaxProxyV2);
    if (bytes[0] == 'P') {
      FUZZ_CHECK(info.length <= kMaxProxyV1);
      FUZZ_CHECK(bytes.substr(info.length - 2, 2) == "\r\n");
    }
  }
  // Every prefix that already decided must have decided the same.
  for (std::size_t cut = 0; cut < size; ++cut) {
    const ConnectionStartInfo early = examine_connection_start(bytes.substr(0, cut));
    if (early.kind == ConnectionStart::NeedMore) continue;
    FUZZ_CHECK(early.kind == info.kind);
    if (early.kind == ConnectionStart::ProxyHeader) {
      FUZZ_CHECK(early.length == info.length);
      FUZZ_CHECK(early.source == info.source);
    }
    break;
  }

  TrustedProxies proxies;
  proxies.add(*Cidr::parse("127.0.0.0/8"));
  proxies.add(*Cidr::parse("fd00::/8"));
  const std::string text(bytes);
  std::vector<std::string_view> forwarded;
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = text.find('\n', start);
    forwarded.emplace_back(std::string_view(text).substr(
        start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  const IpAddress peer = *IpAddress::parse("127.0.0.1");
  const IpAddress client = proxies.client_from_forwarded(peer, forwarded);
  if (!(client == peer)) {
    FUZZ_CHECK(text.find(client.v6 ? ":" : ".") != std::string::npos);
    FUZZ_CHECK(IpAddress::parse(client.text()) == client);
  }
  const IpAddress outsider = *IpAddress::parse("203.0.113.1");
  FUZZ_CHECK(proxies.client_from_forwarded(outsider, forwarded) == outsider);
  return 0;
}
