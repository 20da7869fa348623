// Unicode text operations of discovery, on valid UTF-8 (libunistring).
#pragma once

#include <string>
#include <string_view>

namespace ferrolt::discovery {

// Lower case by the full Unicode case mapping, without language tailoring
// (the Kelvin sign becomes "k", "İ" becomes "i" with a combining dot).
std::string lower_case_full(std::string_view utf8);

// Empty, or made only of characters with the Unicode White_Space property.
bool is_blank(std::string_view utf8);

}  // namespace ferrolt::discovery
