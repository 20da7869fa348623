#include "record_text.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>

#include "platform.h"

namespace ferrolt::plugin {

int64_t now_ms() noexcept {
  return platform::realtime_us() / 1000;
}

size_t capped_length(std::string_view bytes) noexcept {
  if (bytes.size() <= max_string_bytes) return bytes.size();
  auto is_continuation = [&](size_t at) {
    const auto byte = static_cast<unsigned char>(bytes[at]);
    return byte >= 0x80 && byte <= 0xBF;
  };
  // Step back from 256 to the start of the sequence that straddles the cut.
  // Up to three continuation bytes are examined per round; an invalid run
  // of continuation bytes longer than that moves the cut back by four.
  size_t cut = max_string_bytes;
  while (cut > 0) {
    if (!is_continuation(cut)) return cut;
    if (cut >= 1 && !is_continuation(cut - 1)) return cut - 1;
    if (cut >= 2 && !is_continuation(cut - 2)) return cut - 2;
    if (cut >= 3 && !is_continuation(cut - 3)) return cut - 3;
    cut = cut >= 4 ? cut - 4 : 0;
  }
  return 0;
}

void append_json_string(std::string& out, std::string_view bytes) {
  static constexpr char hex[] = "0123456789abcdef";
  bytes = bytes.substr(0, capped_length(bytes));
  out.push_back('"');
  size_t plain_from = 0;
  for (size_t at = 0; at < bytes.size(); ++at) {
    const auto byte = static_cast<unsigned char>(bytes[at]);
    if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
    out.append(bytes.data() + plain_from, at - plain_from);
    plain_from = at + 1;
    switch (byte) {
      case '\t':
        out.append("\\t");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      default: {
        const char escaped[] = {'\\', 'u', '0', '0', hex[byte >> 4], hex[byte & 0xF]};
        out.append(escaped, sizeof escaped);
      }
    }
  }
  out.append(bytes.data() + plain_from, bytes.size() - plain_from);
  out.push_back('"');
}

namespace {

constexpr uint64_t powers_of_ten[] = {1, 10, 100, 1000, 10000};

// "00" to "99", for writing decimal digits two at a time.
constexpr auto digit_pairs = [] {
  std::array<char, 200> pairs{};
  for (int at = 0; at < 100; ++at) {
    pairs[2 * at] = static_cast<char>('0' + at / 10);
    pairs[2 * at + 1] = static_cast<char>('0' + at % 10);
  }
  return pairs;
}();

// Writes the decimal digits of `value` at `out` and returns their end: the
// digits std::to_chars gives, written here so that they stay inline whatever
// the C++ library (one of them calls out of line for every number).
char* write_decimal(char* out, uint64_t value) {
  int length = 1;
  for (uint64_t rest = value; rest >= 10; rest /= 10) ++length;
  char* at = out + length;
  while (value >= 100) {
    const size_t pair = static_cast<size_t>(value % 100) * 2;
    value /= 100;
    *--at = digit_pairs[pair + 1];
    *--at = digit_pairs[pair];
  }
  if (value >= 10) {
    const size_t pair = static_cast<size_t>(value) * 2;
    *--at = digit_pairs[pair + 1];
    *--at = digit_pairs[pair];
  } else {
    *--at = static_cast<char>('0' + value);
  }
  return out + length;
}

// Values below 1e14 with up to 4 decimals -- every number the records carry
// in practice -- are formatted with exact integer arithmetic: the double is
// m * 2^e exactly, so value * 10^d = m * 10^d * 2^e, and the shift to an
// integer rounds to nearest with ties to even on the exact remainder. This
// gives the same digits as std::to_chars (which the tests check) at a small
// fraction of its cost; larger values take std::to_chars.
// Writes the text at `out` (at most 20 bytes) and returns its end, or nullptr
// when the value takes std::to_chars.
char* write_fixed_exactly(char* out, double value, int decimals) {
  if (decimals < 0 || decimals > 4 || !(std::fabs(value) < 1e14)) return nullptr;
  const uint64_t bits = std::bit_cast<uint64_t>(value);
  const bool negative = (bits >> 63) != 0;
  const int biased_exponent = static_cast<int>((bits >> 52) & 0x7FF);
  const uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
  const uint64_t mantissa = biased_exponent == 0 ? fraction : fraction | (uint64_t{1} << 52);
  // Below 1e14 the binary exponent is always negative: value = mantissa / 2^shift.
  const int shift = 1075 - (biased_exponent == 0 ? 1 : biased_exponent);

  const uint64_t scale = powers_of_ten[decimals];
  uint64_t scaled = 0;
  if (shift < 128) {
    const unsigned __int128 exact = static_cast<unsigned __int128>(mantissa) * scale;
    const unsigned __int128 quotient = exact >> shift;
    const unsigned __int128 remainder = exact - (quotient << shift);
    const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
    scaled = static_cast<uint64_t>(quotient);
    if (remainder > half || (remainder == half && (scaled & 1) != 0)) ++scaled;
  }  // else the value lies far below half a unit of the last decimal: zero

  char* end = out;
  if (negative) *end++ = '-';
  end = write_decimal(end, scaled / scale);
  if (decimals > 0) {
    *end++ = '.';
    uint64_t digits = scaled % scale;
    for (int at = decimals - 1; at >= 0; --at) {
      end[at] = static_cast<char>('0' + digits % 10);
      digits /= 10;
    }
    end += decimals;
  }
  return end;
}

bool append_fixed_exactly(std::string& out, double value, int decimals) {
  char scratch[32];
  const char* end = write_fixed_exactly(scratch, value, decimals);
  if (!end) return false;
  out.append(scratch, static_cast<size_t>(end - scratch));
  return true;
}

}  // namespace

void append_fixed(std::string& out, double value, int decimals) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  if (append_fixed_exactly(out, value, decimals)) return;
  // std::to_chars gives the correctly rounded digits of the exact double
  // (ties to even) and never consults the locale; it keeps the sign of
  // negative zero and of negative values that round to zero. Its text goes
  // through a 64-byte scratch area; longer texts become null.
  char scratch[64];
  const auto [end, error] =
      std::to_chars(scratch, scratch + sizeof scratch, value, std::chars_format::fixed, decimals);
  if (error != std::errc{}) {
    out.append("null");
    return;
  }
  out.append(scratch, static_cast<size_t>(end - scratch));
}

void append_integer(std::string& out, int64_t value) {
  char scratch[24];
  char* end = scratch;
  if (value < 0) *end++ = '-';
  // The magnitude in unsigned arithmetic, which also holds the lowest value.
  const uint64_t magnitude =
      value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  end = write_decimal(end, magnitude);
  out.append(scratch, static_cast<size_t>(end - scratch));
}

void append_unsigned(std::string& out, uint64_t value) {
  char scratch[24];
  const char* end = write_decimal(scratch, value);
  out.append(scratch, static_cast<size_t>(end - scratch));
}

bool append_sdk_value(std::string& out, const scs_value_t& value) {
  switch (value.type) {
    case SCS_VALUE_TYPE_bool:
      out.append(value.value_bool.value != 0 ? "true" : "false");
      return true;
    case SCS_VALUE_TYPE_s32:
      append_integer(out, value.value_s32.value);
      return true;
    case SCS_VALUE_TYPE_u32:
      append_unsigned(out, value.value_u32.value);
      return true;
    case SCS_VALUE_TYPE_u64:
      append_unsigned(out, value.value_u64.value);
      return true;
    case SCS_VALUE_TYPE_s64:
      append_integer(out, value.value_s64.value);
      return true;
    case SCS_VALUE_TYPE_float:
      append_fixed(out, value.value_float.value, 4);
      return true;
    case SCS_VALUE_TYPE_double:
      append_fixed(out, value.value_double.value, 4);
      return true;
    case SCS_VALUE_TYPE_string: {
      const char* text = value.value_string.value;
      append_json_string(out, text ? std::string_view(text) : std::string_view());
      return true;
    }
    default:
      return false;
  }
}

RecordText& RecordText::begin(int64_t t, std::string_view type) {
  text_.append("{\"t\":");
  append_integer(text_, t);
  text_.append(",\"type\":");
  append_json_string(text_, type);
  return *this;
}

RecordText& RecordText::key(std::string_view name) {
  // One call into the string instead of three (each is out of line in one
  // of the C++ libraries, and a record has a dozen keys): room filled with
  // quotes, then the comma, the name and the colon written into it.
  const size_t at = text_.size();
  text_.append(name.size() + 4, '"');
  char* out = text_.data() + at;
  out[0] = ',';
  std::memcpy(out + 2, name.data(), name.size());
  out[name.size() + 3] = ':';
  return *this;
}

RecordText& RecordText::string(std::string_view bytes) {
  append_json_string(text_, bytes);
  return *this;
}

RecordText& RecordText::string(const char* text) {
  return string(text ? std::string_view(text) : std::string_view());
}

RecordText& RecordText::fixed(double value, int decimals) {
  append_fixed(text_, value, decimals);
  return *this;
}

RecordText& RecordText::integer(int64_t value) {
  append_integer(text_, value);
  return *this;
}

RecordText& RecordText::unsigned_integer(uint64_t value) {
  append_unsigned(text_, value);
  return *this;
}

RecordText& RecordText::boolean(bool value) {
  text_.append(value ? "true" : "false");
  return *this;
}

RecordText& RecordText::position(double x, double y, double z) {
  // The usual case in one append; values std::to_chars must write take the
  // general path below.
  char scratch[3 * 32];
  char* end = scratch;
  *end++ = '[';
  end = write_fixed_exactly(end, x, 2);
  if (end) {
    *end++ = ',';
    end = write_fixed_exactly(end, y, 2);
  }
  if (end) {
    *end++ = ',';
    end = write_fixed_exactly(end, z, 2);
  }
  if (end) {
    *end++ = ']';
    text_.append(scratch, static_cast<size_t>(end - scratch));
    return *this;
  }
  text_.push_back('[');
  append_fixed(text_, x, 2);
  text_.push_back(',');
  append_fixed(text_, y, 2);
  text_.push_back(',');
  append_fixed(text_, z, 2);
  text_.push_back(']');
  return *this;
}

RecordText& RecordText::raw(std::string_view bytes) {
  text_.append(bytes);
  return *this;
}

RecordText& RecordText::raw(char byte) {
  text_.push_back(byte);
  return *this;
}

bool RecordText::value(const scs_value_t& value) {
  return append_sdk_value(text_, value);
}

RecordText& RecordText::end() {
  text_.push_back('}');
  return *this;
}

}  // namespace ferrolt::plugin
