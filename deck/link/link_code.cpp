/*
 * Writes the link code for display and reads the text form of a PC key. The key passes checks of
 * length, alphabet, spare bits, decoded size and usability in turn, and the first one that fails
 * yields no key.
 */
#include "link/link_code.h"

#include <algorithm>

namespace ferrolt::link {

namespace {

bool is_utf8_continuation(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// The 6-bit value of a URL-safe Base64 character, or -1.
int base64url_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

constexpr std::size_t kPcKeyTextLength = 43;

}  // namespace

std::string format_link_code(std::string_view lookup, std::string_view secret) {
  std::string code;
  // For a lookup of 6 and a secret of 12 this reserves 22 bytes; the finished code takes 21.
  code.reserve(lookup.size() + 1 + secret.size() + secret.size() / 4);
  code.append(lookup);
  code.push_back('-');
  std::size_t characters = 0;
  for (const char byte : secret) {
    if (!is_utf8_continuation(byte)) {
      // The separator goes in before the fifth, ninth and later group starts, so a full last group
      // gets no trailing hyphen.
      if (characters > 0 && characters % 4 == 0) code.push_back('-');
      ++characters;
    }
    code.push_back(byte);
  }
  return code;
}

std::optional<crypto::PublicKey> decode_pc_key(std::string_view text) {
  if (text.size() != kPcKeyTextLength) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return base64url_value(c) >= 0; })) {
    return std::nullopt;
  }
  // 43 characters carry 258 bits; the last two must be zero.
  if ((base64url_value(text.back()) & 0x03) != 0) return std::nullopt;
  const std::optional<std::vector<uint8_t>> bytes = crypto::base64url_decode(text);
  if (!bytes || bytes->size() != crypto::kKeyBytes) return std::nullopt;
  crypto::PublicKey key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  if (!crypto::is_usable_public_key(key)) return std::nullopt;
  return key;
}

}  // namespace ferrolt::link
