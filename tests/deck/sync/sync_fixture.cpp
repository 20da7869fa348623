/*
 * Gives the sync tests a Deck already linked to a PC through a real relay process, and the means
 * to watch what passes between them. Setup makes the folders, links over HTTP and saves the
 * resulting token in the data folder, where the Deck binary is pointed on each run. After a run, a
 * test reads the relay's request record or fetches the waiting pieces with the PC's token, opens
 * them and applies them to rebuild the files. Linking must come first, since both tokens are empty
 * until then.
 */
#include "sync_fixture.h"

#include <random>

#include "crypto/crypto.h"

namespace ferrolt::test {

namespace {

// The generator is seeded once per process and shared by later calls. The distribution includes
// both ends, hence size() - 1, so the alphabet must not be empty.
std::string random_text(std::string_view alphabet, size_t length) {
  static std::mt19937_64 generator{std::random_device{}()};
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::string text;
  for (size_t i = 0; i < length; ++i) text.push_back(alphabet[pick(generator)]);
  return text;
}

}  // namespace

// Meant for exact comparison, so key order, spacing and the final newline count: sync_line(false,
// 2) gives {"more":false,"ok":true,"sent":2} and a newline.
std::string sync_line(bool more, int sent) {
  return std::string("{\"more\":") + (more ? "true" : "false") +
         ",\"ok\":true,\"sent\":" + std::to_string(sent) + "}\n";
}

// An empty bearer or body leaves out its header, so the same call serves endpoints used before any
// token exists.
HttpAnswer SyncTest::request(const std::string& method, const std::string& path,
                             const std::string& bearer, const std::string& body) {
  std::map<std::string, std::string> headers;
  if (!bearer.empty()) headers["Authorization"] = "Bearer " + bearer;
  if (!body.empty()) headers["Content-Type"] = "application/json";
  const auto answer = https_request(relay.url(), method, path, headers, body);
  return {answer.status, answer.body};
}

// The folders come first because linking ends by writing config.json into data.
void SyncTest::SetUp() {
  make_dirs(home);
  make_dirs(plugin_files);
  make_dirs(data);
  link_directly();
}

// Plays both sides in the order the data requires: the Deck registers lookup and poll, the PC
// links its public key to that lookup, and the Deck polls with the same body to collect its id and
// token.
void SyncTest::link_directly() {
  const std::string lookup = random_text("0123456789ABCDEFGHJKMNPQRSTVWXYZ", 6);
  const std::string poll =
      random_text("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 43);
  const nlohmann::json attempt = {{"lookup", lookup}, {"poll", poll}};
  ASSERT_EQ(request("POST", "/v1/deck/pair", "", attempt.dump()).status, 201);

  const std::string pc_key = crypto::base64url_encode(pc.public_key);
  const nlohmann::json link = {
      {"lookup", lookup}, {"pc_key", pc_key}, {"key_mac", std::string(64, '0')}};
  const HttpAnswer linked = request("POST", "/v1/pc/link", "", link.dump());
  ASSERT_EQ(linked.status, 201) << linked.body;
  pc_token = linked.json()["pc_token"].get<std::string>();

  const HttpAnswer polled = request("POST", "/v1/deck/poll", "", attempt.dump());
  ASSERT_EQ(polled.status, 200) << polled.body;
  device_id = polled.json()["device_id"].get<int64_t>();
  device_token = polled.json()["device_token"].get<std::string>();

  Config config;
  config.device_id = device_id;
  config.token = device_token;
  config.pc_key = pc_key;
  ASSERT_TRUE(save_config(data + "/config.json", config).ok());
}

void SyncTest::add_rule(const nlohmann::json& rule) {
  const HttpAnswer answer = request("POST", "/test/rules", "", rule.dump());
  ASSERT_LT(answer.status, 300) << answer.body;
}

// A body that is not JSON parses to a discarded value, for which is_object() is false, so the
// result is an empty list and no exception.
std::vector<nlohmann::json> SyncTest::recorded_requests() {
  const HttpAnswer answer = request("GET", "/test/requests");
  EXPECT_EQ(answer.status, 200);
  const nlohmann::json list = answer.json();
  std::vector<nlohmann::json> requests;
  if (list.is_object() && list["requests"].is_array()) {
    for (const auto& entry : list["requests"]) requests.push_back(entry);
  }
  return requests;
}

void SyncTest::forget_requests() {
  EXPECT_LT(request("DELETE", "/test/requests").status, 300);
}

// Matching by prefix also counts longer paths: "/v1/pc/pieces" includes "/v1/pc/pieces/7/ack".
int SyncTest::count_requests(const std::string& method, const std::string& path_start) {
  int count = 0;
  for (const auto& entry : recorded_requests()) {
    if (entry.value("method", "") == method && entry.value("path", "").starts_with(path_start)) {
      ++count;
    }
  }
  return count;
}

RunResult SyncTest::deck(const std::string& command) const {
  return run(FERROLT_DECK_TESTNET_BINARY,
             {command, "--data", data, "--plugin-files", plugin_files, "--home", home},
             {{"FERROLT_SERVICE_URL", relay.url()}});
}

void SyncTest::write_state(const State& state) const {
  ASSERT_TRUE(save_state(data + "/state.json", state).ok());
}

// A piece that fails to open is reported and skipped before the acknowledgement. Acknowledging
// sends back the sha256 from the listing and expects 204.
std::vector<ReceivedPiece> SyncTest::received(bool acknowledge) {
  std::vector<ReceivedPiece> pieces;
  const HttpAnswer list = pc_request("GET", "/v1/pc/pieces");
  EXPECT_EQ(list.status, 200) << list.body;
  const nlohmann::json listed = list.json();
  if (!listed.is_object() || !listed["pieces"].is_array()) return pieces;
  for (const auto& entry : listed["pieces"]) {
    const int64_t seq = entry["seq"].get<int64_t>();
    const HttpAnswer piece = pc_request("GET", "/v1/pc/pieces/" + std::to_string(seq));
    EXPECT_EQ(piece.status, 200);
    const auto opened = opener::open_piece(pc, device_id, seq, crypto::bytes_of(piece.body));
    EXPECT_TRUE(opened.ok()) << "piece " << seq << ": " << (opened ? "" : opened.error());
    if (!opened) continue;
    pieces.push_back({seq, nlohmann::json::parse(opened->text)});
    if (acknowledge) {
      const nlohmann::json ack = {{"sha256", entry["sha256"]}};
      EXPECT_EQ(
          pc_request("POST", "/v1/pc/pieces/" + std::to_string(seq) + "/ack", ack.dump()).status,
          204);
    }
  }
  return pieces;
}

void SyncTest::apply(Rebuilt& rebuilt, const ReceivedPiece& piece) {
  const nlohmann::json& content = piece.content;
  // Grows the text before replacing, since replace() throws when the offset lies past the end.
  // Pieces may thus come in any order: "cd" at offset 4 of an empty text gives six bytes, the
  // first four NUL until another piece fills them.
  const auto place = [](std::string& into, uint64_t offset, const std::string& bytes) {
    if (into.size() < offset + bytes.size()) into.resize(offset + bytes.size());
    into.replace(offset, bytes.size(), bytes);
  };
  if (content["v"] == 1) {
    const std::string key =
        content["source"].get<std::string>() + "/" + content["file"].get<std::string>();
    place(rebuilt.logs[key], content["offset"].get<uint64_t>(),
          content["lines"].get<std::string>());
    // Excerpts carry no offset, so a later one replaces the earlier one for that game.
    for (const auto& entry : content["game_logs"]) {
      rebuilt.game_logs[entry["game"].get<std::string>()] = entry["lines"].get<std::string>();
    }
  } else {
    const auto& photo = content["photo"];
    const auto bytes = crypto::base64_decode(photo["data"].get<std::string>());
    ASSERT_TRUE(bytes);
    place(rebuilt.photos[photo["name"].get<std::string>()], photo["offset"].get<uint64_t>(),
          std::string(bytes->begin(), bytes->end()));
  }
}

}  // namespace ferrolt::test
