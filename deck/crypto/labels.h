// The two fixed texts that the Deck and the PC must share. They are settings
// of this implementation: the PC side uses exactly these bytes, without a
// terminator.
#pragma once

#include <string_view>

namespace ferrolt::crypto {

// First message part of the link confirmation (pairing_mac).
inline constexpr std::string_view kLinkLabel = "ferrolt-deck-link-v1";
// HKDF info of the piece key derivation.
inline constexpr std::string_view kPieceLabel = "ferrolt-deck-piece-v1";

static_assert(kLinkLabel.size() == 20, "the PC expects a 20-byte link label");
static_assert(kPieceLabel.size() == 21, "the PC expects a 21-byte piece label");

}  // namespace ferrolt::crypto
