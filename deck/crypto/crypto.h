// Keys, sealing and digests of the Deck tool: the random source, SHA-256,
// HMAC-SHA256, HKDF-SHA256, X25519, XChaCha20-Poly1305, the piece key
// derivation, the link confirmation and the Base64 and hex encodings.
// Everything is built on libsodium except random_bytes, which must report a
// failing random source instead of ending the process.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "crypto/labels.h"
#include "crypto/piece_error.h"
#include "crypto/secret.h"

namespace ferrolt::crypto {

using Bytes = std::span<const uint8_t>;

inline Bytes bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kNonceBytes = 24;
inline constexpr std::size_t kTagBytes = 16;

// An X25519 public key (the PC key, an ephemeral key).
using PublicKey = std::array<uint8_t, kKeyBytes>;
using Digest = std::array<uint8_t, 32>;
using Key = SecretBytes<kKeyBytes>;
using Nonce = SecretBytes<kNonceBytes>;

// --- Random source ---

// Fills the buffer from the system random source (see random_source.h). On
// failure the buffer is all zeros and the message is the system's description
// of the error, e.g. "Function not implemented (os error 38)".
Status random_bytes(std::span<uint8_t> buffer);

// --- Digests ---

Digest sha256(Bytes bytes);
// Lower-case hexadecimal, two characters per byte, high nibble first.
std::string to_hex(Bytes bytes);
std::string sha256_hex(Bytes bytes);

// SHA-256 of bytes given part by part, so that a large file is digested
// without holding it whole.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void update(Bytes bytes);
  // The digest of everything given; the stream starts over afterwards.
  Digest finish();

 private:
  struct State;  // libsodium's, kept out of this header
  std::unique_ptr<State> state_;
};

// HMAC-SHA256 (RFC 2104) of the concatenated parts; a key longer than 64
// bytes is replaced by its digest first.
Digest hmac_sha256(Bytes key, std::initializer_list<Bytes> parts);

// HKDF-SHA256 (RFC 5869) with a 32-byte output: one extract step and the
// first expand block.
Key hkdf_sha256_32(Bytes salt, Bytes input_key, Bytes info);

// --- X25519 (RFC 7748, the scalar is clamped) ---

PublicKey x25519_base(const Key& secret);
// Nothing when the peer key has small order: the shared value would be all
// zeros whatever the secret, so it would protect nothing.
std::optional<Key> x25519(const Key& secret, const PublicKey& peer);
// True when the key has no small order, i.e. x25519 with it gives a value.
bool is_usable_public_key(const PublicKey& key);

// --- The piece key ---

struct PieceKeys {
  PublicKey ephemeral_public;
  Key piece_key;
};

// Makes a fresh ephemeral key pair and derives the one-time piece key shared
// with the PC: HKDF-SHA256 with salt = ephemeral public key + PC key, input
// = X25519(ephemeral secret, PC key), info = kPieceLabel. NoRandomness when
// the random source fails; Damaged when the PC key has small order.
PieceResult<PieceKeys> derive_piece_key(const PublicKey& pc_key);

// --- XChaCha20-Poly1305 (IETF construction) ---

// Ciphertext followed by the 16-byte tag; Damaged when the plaintext is
// beyond the AEAD's size limit.
PieceResult<std::vector<uint8_t>> seal(std::span<const uint8_t, kKeyBytes> key,
                                       std::span<const uint8_t, kNonceBytes> nonce,
                                       Bytes associated_data, Bytes plaintext);
// The same into `sealed`, which holds exactly plaintext.size() + kTagBytes.
std::optional<PieceError> seal_into(std::span<const uint8_t, kKeyBytes> key,
                                    std::span<const uint8_t, kNonceBytes> nonce,
                                    Bytes associated_data, Bytes plaintext,
                                    std::span<uint8_t> sealed);

// --- The link confirmation ---

// HMAC-SHA256 keyed with the link secret over kLinkLabel, the lookup and the
// PC key text as received, in lower-case hex.
std::string pairing_mac(std::string_view secret, std::string_view lookup,
                        std::string_view pc_key_text);

// True only when both texts have the same non-zero length and equal bytes.
// Every byte is examined, so the time does not tell where they differ.
bool mac_matches(std::string_view computed, std::string_view received);

// --- Encodings (RFC 4648) ---

// Standard alphabet, padded with "=".
std::string base64_encode(Bytes bytes);
// URL-safe alphabet, no padding.
std::string base64url_encode(Bytes bytes);
// Strict decoding of the same forms: nothing for any other character, a
// missing or extra "=", or non-zero unused bits in the last character.
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text);
std::optional<std::vector<uint8_t>> base64url_decode(std::string_view text);

}  // namespace ferrolt::crypto
