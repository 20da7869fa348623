// A relay on loopback, a data folder and an output folder, the built
// ferrolt-pc run against them, and the Deck's half of linking and sending
// done in the test with the Deck's own piece library.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "piece/piece.h"
#include "support.h"

namespace ferrolt::test {

struct HttpAnswer {
  int status = 0;
  std::string body;
};

// The relay under test, started on an ephemeral port and stopped at the end.
class TestRelay {
 public:
  // `certificate`: "server" (signed by the test CA) or "other-server".
  explicit TestRelay(const std::string& certificate = "server");
  ~TestRelay();
  TestRelay(const TestRelay&) = delete;
  TestRelay& operator=(const TestRelay&) = delete;

  std::string url() const;
  HttpAnswer request(const std::string& method, const std::string& path,
                     const std::optional<std::string>& token, const std::string& body = "",
                     const std::string& content_type = "application/json");

 private:
  struct Impl;
  Impl* impl_;
};

// The Deck's side of a link made in the test.
struct DeckLink {
  std::string code;
  std::string lookup;
  std::string secret;
  int64_t device_id = 0;
  std::string device_token;
  std::string pc_key_text;
  crypto::PublicKey pc_key{};
  std::string key_mac;
};

// A fresh link code as the Deck makes them.
struct FreshCode {
  std::string lookup, secret, poll, displayed;
};
FreshCode fresh_code();

// The piece sealed for any JSON text (a Deck would only seal its own
// content; the tests need others too).
std::vector<uint8_t> seal_text(const crypto::PublicKey& pc_key, int64_t device_id, int64_t seq,
                               const std::string& text);

// The piece sealed around a raw DEFLATE stream as it is.
std::vector<uint8_t> seal_stream(const crypto::PublicKey& pc_key, int64_t device_id, int64_t seq,
                                 const std::vector<uint8_t>& stream);
// The raw DEFLATE stream of head, `count` times `unit`, then tail, made
// without ever holding the whole text.
std::vector<uint8_t> deflate_repeated(const std::string& head, const std::string& unit,
                                      uint64_t count, const std::string& tail);

piece::PieceContent log_piece(const std::string& source, const std::string& file, uint64_t offset,
                              const std::string& lines,
                              std::vector<piece::GameLogEntry> game_logs = {});
piece::PieceContent photo_piece(const std::string& name, const std::string& photo, uint64_t offset,
                                uint64_t length);

// What receive wrote into an output folder for the Deck's files: every
// file but the drive index, which lists them.
inline constexpr char kDriveIndexName[] = "drives-index.json";
std::map<std::string, std::string> received_files(const std::string& out);

struct PcFixture {
  TempDir dir;
  std::string data = dir / "data";
  std::string out = dir / "out";
  TestRelay relay;

  RunResult pc(std::vector<std::string> args) const;
  // Registers a Deck attempt, links this PC with its code and polls.
  DeckLink link();
  // Puts bytes into the Deck's inbox; the relay's status.
  int put(const DeckLink& deck, int64_t seq, const std::vector<uint8_t>& piece);
  int put(const DeckLink& deck, int64_t seq, const piece::PieceContent& content);
  // The seqs the relay still holds for the PC.
  std::vector<int64_t> waiting_seqs();
  // Runs receive into `out`; the printed line, which must be ok.
  nlohmann::json receive();
};

}  // namespace ferrolt::test
