// pair-start, pair-poll and unpair through the test build of the Deck tool
// against the relay on loopback, TLS verified against the test CA.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "network.h"

namespace ferrolt::test {
namespace {

// The digits and the capital letters without I, L, O and U, which makes 32 characters for a code.
// A code with another character fails the match in PairStartRegistersAFreshCode.
const std::string kAlphabet = "[0-9ABCDEFGHJKMNPQRSTVWXYZ]";
const std::string kNoFreeCode = "Could not get a free code. Try again.";
const std::string kNothingPending = "Start the link again.";
const std::string kExpired = "The code expired. Start the link again.";
const std::string kMismatch =
    "The PC's key did not match the code. Nothing was linked: start again and check the code.";

// A pending attempt that is well formed but recognisable. Tests save it first to see whether a
// command keeps, replaces or removes it.
const Pairing kEarlier{"ZZZZZZ", "ZZZZZZZZZZZZ", std::string(43, 'Z'), 1000};

// Members in this order and without spaces, because request bodies are compared as text and not as
// parsed JSON.
std::string link_body(const std::string& lookup, const std::string& poll) {
  return "{\"lookup\":\"" + lookup + "\",\"poll\":\"" + poll + "\"}";
}

// The header names of a request, without those the server library adds
// about the connection itself.
std::set<std::string> header_names(const Recorded& request) {
  std::set<std::string> names;
  for (const auto& [name, value] : request.headers) {
    // rfind with position 0 can match just at the start, so this asks whether the name begins with
    // the prefix.
    if (name.rfind("remote_", 0) != 0 && name.rfind("local_", 0) != 0) names.insert(name);
  }
  return names;
}

// The header names are compared as a whole set, so a header added to the Deck's requests fails
// here even if its value is harmless. A new version number of the tool has to be entered below as
// well.
void expect_link_request(const Recorded& request, const std::string& path, int port) {
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, path);
  EXPECT_EQ(header_names(request),
            (std::set<std::string>{"content-length", "content-type", "host", "user-agent"}));
  EXPECT_EQ(request.headers.at("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(request.headers.at("user-agent"), "Ferrolt-Deck/0.54.1");
  EXPECT_EQ(request.headers.at("content-length"), std::to_string(request.body.size()));
  EXPECT_EQ(request.headers.at("host"), "127.0.0.1:" + std::to_string(port));
}

// Describes an answer for the relay to give, to be passed to rule_for as the action.
nlohmann::json reply(int status, const std::string& body, int times = 1) {
  return {{"status", status}, {"body", body}, {"times", times}};
}

// The rule answers the next times requests to the path, after which the relay answers by itself
// again. PairStartAnswers relies on that: two 409 answers are followed by a normal registration.
nlohmann::json rule_for(const std::string& path, const nlohmann::json& action, int times = 1) {
  return {{"method", "POST"}, {"path", path}, {"times", times}, {"action", action}};
}

// GoogleTest makes a new fixture object for each test, so relay and Deck data start fresh in each
// one. Loops inside a test share them and have to reset what they compare.
class Linking : public ::testing::Test {
 protected:
  Relay relay;
  DeckData deck;
};

TEST_F(Linking, PairStartRegistersAFreshCode) {
  // The creation time is taken in another process, so it can just be bracketed by the clock before
  // and after the run.
  const int64_t before = now_ms_for_test();
  const RunResult result = deck.deck("pair-start", relay.url());
  const int64_t after = now_ms_for_test();
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  const std::string code = line_of(result).at("code");
  EXPECT_TRUE(std::regex_match(code, std::regex(kAlphabet + "{6}-" + kAlphabet + "{4}-" +
                                                kAlphabet + "{4}-" + kAlphabet + "{4}")))
      << code;
  // The match above does not show what else was printed. This pins the output to a single line
  // with these two members.
  EXPECT_EQ(result.out, "{\"code\":\"" + code + "\",\"ok\":true}\n");

  const auto requests = relay.requests();
  ASSERT_EQ(requests.size(), 1u);
  expect_link_request(requests[0], "/v1/deck/pair", relay.port());
  // The stored lookup and secret must be the very parts of the printed code, since the user
  // carries that code to the PC.
  const auto [lookup, secret] = split_code(code);
  const State state = deck.state();
  ASSERT_TRUE(state.pairing);
  EXPECT_EQ(state.pairing->lookup, lookup);
  EXPECT_EQ(state.pairing->secret, secret);
  EXPECT_EQ(requests[0].body, link_body(lookup, state.pairing->poll));
  const auto poll = crypto::base64url_decode(state.pairing->poll);
  // The poll value is 32 bytes written as 43 base64url characters, and it goes into the request
  // together with the lookup.
  ASSERT_TRUE(poll);
  EXPECT_EQ(state.pairing->poll.size(), 43u);
  EXPECT_EQ(poll->size(), 32u);
  EXPECT_GE(state.pairing->created_ms, before);
  EXPECT_LE(state.pairing->created_ms, after);
  // The secret never travels.
  EXPECT_EQ(requests[0].body.find(secret), std::string::npos);

  // A new code replaces the pending one.
  ASSERT_EQ(deck.deck("pair-start", relay.url()).status, 0);
  // Reads the state again after the second run, as the copy above still describes the first
  // attempt.
  EXPECT_NE(deck.state().pairing->lookup, lookup);
}

TEST_F(Linking, PairStartAnswers) {
  struct Case {
    const char* name;
    nlohmann::json action;  // for the next requests to /v1/deck/pair; null: none
    int times;
    std::string error;  // empty: success
    size_t requests;
  };
  // A code in use is retried with a new one up to five attempts, and other failures end the
  // command at once. A message from the relay is shown up to 299 bytes; from 300 on, the status is
  // reported instead. An oversized body still leaves a known status to report, whereas an
  // oversized head or a dropped connection counts as unreachable.
  const Case cases[] = {
      {"five codes in use", reply(409, "{}"), 5, kNoFreeCode, 5},
      {"two codes in use, then free", reply(409, "{}"), 2, "", 3},
      {"a message", reply(500, "{\"message\":\"Down for maintenance.\"}"), 1,
       "Down for maintenance.", 1},
      {"299-byte message", reply(400, "{\"message\":\"" + std::string(299, 'm') + "\"}"), 1,
       std::string(299, 'm'), 1},
      {"300-byte message", reply(400, "{\"message\":\"" + std::string(300, 'm') + "\"}"), 1,
       error_with_status(400), 1},
      {"not JSON", reply(503, "<html>busy</html>"), 1, error_with_status(503), 1},
      {"200 is no registration", reply(200, "{}"), 1, error_with_status(200), 1},
      {"connection dropped", {{"drop", true}}, 1, kUnreachable, 1},
      {"oversized head", {{"oversized_head", true}}, 1, kUnreachable, 1},
      {"oversized body", {{"oversized_body", true}}, 1, error_with_status(400), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The number of requests is checked per case, so those of the case before must not be counted.
    relay.clear();
    State earlier;
    earlier.pairing = kEarlier;
    // Saved anew for each case because a successful one replaces the pairing.
    deck.save(earlier);
    relay.rule(rule_for("/v1/deck/pair", c.action, c.times));

    const RunResult result = deck.deck("pair-start", relay.url());
    const auto requests = relay.requests();
    ASSERT_EQ(requests.size(), c.requests);
    std::set<std::string> lookups;
    for (const auto& request : requests) {
      expect_link_request(request, "/v1/deck/pair", relay.port());
      // A set drops repeated lookups, so its size equals the number of requests just when no
      // attempt reused a code.
      lookups.insert(nlohmann::json::parse(request.body).at("lookup").get<std::string>());
    }
    EXPECT_EQ(lookups.size(), c.requests) << "every attempt draws a new code";
    if (c.error.empty()) {
      EXPECT_EQ(result.status, 0) << result.out;
      // After refused attempts the state must hold the lookup of the last request, the one the
      // relay accepted. Saving an earlier one would leave the Deck polling for a code that was
      // never registered.
      const auto last = nlohmann::json::parse(requests.back().body);
      EXPECT_EQ(deck.state().pairing->lookup, last.at("lookup"));
    } else {
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(error_of(result), c.error);
      EXPECT_EQ(deck.state().pairing, kEarlier) << "an earlier attempt stays";
    }
  }
}

// The port was free a moment ago, so nothing is expected to listen there. The result is the same
// error as for a dropped connection, and the earlier attempt survives.
TEST_F(Linking, PairStartWithoutService) {
  State earlier;
  earlier.pairing = kEarlier;
  deck.save(earlier);
  const RunResult result =
      deck.deck("pair-start", "https://127.0.0.1:" + std::to_string(free_loopback_port()));
  // nlohmann::json sorts object members by name, so "error" is expected before "ok".
  EXPECT_EQ(result.out, nlohmann::json({{"error", kUnreachable}, {"ok", false}}).dump() + "\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(deck.state().pairing, kEarlier);
}

TEST_F(Linking, ProductionBuildIgnoresTheServiceVariable) {
  // Runs the production binary directly with an environment that names the running relay. If it
  // followed that setting, the command would succeed or the relay would have recorded a request.
  const RunResult result = run(FERROLT_DECK_BINARY,
                               {"pair-start", "--data", deck.data, "--plugin-files",
                                deck.dir.path(), "--home", deck.dir.path()},
                               network_env(relay.url()));
  EXPECT_EQ(error_of(result), kUnreachable);
  EXPECT_TRUE(relay.requests().empty());
}

// A pending attempt registered with the relay, and the relay's log cleared.
Pairing start(const Relay& relay, const DeckData& deck) {
  const RunResult started = deck.deck("pair-start", relay.url());
  EXPECT_EQ(started.status, 0) << started.out;
  // Removes the registration from the log, so the callers' request counts cover the poll alone.
  relay.clear();
  // If pair-start left no attempt, callers get an empty one and go on to fail in their own checks,
  // where reading an empty optional would be undefined.
  return deck.state().pairing.value_or(Pairing{});
}

TEST_F(Linking, PairPollAnswers) {
  struct Case {
    const char* name;
    nlohmann::json action;  // null: the relay's own answer (202)
    std::string out;        // the printed line on success
    std::string error;
    bool still_pending;
  };
  // What decides is whether the relay answered. 202 means keep waiting, and without a complete
  // answer the attempt stays so that the poll can be repeated. The other statuses here end it,
  // even a 500 that may pass.
  const Case cases[] = {
      {"not linked yet", nullptr, "{\"linked\":false,\"ok\":true}\n", "", true},
      {"gone", reply(404, "{\"message\":\"No such link attempt.\"}"), "", "No such link attempt.",
       false},
      {"not JSON", reply(500, "oops"), "", error_with_status(500), false},
      {"300-byte message", reply(410, "{\"message\":\"" + std::string(300, 'x') + "\"}"), "",
       error_with_status(410), false},
      {"201 is no answer", reply(201, "{}"), "", error_with_status(201), false},
      {"connection dropped", {{"drop", true}}, "", kUnreachable, true},
      {"oversized head", {{"oversized_head", true}}, "", kUnreachable, true},
  };
  // The Deck is already linked while a new attempt is pending. This shows that the old link keeps
  // working until a new one is confirmed.
  Config linked_before;
  linked_before.device_id = 3;
  linked_before.token = std::string(43, 't');
  linked_before.pc_key = fresh_pc_key();
  linked_before.photos_off = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    deck.save(linked_before);
    // Has to come after the save and before the rule: pair-start runs on the saved data, and start
    // clears the relay at its end.
    const Pairing pending = start(relay, deck);
    if (!c.action.is_null()) relay.rule(rule_for("/v1/deck/poll", c.action));

    const RunResult result = deck.deck("pair-poll", relay.url());
    const auto requests = relay.requests();
    ASSERT_EQ(requests.size(), 1u);
    expect_link_request(requests[0], "/v1/deck/poll", relay.port());
    EXPECT_EQ(requests[0].body, link_body(pending.lookup, pending.poll));
    if (c.error.empty()) {
      EXPECT_EQ(result.out, c.out);
    } else {
      EXPECT_EQ(error_of(result), c.error);
      EXPECT_EQ(result.status, 1);
    }
    // The pending flag is read from the saved state, since the next poll is a new process that
    // knows nothing else of this one.
    EXPECT_EQ(deck.state().pairing.has_value(), c.still_pending);
    EXPECT_EQ(deck.config(), linked_before) << "a failed poll never touches the link";
  }
}

TEST_F(Linking, PairPollChecksTheConfirmation) {
  const std::string token(43, 'T');
  struct Case {
    const char* name;
    // Builds the 200 body from the pending attempt and a valid PC key.
    std::function<std::string(const Pairing&, const std::string& pc_key)> body;
    std::optional<int64_t> device_id;  // linked with this id; nothing: rejected
  };
  // device_id is a JSON value so that cases can pass a fraction, a text or a number that is too
  // large through the same helper.
  const auto answer = [](const std::string& device_token, const nlohmann::json& device_id,
                         const std::string& pc_key, const std::string& key_mac) {
    return nlohmann::json{{"device_token", device_token},
                          {"device_id", device_id},
                          {"pc_key", pc_key},
                          {"key_mac", key_mac}}
        .dump();
  };
  // The mac is keyed with the secret, which the Deck does not send to the relay. A matching mac
  // therefore shows that the sender of the key knows the code, and a key swapped on the way is
  // noticed.
  const auto mac = [](const Pairing& p, const std::string& key) {
    return crypto::pairing_mac(p.secret, p.lookup, key);
  };
  const auto upper = [](std::string text) {
    // toupper takes an int that must fit an unsigned char, so a negative char has to be cast
    // first.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  };
  // Each rejected body is meant to have one fault. Where the fault is in the token, the id or the
  // key text, the mac is still computed correctly over what is sent, so the refusal cannot come
  // from the mac check.
  const Case cases[] = {
      {"right",
       [&](const Pairing& p, const std::string& k) { return answer(token, 12, k, mac(p, k)); }, 12},
      {"negative id",
       [&](const Pairing& p, const std::string& k) { return answer(token, -7, k, mac(p, k)); }, -7},
      {"other members ignored",
       [&](const Pairing& p, const std::string& k) {
         auto body = nlohmann::json::parse(answer(token, 4, k, mac(p, k)));
         body["extra"] = {1, 2};
         return body.dump();
       },
       4},
      {"mac over another key",
       [&](const Pairing& p, const std::string& k) {
         // The key here is valid and so is the mac, but the mac belongs to another key made on the
         // spot.
         return answer(token, 12, k, mac(p, fresh_pc_key()));
       },
       std::nullopt},
      {"mac with another secret",
       [&](const Pairing& p, const std::string& k) {
         return answer(token, 12, k, crypto::pairing_mac("AAAAAAAAAAAA", p.lookup, k));
       },
       std::nullopt},
      {"upper-case mac",
       [&](const Pairing& p, const std::string& k) {
         // The same digits in capitals are refused, so the mac is compared as exact text.
         return answer(token, 12, k, upper(mac(p, k)));
       },
       std::nullopt},
      {"empty mac", [&](const Pairing&, const std::string& k) { return answer(token, 12, k, ""); },
       std::nullopt},
      {"42-byte token",
       [&](const Pairing& p, const std::string& k) {
         return answer(token.substr(1), 12, k, mac(p, k));
       },
       std::nullopt},
      {"44-byte token",
       [&](const Pairing& p, const std::string& k) {
         return answer(token + "T", 12, k, mac(p, k));
       },
       std::nullopt},
      {"fractional id",
       [&](const Pairing& p, const std::string& k) { return answer(token, 1.5, k, mac(p, k)); },
       std::nullopt},
      {"id as text",
       [&](const Pairing& p, const std::string& k) { return answer(token, "12", k, mac(p, k)); },
       std::nullopt},
      {"id beyond 64 bits",
       [&](const Pairing& p, const std::string& k) {
         // This is 2^63, one more than the largest int64_t. Read into that type it would wrap to a
         // negative id instead of being refused.
         return answer(token, 9223372036854775808ull, k, mac(p, k));
       },
       std::nullopt},
      {"no id",
       [&](const Pairing& p, const std::string& k) {
         auto body = nlohmann::json::parse(answer(token, 1, k, mac(p, k)));
         body.erase("device_id");
         return body.dump();
       },
       std::nullopt},
      {"key with padding",
       [&](const Pairing& p, const std::string& k) {
         // The mac is made over the padded text and so matches it. Just the rule for the key's
         // form, 43 characters without "=", can refuse this.
         const std::string padded = k + "=";
         return answer(token, 12, padded, mac(p, padded));
       },
       std::nullopt},
      {"not JSON", [&](const Pairing&, const std::string&) { return std::string("linked!"); },
       std::nullopt},
      {"an array",
       [&](const Pairing& p, const std::string& k) {
         // The right values in the right order, but without names: the answer has to be an object.
         return nlohmann::json::array({token, 12, k, mac(p, k)}).dump();
       },
       std::nullopt},
  };

  Config before;
  before.photos_off = true;
  // The progress fields are given values that differ from their defaults, so that both a missed
  // reset and an unwanted one show up in the comparison.
  State progress;
  progress.offsets = {{"native/FerroltETS2-20261201.jsonl", 77}};
  progress.next_seq = 9;
  progress.game_logs = {{"eut2", 5}};
  progress.last_upload_ms = 11;
  progress.last_error = "earlier";
  progress.photos = {{"a.png", PhotoSent{1, 2, "ab", 1}}};
  progress.photos_since_ms = 13;
  progress.pc_photos = false;
  progress.last_photo_ms = 14;

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    deck.save(before);
    // Saved without a pairing; start adds one and must leave the rest of the progress as it is, or
    // the comparisons below fail.
    deck.save(progress);
    const Pairing pending = start(relay, deck);
    const std::string pc_key = fresh_pc_key();
    // The rule can be set just now, as its body depends on the attempt that start has registered.
    relay.rule(rule_for("/v1/deck/poll", reply(200, c.body(pending, pc_key))));

    const RunResult result = deck.deck("pair-poll", relay.url());
    const State state = deck.state();
    const Config config = deck.config();
    EXPECT_FALSE(state.pairing) << "the attempt is over either way";
    if (c.device_id) {
      EXPECT_EQ(result.out, "{\"linked\":true,\"ok\":true}\n");
      EXPECT_EQ(config.device_id, c.device_id);
      EXPECT_EQ(config.token, token);
      EXPECT_EQ(config.pc_key, pc_key);
      // The photo switch is the user's setting and not part of the link, so linking must carry it
      // over.
      EXPECT_TRUE(config.photos_off);
      // A new link starts from nothing: offsets, game logs, photos sent, the sequence number and
      // the PC's photo settings are dropped, as they describe what the former PC received. The
      // last upload and photo times and the last error stay.
      State expected = progress;
      expected.offsets.clear();
      expected.game_logs.clear();
      expected.photos.clear();
      expected.next_seq = 0;
      expected.photos_since_ms.reset();
      expected.pc_photos.reset();
      EXPECT_EQ(state, expected);
    } else {
      EXPECT_EQ(error_of(result), kMismatch);
      EXPECT_EQ(config, before);
      // progress has no pairing, so this also says that the attempt is the one thing a rejected
      // confirmation removes from the state.
      State expected = progress;
      EXPECT_EQ(state, expected);
      // A second poll cannot try the same code again. After a mismatch the user has to start over
      // with a new secret.
      EXPECT_EQ(error_of(deck.deck("pair-poll", relay.url())), kNothingPending);
    }
  }
}

TEST_F(Linking, PairPollNeedsAPendingAttemptYoungerThanTenMinutes) {
  EXPECT_EQ(error_of(deck.deck("pair-poll", relay.url())), kNothingPending);

  State state;
  state.pairing = Pairing{"ABCDEF", "GHJKMNPQRSTV", std::string(43, 'p'), 0};
  // Ten minutes are 600000 ms, so this attempt is one millisecond too old. Time passing before the
  // command runs only makes it older, which keeps the case stable.
  state.pairing->created_ms = now_ms_for_test() - 600001;
  deck.save(state);
  EXPECT_EQ(error_of(deck.deck("pair-poll", relay.url())), kExpired);
  // Expiry also removes the attempt, which is why the state is saved again below before the next
  // poll.
  EXPECT_FALSE(deck.state().pairing);
  EXPECT_TRUE(relay.requests().empty()) << "an expired code is not sent";

  // Well inside the ten minutes the poll goes out.
  state.pairing->created_ms = now_ms_for_test() - 590000;
  deck.save(state);
  // The relay has not registered this hand-made code, so its own answer would not be "not linked
  // yet". The rule supplies the 202.
  relay.rule(rule_for("/v1/deck/poll", reply(202, "{}")));
  EXPECT_EQ(deck.deck("pair-poll", relay.url()).out, "{\"linked\":false,\"ok\":true}\n");
  EXPECT_EQ(relay.requests().size(), 1u);
  // The comparison includes created_ms: polling must not renew the ten minutes.
  EXPECT_EQ(deck.state().pairing, state.pairing);
}

TEST_F(Linking, UnpairForgetsTheLinkLocally) {
  // With nothing linked, unpair still succeeds, so it can be repeated without harm.
  EXPECT_EQ(deck.deck("unpair", relay.url()).out, "{\"ok\":true}\n");

  Config config;
  config.device_id = 1;
  config.token = std::string(43, 't');
  config.pc_key = fresh_pc_key();
  config.photos_off = true;
  deck.save(config);
  State state;
  state.pairing = kEarlier;
  state.next_seq = 4;
  state.last_error = "kept";
  deck.save(state);

  const RunResult result = deck.deck("unpair", relay.url());
  EXPECT_EQ(result.out, "{\"ok\":true}\n");
  // A default Config with the photo switch set: id, token and key must all be gone, and the
  // setting must remain.
  Config unlinked;
  unlinked.photos_off = true;
  EXPECT_EQ(deck.config(), unlinked);
  // Only the pending attempt leaves the state. The sequence number and the last error stay, and it
  // is the next successful link that resets the progress.
  State expected = state;
  expected.pairing.reset();
  EXPECT_EQ(deck.state(), expected);
  // The relay was reachable and its URL was given, so an empty log shows that unpair works without
  // telling the service.
  EXPECT_TRUE(relay.requests().empty());
}

// Goes through the link from both sides with link_deck, then checks what each side holds and what
// the relay accepts.
TEST_F(Linking, WholeLinkGivesATokenOnlyThisDeckHolds) {
  const Linked linked = link_deck(relay, deck);
  const Config config = deck.config();
  ASSERT_TRUE(config.token);
  EXPECT_EQ(config.token->size(), 43u);
  EXPECT_EQ(config.device_id, linked.device_id);
  EXPECT_EQ(config.pc_key, linked.pc_key);
  EXPECT_FALSE(deck.state().pairing);
  // The relay hands out separate tokens. The two status calls below show that the Deck's one opens
  // the Deck's path and the PC's is refused there with 401.
  EXPECT_NE(*config.token, linked.pc_token);

  EXPECT_EQ(relay.call("GET", "/v1/deck/status", "", *config.token).status, 200);
  EXPECT_EQ(relay.call("GET", "/v1/deck/status", "", linked.pc_token).status, 401);
  // Neither the token nor the secret was ever sent by the Deck.
  for (const auto& request : relay.requests()) {
    // The log also holds the PC's requests and the test's own status calls, so the search is
    // limited to POST requests below /v1/deck/.
    if (request.path.rfind("/v1/deck/", 0) != 0 || request.method != "POST") continue;
    EXPECT_EQ(request.body.find(*config.token), std::string::npos);
  }
  // The next poll has nothing to ask.
  EXPECT_EQ(error_of(deck.deck("pair-poll", relay.url())), kNothingPending);
}

}  // namespace
}  // namespace ferrolt::test
