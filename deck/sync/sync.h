// The sync command: sends the new complete lines of the plugin's event logs
// (with an excerpt of each game's changed game.log.txt on the first log
// piece), then the pending screenshots in 600 KiB slices, as sealed pieces
// to the service inbox. Progress is saved after every accepted piece, so a
// run that stops at any moment loses nothing.
#pragma once

#include <cstdint>

#include "common/command.h"
#include "common/result.h"
#include "state/state.h"

namespace ferrolt {

// Pieces accepted in this run; `more` only when the run stopped at the piece
// limit.
struct SyncOutcome {
  uint64_t sent = 0;
  bool more = false;
};

inline constexpr uint64_t kPieceLimit = 40;
inline constexpr uint64_t kLogReadBytes = 524288;
inline constexpr uint64_t kPhotoSliceBytes = 614400;
inline constexpr int64_t kPhotoWindowMs = 2592000000;
inline constexpr int64_t kWaitingCeilingBytes = 67108864;

inline constexpr const char* kDamagedPcKeyMessage = "The PC key is damaged: link again.";

// One run. Changes `state` (progress) and possibly `config` (a 401 answer
// unlinks the Deck).
Result<SyncOutcome> sync_run(const Paths& paths, State& state, Config& config);

}  // namespace ferrolt
