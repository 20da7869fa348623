/*
 * Checks path joining, system error texts, the clock and the repair of ill-formed UTF-8 against
 * fixed expectations, mostly as tables of input and result.
 */
#include "common/sys.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace ferrolt {
namespace {

TEST(JoinPath, FollowsTheSharedRule) {
  struct Case {
    const char* base;
    const char* part;
    const char* joined;
  };
  // Joining adds a slash only where the base lacks one and tidies nothing else: doubled slashes
  // and `..` stay. An absolute part replaces the base, and an empty one leaves a trailing slash.
  const Case cases[] = {
      {"/home/deck", "state.json", "/home/deck/state.json"},
      {"/home/deck/", "state.json", "/home/deck/state.json"},
      {"/home/deck//", "a", "/home/deck//a"},
      {"", "a", "a"},
      {"/base", "/abs/part", "/abs/part"},
      {"/base", "", "/base/"},
      {"rel", "./x/../y", "rel/./x/../y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(join_path(c.base, c.part), c.joined) << c.base << " + " << c.part;
  }
}

TEST(OsErrorText, NamesDescriptionAndNumber) {
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
}

TEST(NowMs, IsWallClockMilliseconds) {
  const int64_t now = now_ms();
  // The bounds are loose but catch a wrong unit: a count of seconds would be a thousand times too
  // small.
  EXPECT_GT(now, 1700000000000);  // after 2023
  EXPECT_LT(now, 4102444800000);  // before 2100
}

TEST(Utf8Lossy, ReplacesEachMaximalIllFormedSubpart) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const std::string r = "\xEF\xBF\xBD";
  // Some literals are split because a hex escape takes every hex digit that follows, so `\xFF` and
  // `b` would run together.
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xF0\x9F\x9A\x9A", "\xF0\x9F\x9A\x9A"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xC3", r},      // truncated two-byte sequence
      {"\xE2\x82", r},  // truncated three-byte: one replacement
      {"\xE2\x82"
       "A",
       r + "A"},
      {"\xC0\xAF", r + r},                  // overlong lead byte is never valid
      {"\xED\xA0\x80", r + r + r},          // surrogate: E0..9F range broken at second byte
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\x80\x80", r + r},                  // stray continuation bytes
      {"\xF0\x9F\x9A", r},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.bytes), c.text);
    // Text counts as valid exactly when the repair leaves it unchanged.
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.text);
  }
}

}  // namespace
}  // namespace ferrolt
