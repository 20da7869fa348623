// The opener's building blocks against Project Wycheproof's AEAD vectors,
// and its inflating of raw DEFLATE streams.
#include "opener/opener.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>

#include "vectors.h"

namespace ferrolt::opener {
namespace {

using test::fixed;
using test::from_hex;
using test::hex_of;

// Opens every test of the groups with the nonce size `nonce_bits`: valid
// ones give the message, invalid ones are refused.
template <std::size_t NonceBytes, class Open>
void check_aead_vectors(const nlohmann::json& vectors, Open open) {
  int valid = 0, invalid = 0;
  for (const auto& group : vectors["testGroups"]) {
    // The nonce length is fixed by the construction; other groups probe
    // APIs that take it as a parameter.
    if (group["ivSize"] != NonceBytes * 8) continue;
    for (const auto& test : group["tests"]) {
      SCOPED_TRACE("tcId " + std::to_string(test["tcId"].get<int>()));
      std::vector<uint8_t> sealed = hex_of(test, "ct");
      const std::vector<uint8_t> tag = hex_of(test, "tag");
      sealed.insert(sealed.end(), tag.begin(), tag.end());
      const auto plain = open(fixed<32>(hex_of(test, "key")), fixed<NonceBytes>(hex_of(test, "iv")),
                              hex_of(test, "aad"), sealed);
      if (test["result"] == "valid") {
        ASSERT_TRUE(plain);
        EXPECT_EQ(*plain, hex_of(test, "msg"));
        ++valid;
      } else {
        EXPECT_FALSE(plain);
        ++invalid;
      }
    }
  }
  EXPECT_GT(valid, 200);
  EXPECT_GT(invalid, 40);
}

TEST(WycheproofChaCha20Poly1305, OpensValidAndRefusesInvalid) {
  FERROLT_LOAD_WYCHEPROOF(vectors, "chacha20_poly1305_test.json");
  check_aead_vectors<12>(*vectors,
                         [](const Key& key, const std::array<uint8_t, 12>& nonce,
                            const std::vector<uint8_t>& aad, const std::vector<uint8_t>& sealed) {
                           return open_chacha20_poly1305(key, nonce, aad, sealed);
                         });
}

TEST(WycheproofXChaCha20Poly1305, OpensValidAndRefusesInvalid) {
  FERROLT_LOAD_WYCHEPROOF(vectors, "xchacha20_poly1305_test.json");
  check_aead_vectors<24>(*vectors,
                         [](const Key& key, const std::array<uint8_t, 24>& nonce,
                            const std::vector<uint8_t>& aad, const std::vector<uint8_t>& sealed) {
                           return open_xchacha20_poly1305(key, nonce, aad, sealed);
                         });
}

// zlib's deflate of `text`: window_bits -15 gives a raw stream, 15 the zlib
// framing.
std::vector<uint8_t> deflate_with_zlib(const std::string& text, int window_bits) {
  z_stream deflater{};
  EXPECT_EQ(deflateInit2(&deflater, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::vector<uint8_t> out(deflateBound(&deflater, text.size()));
  deflater.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  deflater.avail_in = static_cast<uInt>(text.size());
  deflater.next_out = out.data();
  deflater.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&deflater, Z_FINISH), Z_STREAM_END);
  out.resize(deflater.total_out);
  deflateEnd(&deflater);
  return out;
}

TEST(InflateRaw, TakesExactlyOneWholeRawStream) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "{\"t\":" + std::to_string(i) + ",\"type\":\"sample\"}\n";
  const std::vector<uint8_t> raw = deflate_with_zlib(text, -15);
  ASSERT_EQ(inflate_raw(raw), text);
  ASSERT_EQ(inflate_raw(deflate_with_zlib("", -15)), "");

  std::vector<uint8_t> trailing = raw;
  trailing.push_back(0);
  std::vector<uint8_t> corrupt = raw;
  corrupt[0] ^= 0x06;  // the block type becomes the reserved one
  struct Case {
    const char* what;
    std::vector<uint8_t> stream;
  };
  const Case refused[] = {
      {"truncated", {raw.begin(), raw.end() - 1}},
      {"half", {raw.begin(), raw.begin() + raw.size() / 2}},
      {"empty", {}},
      {"with a byte after the final block", trailing},
      {"zlib framing", deflate_with_zlib(text, 15)},
      {"reserved block type", corrupt},
  };
  for (const Case& c : refused) EXPECT_FALSE(inflate_raw(c.stream)) << c.what;
}

TEST(InflateRaw, StopsAtItsLimit) {
  // Larger than one output chunk, so the limit falls inside a chunk.
  const std::string text(200000, 'a');
  const std::vector<uint8_t> raw = deflate_with_zlib(text, -15);
  struct Case {
    size_t limit;
    bool whole;
  };
  const Case cases[] = {{text.size(), true},
                        {text.size() + 1, true},
                        {text.size() - 1, false},
                        {65536, false},
                        {0, false}};
  for (const Case& c : cases) {
    bool over = !c.whole;
    const auto inflated = inflate_raw(raw, c.limit, &over);
    EXPECT_EQ(inflated.has_value(), c.whole) << c.limit;
    EXPECT_EQ(over, !c.whole) << c.limit;
  }
  // A damaged stream is no stream over the limit.
  bool over = true;
  EXPECT_FALSE(inflate_raw(std::vector<uint8_t>(raw.begin(), raw.end() - 1), text.size(), &over));
  EXPECT_FALSE(over);
}

}  // namespace
}  // namespace ferrolt::opener
