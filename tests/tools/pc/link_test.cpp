// ferrolt-pc key, link and photos through the built binary against the
// relay on loopback.
#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "pc_fixture.h"

namespace ferrolt::test {
namespace {

// Expects exactly one line feed, as the last byte, so extra output lines fail here. Empty output
// gets past that comparison, because both sides wrap to npos, but then makes parse throw.
nlohmann::json line_of(const RunResult& result) {
  EXPECT_EQ(result.out.find('\n'), result.out.size() - 1) << result.out;
  return nlohmann::json::parse(result.out);
}

// Runs the command twice on one data folder: the first run creates the key, and the second must
// load the same one.
TEST(PcKey, IsMadeOnceKeptPrivateAndNeverPrinted) {
  PcFixture pc;
  const RunResult first = pc.pc({"key"});
  ASSERT_EQ(first.status, 0) << first.out;
  const auto printed = line_of(first);
  EXPECT_EQ(printed["ok"], true);
  const std::string key_text = printed["pc_key"];
  // 32 bytes are 256 bits, which at 6 bits a character take 43 characters of unpadded base64url.
  EXPECT_EQ(key_text.size(), 43u);

  const auto file = nlohmann::json::parse(*read_file(pc.data + "/key.json"));
  const std::string secret = file.at("secret_key");
  EXPECT_EQ(file.at("public_key"), key_text);
  EXPECT_EQ(file_mode(pc.data + "/key.json"), 0600u);
  EXPECT_EQ(file_mode(pc.data), 0700u);

  const RunResult second = pc.pc({"key"});
  EXPECT_EQ(line_of(second)["pc_key"], key_text);
  // Both runs are searched on both streams, since the secret could leak while being made or while
  // being loaded.
  for (const RunResult* run : {&first, &second}) {
    EXPECT_EQ(run->out.find(secret), std::string::npos);
    EXPECT_EQ(run->err.find(secret), std::string::npos);
  }
  // The secret key must match the public one.
  const auto secret_bytes = crypto::base64url_decode(secret);
  // The span below has a fixed extent of 32, so a shorter decoded key must stop the test before it
  // is built.
  ASSERT_TRUE(secret_bytes && secret_bytes->size() == 32);
  crypto::Key secret_key(std::span<const uint8_t, 32>(secret_bytes->data(), 32));
  EXPECT_EQ(crypto::base64url_encode(crypto::x25519_base(secret_key)), key_text);
}

// Each damaged text replaces the whole file, so the cases don't depend on one another.
TEST(PcKey, DamagedKeyFileIsReportedAndKept) {
  PcFixture pc;
  ASSERT_EQ(pc.pc({"key"}).status, 0);
  const std::string path = pc.data + "/key.json";
  auto record = nlohmann::json::parse(*read_file(path));
  // A well-formed key of the right length that doesn't belong to the stored public key. Only
  // deriving the public key and comparing the two can reveal this damage.
  const std::string other = crypto::base64url_encode(std::vector<uint8_t>(32, 7));
  const std::string cases[] = {
      "", "{", "{}",
      nlohmann::json{{"public_key", record["public_key"]}, {"secret_key", other}}.dump()};
  for (const std::string& damaged : cases) {
    write_file(path, damaged);
    const RunResult result = pc.pc({"key"});
    EXPECT_EQ(result.status, 1) << damaged;
    EXPECT_NE(line_of(result)["error"].get<std::string>().find("damaged"), std::string::npos);
    // The file must stay byte for byte as it was: replacing it with a new key would lose whatever
    // could still be recovered from it.
    EXPECT_EQ(*read_file(path), damaged);
  }
}

// Plays the Deck with direct relay requests and the PC with the real binary. The order matters:
// the Deck posts its attempt, polls while unanswered (202), the PC links, and the next poll
// returns the answer (200).
TEST(PcLink, CorrectCodeLinksAndTheDeckAcceptsTheKey) {
  PcFixture pc;
  const FreshCode code = fresh_code();
  const std::string attempt = nlohmann::json{{"lookup", code.lookup}, {"poll", code.poll}}.dump();
  ASSERT_EQ(pc.relay.request("POST", "/v1/deck/pair", std::nullopt, attempt).status, 201);
  EXPECT_EQ(pc.relay.request("POST", "/v1/deck/poll", std::nullopt, attempt).status, 202);

  const RunResult linked = pc.pc({"link", code.displayed});
  ASSERT_EQ(linked.status, 0) << linked.out;
  const auto printed = line_of(linked);

  const HttpAnswer polled = pc.relay.request("POST", "/v1/deck/poll", std::nullopt, attempt);
  ASSERT_EQ(polled.status, 200);
  const auto answer = nlohmann::json::parse(polled.body);
  const std::string pc_key = line_of(pc.pc({"key"}))["pc_key"];
  EXPECT_EQ(answer["pc_key"], pc_key);
  // The MAC is recomputed from the code's secret, which the attempt posted above does not contain.
  // A match therefore ties the PC key to the code that was typed in.
  EXPECT_TRUE(crypto::mac_matches(crypto::pairing_mac(code.secret, code.lookup, pc_key),
                                  answer["key_mac"].get<std::string>()));
  // Comparing the whole object also rules out additional members, such as the token.
  EXPECT_EQ(printed, (nlohmann::json{{"device_id", answer["device_id"]}, {"ok", true}}));

  const auto link = nlohmann::json::parse(*read_file(pc.data + "/link.json"));
  EXPECT_EQ(link["device_id"], answer["device_id"]);
  EXPECT_EQ(file_mode(pc.data + "/link.json"), 0600u);
  const std::string token = link["pc_token"];
  EXPECT_EQ(linked.out.find(token), std::string::npos);
  EXPECT_EQ(linked.err.find(token), std::string::npos);
  // Shows that the stored token really works at the relay.
  EXPECT_EQ(pc.relay.request("GET", "/v1/pc/pieces", token).status, 200);
}

TEST(PcLink, CodeTakesEitherCaseAndOptionalHyphens) {
  PcFixture pc;
  // Form 0 is the code as displayed, form 1 is lower case with hyphens, and form 2 is lower case
  // without them.
  for (int form = 0; form < 3; ++form) {
    // Each form needs its own code, because one that has been answered can't be linked again.
    const FreshCode code = fresh_code();
    const std::string attempt = nlohmann::json{{"lookup", code.lookup}, {"poll", code.poll}}.dump();
    ASSERT_EQ(pc.relay.request("POST", "/v1/deck/pair", std::nullopt, attempt).status, 201);
    std::string typed = code.displayed;
    if (form >= 1) {
      // The cast to unsigned char matters because tolower is undefined for negative values other
      // than EOF.
      for (char& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (form == 2) std::erase(typed, '-');
    const RunResult linked = pc.pc({"link", typed});
    ASSERT_EQ(linked.status, 0) << typed << " " << linked.out;
    const HttpAnswer polled = pc.relay.request("POST", "/v1/deck/poll", std::nullopt, attempt);
    ASSERT_EQ(polled.status, 200) << typed;
    const auto answer = nlohmann::json::parse(polled.body);
    EXPECT_TRUE(crypto::mac_matches(
        crypto::pairing_mac(code.secret, code.lookup, answer["pc_key"].get<std::string>()),
        answer["key_mac"].get<std::string>()))
        << typed;
  }
}

TEST(PcLink, BadCodesAreRefusedBeforeAnyRequest) {
  TempDir dir;
  // A valid code has 18 characters in groups of 6, 4, 4 and 4, so the first lengths tried fall
  // just either side of it.
  const char* codes[] = {
      "",
      "ABCDEF-GHJK-MNPQ-RST",     // 17 characters
      "ABCDEF-GHJK-MNPQ-RSTVW",   // 19
      "ABCDEF-GHJK-MNPQ-RSTI",    // I is not in the alphabet
      "ABCDEF-GHJK-MNPQ-RSTO",    // nor O
      "ABCDEL-GHJK-MNPQ-RSTV",    // nor L
      "ABCDEU-GHJK-MNPQ-RSTV",    // nor U
      "ABCDEF GHJK MNPQ RSTV",    // spaces
      "ABCDEF_GHJK_MNPQ_RSTV",    // another separator
      "ÄBCDEF-GHJK-MNPQ-RSTV",    // beyond ASCII
      "ABCDEF-GHJK-MNPQ-RSTV\n",  // a line feed
  };
  for (const char* code : codes) {
    // An unreachable relay: a request would show up as another message.
    const RunResult result = run(FERROLT_PC_BINARY, {"link", code, "--data", dir / "data",
                                                     "--relay", "https://127.0.0.1:1"});
    EXPECT_EQ(result.status, 1) << code;
    const auto printed = nlohmann::json::parse(result.out);
    EXPECT_EQ(printed["ok"], false);
    // The wording is what proves that the code itself was rejected; exit status 1 alone would also
    // fit a failed connection.
    EXPECT_NE(printed["error"].get<std::string>().find("The code must be"), std::string::npos)
        << code << ": " << result.out;
  }
}

// The first code was never posted by a Deck; the second has already been used by link().
TEST(PcLink, UnknownAndAlreadyAnsweredCodesAreFailures) {
  PcFixture pc;
  const RunResult unknown = pc.pc({"link", fresh_code().displayed});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(line_of(unknown)["error"].get<std::string>().find("No Deck is waiting"),
            std::string::npos);
  EXPECT_FALSE(exists(pc.data + "/link.json"));

  const DeckLink deck = pc.link();
  const std::string link_before = *read_file(pc.data + "/link.json");
  const RunResult again = pc.pc({"link", deck.code});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(line_of(again)["error"].get<std::string>().find("already answered"), std::string::npos);
  // A failed attempt must leave the existing link as it was, or the PC would lose its working
  // token.
  EXPECT_EQ(*read_file(pc.data + "/link.json"), link_before);
}

// Status 2 marks a malformed command line, while the last two runs show that an unknown command or
// an unaccepted relay address gives 1.
TEST(PcUsage, MissingPartsAreUsageErrors) {
  PcFixture pc;
  // These go straight to the binary, so only the options listed here are passed. The last entry
  // has one value too many rather than a missing part.
  const std::vector<std::vector<std::string>> usages = {
      {},
      {"key"},
      {"link", "--data", pc.data},
      {"link", "--data", pc.data, "--relay"},
      {"receive", "--data", pc.data, "--relay", pc.relay.url()},
      {"photos", "--data", pc.data, "--relay", pc.relay.url()},
      {"photos", "on", "off", "--data", pc.data, "--relay", pc.relay.url()},
  };
  for (const auto& args : usages) {
    const RunResult result = run(FERROLT_PC_BINARY, args);
    EXPECT_EQ(result.status, 2) << testing::PrintToString(args);
    EXPECT_EQ(nlohmann::json::parse(result.out)["ok"], false);
  }
  const RunResult unknown = pc.pc({"fetch"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(line_of(unknown)["error"], "unknown command fetch");
  // The command line is complete, so this failure concerns the plain HTTP address and not the
  // usage.
  const RunResult plain_http =
      run(FERROLT_PC_BINARY, {"photos", "on", "--data", pc.data, "--relay", "http://127.0.0.1:1"});
  EXPECT_EQ(plain_http.status, 1);
}

TEST(PcPhotos, SwitchReachesTheDeck) {
  PcFixture pc;
  EXPECT_EQ(pc.pc({"photos", "off"}).status, 1);  // not linked yet
  const DeckLink deck = pc.link();
  // Going off, on and off again shows that the switch works in both directions and doesn't stick.
  for (const bool wanted : {false, true, false}) {
    const RunResult result = pc.pc({"photos", wanted ? "on" : "off"});
    ASSERT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(line_of(result), (nlohmann::json{{"ok", true}, {"photos", wanted}}));
    // Read with the Deck's own token, so this checks what the Deck would be told and not just what
    // the PC printed.
    const HttpAnswer status = pc.relay.request("GET", "/v1/deck/status", deck.device_token);
    ASSERT_EQ(status.status, 200);
    EXPECT_EQ(nlohmann::json::parse(status.body)["photos"], wanted);
  }
  EXPECT_EQ(pc.pc({"photos", "maybe"}).status, 1);
}

}  // namespace
}  // namespace ferrolt::test
