// Tokens and the checks on what clients send: minting 32-byte tokens, their
// SHA-256 digests (the only form the relay keeps), constant-time comparison,
// the exact shapes of lookups, keys, confirmations and sequence numbers, and
// percent decoding.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ferrolt::relay {

using Digest = std::array<uint8_t, 32>;

// 32 random bytes as 43 characters of unpadded base64url; nothing when the
// random source fails.
std::optional<std::string> mint_token();

Digest sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);
// Every byte is examined, so the time does not tell where they differ.
bool digests_equal(const Digest& a, const Digest& b);

std::string base64_encode(std::string_view bytes);
std::string base64url_encode(std::string_view bytes);

// 6 characters of "0123456789ABCDEFGHJKMNPQRSTVWXYZ".
bool is_lookup(std::string_view text);
// 43 characters of the base64url alphabet (tokens, poll tokens, PC keys).
bool is_token_text(std::string_view text);
// 64 lower-case hexadecimal digits.
bool is_lower_hex64(std::string_view text);

// The token of an "Authorization: Bearer <token>" value, when it has that
// exact shape.
std::optional<std::string_view> bearer_token(std::string_view authorization);

// A signed 64-bit decimal: "-?[0-9]+", no "+", no spaces, no overflow.
std::optional<int64_t> parse_sequence(std::string_view text);

// `text` with each %XX decoded (a "%" not followed by two hex digits stays
// as it is), and "+" as a space when `plus_as_space`, as forms send it.
std::string percent_decoded(std::string_view text, bool plus_as_space);

}  // namespace ferrolt::relay
