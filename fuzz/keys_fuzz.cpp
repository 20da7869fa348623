// The PC key text and Base64 texts as a hostile service or a hand-edited
// config.json may hold them. Property: whatever decodes encodes back to the
// same text, and any bytes encode to a text that decodes back to them.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "crypto/crypto.h"
#include "fuzz_check.h"
#include "link/link_code.h"

using ferrolt::crypto::Bytes;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto key = ferrolt::link::decode_pc_key(text)) {
    FUZZ_CHECK(text.size() == 43);
    FUZZ_CHECK(ferrolt::crypto::base64url_encode(Bytes(key->data(), key->size())) == text);
  }
  if (const auto bytes = ferrolt::crypto::base64url_decode(text)) {
    FUZZ_CHECK(ferrolt::crypto::base64url_encode(*bytes) == text);
  }
  if (const auto bytes = ferrolt::crypto::base64_decode(text)) {
    FUZZ_CHECK(ferrolt::crypto::base64_encode(*bytes) == text);
  }

  const Bytes raw(data, size);
  const auto standard = ferrolt::crypto::base64_decode(ferrolt::crypto::base64_encode(raw));
  FUZZ_CHECK(standard && std::vector<uint8_t>(raw.begin(), raw.end()) == *standard);
  const auto url = ferrolt::crypto::base64url_decode(ferrolt::crypto::base64url_encode(raw));
  FUZZ_CHECK(url && std::vector<uint8_t>(raw.begin(), raw.end()) == *url);
  return 0;
}
