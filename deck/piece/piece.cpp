#include "piece/piece.h"

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <new>
#include <utility>

namespace ferrolt::piece {

namespace {

// How each byte is written inside a JSON string: most as themselves; a
// quote, a backslash and the control characters with short escapes as a
// backslash and a letter; every other control character as \u00XX.
struct EscapeTable {
  std::array<uint8_t, 256> extra{};  // bytes added: 0, 1, or 5 for \u00XX
  std::array<char, 256> first{};     // the byte itself, or the backslash
  std::array<char, 256> second{};    // the letter after the backslash
};

constexpr EscapeTable kEscapes = [] {
  EscapeTable table;
  for (int byte = 0; byte < 256; ++byte) {
    table.first[byte] = static_cast<char>(byte);
    if (byte < 0x20) table.extra[byte] = 5;
  }
  const std::pair<char, char> short_escapes[] = {
      {'"', '"'}, {'\\', '\\'}, {'\b', 'b'}, {'\t', 't'}, {'\n', 'n'}, {'\f', 'f'}, {'\r', 'r'}};
  for (const auto& [byte, letter] : short_escapes) {
    const auto index = static_cast<unsigned char>(byte);
    table.extra[index] = 1;
    table.first[index] = '\\';
    table.second[index] = letter;
  }
  return table;
}();

// The escaped length without its quotes. Written with comparisons only, so
// the compiler can count many bytes at once; counted in blocks whose extra
// bytes (at most 5 per byte) fit 16 bits, so that it counts eight bytes per
// 128-bit step rather than two in 64-bit sums.
std::size_t escaped_length(std::string_view value) {
  constexpr std::size_t kBlock = 8192;
  std::size_t extra = 0;
  for (std::size_t from = 0; from < value.size(); from += kBlock) {
    uint16_t block_extra = 0;
    for (const char byte : value.substr(from, kBlock)) {
      const auto c = static_cast<unsigned char>(byte);
      const unsigned control = c < 0x20;
      const unsigned short_control =
          (c == '\b') + (c == '\t') + (c == '\n') + (c == '\f') + (c == '\r');
      block_extra +=
          static_cast<uint16_t>((c == '"') + (c == '\\') + 5 * control - 4 * short_control);
    }
    extra += block_extra;
  }
  return value.size() + extra;
}

// Appends JSON tokens to one text whose room the caller has reserved for the
// whole content (see text_size_bound), so it never reallocates.
class JsonText {
 public:
  explicit JsonText(std::string& text) : text_(text) {}

  void raw(std::string_view token) { text_.append(token); }

  void key(std::string_view name) {
    text_.push_back('"');
    text_.append(name);
    text_.append("\":");
  }

  void string(std::string_view value) {
    const std::size_t start = text_.size();
    text_.resize(start + escaped_length(value) + 2);
    char* out = text_.data() + start;
    *out++ = '"';
    for (const char byte : value) {
      const auto code = static_cast<unsigned char>(byte);
      const uint8_t extra = kEscapes.extra[code];
      if (extra > 1) [[unlikely]] {
        static constexpr char kHex[] = "0123456789abcdef";
        out[0] = '\\';
        out[1] = 'u';
        out[2] = '0';
        out[3] = '0';
        out[4] = kHex[code >> 4];
        out[5] = kHex[code & 0x0f];
        out += 6;
        continue;
      }
      // Event-log lines are JSON themselves, full of quotes at irregular
      // places: writing two bytes and advancing by one or two avoids a
      // branch per byte. The spare byte lands where the next one goes, at
      // worst on the closing quote, which is written last.
      out[0] = kEscapes.first[code];
      out[1] = kEscapes.second[code];
      out += 1 + extra;
    }
    *out = '"';
  }

  template <class Integer>
  void integer(Integer value) {
    char digits[24];
    const auto written = std::to_chars(digits, digits + sizeof digits, value);
    text_.append(digits, static_cast<std::size_t>(written.ptr - digits));
  }

 private:
  std::string& text_;
};

// At least the length of the content's JSON text: every string byte at its
// longest escape, plus room for every key, punctuation and number. Reserving
// this much costs address space only; the pages that are never written are
// never touched.
std::size_t text_size_bound(const PieceContent& content) {
  constexpr std::size_t kLongestEscape = 6, kNumber = 20;
  std::size_t string_bytes = content.source.size() + content.file.size() + content.lines.size();
  std::size_t other = 128 + 2 * kNumber;
  for (const GameLogEntry& entry : content.game_logs) {
    string_bytes += entry.game.size() + entry.lines.size();
    other += 64 + kNumber;
  }
  if (content.photo) {
    string_bytes +=
        content.photo->name.size() + content.photo->sha256.size() + content.photo->data.size();
    other += 64 + 2 * kNumber;
  }
  return kLongestEscape * string_bytes + other;
}

void write_json(const PieceContent& content, std::string& text) {
  text.reserve(text.size() + text_size_bound(content));
  JsonText json(text);
  json.raw("{");
  json.key("v");
  json.integer(content.v);
  json.raw(",");
  json.key("source");
  json.string(content.source);
  json.raw(",");
  json.key("file");
  json.string(content.file);
  json.raw(",");
  json.key("offset");
  json.integer(content.offset);
  json.raw(",");
  json.key("lines");
  json.string(content.lines);
  json.raw(",");
  json.key("game_logs");
  json.raw("[");
  for (std::size_t i = 0; i < content.game_logs.size(); ++i) {
    const GameLogEntry& entry = content.game_logs[i];
    json.raw(i == 0 ? "{" : ",{");
    json.key("game");
    json.string(entry.game);
    json.raw(",");
    json.key("lines");
    json.string(entry.lines);
    json.raw(",");
    json.key("modified_ms");
    json.integer(entry.modified_ms);
    json.raw("}");
  }
  json.raw("]");
  if (content.photo) {
    const PhotoChunk& photo = *content.photo;
    json.raw(",");
    json.key("photo");
    json.raw("{");
    json.key("name");
    json.string(photo.name);
    json.raw(",");
    json.key("size");
    json.integer(photo.size);
    json.raw(",");
    json.key("sha256");
    json.string(photo.sha256);
    json.raw(",");
    json.key("offset");
    json.integer(photo.offset);
    json.raw(",");
    json.key("data");
    json.string(photo.data);
    json.raw("}");
  }
  json.raw("}");
}

constexpr int kCompressionLevel = 6;

// What a build needs besides its output, kept from one build to the next on
// the same thread: a fresh compressor and fresh buffers for a 512 KiB piece
// mean about a megabyte of memory faulted in anew every time, which costs
// more than escaping the text. Between builds every byte of both buffers is
// zero.
class Workspace {
 public:
  Workspace() = default;
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;
  ~Workspace() {
    wipe();
    if (compressor_) libdeflate_free_compressor(compressor_);
  }

  libdeflate_compressor* compressor() {
    if (!compressor_) compressor_ = libdeflate_alloc_compressor(kCompressionLevel);
    return compressor_;
  }

  // Empty, with the room of earlier builds.
  std::string& text() { return text_; }

  // Room for `size` bytes of compressed text. The buffer only grows, and
  // what it held before is zeros, so a reallocation leaves nothing behind.
  std::span<uint8_t> compressed(std::size_t size) {
    if (compressed_.size() < size) compressed_.resize(size);
    used_ = std::max(used_, size);
    return {compressed_.data(), size};
  }

  // Zeroes what the build wrote.
  void wipe() {
    crypto::wipe(text_.data(), text_.size());
    text_.clear();
    crypto::wipe(compressed_.data(), used_);
    used_ = 0;
  }

 private:
  libdeflate_compressor* compressor_ = nullptr;
  std::string text_;
  std::vector<uint8_t> compressed_;
  std::size_t used_ = 0;
};

// Wipes the workspace when a build ends, however it ends.
class WipeWhenDone {
 public:
  explicit WipeWhenDone(Workspace& workspace) : workspace_(workspace) {}
  ~WipeWhenDone() { workspace_.wipe(); }
  WipeWhenDone(const WipeWhenDone&) = delete;
  WipeWhenDone& operator=(const WipeWhenDone&) = delete;

 private:
  Workspace& workspace_;
};

void put_le64(uint8_t* out, int64_t value) {
  auto bits = static_cast<uint64_t>(value);
  for (int i = 0; i < 8; ++i, bits >>= 8) out[i] = static_cast<uint8_t>(bits);
}

PieceResult<std::vector<uint8_t>> seal_piece(const crypto::PublicKey& pc_key, int64_t device_id,
                                             int64_t seq, const PieceContent& content) {
  thread_local Workspace workspace;
  const WipeWhenDone wipe_when_done(workspace);

  std::string& text = workspace.text();
  write_json(content, text);
  libdeflate_compressor* const compressor = workspace.compressor();
  if (!compressor) return PieceError::FormatError;
  // libdeflate compresses the whole text in one call, into a buffer that
  // holds the worst case.
  const std::span<uint8_t> compressed =
      workspace.compressed(libdeflate_deflate_compress_bound(compressor, text.size()));
  const std::size_t stream_size = libdeflate_deflate_compress(compressor, text.data(), text.size(),
                                                              compressed.data(), compressed.size());
  if (stream_size == 0) return PieceError::FormatError;

  const PieceResult<crypto::PieceKeys> keys = crypto::derive_piece_key(pc_key);
  if (!keys) return keys.error();
  crypto::Nonce nonce;
  if (!crypto::random_bytes(nonce.span())) return PieceError::NoRandomness;

  std::vector<uint8_t> piece(kOverheadBytes + stream_size);
  uint8_t* header = piece.data();
  std::copy(kMagic.begin(), kMagic.end(), header);
  std::copy(keys->ephemeral_public.begin(), keys->ephemeral_public.end(), header + 4);
  std::copy_n(nonce.data(), nonce.size(), header + 4 + crypto::kKeyBytes);

  std::array<uint8_t, kAssociatedDataBytes> associated_data;
  std::copy_n(header, kHeaderBytes, associated_data.begin());
  put_le64(associated_data.data() + kHeaderBytes, device_id);
  put_le64(associated_data.data() + kHeaderBytes + 8, seq);

  if (const auto refused = crypto::seal_into(keys->piece_key.span(), nonce.span(), associated_data,
                                             compressed.first(stream_size),
                                             std::span<uint8_t>(piece).subspan(kHeaderBytes))) {
    return *refused;
  }
  return piece;
}

}  // namespace

std::string piece_json(const PieceContent& content) {
  std::string text;
  write_json(content, text);
  return text;
}

PieceResult<std::vector<uint8_t>> build_piece(const crypto::PublicKey& pc_key, int64_t device_id,
                                              int64_t seq, const PieceContent& content) {
  try {
    return seal_piece(pc_key, device_id, seq, content);
  } catch (const std::bad_alloc&) {
    // What was written is wiped as the build unwinds.
    return PieceError::FormatError;
  }
}

}  // namespace ferrolt::piece
