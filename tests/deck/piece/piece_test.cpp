// Pieces built by the Deck and opened the way the PC opens them.
#include "piece/piece.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <limits>

#include "crypto/random_source.h"
#include "opener/opener.h"

namespace ferrolt::piece {
namespace {

// The pair is made on the first call and shared by the whole program, so a piece from build can be
// opened by open. A new pair on each call would make the two disagree.
const opener::PcKeyPair& pc() {
  static const opener::PcKeyPair pair = opener::make_pc_key_pair();
  return pair;
}

// The default device id and sequence number equal those of open, because a piece opens just for
// the pair it was built with. On failure the test is marked failed and an empty piece is returned,
// since a function with a return value cannot use ASSERT_TRUE.
std::vector<uint8_t> build(const PieceContent& content, int64_t device_id = 7, int64_t seq = 5) {
  auto piece = build_piece(pc().public_key, device_id, seq, content);
  EXPECT_TRUE(piece) << piece.error_text();
  return piece ? piece.value() : std::vector<uint8_t>{};
}

// Returns the Result unchecked, so that callers can put the opener's error text into their own
// failure message.
Result<opener::OpenedPiece> open(const std::vector<uint8_t>& piece, int64_t device_id = 7,
                                 int64_t seq = 5) {
  return opener::open_piece(pc(), device_id, seq, piece);
}

// A small valid log piece that the tests change field by field. Its file name, offset and lines
// are repeated as literal JSON in the expected texts below, so a change here has to be made there
// too.
PieceContent log_piece() {
  PieceContent content;
  content.v = kLogVersion;
  content.source = "native";
  content.file = "FerroltETS2-20260101.jsonl";
  content.offset = 1234;
  content.lines = "{\"t\":1,\"type\":\"paused\"}\n";
  return content;
}

TEST(PieceText, IsTheCompactJsonOfTheContent) {
  PieceContent escapes = log_piece();
  // The two zero bytes are added as a counted string because a literal turned into std::string
  // would end at the first one. "/", the two bytes of "é" and 0x7F must come out unescaped.
  escapes.lines = std::string("tab\there \x01 \"q\" back\\slash a/b caf\xC3\xA9 \x7F") +
                  "\b\f\r\x1F" + std::string(2, '\0') + "!\n";

  PieceContent with_game_logs = log_piece();
  with_game_logs.source = "proton-ats";
  // The largest offset must be written with all its twenty digits. A detour through a signed
  // number or a double would change it.
  with_game_logs.offset = std::numeric_limits<uint64_t>::max();
  with_game_logs.game_logs = {{"eut2", "00:00:01.000 : profile\n", 1767225600123}, {"ats", "", -5}};

  // The log fields stay at their defaults and are still written, as empty texts, 0 and an empty
  // array. The "photo" member appears just in the piece that has a photo.
  PieceContent photo;
  photo.v = kPhotoVersion;
  photo.photo = PhotoChunk{"ats/steam/20260101123456_1.jpg", 1500000, std::string(64, 'f'), 614400,
                           "/9j/4AAQ+w=="};

  struct Case {
    const char* what;
    PieceContent content;
    std::string text;
  };
  const Case cases[] = {
      {"log piece with escapes", escapes,
       R"({"v":1,"source":"native","file":"FerroltETS2-20260101.jsonl","offset":1234,)"
       R"("lines":"tab\there \u0001 \"q\" back\\slash a/b caf)"
       "\xC3\xA9 \x7F"
       R"(\b\f\r\u001f\u0000\u0000!\n","game_logs":[]})"},
      {"log piece with game logs", with_game_logs,
       R"({"v":1,"source":"proton-ats","file":"FerroltETS2-20260101.jsonl",)"
       R"("offset":18446744073709551615,"lines":"{\"t\":1,\"type\":\"paused\"}\n",)"
       R"("game_logs":[{"game":"eut2","lines":"00:00:01.000 : profile\n",)"
       R"("modified_ms":1767225600123},{"game":"ats","lines":"","modified_ms":-5}]})"},
      {"photo piece", photo,
       R"({"v":2,"source":"","file":"","offset":0,"lines":"","game_logs":[],)"
       R"("photo":{"name":"ats/steam/20260101123456_1.jpg","size":1500000,"sha256":")" +
           std::string(64, 'f') + R"(","offset":614400,"data":"/9j/4AAQ+w=="}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(piece_json(c.content), c.text);
    // The text is compared a second time after building and opening, so the piece must carry the
    // same bytes that piece_json returns.
    const auto opened = open(build(c.content));
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->text, c.text);
  }
}

// The JSON escaping of a text, byte by byte, as the reader expects it.
std::string escaped(const std::string& text) {
  std::string out;
  for (const char byte : text) {
    // char may be signed, and then a byte such as 0xC3 would be negative, pass the test for less
    // than 0x20 below and be escaped as a control character.
    const auto c = static_cast<unsigned char>(byte);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          static constexpr char hex[] = "0123456789abcdef";
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0x0f];
        } else {
          out += byte;
        }
    }
  }
  return out;
}

// Long texts are measured in blocks: escapes on every block edge and texts of
// nothing but the longest escapes come out whole.
TEST(PieceText, LongTextsEscapeWholeAcrossBlocks) {
  std::string edges(3 * 8192 + 7, 'a');
  // The marks land on 8190 to 8192, 16382 to 16384 and 24574 to 24576, so escapes of two and six
  // characters sit directly before and after each multiple of 8192. The seven extra bytes keep the
  // last three inside the text.
  for (size_t at = 8190; at < edges.size(); at += 8192) {
    edges[at] = '"';
    edges[at + 1] = '\x01';
    edges[at + 2] = '\n';
  }
  // The first text grows sixfold, from 24583 to 147498 characters. The second changes from
  // six-character to two-character escapes exactly at 8192, and the last one ends a byte short of
  // that size.
  const std::string texts[] = {
      std::string(3 * 8192 + 7, '\x01'),
      std::string(8192, '\x1f') + std::string(8192, '\\'),
      edges,
      std::string(8191, '"'),
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.size());
    PieceContent content = log_piece();
    content.lines = text;
    // The expected text is put together with the test's own escaped, so a mistake in piece_json
    // cannot hide by appearing on both sides.
    const std::string expected =
        R"({"v":1,"source":"native","file":"FerroltETS2-20260101.jsonl","offset":1234,"lines":")" +
        escaped(text) + R"(","game_logs":[]})";
    EXPECT_EQ(piece_json(content), expected);
  }
}

// The offsets used here and below are the magic at 0 to 3, the ephemeral key at 4 to 35, the nonce
// at 36 to 59, then the stream, and the tag in the last 16 bytes. They must hold for a piece
// without log lines as well.
TEST(PieceLayout, IsHeaderStreamAndTag) {
  PieceContent empty = log_piece();
  empty.lines.clear();
  for (const PieceContent& content : {empty, log_piece()}) {
    const std::vector<uint8_t> piece = build(content);
    const auto opened = open(piece);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(std::string(piece.begin(), piece.begin() + 4), "FDK1");
    EXPECT_EQ(piece.size(), opened->stream.size() + kOverheadBytes);
    EXPECT_TRUE(std::equal(opened->ephemeral_public.begin(), opened->ephemeral_public.end(),
                           piece.begin() + 4));
    EXPECT_TRUE(std::equal(opened->nonce.begin(), opened->nonce.end(), piece.begin() + 36));
    EXPECT_EQ(opened->text, piece_json(content));
  }
}

TEST(PieceLayout, EveryBuildHasFreshKeysAndOpensToTheSameText) {
  const PieceContent content = log_piece();
  const std::vector<uint8_t> first = build(content), second = build(content);
  ASSERT_EQ(first.size(), second.size());
  // Compares the half-open range from..to of both pieces. The size check above keeps the reads
  // inside second.
  const auto differs = [&](std::size_t from, std::size_t to) {
    return !std::equal(first.begin() + from, first.begin() + to, second.begin() + from);
  };
  EXPECT_FALSE(differs(0, 4));
  EXPECT_TRUE(differs(4, 36)) << "ephemeral key";
  EXPECT_TRUE(differs(36, 60)) << "nonce";
  EXPECT_TRUE(differs(first.size() - 16, first.size())) << "tag";
  const auto opened_first = open(first), opened_second = open(second);
  ASSERT_TRUE(opened_first && opened_second);
  EXPECT_EQ(opened_first->text, opened_second->text);
}

TEST(PieceLayout, OpensOnlyForItsDeviceSequenceAndPc) {
  // A negative device id is used on purpose: the "another device" case has the same number without
  // its sign and must still be refused.
  const std::vector<uint8_t> piece = build(log_piece(), -7, 5);
  ASSERT_TRUE(open(piece, -7, 5));

  const opener::PcKeyPair other_pc = opener::make_pc_key_pair();
  std::vector<uint8_t> flipped_stream = piece;
  // Byte 70 lies behind the 60-byte header, byte 10 inside the ephemeral key, and byte 3 is the
  // last of the magic, so each copy is damaged in one part.
  flipped_stream[70] ^= 0x01;
  std::vector<uint8_t> flipped_key = piece;
  flipped_key[10] ^= 0x01;
  std::vector<uint8_t> other_magic = piece;
  other_magic[3] = '2';
  struct Case {
    const char* what;
    // Holds a reference, so the key pairs must outlive the table: one is the static pair, the
    // other a local declared before it.
    const opener::PcKeyPair& pc;
    int64_t device_id;
    int64_t seq;
    std::vector<uint8_t> piece;
    const char* message;
  };
  // Two kinds of refusal are told apart. A wrong magic or a piece that ends after its header is an
  // unknown format, while a well-formed piece with a wrong key, device, sequence number or changed
  // bytes is reported as not for this PC.
  const Case cases[] = {
      {"next sequence number", pc(), -7, 6, piece, opener::kNotForThisPc},
      {"another device", pc(), 7, 5, piece, opener::kNotForThisPc},
      {"another PC", other_pc, -7, 5, piece, opener::kNotForThisPc},
      {"changed ciphertext", pc(), -7, 5, flipped_stream, opener::kNotForThisPc},
      {"changed ephemeral key", pc(), -7, 5, flipped_key, opener::kNotForThisPc},
      {"without its tag", pc(), -7, 5, {piece.begin(), piece.end() - 16}, opener::kNotForThisPc},
      {"another magic", pc(), -7, 5, other_magic, opener::kUnknownFormat},
      {"header only", pc(), -7, 5, {piece.begin(), piece.begin() + 60}, opener::kUnknownFormat},
  };
  for (const Case& c : cases) {
    const auto opened = opener::open_piece(c.pc, c.device_id, c.seq, c.piece);
    ASSERT_FALSE(opened) << c.what;
    EXPECT_EQ(opened.error(), c.message) << c.what;
  }
}

TEST(PieceLayout, CarriesLargeContent) {
  PieceContent content = log_piece();
  content.lines.clear();
  // Lines are added until at most 200 bytes are missing to 512 KiB. One line is about 72 bytes
  // long, so the last one cannot pass that size.
  for (int i = 0; content.lines.size() < 524288 - 200; ++i) {
    content.lines += R"({"t":17672256)" + std::to_string(10000 + i) +
                     R"(,"type":"sample","pos":[1.25,2.50,-3.75],"spd":)" + std::to_string(i % 31) +
                     ".25}\n";
  }
  content.game_logs = {{"eut2", std::string(262144, 'x'), 1}};
  const auto opened = open(build(content));
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->text, piece_json(content));
}

TEST(BuildPiece, ASmallOrderPcKeyIsRefused) {
  const auto piece = build_piece(crypto::PublicKey{}, 1, 0, log_piece());
  ASSERT_FALSE(piece);
  // The bad key must be reported as an error value that a caller can tell from missing randomness.
  EXPECT_EQ(piece.error(), PieceError::Damaged);
}

TEST(BuildPiece, FailsWhenTheRandomSourceFails) {
  // The first draw is the ephemeral secret, the second the nonce.
  for (const int failing_draw : {1, 2}) {
    int draws = 0;
    crypto::RandomSource source = crypto::system_random_source();
    // The real function is copied out before the member is replaced, since the replacement calls
    // it for the draws that should succeed.
    const auto system_getrandom = source.getrandom;
    source.getrandom = [&](void* buffer, std::size_t length, unsigned flags) -> ssize_t {
      // The count is raised before the comparison, so draws are numbered from 1. With failing_draw
      // 2 the first call gets real bytes and the second one fails.
      if (++draws == failing_draw) {
        errno = EIO;
        return -1;
      }
      return system_getrandom(buffer, length, flags);
    };
    // Declared after draws and source, so it is destroyed before them at the end of each round.
    // The lambda refers to these locals and must not be called once they are gone.
    const crypto::ScopedRandomSource guard(source);
    const auto piece = build_piece(pc().public_key, 1, 0, log_piece());
    ASSERT_FALSE(piece) << "draw " << failing_draw;
    EXPECT_EQ(piece.error(), PieceError::NoRandomness);
    EXPECT_EQ(piece.error_text(), "no randomness available");
    // No further draw may follow the failed one, so there is neither a retry nor a build that goes
    // on without random bytes.
    EXPECT_EQ(draws, failing_draw);
  }
}

}  // namespace
}  // namespace ferrolt::piece
