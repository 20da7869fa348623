// Receiving: the relay's waiting pieces, opened with the PC key and applied
// to the output folder, each acknowledged only once what it brought is on
// stable storage. Applying is idempotent, so a receive stopped at any
// moment and run again loses nothing and writes nothing twice.
//
// Output folder: <source>/<file> for event logs, game-logs/<game>.log,
// photos/<name>. Bookkeeping (photos being reassembled) lives in the data
// folder under "photos".
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"
#include "pc/pc.h"
#include "piece/piece.h"

namespace ferrolt::pc {

// The longest JSON text a Deck puts into a piece, and so the most a piece
// may inflate to. A log piece carries at most 524288 bytes read from an
// event log and, with the first piece of a run, at most one game-log excerpt
// per game (two) of at most 262144 bytes each. In the JSON text a byte grows
// to at most six (a control byte written as \u00XX; an ill-formed byte
// becomes U+FFFD, three bytes), so those strings take at most
// 6 x (524288 + 2 x 262144) = 6291456 bytes; the keys, names, numbers and
// punctuation around them take well under 1 KiB. A photo piece is smaller:
// 819200 Base64 characters for a 614400-byte slice. 64 KiB of room on top:
inline constexpr std::size_t kPieceTextLimit = 6291456 + 65536;  // 6356992 bytes
// The largest sealed piece: that text compressed, which DEFLATE can make
// only a little longer (stored blocks add 5 bytes to every 65535), the 76
// bytes of header and tag, and a megabyte of room.
inline constexpr std::size_t kPieceLimit = kPieceTextLimit + (1u << 20);  // 7405568 bytes

// The piece's JSON text checked member by member: every value that becomes
// part of a path is one of the known forms. The failure is the reason shown
// in "refused".
Result<piece::PieceContent> parse_piece_content(const std::string& text);

// How far a receive has come, read by another thread while it runs: the
// pieces settled of those listed, and the bytes written.
struct ReceiveProgress {
  std::atomic<int64_t> done{0};
  std::atomic<int64_t> total{0};
  std::atomic<uint64_t> bytes{0};
};

// `receive OUTDIR`, telling its progress as it goes (none when null).
CommandResult receive_with_progress(const Invocation& invocation, ReceiveProgress* progress);

bool is_log_source(const std::string& source);
bool is_log_file_name(const std::string& name);
bool is_photo_name(const std::string& name);

}  // namespace ferrolt::pc
