// The PROXY protocol header (versions 1 and 2) that a front proxy such as
// HAProxy sends before the TLS handshake to name the client it forwards. No
// library of ours reads it, so it is parsed here, strictly and bounded: at
// most 107 bytes for the text form, at most kMaxProxyV2 for the binary one.
//
// A server peeks at the first bytes of a connection and calls
// examine_connection_start: it says whether more bytes are needed, whether a
// TLS handshake begins (no header), or how long the header is and what it
// names. Only a trusted peer may send a header; for any other peer the
// connection is closed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "limits/client_address.h"

namespace ferrolt::relay {

// The largest binary header taken (16 fixed bytes and the address block with
// its extensions); HAProxy's are far smaller.
constexpr std::size_t kMaxProxyV2 = 16 + 1024;
constexpr std::size_t kMaxProxyV1 = 107;

enum class ConnectionStart {
  NeedMore,     // too few bytes to tell; peek again once more have come
  NoHeader,     // something else begins (a TLS handshake)
  ProxyHeader,  // a complete, valid header of `length` bytes
  Invalid,      // a header that breaks the rules, or one too long
};

struct ConnectionStartInfo {
  ConnectionStart kind = ConnectionStart::NeedMore;
  std::size_t length = 0;           // of the header, for ProxyHeader
  std::optional<IpAddress> source;  // the client named; none for LOCAL or UNKNOWN
};

ConnectionStartInfo examine_connection_start(std::string_view bytes);

}  // namespace ferrolt::relay
