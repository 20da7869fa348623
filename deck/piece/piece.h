// The piece container: a PieceContent written as JSON text, compressed with
// raw DEFLATE and sealed to the PC key. The PC opens it with its secret key,
// the device id and the sequence number.
//
// Layout: "FDK1", the 32-byte ephemeral public key, the 24-byte nonce (the
// 60-byte header), then the sealed stream and its 16-byte tag.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/crypto.h"

namespace ferrolt::piece {

using crypto::PieceError;
using crypto::PieceResult;

inline constexpr std::string_view kMagic = "FDK1";
inline constexpr std::size_t kHeaderBytes = 60;
// Header and tag: a piece is this much longer than its compressed stream.
inline constexpr std::size_t kOverheadBytes = kHeaderBytes + crypto::kTagBytes;
// Header, device id and sequence number.
inline constexpr std::size_t kAssociatedDataBytes = kHeaderBytes + 16;

inline constexpr uint32_t kLogVersion = 1;
inline constexpr uint32_t kPhotoVersion = 2;

struct GameLogEntry {
  std::string game;   // "eut2" or "ats"
  std::string lines;  // excerpt of the game's game.log.txt
  int64_t modified_ms = 0;
};

struct PhotoChunk {
  std::string name;
  uint64_t size = 0;   // of the whole photo file
  std::string sha256;  // of the whole photo file, lower-case hex
  uint64_t offset = 0;
  std::string data;  // the slice in standard padded Base64
};

// Members are written in this order; "photo" only when present.
struct PieceContent {
  uint32_t v = kLogVersion;
  std::string source;
  std::string file;
  uint64_t offset = 0;
  std::string lines;
  std::vector<GameLogEntry> game_logs;
  std::optional<PhotoChunk> photo;
};

// The compact JSON text of the content, the text a piece carries.
std::string piece_json(const PieceContent& content);

// Builds a sealed piece for the PC key. Key material and the compressed text
// are wiped before their memory is released, whatever the outcome.
PieceResult<std::vector<uint8_t>> build_piece(const crypto::PublicKey& pc_key, int64_t device_id,
                                              int64_t seq, const PieceContent& content);

}  // namespace ferrolt::piece
