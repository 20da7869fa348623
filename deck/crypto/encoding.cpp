#include <sodium.h>

#include "crypto/crypto.h"

namespace ferrolt::crypto {

namespace {

std::string encode(Bytes bytes, int variant) {
  const std::size_t length = sodium_base64_ENCODED_LEN(bytes.size(), variant);
  std::string text(length, '\0');  // includes room for the terminator
  sodium_bin2base64(text.data(), length, bytes.data(), bytes.size(), variant);
  text.pop_back();
  return text;
}

std::optional<std::vector<uint8_t>> decode(std::string_view text, int variant) {
  // libsodium 1.0.18 reads a byte from 0x80 up as an alphabet character, so
  // those are refused here.
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
  }
  std::vector<uint8_t> bytes(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // libsodium checks the alphabet, the padding and that unused bits are zero;
  // requiring `end` at the end of the text refuses anything after the data.
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length,
                        &end, variant) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  bytes.resize(length);
  return bytes;
}

}  // namespace

std::string base64_encode(Bytes bytes) {
  return encode(bytes, sodium_base64_VARIANT_ORIGINAL);
}

std::string base64url_encode(Bytes bytes) {
  return encode(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

std::optional<std::vector<uint8_t>> base64_decode(std::string_view text) {
  return decode(text, sodium_base64_VARIANT_ORIGINAL);
}

std::optional<std::vector<uint8_t>> base64url_decode(std::string_view text) {
  return decode(text, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

}  // namespace ferrolt::crypto
