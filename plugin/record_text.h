// Hand-written JSON for the event log and the live snapshot. The readers of
// these files compare bytes, so the same values must always give the same
// text: fixed key order, no spaces, fixed decimals, null for numbers that are
// not finite, strings cut at 256 bytes on a UTF-8 boundary. Nothing here reads
// the locale.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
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
//
// The text is written straight into a buffer of its own (a string whose size
// is the room in use), so each piece is a few inline stores: in some C++
// libraries every string append is a call, and a record is dozens of short
// pieces whose calls would cost as much as their work.
class RecordText {
 public:
  // Room for every fixed record without growing.
  static constexpr size_t initial_capacity = 263;

  RecordText();
  // It points into its own buffer.
  RecordText(const RecordText&) = delete;
  RecordText& operator=(const RecordText&) = delete;

  // {"t":<t>,"type":"<type>"
  RecordText& begin(int64_t t, std::string_view type);
  // ,"<name>": -- fixed key names are plain ASCII and written unescaped.
  RecordText& key(std::string_view name) {
    char* out = room(name.size() + 4);
    out[0] = ',';
    out[1] = '"';
    std::memcpy(out + 2, name.data(), name.size());
    out[name.size() + 2] = '"';
    out[name.size() + 3] = ':';
    size_ += name.size() + 4;
    return *this;
  }
  RecordText& string(std::string_view bytes);
  // A null text is written as "".
  RecordText& string(const char* text);
  RecordText& fixed(double value, int decimals);
  RecordText& integer(int64_t value);
  RecordText& integer(int32_t value) { return integer(static_cast<int64_t>(value)); }
  RecordText& integer(uint32_t value) { return unsigned_integer(value); }
  RecordText& unsigned_integer(uint64_t value);
  RecordText& boolean(bool value) { return value ? raw("true") : raw("false"); }
  // [x,y,z] with 2 decimals each.
  RecordText& position(double x, double y, double z);
  // Appends bytes as they are (punctuation, prepared scratch texts).
  RecordText& raw(std::string_view bytes) {
    if (!bytes.empty()) std::memcpy(room(bytes.size()), bytes.data(), bytes.size());
    size_ += bytes.size();
    return *this;
  }
  RecordText& raw(char byte) {
    *room(1) = byte;
    ++size_;
    return *this;
  }
  // Appends the SDK value; false and nothing appended when it cannot be written.
  bool value(const scs_value_t& value);
  // }
  RecordText& end() { return raw('}'); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Drops everything after the first `size` bytes (to undo a started member).
  void truncate(size_t size) { size_ = size < size_ ? size : size_; }
  std::string_view view() const { return {data_, size_}; }
  // Hands the text over, leaving this record empty.
  std::string take();

 private:
  // Where the next `bytes` bytes go, with at least that much room there.
  char* room(size_t bytes) {
    if (capacity_ - size_ < bytes) grow(bytes);
    return data_ + size_;
  }
  // Makes room for `bytes` more bytes (at least doubling the buffer).
  void grow(size_t bytes);
  // Room left without growing.
  size_t room_left() const { return capacity_ - size_; }

  std::string buffer_;    // its size is the room; the text is its first size_ bytes
  char* data_ = nullptr;  // buffer_.data()
  size_t size_ = 0;
  size_t capacity_ = 0;  // buffer_.size()
};

}  // namespace ferrolt::plugin
