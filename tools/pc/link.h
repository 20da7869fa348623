// Linking this PC to a Deck: the code the Deck displays, the confirmation
// over the PC key, the registration at the relay; and the photo switch.
#pragma once

#include <optional>
#include <string>

#include "common/result.h"

namespace ferrolt::pc {

struct LinkCode {
  std::string lookup;  // 6 characters, sent to the relay
  std::string secret;  // 12 characters, never sent anywhere
};

// The code as the Deck shows it ("ABCDEF-GHJK-MNPQ-RSTV"), hyphens optional,
// letters in either case. Anything else is refused with a message that says
// what a code looks like.
Result<LinkCode> parse_link_code(const std::string& text);

}  // namespace ferrolt::pc
