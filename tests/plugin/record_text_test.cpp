// The JSON text rules: numbers, integers, strings with their 256-byte cap,
// the SDK value writer and the record header.
#include "record_text.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace ferrolt::plugin {
namespace {

struct FixedCase {
  double value;
  int decimals;
  const char* expected;
};

TEST(RecordTextTest, FixedNumbersAreExactRoundedAndLocaleFree) {
  const double infinity = std::numeric_limits<double>::infinity();
  // The longest numbers probe the 64-character limit from both sides: 2^210 has exactly 64 digits,
  // while 2^213 has 65 and becomes null. The sign, the point and the decimals count too, so 1e70
  // with two decimals would need 74 characters.
  const FixedCase cases[] = {
      {2.675, 2, "2.67"},  // the double nearest 2.675 lies below it
      {0.125, 2, "0.12"},  // an exact tie goes to the even digit
      {0.375, 2, "0.38"},
      {2.5, 0, "2"},
      {3.5, 0, "4"},
      {-0.001, 2, "-0.00"},  // the sign bit shows even when the digits are zero
      {-0.0, 1, "-0.0"},
      {1.5, 2, "1.50"},
      {0.0, 0, "0"},
      {0.05, 1, "0.1"},  // 0.05 as a double lies just above the tie
      {static_cast<double>(0.1f), 4, "0.1000"},
      {static_cast<double>(12345.678f), 3, "12345.678"},
      {-273.15, 2, "-273.15"},
      {1e20, 4, "100000000000000000000.0000"},
      {infinity, 2, "null"},
      {-infinity, 0, "null"},
      {std::nan(""), 4, "null"},
      {1e70, 2, "null"},  // more than 64 characters
      {0x1p210, 0, "1645504557321206042154969182557350504982735865633579863348609024"},  // 64 fit
      {0x1p213, 0, "null"},
  };
  for (const FixedCase& c : cases) {
    std::string out;
    append_fixed(out, c.value, c.decimals);
    EXPECT_EQ(out, c.expected) << c.value << " with " << c.decimals << " decimals";
  }
}

// The reference: std::to_chars in fixed notation gives the correctly rounded
// digits of the exact double.
std::string reference_fixed(double value, int decimals) {
  // The buffer size is the length limit itself. std::to_chars writes no terminating zero, so a
  // text of 64 characters still fits and one of 65 reports an error.
  char scratch[64];
  const auto result =
      std::to_chars(scratch, scratch + sizeof scratch, value, std::chars_format::fixed, decimals);
  // Infinity and NaN need their own check because std::to_chars writes them as words without
  // reporting an error.
  if (!std::isfinite(value) || result.ec != std::errc{}) return "null";
  return std::string(scratch, result.ptr);
}

TEST(RecordTextTest, FixedNumbersMatchTheCorrectlyRoundedDigitsEverywhere) {
  // A fixed seed gives the same values on every run, so a failure can be repeated.
  std::mt19937_64 random(20240607);
  std::vector<double> values;
  for (int n = 0; n < 40000; ++n) {
    // Any bit pattern: every magnitude, subnormals, both signs.
    values.push_back(std::bit_cast<double>(random()));
    // Everyday magnitudes with few significant digits.
    values.push_back(static_cast<double>(static_cast<int64_t>(random() % 2000000000) - 1000000000) /
                     static_cast<double>(1 + random() % 100000));
    // Exact ties at 0 to 4 decimals: whole numbers plus an odd multiple of
    // 2^-(d+1), which lies halfway between two values of d decimals.
    const int d = static_cast<int>(random() % 5);
    // The whole part stays below 10^11, which takes 37 bits, and the fraction needs at most 5
    // more. The sum fits a double's 53 bits, so the tie is exact and not already rounded.
    const double whole = static_cast<double>(random() % 100000000000ULL);
    // With d = 2 the numerator is 1, 3, 5 or 7 and the divisor 8, giving .125, .375, .625 or .875,
    // each halfway between two values of two decimals.
    values.push_back(whole + static_cast<double>(2 * (random() % (1u << d)) + 1) /
                                 static_cast<double>(2u << d));
    // Floats widened exactly, as the channel values are.
    values.push_back(static_cast<float>(std::bit_cast<double>(random())));
  }
  // These values sit where digit handling changes: both signs of zero, 1e14 and its neighbour
  // below, the smallest subnormal, and numbers whose rounding can carry. At 0 decimals, 9.5 and
  // 10.5 both give "10", the first by gaining a digit and the second by staying on the even one.
  for (double edge : {0.0, -0.0, 1e14, -1e14, std::nextafter(1e14, 0.0), 4.9e-324, 0.5, 0.05, 0.005,
                      0.0005, 0.00005, 99999.99995, 9.5, 10.5}) {
    values.push_back(edge);
  }
  for (double value : values) {
    for (int decimals = 0; decimals <= 4; ++decimals) {
      std::string out;
      append_fixed(out, value, decimals);
      // The first mismatch ends the test, since about 800,000 comparisons could otherwise flood
      // the output. Hexadecimal notation shows the exact double, which a rounded decimal would
      // hide.
      ASSERT_EQ(out, reference_fixed(value, decimals))
          << std::hexfloat << value << " with " << decimals << " decimals";
    }
  }
}

TEST(RecordTextTest, IntegersAreWrittenInFull) {
  RecordText record;
  // Signed and unsigned 32-bit arguments must be widened by value: 4294967295 may not turn into
  // -1. The lowest 64-bit integer has no positive counterpart in its type, so it cannot be written
  // by simply negating it first.
  record.integer(int32_t{-5})
      .raw(',')
      .unsigned_integer(std::numeric_limits<uint64_t>::max())
      .raw(',')
      .integer(std::numeric_limits<int64_t>::min())
      .raw(',')
      .integer(uint32_t{4294967295u})
      .raw(',')
      .integer(int64_t{0});
  EXPECT_EQ(record.view(), "-5,18446744073709551615,-9223372036854775808,4294967295,0");
}

TEST(RecordTextTest, IntegersMatchToStringAtEveryDigitCount) {
  std::vector<uint64_t> values{std::numeric_limits<uint64_t>::max()};
  for (uint64_t power = 1; power <= 10000000000000000000ULL; power *= 10) {
    // Each power of ten is tested with its neighbours, where the digit count changes: 10 adds 9,
    // 10, 11, 19 and 53. At 10^19 the two products wrap round, which is defined for unsigned
    // integers and merely supplies other values to test.
    values.insert(values.end(), {power - 1, power, power + 1, 2 * power - 1, 5 * power + 3});
    // The loop condition alone cannot end the loop: 10^19 times ten wraps to a number below the
    // limit, and the loop would carry on with values that are no powers of ten.
    if (power > std::numeric_limits<uint64_t>::max() / 10) break;
  }
  for (const uint64_t value : values) {
    RecordText unsigned_record;
    unsigned_record.unsigned_integer(value);
    EXPECT_EQ(unsigned_record.view(), std::to_string(value));
    // Only values that fit a signed 64-bit integer go on, so both the conversion and the negation
    // below stay in range.
    if (value <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      const auto signed_value = static_cast<int64_t>(value);
      RecordText positive, negative;
      positive.integer(signed_value);
      negative.integer(-signed_value);
      EXPECT_EQ(positive.view(), std::to_string(signed_value));
      EXPECT_EQ(negative.view(), std::to_string(-signed_value));
    }
  }
}

struct StringCase {
  const char* name;
  std::string input;
  std::string expected;  // without the quotes
};

TEST(RecordTextTest, StringsAreEscapedAndCappedOnCharacterBoundaries) {
  const std::string a255(255, 'a');
  const std::string a254(254, 'a');
  // The cut falls after byte 256 and moves back while the next byte is a UTF-8 continuation byte.
  // With 255 letters and a two-byte character, the cut would split that character, so 255 bytes
  // remain. In the long run of 0x80 bytes it moves back to the start, and even the leading letter
  // goes. Inputs with a zero byte give their length explicitly, because a plain C string would end
  // there.
  const StringCase cases[] = {
      {"300 ASCII bytes keep the first 256", std::string(300, 'x'), std::string(256, 'x')},
      {"a two-byte character across the cut goes whole", a255 + "\xC3\xA9" + "tail", a255},
      {"a three-byte character across the cut goes whole", a254 + "\xE2\x82\xAC" + "tail", a254},
      {"a character ending at byte 256 stays", a254 + "\xC3\xA9" + "tail", a254 + "\xC3\xA9"},
      {"exactly 256 bytes are never cut", a254 + "\xC3\xA9", a254 + "\xC3\xA9"},
      {"a long run of continuation bytes cuts everything", std::string("a").append(299, '\x80'),
       ""},
      {"tab", "a\tb", "a\\tb"},
      {"line feed and carriage return", "a\nb\rc", "a\\nb\\rc"},
      {"control bytes", std::string("\x01\x08\x1f", 3), "\\u0001\\u0008\\u001f"},
      {"a zero byte", std::string("a\0b", 3), "a\\u0000b"},
      {"quote and backslash", "say \"hi\" \\o/", "say \\\"hi\\\" \\\\o/"},
      {"two-byte character unchanged", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"DEL unchanged", "\x7F", "\x7F"},
      {"solidus unchanged", "a/b", "a/b"},
      {"invalid UTF-8 passes through", "\xFF\xFE", "\xFF\xFE"},
      {"empty", "", ""},
  };
  for (const StringCase& c : cases) {
    std::string out;
    append_json_string(out, c.input);
    EXPECT_EQ(out, std::string("\"").append(c.expected).append("\"")) << c.name;
  }
}

TEST(RecordTextTest, TheCapCountsSourceBytesNotEscapedOutput) {
  std::string out;
  // Of the 300 quotes 256 are kept, and each becomes two bytes, so the output is 512 bytes plus
  // the enclosing quotes. Counting escaped bytes would have kept only 128.
  append_json_string(out, std::string(300, '"'));
  std::string expected = "\"";
  for (int at = 0; at < 256; ++at) expected += "\\\"";
  EXPECT_EQ(out, expected + "\"");
}

// The value is zeroed before its type is set, so a case that fills in nothing still holds defined
// contents.
scs_value_t value_of(scs_value_type_t type) {
  scs_value_t value{};
  value.type = type;
  return value;
}

TEST(RecordTextTest, SdkValuesAreWrittenByTheirType) {
  struct Case {
    scs_value_t value;
    const char* expected;  // null: cannot be written
  };
  std::vector<Case> cases;
  // The callback fills the one union member that belongs to the type before the value is copied
  // into the list. The expected texts are literals, so keeping bare pointers to them is fine.
  auto add = [&](scs_value_type_t type, auto fill, const char* expected) {
    scs_value_t value = value_of(type);
    fill(value);
    cases.push_back({value, expected});
  };
  add(
      SCS_VALUE_TYPE_bool, [](scs_value_t& v) { v.value_bool.value = 1; }, "true");
  add(
      SCS_VALUE_TYPE_bool, [](scs_value_t& v) { v.value_bool.value = 0; }, "false");
  // Any nonzero byte counts as true, not just 1.
  add(
      SCS_VALUE_TYPE_bool, [](scs_value_t& v) { v.value_bool.value = 2; }, "true");
  add(
      SCS_VALUE_TYPE_s32, [](scs_value_t& v) { v.value_s32.value = -5; }, "-5");
  add(
      SCS_VALUE_TYPE_u32, [](scs_value_t& v) { v.value_u32.value = 4294967295u; }, "4294967295");
  add(
      SCS_VALUE_TYPE_u64,
      [](scs_value_t& v) { v.value_u64.value = std::numeric_limits<uint64_t>::max(); },
      "18446744073709551615");
  add(
      SCS_VALUE_TYPE_s64, [](scs_value_t& v) { v.value_s64.value = -9000000000LL; }, "-9000000000");
  // Floats and doubles both get four decimals. Widened to double, 0.1f is slightly more than 0.1,
  // and the rounding hides the difference.
  add(
      SCS_VALUE_TYPE_float, [](scs_value_t& v) { v.value_float.value = 0.1f; }, "0.1000");
  add(
      SCS_VALUE_TYPE_double, [](scs_value_t& v) { v.value_double.value = 2.675; }, "2.6750");
  // NaN counts as written: the text is null and the result is true, unlike the types refused
  // below.
  add(
      SCS_VALUE_TYPE_double, [](scs_value_t& v) { v.value_double.value = std::nan(""); }, "null");
  add(
      SCS_VALUE_TYPE_string, [](scs_value_t& v) { v.value_string.value = "Tr\"uck\t"; },
      "\"Tr\\\"uck\\t\"");
  // A null string pointer gives an empty JSON string, so the writer must test the pointer before
  // reading through it.
  add(
      SCS_VALUE_TYPE_string, [](scs_value_t& v) { v.value_string.value = nullptr; }, "\"\"");
  add(
      SCS_VALUE_TYPE_fvector,
      [](scs_value_t& v) {
        v.value_fvector = {1, 2, 3};
      },
      nullptr);
  add(
      SCS_VALUE_TYPE_dvector,
      [](scs_value_t& v) {
        v.value_dvector = {1, 2, 3};
      },
      nullptr);
  add(
      SCS_VALUE_TYPE_euler, [](scs_value_t&) {}, nullptr);
  add(
      SCS_VALUE_TYPE_fplacement, [](scs_value_t&) {}, nullptr);
  add(
      SCS_VALUE_TYPE_dplacement, [](scs_value_t&) {}, nullptr);
  add(
      SCS_VALUE_TYPE_INVALID, [](scs_value_t&) {}, nullptr);
  // A type number outside the listed ones is refused like the vectors and placements, not treated
  // as an error.
  add(
      99, [](scs_value_t&) {}, nullptr);

  for (const Case& c : cases) {
    RecordText record;
    // The leading text shows that a refused value leaves the record exactly as it was, with no
    // partial output, and that an accepted one is appended.
    record.raw("x");
    const bool written = record.value(c.value);
    EXPECT_EQ(written, c.expected != nullptr) << "type " << c.value.type;
    EXPECT_EQ(record.view(), std::string("x") + (c.expected ? c.expected : ""))
        << "type " << c.value.type;
  }
}

TEST(RecordTextTest, RecordsHaveTheHeaderKeysAndPunctuation) {
  RecordText record;
  // The header opens the object and writes the time and type, so at least two members precede
  // whatever follows.
  record.begin(1700000000123, "paused").end();
  EXPECT_EQ(record.view(), "{\"t\":1700000000123,\"type\":\"paused\"}");

  RecordText members;
  // Each key brings its own leading comma, which is why it can only follow an earlier member. The
  // double nearest 1.005 lies just below it and rounds to 1.00, while -0.001 keeps its sign as
  // -0.00.
  members.begin(-1, "x").key("flag").boolean(false).key("pos").position(1.005, -0.001, 2.5).end();
  EXPECT_EQ(members.view(), "{\"t\":-1,\"type\":\"x\",\"flag\":false,\"pos\":[1.00,-0.00,2.50]}");

  // A started member can be taken back out.
  const size_t before = members.size();
  // The size is noted before the key, so truncating to it removes the comma as well as the name
  // and colon. Noting it afterwards would leave a key without a value.
  members.key("gone");
  members.truncate(before);
  // Taking the text also empties the record, as the next check confirms.
  EXPECT_EQ(members.take(), "{\"t\":-1,\"type\":\"x\",\"flag\":false,\"pos\":[1.00,-0.00,2.50]}");
  EXPECT_TRUE(members.empty());
}

// A position and a key are written in one piece when they can be; values
// std::to_chars writes, and names too long for that, take the general path
// and must give the same text.
TEST(RecordTextTest, PositionsAndKeysGiveTheSameTextOnEveryPath) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double x, y, z;
    const char* expected;
  };
  // One unusual member at a time, in different places, shows that it does not disturb its
  // neighbours. In the fifth case doubles are 1/64 apart, so -99999999999999.99 is stored as
  // -99999999999999.984375 and ends in .98.
  const Case cases[] = {
      {1.005, -0.001, 2.5, "[1.00,-0.00,2.50]"},
      {nan, 1, 2, "[null,1.00,2.00]"},
      {1, -inf, 2, "[1.00,null,2.00]"},
      {1, 2, 1e15, "[1.00,2.00,1000000000000000.00]"},
      {-99999999999999.99, 0.125, 0.375, "[-99999999999999.98,0.12,0.38]"},
      {1e300, nan, inf, nullptr},  // first member 300 digits long: null
  };
  for (const Case& c : cases) {
    RecordText record;
    record.raw('x').position(c.x, c.y, c.z);
    // The expected text is built from the plain-string appender, so the two routes are compared
    // with each other. The literals further down catch an error that both routes share.
    std::string expected = "x[";
    append_fixed(expected, c.x, 2);
    expected += ',';
    append_fixed(expected, c.y, 2);
    expected += ',';
    append_fixed(expected, c.z, 2);
    expected += ']';
    EXPECT_EQ(record.view(), expected) << c.x << " " << c.y << " " << c.z;
    if (c.expected) {
      EXPECT_EQ(record.view(), std::string("x") + c.expected);
    }
  }
  EXPECT_EQ(RecordText().raw('x').position(1e300, nan, inf).view(), "x[null,null,null]");

  // A key adds four bytes to its name: the comma, two quotes and the colon. Names of 60 and 61
  // bytes thus give texts of 64 and 65.
  for (const size_t length : {size_t{1}, size_t{60}, size_t{61}, size_t{300}}) {
    const std::string name(length, 'k');
    RecordText record;
    record.raw('x').key(name);
    EXPECT_EQ(record.view(), "x,\"" + name + "\":") << length;
  }
}

// A record writes each piece in place while there is room and otherwise
// through the general path or a larger buffer; whatever the room left, every
// piece gives the same text as the plain-string appenders, and nothing is
// written past the room (AddressSanitizer watches the buffer).
scs_value_t dover_docks() {
  // The value holds a pointer to a string literal, so it stays valid after the function returns.
  // Its quotes and line feed make the escaped text longer than the source.
  scs_value_t value{};
  value.type = SCS_VALUE_TYPE_string;
  value.value_string.value = "Dover \"Docks\"\n";
  return value;
}

TEST(RecordTextTest, EveryPieceGivesTheSameTextWhateverTheRoomLeft) {
  // Each piece pairs a record call with the plain-string code that must give the same text. Plain
  // function pointers suffice because the lambdas capture nothing.
  struct Piece {
    const char* name;
    void (*record)(RecordText&);
    void (*plain)(std::string&);
  };
  const Piece pieces[] = {
      {"longest fixed", [](RecordText& r) { r.fixed(-std::nextafter(1e14, 0.0), 4); },
       [](std::string& s) { append_fixed(s, -std::nextafter(1e14, 0.0), 4); }},
      {"fixed rounding up to 15 digits",
       [](RecordText& r) { r.fixed(-std::nextafter(1e14, 0.0), 1); },
       [](std::string& s) { append_fixed(s, -std::nextafter(1e14, 0.0), 1); }},
      {"fixed by to_chars", [](RecordText& r) { r.fixed(-0x1p200, 4); },
       [](std::string& s) { append_fixed(s, -0x1p200, 4); }},
      {"fixed null", [](RecordText& r) { r.fixed(std::nan(""), 2); },
       [](std::string& s) { append_fixed(s, std::nan(""), 2); }},
      {"lowest integer", [](RecordText& r) { r.integer(std::numeric_limits<int64_t>::min()); },
       [](std::string& s) { append_integer(s, std::numeric_limits<int64_t>::min()); }},
      {"largest unsigned",
       [](RecordText& r) { r.unsigned_integer(std::numeric_limits<uint64_t>::max()); },
       [](std::string& s) { append_unsigned(s, std::numeric_limits<uint64_t>::max()); }},
      {"longest position",
       [](RecordText& r) {
         // Each coordinate takes 18 bytes: sign, 14 digits, point and two decimals. With two
         // commas and the brackets the position is 58 bytes long.
         r.position(-std::nextafter(1e14, 0.0), -std::nextafter(1e14, 0.0),
                    -std::nextafter(1e14, 0.0));
       },
       [](std::string& s) {
         // The position is put together by hand here from single numbers, with a comma before the
         // second and third only.
         s += '[';
         for (int at = 0; at < 3; ++at) {
           if (at > 0) s += ',';
           append_fixed(s, -std::nextafter(1e14, 0.0), 2);
         }
         s += ']';
       }},
      {"position by to_chars", [](RecordText& r) { r.position(1.5, 1e15, -2.25); },
       [](std::string& s) { s += "[1.50,1000000000000000.00,-2.25]"; }},
      {"key", [](RecordText& r) { r.key("cargo_dmg"); },
       [](std::string& s) { s += ",\"cargo_dmg\":"; }},
      {"escaped string", [](RecordText& r) { r.string(std::string_view("a\"b\\c\x01\td", 9)); },
       [](std::string& s) { append_json_string(s, std::string_view("a\"b\\c\x01\td", 9)); }},
      {"boolean", [](RecordText& r) { r.boolean(false); }, [](std::string& s) { s += "false"; }},
      {"string value", [](RecordText& r) { r.value(dover_docks()); },
       [](std::string& s) { append_sdk_value(s, dover_docks()); }},
  };
  // The longest fixed text: 20 bytes with 4 decimals.
  EXPECT_EQ(-std::nextafter(1e14, 0.0), -99999999999999.984375);

  for (const Piece& piece : pieces) {
    // The fill grows a byte at a time from 70 below the initial capacity to 2 above it. The
    // longest position and its closing brace need 59 bytes, so it first fits with room to spare,
    // then ends exactly at the edge, then crosses it, and finally starts beyond it.
    for (size_t fill = RecordText::initial_capacity - 70; fill <= RecordText::initial_capacity + 2;
         ++fill) {
      RecordText record;
      const std::string before(fill, 'f');
      record.raw(before);
      piece.record(record);
      // One more byte after the piece shows that the write position was left directly behind it,
      // whichever path wrote it.
      record.raw('}');
      std::string expected = before;
      piece.plain(expected);
      expected += '}';
      ASSERT_EQ(record.view(), expected) << piece.name << " after " << fill << " bytes";
      ASSERT_EQ(record.size(), expected.size());
      ASSERT_EQ(record.take(), expected) << piece.name << " after " << fill << " bytes";
      // An emptied record starts again from nothing.
      EXPECT_TRUE(record.empty());
      // The same record is used again after its text was taken, in some rounds after it had
      // outgrown its initial capacity. Leftover length or old contents would show up in this
      // second text.
      piece.record(record);
      std::string alone;
      piece.plain(alone);
      ASSERT_EQ(record.view(), alone) << piece.name;
    }
  }
}

TEST(RecordTextTest, NowIsTheWallClockInMilliseconds) {
  using namespace std::chrono;
  // The tested call is bracketed by two readings cut down to whole milliseconds in the same way.
  // All three often fall in one millisecond, so equality must pass, and a clock that rounded up
  // could land above the later reading.
  const auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const int64_t now = now_ms();
  const auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

}  // namespace
}  // namespace ferrolt::plugin
