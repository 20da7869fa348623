// Pure helpers of linking: the displayed link code and the PC key as it is
// stored in Config and received in the link answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "crypto/crypto.h"

namespace ferrolt::link {

// The lookup, "-", then the secret in groups of four characters joined by
// "-", e.g. "ABCDEF-GHJK-MNPQ-RSTV". The last group may be shorter; an empty
// secret gives the lookup and a single "-". Groups count UTF-8 characters,
// so a hand-edited secret is never cut inside a character.
std::string format_link_code(std::string_view lookup, std::string_view secret);

// The 32-byte X25519 key of exactly 43 characters of unpadded Base64url whose
// last character leaves the two unused low bits zero. A key of small order is
// refused too: every shared value with it would be all zeros, so a piece
// sealed to it could be opened by anyone.
std::optional<crypto::PublicKey> decode_pc_key(std::string_view text);

}  // namespace ferrolt::link
