/*
 * Makes the Deck's requests and pieces for the tests and runs ferrolt-pc beside them. Text becomes
 * a raw DEFLATE stream, is sealed with a key derived for the PC and follows a plain header, while
 * ordinary content goes through piece::build_piece instead. link() has to come first: it returns
 * the device id, token and PC key that put() uses, and waiting_seqs() reads the PC's own token
 * from link.json in the data folder. Setup steps that fail throw std::runtime_error, but put() and
 * pc() hand the status back for the test to judge.
 */
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

#include "link/link_code.h"
#include "pc_fixture.h"

namespace ferrolt::test {

namespace {

// 32 symbols, without I, L, O and U. 256 is a multiple of 32, so taking a random byte modulo 32
// favours none of them.
constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

std::vector<uint8_t> random_vector(size_t size) {
  std::vector<uint8_t> bytes(size);
  if (!crypto::random_bytes(bytes)) throw std::runtime_error("no randomness");
  return bytes;
}

// Negative window bits (-15) make zlib leave out its header and checksum, so the result is the
// bare stream.
std::vector<uint8_t> deflate_raw(const std::string& text) {
  z_stream deflater{};
  if (deflateInit2(&deflater, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  // deflateBound gives the largest size the stream can reach, so a single Z_FINISH call must end
  // it; any status but Z_STREAM_END is an error.
  std::vector<uint8_t> out(deflateBound(&deflater, text.size()));
  deflater.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  deflater.avail_in = static_cast<uInt>(text.size());
  deflater.next_out = out.data();
  deflater.avail_out = static_cast<uInt>(out.size());
  if (deflate(&deflater, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(deflater.total_out);
  deflateEnd(&deflater);
  return out;
}

// Lowest byte first, always eight bytes: 258 is stored as 02 01 and six zeros. The cast to
// unsigned keeps the shifts well defined for negative values.
void store_le64(std::vector<uint8_t>& out, int64_t value) {
  auto bits = static_cast<uint64_t>(value);
  for (int i = 0; i < 8; ++i, bits >>= 8) out.push_back(static_cast<uint8_t>(bits & 0xff));
}

}  // namespace

// 18 random bytes give 18 symbols: the first 6 go to the lookup part, the other 12 to the secret.
// A byte of 42 gives 42 % 32 = 10, which is 'A'.
FreshCode fresh_code() {
  FreshCode code;
  for (uint8_t byte : random_vector(18)) {
    (code.lookup.size() < 6 ? code.lookup : code.secret) += kAlphabet[byte % 32];
  }
  code.poll = crypto::base64url_encode(random_vector(32));
  code.displayed = link::format_link_code(code.lookup, code.secret);
  return code;
}

// The header holds the magic at 0, the ephemeral public key at 4 and the 24-byte nonce at 36; the
// sealed stream follows it. The stream is not inspected, so a test may pass one that inflates to
// anything or not at all.
std::vector<uint8_t> seal_stream(const crypto::PublicKey& pc_key, int64_t device_id, int64_t seq,
                                 const std::vector<uint8_t>& stream) {
  auto keys = crypto::derive_piece_key(pc_key);
  if (!keys) throw std::runtime_error("derive_piece_key");
  const std::vector<uint8_t> nonce = random_vector(crypto::kNonceBytes);
  std::array<uint8_t, piece::kHeaderBytes> header{};
  std::memcpy(header.data(), piece::kMagic.data(), piece::kMagic.size());
  std::memcpy(header.data() + 4, keys->ephemeral_public.data(), 32);
  std::memcpy(header.data() + 36, nonce.data(), crypto::kNonceBytes);
  std::vector<uint8_t> piece(header.begin(), header.end());
  // The header, device id and sequence number are authenticated along with the stream, but the
  // last two are not sent. A piece put under another number than it was sealed for therefore does
  // not open.
  std::vector<uint8_t> associated(piece);
  store_le64(associated, device_id);
  store_le64(associated, seq);
  auto sealed =
      crypto::seal(keys->piece_key.span(),
                   std::span<const uint8_t, crypto::kNonceBytes>(nonce.data(), 24), associated,
                   crypto::bytes_of(std::string_view(reinterpret_cast<const char*>(stream.data()),
                                                     stream.size())));
  if (!sealed) throw std::runtime_error("seal");
  piece.insert(piece.end(), sealed->begin(), sealed->end());
  return piece;
}

std::vector<uint8_t> seal_text(const crypto::PublicKey& pc_key, int64_t device_id, int64_t seq,
                               const std::string& text) {
  return seal_stream(pc_key, device_id, seq, deflate_raw(text));
}

// Memory for the input stays near one block of about 1 MiB whatever `count` is; only the
// compressed output grows.
std::vector<uint8_t> deflate_repeated(const std::string& head, const std::string& unit,
                                      uint64_t count, const std::string& tail) {
  z_stream deflater{};
  if (deflateInit2(&deflater, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  std::vector<uint8_t> out;
  std::string block;
  // A 10-byte unit gives 104857 copies a block. The inner max avoids dividing by zero for an empty
  // unit, the outer one keeps at least one copy when a unit is longer than 1 MiB.
  const uint64_t per_block = std::max<uint64_t>(1, (1 << 20) / std::max<size_t>(1, unit.size()));
  for (uint64_t i = 0; i < per_block; ++i) block += unit;
  const auto feed = [&](std::string_view part, int flush) {
    deflater.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(part.data()));
    deflater.avail_in = static_cast<uInt>(part.size());
    uint8_t chunk[65536];
    int status;
    do {
      deflater.next_out = chunk;
      deflater.avail_out = sizeof chunk;
      status = deflate(&deflater, flush);
      // Z_BUF_ERROR is let through on purpose: it only says there was nothing left to do, which
      // happens when the previous call filled the chunk exactly.
      if (status == Z_STREAM_ERROR) throw std::runtime_error("deflate");
      out.insert(out.end(), chunk, chunk + (sizeof chunk - deflater.avail_out));
    } while (deflater.avail_out == 0 || (flush == Z_FINISH && status != Z_STREAM_END));
  };
  feed(head, Z_NO_FLUSH);
  // The last round takes only what is left: 250000 units of 10 bytes go in as 104857, 104857 and
  // 40286.
  for (uint64_t left = count; left > 0;) {
    const uint64_t take = std::min<uint64_t>(left, per_block);
    feed(std::string_view(block).substr(0, take * unit.size()), Z_NO_FLUSH);
    left -= take;
  }
  // Fed even when the tail is empty, because Z_FINISH is what writes the end of the stream.
  feed(tail, Z_FINISH);
  deflateEnd(&deflater);
  return out;
}

// `offset` is the byte position in the log where `lines` begin. Nothing is checked here, so tests
// can pass names that receive must refuse.
piece::PieceContent log_piece(const std::string& source, const std::string& file, uint64_t offset,
                              const std::string& lines,
                              std::vector<piece::GameLogEntry> game_logs) {
  piece::PieceContent content;
  content.v = piece::kLogVersion;
  content.source = source;
  content.file = file;
  content.offset = offset;
  content.lines = lines;
  content.game_logs = std::move(game_logs);
  return content;
}

piece::PieceContent photo_piece(const std::string& name, const std::string& photo, uint64_t offset,
                                uint64_t length) {
  piece::PieceContent content;
  content.v = piece::kPhotoVersion;
  piece::PhotoChunk chunk;
  chunk.name = name;
  // Size and digest describe the whole photo, though the chunk carries one slice, so that slices
  // of the same version can be told from those of a changed one.
  chunk.size = photo.size();
  chunk.sha256 = crypto::sha256_hex(crypto::bytes_of(photo));
  chunk.offset = offset;
  // substr cuts the last slice short: offset 1228800 of a 1500000-byte photo yields 271200 bytes,
  // not the 614400 asked for. An offset past the end throws.
  chunk.data = crypto::base64_encode(crypto::bytes_of(photo.substr(offset, length)));
  content.photo = std::move(chunk);
  return content;
}

std::map<std::string, std::string> received_files(const std::string& out) {
  auto files = files_under(out);
  files.erase(kDriveIndexName);
  return files;
}

RunResult PcFixture::pc(std::vector<std::string> args) const {
  args.insert(args.end(), {"--data", data, "--relay", relay.url(), "--ca",
                           std::string(FERROLT_TEST_PKI) + "/ca.pem"});
  return run(FERROLT_PC_BINARY, args);
}

// The order matters: the Deck's attempt must be registered before the PC links with its code, and
// the poll has the PC's key to return only after that. Both Deck requests send the same lookup and
// poll values.
DeckLink PcFixture::link() {
  const FreshCode code = fresh_code();
  const std::string attempt = nlohmann::json{{"lookup", code.lookup}, {"poll", code.poll}}.dump();
  if (relay.request("POST", "/v1/deck/pair", std::nullopt, attempt).status != 201) {
    throw std::runtime_error("pair refused");
  }
  const RunResult linked = pc({"link", code.displayed});
  if (linked.status != 0) throw std::runtime_error("link failed: " + linked.out);
  const HttpAnswer polled = relay.request("POST", "/v1/deck/poll", std::nullopt, attempt);
  if (polled.status != 200) throw std::runtime_error("poll: " + std::to_string(polled.status));
  const auto answer = nlohmann::json::parse(polled.body);
  DeckLink deck;
  deck.code = code.displayed;
  deck.lookup = code.lookup;
  deck.secret = code.secret;
  deck.device_id = answer.at("device_id").get<int64_t>();
  deck.device_token = answer.at("device_token").get<std::string>();
  deck.pc_key_text = answer.at("pc_key").get<std::string>();
  deck.key_mac = answer.at("key_mac").get<std::string>();
  const auto key = link::decode_pc_key(deck.pc_key_text);
  if (!key) throw std::runtime_error("pc key does not decode");
  deck.pc_key = *key;
  return deck;
}

// The tests see 201 for a new sequence number and 204 for one that was put before.
int PcFixture::put(const DeckLink& deck, int64_t seq, const std::vector<uint8_t>& piece) {
  return relay
      .request("PUT", "/v1/deck/inbox/" + std::to_string(seq), deck.device_token,
               std::string(piece.begin(), piece.end()), "application/octet-stream")
      .status;
}

int PcFixture::put(const DeckLink& deck, int64_t seq, const piece::PieceContent& content) {
  auto built = piece::build_piece(deck.pc_key, deck.device_id, seq, content);
  if (!built) throw std::runtime_error("build_piece failed");
  return put(deck, seq, built.value());
}

std::vector<int64_t> PcFixture::waiting_seqs() {
  const auto link = nlohmann::json::parse(*read_file(data + "/link.json"));
  const HttpAnswer listed =
      relay.request("GET", "/v1/pc/pieces", link.at("pc_token").get<std::string>());
  if (listed.status != 200) throw std::runtime_error("list: " + std::to_string(listed.status));
  std::vector<int64_t> seqs;
  const auto list = nlohmann::json::parse(listed.body);
  for (const auto& piece : list.at("pieces")) {
    seqs.push_back(piece.at("seq").get<int64_t>());
  }
  return seqs;
}

// Refused or waiting pieces do not make a run fail. A test that expects a failed run calls pc()
// instead, since this throws on a nonzero status.
nlohmann::json PcFixture::receive() {
  const RunResult result = pc({"receive", out});
  if (result.status != 0) throw std::runtime_error("receive failed: " + result.out + result.err);
  return nlohmann::json::parse(result.out);
}

}  // namespace ferrolt::test
