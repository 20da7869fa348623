/*
 * Checks the two text forms used while linking: the code shown for a lookup and secret, and the
 * PC's public key as base64url text. The key test first proves that a good key decodes, then
 * derives the refused texts from it or from special key values, so that a refusal can be traced to
 * the one thing changed.
 */
#include "link/link_code.h"

#include <gtest/gtest.h>

namespace ferrolt::link {
namespace {

// The "-" after the lookup is there even when a part is empty, and a separator comes just between
// groups: four characters give one group without a trailing "-", five give "GHJK-M".
TEST(FormatLinkCode, GroupsTheSecretByFour) {
  struct Case {
    const char* lookup;
    const char* secret;
    const char* code;
  };
  const Case cases[] = {
      {"ABCDEF", "GHJKMNPQRSTV", "ABCDEF-GHJK-MNPQ-RSTV"},
      {"ABCDEF", "", "ABCDEF-"},
      {"ABCDEF", "GHJKM", "ABCDEF-GHJK-M"},
      {"ABCDEF", "GHJK", "ABCDEF-GHJK"},
      {"", "GH", "-GH"},
      // A hand-edited secret is grouped by characters, never cut inside one.
      {"ABCDEF",
       "\xC3\x84"
       "BCD\xC3\x89",
       "ABCDEF-\xC3\x84"
       "BCD-\xC3\x89"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_link_code(c.lookup, c.secret), c.code) << c.secret;
  }
}

// The public key of RFC 7748's first Diffie-Hellman example, as 43 characters.
const crypto::PublicKey kExampleKey = {
    0x85, 0x20, 0xf0, 0x09, 0x89, 0x30, 0xa7, 0x54, 0x74, 0x8b, 0x7d, 0xdc, 0xb4, 0x3e, 0xf7, 0x5a,
    0x0d, 0xbf, 0x3a, 0x0d, 0x26, 0x38, 0x1a, 0xf4, 0xeb, 0xa4, 0xa9, 0x8e, 0xaa, 0x9b, 0x4e, 0x6a};

TEST(DecodePcKey, AcceptsOnlyFortyThreeUrlSafeCharactersOfAUsableKey) {
  const std::string good = crypto::base64url_encode(kExampleKey);
  ASSERT_EQ(good.size(), 43u);
  ASSERT_EQ(decode_pc_key(good), kExampleKey);

  // 43 characters hold 258 bits and a key has 256, so the last character carries two spare bits
  // that must be zero. 'B' is 1 and 'D' is 3 in the alphabet, so both are refused there.
  const auto with_last = [&](char last) { return good.substr(0, 42) + last; };
  const auto with_at = [&](std::size_t at, char c) {
    std::string text = good;
    text[at] = c;
    return text;
  };
  const auto small_order = [](crypto::PublicKey key) { return crypto::base64url_encode(key); };
  crypto::PublicKey p;  // 2^255 - 19, little-endian
  p.fill(0xff);
  // Little-endian puts the low byte first: 0xed is 0xff less 18, and 0x7f at the end leaves out
  // bit 255. Adding one changes just this byte, to 0xee, without a carry.
  p[0] = 0xed;
  p[31] = 0x7f;
  crypto::PublicKey p_plus_one = p;
  p_plus_one[0] = 0xee;
  struct Case {
    std::string text;
    const char* why;
  };
  const Case refused[] = {
      {"", "empty"},
      {good.substr(0, 42), "42 characters"},
      {good + "=", "44 characters ending in ="},
      {good + "A", "44 characters"},
      {with_at(5, '+'), "standard alphabet +"},
      {with_at(5, '/'), "standard alphabet /"},
      {with_last('+'), "standard alphabet + at the end"},
      {with_at(0, '='), "padding inside"},
      {with_at(7, ' '), "white space"},
      {with_at(7, '\x81'), "a byte beyond ASCII"},
      {with_last('\xc0'), "a byte beyond ASCII at the end"},
      {with_last('B'), "low bit set in the last character"},
      {with_last('D'), "both low bits set"},
      {with_last('_'), "last character 63"},
      {small_order({}), "u = 0, of order two"},
      {small_order({1}), "u = 1, of order four"},
      {small_order(p), "u = p, another spelling of 0"},
      {small_order(p_plus_one), "u = p + 1, another spelling of 1"},
  };
  for (const Case& c : refused) {
    EXPECT_FALSE(decode_pc_key(c.text)) << c.why << ": " << c.text;
  }
  // The characters whose two low bits are zero may end a key.
  for (const char last : std::string("AEIMQUYcgkosw048")) {
    // These sixteen characters are the multiples of four, from 'A' for 0 to '8' for 60, one for
    // each value of the four key bits in the last place.
    const auto decoded = decode_pc_key(with_last(last));
    EXPECT_TRUE(decoded) << last;
  }
}

}  // namespace
}  // namespace ferrolt::link
