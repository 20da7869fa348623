/*
 * Lowercases UTF-8 text and tests it for white space by Unicode rules, through libunistring.
 */
#include "discovery/text.h"

#include <unicase.h>
#include <unictype.h>
#include <unistr.h>

#include <cstdlib>

namespace ferrolt::discovery {

std::string lower_case_full(std::string_view utf8) {
  if (utf8.empty()) return {};
  const auto* bytes = reinterpret_cast<const uint8_t*>(utf8.data());
  size_t length = 0;
  uint8_t* lowered = u8_tolower(bytes, utf8.size(), nullptr, nullptr, nullptr, &length);
  // Only ill-formed input or exhausted memory fail; callers pass decoded text.
  if (!lowered) return std::string(utf8);
  std::string result(reinterpret_cast<const char*>(lowered), length);
  // The null buffer argument made u8_tolower allocate the result, so it has to be freed here once
  // copied.
  std::free(lowered);
  return result;
}

bool is_blank(std::string_view utf8) {
  const auto* at = reinterpret_cast<const uint8_t*>(utf8.data());
  const auto* end = at + utf8.size();
  while (at < end) {
    ucs4_t character;
    // Ill-formed bytes decode to U+FFFD, which is not white space, so such text is not blank.
    // Empty text is.
    const int length = u8_mbtouc(&character, at, static_cast<size_t>(end - at));
    if (!uc_is_property_white_space(character)) return false;
    at += length;
  }
  return true;
}

}  // namespace ferrolt::discovery
