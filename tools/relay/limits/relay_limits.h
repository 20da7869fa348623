// What one request, one connection and the whole relay may take, and the
// checks of a request's head and framing that refuse the rest before its
// body is read. Every refusal is an answer with a JSON "message"; those that
// leave the body unread also close the connection.
//
// Bounded:
// - a request head: 32 KiB and 100 header lines (431), its target 8 KiB (414);
// - a request body: 16 MiB (413; a larger declared length is refused before
//   any of it is read), a JSON body 64 KiB (400);
// - time: 10 s for the TLS handshake and for any one read or write (the stall
//   limit), 20 s for a whole head, 300 s for a whole body, 2 s idle between
//   requests on one connection (10 s before the first);
// - memory: bodies and answers as transfer_limits.h says;
// - work: the storage runs on a fixed pool of workers with a bounded queue; a
//   request that finds the queue full gets 503 at once;
// - connections: at most kMaxConnections open; more are closed on accept.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/http_message.h"

namespace ferrolt::relay {

constexpr std::size_t kMaxBody = 16 * 1024 * 1024;
// A body somewhat above the limit is still read (and dropped) after the 413
// so that a client still sending sees the answer instead of a reset.
constexpr std::size_t kMaxDrained = 64 * 1024 * 1024;
// JSON bodies are a few hundred bytes; more is not a request of ours.
constexpr std::size_t kMaxJsonBody = 64 * 1024;
constexpr std::size_t kMaxTarget = 8 * 1024;
constexpr std::size_t kMaxHeadBytes = 32 * 1024;
constexpr std::size_t kMaxHeaderLines = 100;

constexpr std::chrono::seconds kStall{10};
constexpr std::chrono::seconds kHeadDeadline{20};
constexpr std::chrono::seconds kBodyDeadline{300};
constexpr std::chrono::seconds kKeepAliveIdle{2};
constexpr std::chrono::seconds kFirstRequestIdle{10};
// How long a refused request's unread rest is read and dropped.
constexpr std::chrono::seconds kLinger{30};

// The store's workers on SQLite; on PostgreSQL there is one per pooled connection.
constexpr std::size_t kWorkers = 16;
constexpr std::size_t kWorkQueue = 1024;
constexpr std::size_t kMaxConnections = 16384;

// The checks on the raw bytes of a complete head, before the HTTP parser:
// every line ends in CR LF, no header line is folded (starts with a space or
// tab), no header name is followed by white space before its colon, and the
// count of header lines and the length of the target stay in bounds. A
// refusal when it fails.
std::optional<Response> check_head_bytes(std::string_view head);

// The checks on a parsed head: one plain framing (a Content-Length of digits
// only, or Transfer-Encoding exactly "chunked", never both or repeated), no
// encoded body, no body on a method that takes none, no declared length above
// the limit. A refusal when it fails.
std::optional<Response> check_framing(const Request& head);

// The declared Content-Length of a head that passed check_framing (0 when none).
uint64_t declared_length(const Request& head);

}  // namespace ferrolt::relay
