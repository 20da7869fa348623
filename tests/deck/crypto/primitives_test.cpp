/*
 * Checks the hashing, text encoding, pairing and sealing functions against published vectors,
 * recomputed values and inputs they must refuse. The encoders and decoders are run over the same
 * table, so each row proves both directions. The key derivation tests draw on the random source,
 * which one of them replaces to force a failure. Refusals are checked by their error value, and in
 * places by the text shown for it.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <string>

#include "crypto/crypto.h"
#include "crypto/random_source.h"

namespace ferrolt::crypto {
namespace {

std::vector<uint8_t> bytes(std::string_view text) {
  const Bytes view = bytes_of(text);
  return {view.begin(), view.end()};
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256_hex(bytes_of("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(bytes_of("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// The stream gives the one-call digest however the bytes are cut, and starts
// over after each digest.
TEST(Sha256, StreamedInPartsGivesTheSameDigest) {
  const std::string million(1000000, 'a');
  struct Case {
    std::string message;
    const char* digest;
  };
  const Case cases[] = {
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  // One stream serves all the cases, so state left over from a digest would spoil the next one.
  Sha256Stream stream;
  for (const Case& test : cases) {
    // 63, 64 and 65 cut just before, at and just after the 64-byte block of SHA-256. 614400 is
    // 9600 whole blocks and splits the million bytes into two updates.
    for (const size_t part : {size_t{1}, size_t{63}, size_t{64}, size_t{65}, size_t{614400}}) {
      for (size_t at = 0; at < test.message.size(); at += part) {
        stream.update(bytes_of(std::string_view(test.message).substr(at, part)));
      }
      EXPECT_EQ(to_hex(stream.finish()), test.digest) << test.message.size() << " in " << part;
    }
  }
  // Nothing was added since the last digest, so this must be the digest of the empty message.
  EXPECT_EQ(to_hex(stream.finish()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Base64, EncodesTheExamplesOfRfc4648) {
  struct Case {
    std::string data;
    const char* base64;
    const char* base64url;
  };
  // In the last row the bits of FB FF fall into 62, 63 and 60, the last filled up with two zero
  // bits, which gives `+/8` or `-_8`.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      // The worked examples of its section 9, which reach "+" and "/".
      {"\x14\xfb\x9c\x03\xd9\x7e", "FPucA9l+", "FPucA9l-"},
      {"\x14\xfb\x9c\x03\xd9", "FPucA9k=", "FPucA9k"},
      {"\x14\xfb\x9c\x03", "FPucAw==", "FPucAw"},
      {"\xfb\xff", "+/8=", "-_8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base64);
    EXPECT_EQ(base64_encode(bytes_of(c.data)), c.base64);
    EXPECT_EQ(base64url_encode(bytes_of(c.data)), c.base64url);
    EXPECT_EQ(base64_decode(c.base64), bytes(c.data));
    EXPECT_EQ(base64url_decode(c.base64url), bytes(c.data));
  }
}

TEST(Base64, DecodingRefusesOtherForms) {
  // `Zh==` has the right shape but is refused for its spare bits: `Zg==` already encodes "f", and
  // `h` differs from `g` only in bits that belong to no byte and must be zero.
  for (const char* text : {"Zg", "Zg=", "Zg===", "Zh==", "Zm9v\n", " Zm9v", "Zm9-", "Zm9_"}) {
    EXPECT_FALSE(base64_decode(text)) << text;
  }
  // The URL form takes no padding and none of the standard alphabet's `+` and `/`. A single `Z`
  // holds six bits, too few for a byte.
  for (const char* text : {"Zg==", "Zh", "Zm9+", "Zm9/", "Z", "Zm9v!"}) {
    EXPECT_FALSE(base64url_decode(text)) << text;
  }
  // Bytes beyond ASCII are no alphabet characters, whatever their value.
  for (const char* text : {"\x81GVsbG8gd29ybGQ=", "Zm9\xff", "Zm\xc3\xa9", "\x80\x80\x80\x80"}) {
    EXPECT_FALSE(base64_decode(text)) << text;
    EXPECT_FALSE(base64url_decode(text)) << text;
  }
}

TEST(MacMatches, NeedsTheSameNonEmptyText) {
  const std::string computed = pairing_mac("GHJKMNPQRSTV", "ABCDEF", std::string(43, 'A'));
  std::string upper = computed;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string last_differs = computed;
  // Picks a digit that surely differs from the one there, so the changed text never equals the
  // original.
  last_differs.back() = last_differs.back() == '0' ? '1' : '0';
  std::string first_differs = computed;
  first_differs.front() = first_differs.front() == '0' ? '1' : '0';
  std::string with_nul = computed;  // a comparison must not stop at a zero byte
  with_nul[10] = '\0';
  struct Case {
    std::string computed;
    std::string received;
    bool matches;
  };
  // Two empty texts are equal yet must not match, or a MAC absent on both sides would pass.
  const Case cases[] = {
      {computed, computed, true},
      {computed, "", false},
      {"", "", false},
      {computed, upper, false},
      {computed, last_differs, false},
      {computed, first_differs, false},
      {computed, computed.substr(0, 63), false},
      {computed, computed + "0", false},
      {computed, with_nul, false},
  };
  // A MAC made of digits alone would have no upper-case form, and the `upper` row would then
  // contradict the first one.
  ASSERT_NE(computed, upper);
  for (const Case& c : cases) {
    EXPECT_EQ(mac_matches(c.computed, c.received), c.matches) << "received " << c.received;
  }
}

TEST(PairingMac, IsTheHmacOfLabelLookupAndKeyTextUnderTheSecret) {
  const std::string secret = "GHJKMNPQRSTV", lookup = "ABCDEF";
  const std::string key_text = "hSDwCYkwp1R0i33ctD73Wg2_Og0mOBr066SpjqqbTmo";
  const std::string mac = pairing_mac(secret, lookup, key_text);
  // The order of label, lookup and key text is part of the MAC. Below, each of the three inputs is
  // changed by one character and must give another result.
  const std::string message = std::string(kLinkLabel) + lookup + key_text;
  EXPECT_EQ(mac, to_hex(hmac_sha256(bytes_of(secret), {bytes_of(message)})));
  EXPECT_EQ(mac.size(), 64u);
  EXPECT_EQ(mac.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(pairing_mac("GHJKMNPQRSTW", lookup, key_text), mac);
  EXPECT_NE(pairing_mac(secret, "ABCDEG", key_text), mac);
  EXPECT_NE(pairing_mac(secret, lookup, "iSOmJEcty2J6l94vrH24El4_Kr1wWRh085MyxxfyIlk"), mac);
}

TEST(DerivePieceKey, RefusesASmallOrderPcKey) {
  PublicKey zero{};
  PublicKey one{};
  one[0] = 1;
  // With the X25519 points 0 and 1 the shared secret comes out all zero whatever the own secret
  // is, so a key derived from it would be known to everyone.
  for (const PublicKey& key : {zero, one}) {
    const auto keys = derive_piece_key(key);
    ASSERT_FALSE(keys);
    EXPECT_EQ(keys.error(), PieceError::Damaged);
  }
}

TEST(DerivePieceKey, GivesFreshKeysEveryTime) {
  Key pc_secret;
  ASSERT_TRUE(random_bytes(pc_secret.span()));
  const PublicKey pc_key = x25519_base(pc_secret);
  const auto first = derive_piece_key(pc_key);
  const auto second = derive_piece_key(pc_key);
  ASSERT_TRUE(first && second);
  // The ephemeral pair is drawn anew in each call, so even for one PC key both the public half and
  // the piece key differ.
  EXPECT_NE(first->ephemeral_public, second->ephemeral_public);
  EXPECT_FALSE(
      std::equal(first->piece_key.data(), first->piece_key.data() + 32, second->piece_key.data()));
}

TEST(DerivePieceKey, FailsWithoutRandomness) {
  RandomSource failing;
  failing.getrandom = [](void*, std::size_t, unsigned) -> ssize_t {
    errno = EIO;
    return -1;
  };
  const ScopedRandomSource guard(failing);
  PublicKey pc_key{};
  // 9 is the X25519 base point, a valid key, so the failure below can only come from the missing
  // randomness and not from the small-order check.
  pc_key[0] = 9;
  const auto keys = derive_piece_key(pc_key);
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error(), PieceError::NoRandomness);
  EXPECT_EQ(keys.error_text(), "no randomness available");
}

TEST(Seal, RefusesAPlaintextBeyondTheAeadLimit) {
  // One byte more than 2^32 - 1 blocks of 64 bytes, in address space that is
  // never touched: the size alone must make seal refuse, before reading.
  const std::size_t too_long = (std::size_t{64} << 32) - 64 + 1;
  // PROT_NONE makes any read of the range fault, so a `seal` that touched the text before checking
  // its size would crash the test. Released before the assertions, which may leave the function
  // early.
  void* reserved =
      ::mmap(nullptr, too_long, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (reserved == MAP_FAILED) GTEST_SKIP() << "cannot reserve the address space";
  const Key key;
  const Nonce nonce;
  const auto sealed =
      seal(key.span(), nonce.span(), {}, Bytes(static_cast<const uint8_t*>(reserved), too_long));
  ::munmap(reserved, too_long);
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error(), PieceError::Damaged);
  EXPECT_EQ(sealed.error_text(), "the piece is damaged or was not sealed for this PC");
}

}  // namespace
}  // namespace ferrolt::crypto
