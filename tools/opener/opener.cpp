/*
 * Opens a sealed piece: derives its key from the PC's secret and the public key carried in the
 * piece, decrypts and authenticates the rest, then inflates the result to text under a size limit.
 * The layout is a 4-byte magic, a 32-byte public key, a 24-byte nonce, then ciphertext ending in a
 * 16-byte tag. Each stage runs only if the one before it succeeded, so unauthenticated bytes never
 * reach the inflater.
 */
#include "opener/opener.h"

#include <sodium.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "crypto/labels.h"

namespace ferrolt::opener {

namespace {

constexpr std::size_t kMagicBytes = 4;
constexpr std::size_t kHeaderBytes = kMagicBytes + 32 + 24;
constexpr std::size_t kTagBytes = 16;

void ensure_sodium() {
  // The static local makes sodium_init run once, on the first call, even when several threads
  // arrive together.
  static const int initialised = sodium_init();
  (void)initialised;
}

void store_le64(uint8_t* out, int64_t value) {
  // Going through the unsigned type keeps the two's complement bits of a negative value; 258 is
  // stored as 02 01 followed by six zero bytes.
  uint64_t bits = static_cast<uint64_t>(value);
  for (int i = 0; i < 8; ++i) {
    out[i] = static_cast<uint8_t>(bits & 0xff);
    bits >>= 8;
  }
}

void hmac(uint8_t out[32], Bytes key, std::initializer_list<Bytes> message) {
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, key.data(), key.size());
  // The parts are hashed as one continuous message, so the boundaries between them do not affect
  // the result.
  for (const Bytes part : message) crypto_auth_hmacsha256_update(&state, part.data(), part.size());
  crypto_auth_hmacsha256_final(&state, out);
  sodium_memzero(&state, sizeof state);
}

}  // namespace

PcKeyPair::~PcKeyPair() {
  sodium_memzero(secret.data(), secret.size());
}

PcKeyPair make_pc_key_pair() {
  ensure_sodium();
  PcKeyPair pair;
  randombytes_buf(pair.secret.data(), pair.secret.size());
  crypto_scalarmult_base(pair.public_key.data(), pair.secret.data());
  return pair;
}

std::optional<Key> piece_key(const PcKeyPair& pc, const Key& ephemeral_public) {
  ensure_sodium();
  Key shared;
  // libsodium reports failure when the shared secret comes out all zero, as it does for a
  // low-order public key.
  if (crypto_scalarmult(shared.data(), pc.secret.data(), ephemeral_public.data()) != 0) {
    return std::nullopt;
  }
  // HKDF-SHA256 with both public keys as salt, the ephemeral one first. Swapping them would give a
  // different key.
  uint8_t salt[64];
  std::memcpy(salt, ephemeral_public.data(), 32);
  std::memcpy(salt + 32, pc.public_key.data(), 32);
  uint8_t prk[32];
  hmac(prk, Bytes(salt, sizeof salt), {shared});
  const uint8_t counter = 1;
  const std::string_view label = crypto::kPieceLabel;
  Key key;
  // A single expand block, the label followed by the byte 1, already yields the 32 bytes needed,
  // so no further rounds follow.
  hmac(key.data(), Bytes(prk, sizeof prk),
       {Bytes(reinterpret_cast<const uint8_t*>(label.data()), label.size()), Bytes(&counter, 1)});
  sodium_memzero(shared.data(), shared.size());
  sodium_memzero(prk, sizeof prk);
  return key;
}

std::optional<std::vector<uint8_t>> open_chacha20_poly1305(const Key& key,
                                                           std::span<const uint8_t, 12> nonce,
                                                           Bytes associated_data, Bytes sealed) {
  ensure_sodium();
  // Without this check the subtraction below would wrap for input shorter than a tag.
  if (sealed.size() < kTagBytes) return std::nullopt;
  std::vector<uint8_t> plain(sealed.size() - kTagBytes);
  unsigned long long plain_length = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(
          plain.data(), &plain_length, nullptr, sealed.data(), sealed.size(),
          associated_data.data(), associated_data.size(), nonce.data(), key.data()) != 0) {
    return std::nullopt;
  }
  plain.resize(plain_length);
  return plain;
}

std::optional<std::vector<uint8_t>> open_xchacha20_poly1305(const Key& key,
                                                            std::span<const uint8_t, 24> nonce,
                                                            Bytes associated_data, Bytes sealed) {
  ensure_sodium();
  Key subkey;
  // HChaCha20 takes the first 16 nonce bytes; the last 8 go into the inner nonce after four zero
  // bytes, which is the standard XChaCha20 construction.
  crypto_core_hchacha20(subkey.data(), nonce.data(), key.data(), nullptr);
  std::array<uint8_t, 12> inner_nonce{};
  std::copy(nonce.begin() + 16, nonce.end(), inner_nonce.begin() + 4);
  auto plain = open_chacha20_poly1305(subkey, inner_nonce, associated_data, sealed);
  sodium_memzero(subkey.data(), subkey.size());
  return plain;
}

std::optional<std::string> inflate_raw(Bytes stream, std::size_t limit, bool* over_limit) {
  if (over_limit) *over_limit = false;
  if (stream.size() > std::numeric_limits<uInt>::max()) return std::nullopt;
  z_stream inflater{};
  // Negative window bits select raw deflate, with no zlib header or checksum, and a window of up
  // to 32 KiB.
  if (inflateInit2(&inflater, -15) != Z_OK) return std::nullopt;
  inflater.next_in = const_cast<Bytef*>(stream.data());
  inflater.avail_in = static_cast<uInt>(stream.size());
  std::string text;
  int status;
  char chunk[65536];
  do {
    inflater.next_out = reinterpret_cast<Bytef*>(chunk);
    inflater.avail_out = sizeof chunk;
    // Each round offers fresh output room, so anything but Z_OK or the end
    // (a data error, or no progress because the input ran out) is a failure.
    status = inflate(&inflater, Z_NO_FLUSH);
    const std::size_t produced = sizeof chunk - inflater.avail_out;
    // The text never exceeds the limit, so this subtraction cannot wrap. With a limit of 100000, a
    // full first chunk of 65536 leaves room for 34464 more; output of exactly the limit passes.
    if (produced > limit - text.size()) {
      inflateEnd(&inflater);
      if (over_limit) *over_limit = true;
      return std::nullopt;
    }
    text.append(chunk, produced);
  } while (status == Z_OK);
  // Bytes left over after the end of the deflate stream make the whole input invalid.
  const bool whole = status == Z_STREAM_END && inflater.avail_in == 0;
  inflateEnd(&inflater);
  if (!whole) return std::nullopt;
  return text;
}

Result<OpenedPiece> open_piece(const PcKeyPair& pc, int64_t device_id, int64_t seq, Bytes piece,
                               std::size_t text_limit) {
  // The shortest accepted piece is 60 header bytes plus the 16-byte tag, 76 in all. Testing the
  // size first keeps the comparison and the copies below in bounds.
  if (piece.size() < kHeaderBytes + kTagBytes || std::memcmp(piece.data(), "FDK1", 4) != 0) {
    return fail(kUnknownFormat);
  }
  OpenedPiece opened;
  std::copy_n(piece.data() + kMagicBytes, 32, opened.ephemeral_public.begin());
  std::copy_n(piece.data() + kMagicBytes + 32, 24, opened.nonce.begin());

  std::optional<Key> key = piece_key(pc, opened.ephemeral_public);
  if (!key) return fail(kNotForThisPc);

  // The tag also covers the header, device id and sequence number, 60 + 8 + 8 bytes in that order,
  // so a piece presented under another device or sequence number fails to open.
  uint8_t associated_data[kHeaderBytes + 16];
  std::memcpy(associated_data, piece.data(), kHeaderBytes);
  store_le64(associated_data + kHeaderBytes, device_id);
  store_le64(associated_data + kHeaderBytes + 8, seq);

  auto stream =
      open_xchacha20_poly1305(*key, opened.nonce, Bytes(associated_data, sizeof associated_data),
                              piece.subspan(kHeaderBytes));
  sodium_memzero(key->data(), key->size());
  if (!stream) return fail(kNotForThisPc);
  bool over_limit = false;
  auto text = inflate_raw(*stream, text_limit, &over_limit);
  // Must be tested before the empty result, because inflate_raw returns nothing in both cases and
  // only this flag tells them apart.
  if (over_limit) {
    sodium_memzero(stream->data(), stream->size());
    return fail("the piece inflates to more than " + std::to_string(text_limit) + " bytes");
  }
  if (!text) return fail(kUnknownFormat);
  // The decrypted, still compressed bytes are handed over only now, since inflating had to read
  // them first.
  opened.stream = std::move(*stream);
  opened.text = std::move(*text);
  return opened;
}

}  // namespace ferrolt::opener
