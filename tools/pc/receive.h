// Receiving: the relay's waiting pieces, opened with the PC key and applied
// to the output folder, each acknowledged only once what it brought is on
// stable storage. Applying is idempotent, so a receive stopped at any
// moment and run again loses nothing and writes nothing twice.
//
// Output folder: <source>/<file> for event logs, game-logs/<game>.log,
// photos/<name>. Bookkeeping (photos being reassembled) lives in the data
// folder under "photos".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"
#include "piece/piece.h"

namespace ferrolt::pc {

// The piece's JSON text checked member by member: every value that becomes
// part of a path is one of the known forms. The failure is the reason shown
// in "refused".
Result<piece::PieceContent> parse_piece_content(const std::string& text);

bool is_log_source(const std::string& source);
bool is_log_file_name(const std::string& name);
bool is_photo_name(const std::string& name);

}  // namespace ferrolt::pc
