/*
 * Checks a typed link code and splits it into its lookup and secret parts.
 */
#include "pc/link.h"

#include <string_view>

namespace ferrolt::pc {

namespace {

constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

}  // namespace

Result<LinkCode> parse_link_code(const std::string& text) {
  const std::string refused =
      "The code must be the 18 characters the Deck shows, like ABCDEF-GHJK-MNPQ-RSTV: digits and "
      "letters without I, L, O and U, hyphens optional.";
  std::string code;
  for (char c : text) {
    if (c == '-') continue;
    // Capitals first, as kAlphabet holds no small letters.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (kAlphabet.find(c) == std::string_view::npos || c == '\0') return fail(refused);
    code += c;
  }
  // Hyphens are already dropped, so they may stand anywhere; 18 characters split into 6 and 12.
  if (code.size() != 18) return fail(refused);
  return LinkCode{code.substr(0, 6), code.substr(6)};
}

}  // namespace ferrolt::pc
