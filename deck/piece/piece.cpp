#include "piece/piece.h"

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <new>

namespace ferrolt::piece {

namespace {

// Bytes that escaping adds to each input byte: one for the two-character
// escapes, five for the \u00XX form of the other control characters.
constexpr std::array<uint8_t, 256> kEscapeExtra = [] {
  std::array<uint8_t, 256> extra{};
  for (int byte = 0; byte < 0x20; ++byte) extra[byte] = 5;
  for (const char byte : {'\b', '\t', '\n', '\f', '\r', '"', '\\'}) {
    extra[static_cast<unsigned char>(byte)] = 1;
  }
  return extra;
}();

// Appends JSON tokens to one growing text. Strings are escaped in two passes
// over the input, measuring and then writing, so each string grows the text
// once; a "lines" string of 512 KiB is the common case.
class JsonText {
 public:
  explicit JsonText(std::size_t expected) { text_.reserve(expected); }

  void raw(std::string_view token) { text_.append(token); }

  void key(std::string_view name) {
    text_.push_back('"');
    text_.append(name);
    text_.append("\":");
  }

  void string(std::string_view value) {
    std::size_t escaped = value.size() + 2;
    for (const char byte : value) escaped += kEscapeExtra[static_cast<unsigned char>(byte)];
    const std::size_t start = text_.size();
    text_.resize(start + escaped);
    char* out = text_.data() + start;
    *out++ = '"';
    for (const char byte : value) {
      const auto code = static_cast<unsigned char>(byte);
      if (kEscapeExtra[code] == 0) {
        *out++ = byte;
        continue;
      }
      *out++ = '\\';
      switch (code) {
        case '"':
        case '\\':
          *out++ = byte;
          break;
        case '\b':
          *out++ = 'b';
          break;
        case '\t':
          *out++ = 't';
          break;
        case '\n':
          *out++ = 'n';
          break;
        case '\f':
          *out++ = 'f';
          break;
        case '\r':
          *out++ = 'r';
          break;
        default:
          static constexpr char kHex[] = "0123456789abcdef";
          *out++ = 'u';
          *out++ = '0';
          *out++ = '0';
          *out++ = kHex[code >> 4];
          *out++ = kHex[code & 0x0f];
      }
    }
    *out = '"';
  }

  template <class Integer>
  void integer(Integer value) {
    char digits[24];
    const auto written = std::to_chars(digits, digits + sizeof digits, value);
    text_.append(digits, written.ptr);
  }

  std::string take() && { return std::move(text_); }

 private:
  std::string text_;
};

std::size_t expected_size(const PieceContent& content) {
  std::size_t strings = content.source.size() + content.file.size() + content.lines.size();
  for (const GameLogEntry& entry : content.game_logs) {
    strings += entry.game.size() + entry.lines.size() + 64;
  }
  if (content.photo) {
    strings += content.photo->name.size() + content.photo->sha256.size() +
               content.photo->data.size() + 128;
  }
  // Event-log lines are JSON themselves: their quotes and line ends grow by
  // about a tenth when escaped.
  return strings + strings / 4 + 256;
}

constexpr int kCompressionLevel = 6;

struct CompressorDeleter {
  void operator()(libdeflate_compressor* compressor) const {
    libdeflate_free_compressor(compressor);
  }
};

void put_le64(uint8_t* out, int64_t value) {
  auto bits = static_cast<uint64_t>(value);
  for (int i = 0; i < 8; ++i, bits >>= 8) out[i] = static_cast<uint8_t>(bits);
}

PieceResult<std::vector<uint8_t>> seal_piece(const crypto::PublicKey& pc_key, int64_t device_id,
                                             int64_t seq, const PieceContent& content) {
  const std::string json = piece_json(content);

  const std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor(
      libdeflate_alloc_compressor(kCompressionLevel));
  if (!compressor) return PieceError::FormatError;
  // libdeflate compresses the whole text in one call, into one buffer that
  // holds the worst case.
  crypto::WipedBuffer compressed(libdeflate_deflate_compress_bound(compressor.get(), json.size()));
  const std::size_t stream_size = libdeflate_deflate_compress(
      compressor.get(), json.data(), json.size(), compressed.data(), compressed.size());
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
                                             crypto::Bytes(compressed.data(), stream_size),
                                             std::span<uint8_t>(piece).subspan(kHeaderBytes))) {
    return *refused;
  }
  return piece;
}

}  // namespace

std::string piece_json(const PieceContent& content) {
  JsonText json(expected_size(content));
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
  return std::move(json).take();
}

PieceResult<std::vector<uint8_t>> build_piece(const crypto::PublicKey& pc_key, int64_t device_id,
                                              int64_t seq, const PieceContent& content) {
  try {
    return seal_piece(pc_key, device_id, seq, content);
  } catch (const std::bad_alloc&) {
    // The buffers that were allocated are wiped as they unwind.
    return PieceError::FormatError;
  }
}

}  // namespace ferrolt::piece
