// The primitives against Project Wycheproof's published vectors.
#include <gtest/gtest.h>

#include <algorithm>

#include "crypto/crypto.h"
#include "vectors.h"

namespace ferrolt::crypto {
namespace {

using test::fixed;
using test::from_hex;
using test::has_flag;
using test::hex_of;

// Runs each agreement through both x25519 and is_usable_public_key, so the two must give the same
// verdict on a peer key. The ASSERT checks end the whole test at the first mismatch, while the
// EXPECT checks let the remaining cases run.
TEST(WycheproofX25519, SharedValuesMatchAndSmallOrderKeysAreRefused) {
  FERROLT_LOAD_WYCHEPROOF(vectors, "x25519_test.json");
  int matched = 0, refused = 0;
  for (const auto& group : (*vectors)["testGroups"]) {
    ASSERT_EQ(group["curve"], "curve25519");
    for (const auto& test : group["tests"]) {
      SCOPED_TRACE("tcId " + std::to_string(test["tcId"].get<int>()));
      const Key secret(std::span<const uint8_t, 32>(fixed<32>(hex_of(test, "private"))));
      const PublicKey peer = fixed<32>(hex_of(test, "public"));
      const std::vector<uint8_t> expected = hex_of(test, "shared");
      // all_of is also true for an empty range, so an empty "shared" field would count as zero.
      // The next check ties this reading to the vector's own flag, so neither can silently steer a
      // case into the wrong branch.
      const bool zero_shared =
          std::all_of(expected.begin(), expected.end(), [](uint8_t byte) { return byte == 0; });
      ASSERT_EQ(zero_shared, has_flag(test, "ZeroSharedSecret"));

      const std::optional<Key> shared = x25519(secret, peer);
      EXPECT_EQ(is_usable_public_key(peer), shared.has_value());
      if (zero_shared) {
        EXPECT_FALSE(shared) << "a small-order key must give no shared value";
        ++refused;
      } else {
        // Valid and acceptable cases alike (twist points, non-canonical
        // encodings) have one right answer, and libsodium gives it.
        ASSERT_TRUE(shared);
        EXPECT_EQ(std::vector<uint8_t>(shared->data(), shared->data() + 32), expected);
        ++matched;
      }
    }
  }
  // Without these floors the test would pass on a file with no groups or cases. The comparison is
  // strict: 401 matches are the least that pass.
  EXPECT_GT(matched, 400);
  EXPECT_GT(refused, 20);
}

TEST(WycheproofXChaCha20Poly1305, SealGivesTheValidCiphertextsOnly) {
  FERROLT_LOAD_WYCHEPROOF(vectors, "xchacha20_poly1305_test.json");
  int valid = 0, invalid = 0;
  for (const auto& group : (*vectors)["testGroups"]) {
    // seal takes a 24-byte nonce by type; groups of other nonce sizes
    // cannot be expressed.
    if (group["ivSize"] != 192) continue;
    // The file states sizes in bits: 256 is the 32 bytes that fixed<32> takes for the key, 128 a
    // 16-byte tag.
    ASSERT_EQ(group["keySize"], 256);
    ASSERT_EQ(group["tagSize"], 128);
    for (const auto& test : group["tests"]) {
      SCOPED_TRACE("tcId " + std::to_string(test["tcId"].get<int>()));
      const auto key = fixed<32>(hex_of(test, "key"));
      const auto nonce = fixed<24>(hex_of(test, "iv"));
      std::vector<uint8_t> expected = hex_of(test, "ct");
      const std::vector<uint8_t> tag = hex_of(test, "tag");
      // seal returns the ciphertext with the tag behind it in one buffer, while the vectors keep
      // them apart. A 10-byte message thus compares as 10 + 16 = 26 bytes.
      expected.insert(expected.end(), tag.begin(), tag.end());

      const auto sealed = seal(key, nonce, hex_of(test, "aad"), hex_of(test, "msg"));
      ASSERT_TRUE(sealed);
      if (test["result"] == "valid") {
        EXPECT_EQ(sealed.value(), expected);
        ++valid;
      } else {
        ASSERT_EQ(test["result"], "invalid");
        // Sealing is given no tag to judge, so it succeeds for an invalid case too. What must
        // differ is the output: the vector's ciphertext and tag are not what this key, nonce, data
        // and message produce.
        EXPECT_NE(sealed.value(), expected);
        ++invalid;
      }
    }
  }
  EXPECT_GT(valid, 200);
  EXPECT_GT(invalid, 40);
}

TEST(WycheproofHkdfSha256, TheDerivationStepsGiveTheFirstOutputBlock) {
  FERROLT_LOAD_WYCHEPROOF(vectors, "hkdf_sha256_test.json");
  int checked = 0;
  for (const auto& group : (*vectors)["testGroups"]) {
    for (const auto& test : group["tests"]) {
      // One expand block gives up to 32 bytes; a shorter output is its prefix.
      const auto size = test["size"].get<std::size_t>();
      if (size > 32 || test["result"] != "valid") continue;
      SCOPED_TRACE("tcId " + std::to_string(test["tcId"].get<int>()));
      const Key key =
          hkdf_sha256_32(hex_of(test, "salt"), hex_of(test, "ikm"), hex_of(test, "info"));
      // Compares the leading part of the fixed 32-byte result. A case of size 20 checks bytes 0 to
      // 19, and a case of size 42 was skipped above because it would need a second block.
      EXPECT_EQ(std::vector<uint8_t>(key.data(), key.data() + size), hex_of(test, "okm"));
      ++checked;
    }
  }
  EXPECT_GT(checked, 20);
}

TEST(WycheproofHmacSha256, TagsMatchOnlyWhenValid) {
  FERROLT_LOAD_WYCHEPROOF(vectors, "hmac_sha256_test.json");
  int checked = 0;
  for (const auto& group : (*vectors)["testGroups"]) {
    // The tag size is in bits as well: 128 gives 16 bytes, so only the first half of the 32-byte
    // digest is compared.
    const auto tag_bytes = group["tagSize"].get<std::size_t>() / 8;
    for (const auto& test : group["tests"]) {
      SCOPED_TRACE("tcId " + std::to_string(test["tcId"].get<int>()));
      const std::vector<uint8_t> key = hex_of(test, "key");
      const std::vector<uint8_t> message = hex_of(test, "msg");
      const Digest whole = hmac_sha256(key, {message});
      const std::string tag = to_hex(Bytes(whole.data(), tag_bytes));
      const bool valid = test["result"] == "valid";
      // Checks both directions: a valid tag must match and an altered one must not. Both sides are
      // hex text, the computed one cut to the group's tag length first.
      EXPECT_EQ(mac_matches(tag, test["tag"].get<std::string>()), valid);

      // The message may come in parts.
      const Bytes all(message);
      const std::size_t half = message.size() / 2;
      // An empty part in the middle must not change the digest. A 5-byte message splits into 2, 0
      // and 3 bytes; for an empty message all three parts are empty.
      EXPECT_EQ(hmac_sha256(key, {all.first(half), Bytes(), all.subspan(half)}), whole);
      ++checked;
    }
  }
  EXPECT_GT(checked, 150);
}

}  // namespace
}  // namespace ferrolt::crypto
