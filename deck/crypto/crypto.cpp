#include "crypto/crypto.h"

#include <sodium.h>

#include <algorithm>

#include "crypto/sodium.h"

namespace ferrolt::crypto {

static_assert(kKeyBytes == crypto_scalarmult_BYTES && kKeyBytes == crypto_scalarmult_SCALARBYTES);
static_assert(kKeyBytes == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
static_assert(kNonceBytes == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
static_assert(kTagBytes == crypto_aead_xchacha20poly1305_ietf_ABYTES);
static_assert(sizeof(Digest) == crypto_hash_sha256_BYTES);
static_assert(sizeof(Digest) == crypto_auth_hmacsha256_BYTES);

Digest sha256(Bytes bytes) {
  ensure_sodium();
  Digest digest;
  crypto_hash_sha256(digest.data(), bytes.data(), bytes.size());
  return digest;
}

std::string to_hex(Bytes bytes) {
  std::string text(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(text.data(), text.size(), bytes.data(), bytes.size());
  text.pop_back();
  return text;
}

std::string sha256_hex(Bytes bytes) {
  return to_hex(sha256(bytes));
}

struct Sha256Stream::State {
  crypto_hash_sha256_state sodium;
};

Sha256Stream::Sha256Stream() : state_(std::make_unique<State>()) {
  ensure_sodium();
  crypto_hash_sha256_init(&state_->sodium);
}

Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::update(Bytes bytes) {
  crypto_hash_sha256_update(&state_->sodium, bytes.data(), bytes.size());
}

Digest Sha256Stream::finish() {
  Digest digest;
  crypto_hash_sha256_final(&state_->sodium, digest.data());
  crypto_hash_sha256_init(&state_->sodium);
  return digest;
}

namespace {

// The ChaCha20-Poly1305 AEAD of RFC 8439 numbers the plaintext's 64-byte
// blocks with a 32-bit counter that starts at 1. libsodium's XChaCha20 lets
// the counter run on into the zero nonce word instead, so the limit is
// enforced here; beyond libsodium's own limit it would end the process.
constexpr uint64_t kMaxPlaintextBytes = 64 * ((uint64_t{1} << 32) - 1);
static_assert(kMaxPlaintextBytes <= crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX);

void hmac_into(uint8_t* out, Bytes key, std::initializer_list<Bytes> parts) {
  ensure_sodium();
  crypto_auth_hmacsha256_state state;
  // libsodium wants a pointer even for an empty key (an empty HKDF salt).
  static constexpr uint8_t kNoKey[1] = {0};
  crypto_auth_hmacsha256_init(&state, key.empty() ? kNoKey : key.data(), key.size());
  for (const Bytes part : parts) crypto_auth_hmacsha256_update(&state, part.data(), part.size());
  crypto_auth_hmacsha256_final(&state, out);
  wipe(&state, sizeof state);  // holds the key's inner and outer hash states
}

}  // namespace

Digest hmac_sha256(Bytes key, std::initializer_list<Bytes> parts) {
  Digest mac;
  hmac_into(mac.data(), key, parts);
  return mac;
}

Key hkdf_sha256_32(Bytes salt, Bytes input_key, Bytes info) {
  // libsodium 1.0.18 has no HKDF; RFC 5869 with one output block is exactly
  // these two HMAC calls.
  Key pseudorandom_key;
  hmac_into(pseudorandom_key.data(), salt, {input_key});
  static constexpr uint8_t kFirstBlock[1] = {0x01};
  Key output;
  hmac_into(output.data(), pseudorandom_key.span(), {info, kFirstBlock});
  return output;
}

PublicKey x25519_base(const Key& secret) {
  ensure_sodium();
  PublicKey public_key;
  crypto_scalarmult_base(public_key.data(), secret.data());
  return public_key;
}

std::optional<Key> x25519(const Key& secret, const PublicKey& peer) {
  ensure_sodium();
  Key shared;
  // libsodium refuses small-order peer keys, whose result is all zeros.
  if (crypto_scalarmult(shared.data(), secret.data(), peer.data()) != 0) return std::nullopt;
  return shared;
}

bool is_usable_public_key(const PublicKey& key) {
  // Any scalar shows it: after clamping every scalar is a multiple of the
  // cofactor, which sends each small-order point to the neutral element.
  Key probe;
  std::fill_n(probe.data(), probe.size(), uint8_t{0x5a});
  return x25519(probe, key).has_value();
}

PieceResult<PieceKeys> derive_piece_key(const PublicKey& pc_key) {
  Key ephemeral_secret;
  if (!random_bytes(ephemeral_secret.span())) return PieceError::NoRandomness;
  PieceKeys keys;
  keys.ephemeral_public = x25519_base(ephemeral_secret);
  const std::optional<Key> shared = x25519(ephemeral_secret, pc_key);
  // A small-order PC key would make the piece key public knowledge.
  if (!shared) return PieceError::Damaged;
  std::array<uint8_t, 2 * kKeyBytes> salt;
  std::copy(keys.ephemeral_public.begin(), keys.ephemeral_public.end(), salt.begin());
  std::copy(pc_key.begin(), pc_key.end(), salt.begin() + kKeyBytes);
  keys.piece_key = hkdf_sha256_32(salt, shared->span(), bytes_of(kPieceLabel));
  return keys;
}

std::optional<PieceError> seal_into(std::span<const uint8_t, kKeyBytes> key,
                                    std::span<const uint8_t, kNonceBytes> nonce,
                                    Bytes associated_data, Bytes plaintext,
                                    std::span<uint8_t> sealed) {
  ensure_sodium();
  if (plaintext.size() > kMaxPlaintextBytes || sealed.size() != plaintext.size() + kTagBytes) {
    return PieceError::Damaged;
  }
  unsigned long long sealed_length = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(
          sealed.data(), &sealed_length, plaintext.data(), plaintext.size(), associated_data.data(),
          associated_data.size(), nullptr, nonce.data(), key.data()) != 0 ||
      sealed_length != sealed.size()) {
    return PieceError::Damaged;
  }
  return std::nullopt;
}

PieceResult<std::vector<uint8_t>> seal(std::span<const uint8_t, kKeyBytes> key,
                                       std::span<const uint8_t, kNonceBytes> nonce,
                                       Bytes associated_data, Bytes plaintext) {
  if (plaintext.size() > kMaxPlaintextBytes) return PieceError::Damaged;
  std::vector<uint8_t> sealed(plaintext.size() + kTagBytes);
  if (const auto refused = seal_into(key, nonce, associated_data, plaintext, sealed)) {
    return *refused;
  }
  return sealed;
}

std::string pairing_mac(std::string_view secret, std::string_view lookup,
                        std::string_view pc_key_text) {
  return to_hex(hmac_sha256(bytes_of(secret),
                            {bytes_of(kLinkLabel), bytes_of(lookup), bytes_of(pc_key_text)}));
}

bool mac_matches(std::string_view computed, std::string_view received) {
  if (received.size() != computed.size() || computed.empty()) return false;
  // sodium_memcmp ORs the differences of all bytes together.
  return sodium_memcmp(computed.data(), received.data(), computed.size()) == 0;
}

}  // namespace ferrolt::crypto
