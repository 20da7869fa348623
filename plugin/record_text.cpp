#include "record_text.h"

#include <algorithm>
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

// The longest texts the writers below give.
constexpr size_t max_exact_fixed = 20;  // "-", 14 digits, ".", 4 decimals
constexpr size_t max_fixed = 64;
constexpr size_t max_integer = 20;  // -9223372036854775808

// Writes the value with `decimals` decimals at `out` (room for 64 bytes) and
// returns the end of the text.
char* write_fixed(char* out, double value, int decimals) {
  static constexpr char null[] = {'n', 'u', 'l', 'l'};
  if (!std::isfinite(value)) return std::copy(null, null + sizeof null, out);
  if (char* end = write_fixed_exactly(out, value, decimals)) return end;
  // std::to_chars gives the correctly rounded digits of the exact double
  // (ties to even) and never consults the locale; it keeps the sign of
  // negative zero and of negative values that round to zero. Texts longer
  // than 64 bytes become null.
  const auto [end, error] =
      std::to_chars(out, out + max_fixed, value, std::chars_format::fixed, decimals);
  if (error != std::errc{}) return std::copy(null, null + sizeof null, out);
  return end;
}

char* write_integer(char* out, int64_t value) {
  if (value < 0) *out++ = '-';
  // The magnitude in unsigned arithmetic, which also holds the lowest value.
  const uint64_t magnitude =
      value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  return write_decimal(out, magnitude);
}

// Both kinds of output take the same text: a plain string (scratch texts,
// the writers) and a record.
void put(std::string& out, std::string_view bytes) {
  out.append(bytes);
}
void put(std::string& out, char byte) {
  out.push_back(byte);
}
void put(RecordText& out, std::string_view bytes) {
  out.raw(bytes);
}
void put(RecordText& out, char byte) {
  out.raw(byte);
}

template <class Out>
void write_json_string(Out& out, std::string_view bytes) {
  static constexpr char hex[] = "0123456789abcdef";
  bytes = bytes.substr(0, capped_length(bytes));
  put(out, '"');
  size_t plain_from = 0;
  for (size_t at = 0; at < bytes.size(); ++at) {
    const auto byte = static_cast<unsigned char>(bytes[at]);
    if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
    put(out, bytes.substr(plain_from, at - plain_from));
    plain_from = at + 1;
    switch (byte) {
      case '\t':
        put(out, "\\t");
        break;
      case '\n':
        put(out, "\\n");
        break;
      case '\r':
        put(out, "\\r");
        break;
      case '"':
        put(out, "\\\"");
        break;
      case '\\':
        put(out, "\\\\");
        break;
      default: {
        const char escaped[] = {'\\', 'u', '0', '0', hex[byte >> 4], hex[byte & 0xF]};
        put(out, std::string_view(escaped, sizeof escaped));
      }
    }
  }
  put(out, bytes.substr(plain_from));
  put(out, '"');
}

}  // namespace

void append_json_string(std::string& out, std::string_view bytes) {
  write_json_string(out, bytes);
}

void append_fixed(std::string& out, double value, int decimals) {
  char scratch[max_fixed];
  out.append(scratch, static_cast<size_t>(write_fixed(scratch, value, decimals) - scratch));
}

void append_integer(std::string& out, int64_t value) {
  char scratch[max_integer];
  out.append(scratch, static_cast<size_t>(write_integer(scratch, value) - scratch));
}

void append_unsigned(std::string& out, uint64_t value) {
  char scratch[max_integer];
  out.append(scratch, static_cast<size_t>(write_decimal(scratch, value) - scratch));
}

namespace {

void put_fixed(std::string& out, double value, int decimals) {
  append_fixed(out, value, decimals);
}
void put_fixed(RecordText& out, double value, int decimals) {
  out.fixed(value, decimals);
}
void put_integer(std::string& out, int64_t value) {
  append_integer(out, value);
}
void put_integer(RecordText& out, int64_t value) {
  out.integer(value);
}
void put_unsigned(std::string& out, uint64_t value) {
  append_unsigned(out, value);
}
void put_unsigned(RecordText& out, uint64_t value) {
  out.unsigned_integer(value);
}

template <class Out>
bool write_sdk_value(Out& out, const scs_value_t& value) {
  switch (value.type) {
    case SCS_VALUE_TYPE_bool:
      put(out, value.value_bool.value != 0 ? std::string_view("true") : std::string_view("false"));
      return true;
    case SCS_VALUE_TYPE_s32:
      put_integer(out, value.value_s32.value);
      return true;
    case SCS_VALUE_TYPE_u32:
      put_unsigned(out, value.value_u32.value);
      return true;
    case SCS_VALUE_TYPE_u64:
      put_unsigned(out, value.value_u64.value);
      return true;
    case SCS_VALUE_TYPE_s64:
      put_integer(out, value.value_s64.value);
      return true;
    case SCS_VALUE_TYPE_float:
      put_fixed(out, value.value_float.value, 4);
      return true;
    case SCS_VALUE_TYPE_double:
      put_fixed(out, value.value_double.value, 4);
      return true;
    case SCS_VALUE_TYPE_string: {
      const char* text = value.value_string.value;
      write_json_string(out, text ? std::string_view(text) : std::string_view());
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

bool append_sdk_value(std::string& out, const scs_value_t& value) {
  return write_sdk_value(out, value);
}

RecordText::RecordText() {
  buffer_.resize(initial_capacity);
  data_ = buffer_.data();
  capacity_ = buffer_.size();
}

void RecordText::grow(size_t bytes) {
  const size_t wanted = size_ + bytes;
  buffer_.resize(wanted > 2 * capacity_ ? wanted : 2 * capacity_);
  data_ = buffer_.data();
  capacity_ = buffer_.size();
}

std::string RecordText::take() {
  buffer_.resize(size_);
  std::string text = std::move(buffer_);
  buffer_.clear();
  data_ = buffer_.data();
  size_ = 0;
  capacity_ = 0;
  return text;
}

RecordText& RecordText::begin(int64_t t, std::string_view type) {
  raw("{\"t\":");
  integer(t);
  raw(",\"type\":");
  return string(type);
}

RecordText& RecordText::string(std::string_view bytes) {
  write_json_string(*this, bytes);
  return *this;
}

RecordText& RecordText::string(const char* text) {
  return string(text ? std::string_view(text) : std::string_view());
}

RecordText& RecordText::fixed(double value, int decimals) {
  // In place when there is room for the usual case; else, and for values
  // std::to_chars writes, through a scratch area.
  if (room_left() >= max_exact_fixed) {
    if (char* end = write_fixed_exactly(data_ + size_, value, decimals)) {
      size_ = static_cast<size_t>(end - data_);
      return *this;
    }
  }
  char scratch[max_fixed];
  return raw(std::string_view(
      scratch, static_cast<size_t>(write_fixed(scratch, value, decimals) - scratch)));
}

RecordText& RecordText::integer(int64_t value) {
  if (room_left() >= max_integer) {
    size_ = static_cast<size_t>(write_integer(data_ + size_, value) - data_);
    return *this;
  }
  char scratch[max_integer];
  return raw(
      std::string_view(scratch, static_cast<size_t>(write_integer(scratch, value) - scratch)));
}

RecordText& RecordText::unsigned_integer(uint64_t value) {
  if (room_left() >= max_integer) {
    size_ = static_cast<size_t>(write_decimal(data_ + size_, value) - data_);
    return *this;
  }
  char scratch[max_integer];
  return raw(
      std::string_view(scratch, static_cast<size_t>(write_decimal(scratch, value) - scratch)));
}

RecordText& RecordText::position(double x, double y, double z) {
  // The usual case in place; values std::to_chars must write take the general
  // path from the start again.
  const size_t start = size_;
  if (room_left() >= 3 * max_exact_fixed + 4) {
    char* end = data_ + size_;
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
      size_ = static_cast<size_t>(end - data_);
      return *this;
    }
  }
  size_ = start;
  raw('[');
  fixed(x, 2);
  raw(',');
  fixed(y, 2);
  raw(',');
  fixed(z, 2);
  return raw(']');
}

bool RecordText::value(const scs_value_t& value) {
  return write_sdk_value(*this, value);
}

}  // namespace ferrolt::plugin
