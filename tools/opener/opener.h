// What the PC does with a piece from the inbox: agree the shared value with
// the PC's secret key and the piece's ephemeral key, derive the piece key,
// authenticate and decrypt with the header, the device id and the sequence
// number as associated data, inflate the raw DEFLATE stream and hand back the
// JSON text.
//
// Written apart from the Deck's sealing code, from the piece format alone:
// XChaCha20-Poly1305 is composed here from HChaCha20 and the ChaCha20-Poly1305
// AEAD of RFC 8439, and the stream is inflated with zlib.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"

namespace ferrolt::opener {

using Bytes = std::span<const uint8_t>;
using Key = std::array<uint8_t, 32>;

// The PC's X25519 key pair; the secret is wiped when the pair goes away.
struct PcKeyPair {
  Key secret{};
  Key public_key{};
  PcKeyPair() = default;
  PcKeyPair(const PcKeyPair&) = default;
  PcKeyPair& operator=(const PcKeyPair&) = default;
  ~PcKeyPair();
};

PcKeyPair make_pc_key_pair();

struct OpenedPiece {
  Key ephemeral_public{};
  std::array<uint8_t, 24> nonce{};
  std::vector<uint8_t> stream;  // the raw DEFLATE stream
  std::string text;             // the JSON text
};

inline constexpr char kUnknownFormat[] = "the piece has an unknown format";
inline constexpr char kNotForThisPc[] = "the piece is damaged or was not sealed for this PC";

// The piece's JSON text, or kUnknownFormat (too short, another magic, a
// stream that does not inflate) or kNotForThisPc (authentication failed).
// With a text limit, a stream that inflates to more is refused as soon as
// the limit is passed ("the piece inflates to more than N bytes"), so no
// more than the limit is ever held.
Result<OpenedPiece> open_piece(const PcKeyPair& pc, int64_t device_id, int64_t seq, Bytes piece,
                               std::size_t text_limit = SIZE_MAX);

// The building blocks, exposed for checks against published vectors.

// HKDF-SHA256 of the piece key: salt = ephemeral public key + PC public key,
// input = the X25519 shared value, info = the piece label, 32 bytes. Nothing
// when the ephemeral key has small order.
std::optional<Key> piece_key(const PcKeyPair& pc, const Key& ephemeral_public);

// ChaCha20-Poly1305 (RFC 8439) opening of ciphertext followed by the tag.
std::optional<std::vector<uint8_t>> open_chacha20_poly1305(const Key& key,
                                                           std::span<const uint8_t, 12> nonce,
                                                           Bytes associated_data, Bytes sealed);
// XChaCha20-Poly1305: the HChaCha20 subkey of the key and the first 16 nonce
// bytes, then ChaCha20-Poly1305 with four zero bytes and the last 8 bytes.
std::optional<std::vector<uint8_t>> open_xchacha20_poly1305(const Key& key,
                                                            std::span<const uint8_t, 24> nonce,
                                                            Bytes associated_data, Bytes sealed);

// The whole of one raw DEFLATE stream (no zlib or gzip framing, nothing
// after the final block). Inflated chunk by chunk: when the text would grow
// beyond `limit`, inflating stops, nothing is returned and `over_limit`
// (when given) is set.
std::optional<std::string> inflate_raw(Bytes stream, std::size_t limit = SIZE_MAX,
                                       bool* over_limit = nullptr);

}  // namespace ferrolt::opener
