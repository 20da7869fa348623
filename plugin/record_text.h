// Hand-written JSON for the event log and the live snapshot. The readers of
// these files compare bytes, so the same values must always give the same
// text: fixed key order, no spaces, fixed decimals, null for numbers that are
// not finite, strings cut at 256 bytes on a UTF-8 boundary. Nothing here reads
// the locale.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sdk.h"

namespace ferrolt::plugin {

// Wall-clock milliseconds since the Unix epoch, as the records' "t".
int64_t now_ms() noexcept;

// The longest string a record carries, in bytes.
inline constexpr size_t max_string_bytes = 256;

// Where a text longer than `max_string_bytes` is cut: at most 256 bytes and
// never inside a UTF-8 sequence. Shorter texts keep their length.
size_t capped_length(std::string_view bytes) noexcept;

// Appenders on a plain string, for scratch texts and the writers.
void append_json_string(std::string& out, std::string_view bytes);
// `decimals` 0 to 4; infinity, NaN and texts longer than 64 bytes give null.
void append_fixed(std::string& out, double value, int decimals);
void append_integer(std::string& out, int64_t value);
void append_unsigned(std::string& out, uint64_t value);
// The SDK value by its type; false (and nothing appended) for the types a
// record cannot carry (vectors, euler angles, placements, invalid).
bool append_sdk_value(std::string& out, const scs_value_t& value);

// One record under construction. Building may throw std::bad_alloc; the
// record builders catch it at their boundary.
class RecordText {
 public:
  // Room for every fixed record without growing.
  static constexpr size_t initial_capacity = 263;

  RecordText() { text_.reserve(initial_capacity); }

  // {"t":<t>,"type":"<type>"
  RecordText& begin(int64_t t, std::string_view type);
  // ,"<name>": -- fixed key names are plain ASCII and written unescaped.
  RecordText& key(std::string_view name);
  RecordText& string(std::string_view bytes);
  // A null text is written as "".
  RecordText& string(const char* text);
  RecordText& fixed(double value, int decimals);
  RecordText& integer(int64_t value);
  RecordText& integer(int32_t value) { return integer(static_cast<int64_t>(value)); }
  RecordText& integer(uint32_t value) { return unsigned_integer(value); }
  RecordText& unsigned_integer(uint64_t value);
  RecordText& boolean(bool value);
  // [x,y,z] with 2 decimals each.
  RecordText& position(double x, double y, double z);
  // Appends bytes as they are (punctuation, prepared scratch texts).
  RecordText& raw(std::string_view bytes);
  RecordText& raw(char byte);
  // Appends the SDK value; false and nothing appended when it cannot be written.
  bool value(const scs_value_t& value);
  // }
  RecordText& end();

  size_t size() const { return text_.size(); }
  bool empty() const { return text_.empty(); }
  // Drops everything after the first `size` bytes (to undo a started member).
  void truncate(size_t size) { text_.resize(size < text_.size() ? size : text_.size()); }
  std::string_view view() const { return text_; }
  // Hands the text over, leaving this record empty.
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

}  // namespace ferrolt::plugin
