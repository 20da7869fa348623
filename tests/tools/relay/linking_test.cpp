// Pairing, polling and linking through the running relay.
#include "relay_fixture.h"

namespace ferrolt::test {
namespace {

using Linking = RelayFixture;

// Pairing and polling take the same two fields, so one body serves both: a poll finds its attempt
// only when lookup and poll token both equal those it was paired with.
json attempt(const std::string& lookup, const std::string& poll = kPoll) {
  return json{{"lookup", lookup}, {"poll", poll}};
}

// The defaults are well formed, so a test that spoils one argument knows which field caused the
// refusal.
json link_body(const std::string& lookup, const std::string& pc_key = kPcKey,
               const std::string& key_mac = kKeyMac) {
  return json{{"lookup", lookup}, {"pc_key", pc_key}, {"key_mac", key_mac}};
}

// The second request brings another poll token, so the 409 depends on the lookup alone. ABCDEG,
// one letter away, is still free.
TEST_F(Linking, PairRegistersOnceThenTheLookupIsInUse) {
  const HttpsAnswer first = post_json("/v1/deck/pair", attempt("ABCDEF"));
  EXPECT_EQ(first.status, 201);
  EXPECT_EQ(json::parse(first.body), json::object());
  const HttpsAnswer again = post_json("/v1/deck/pair", attempt("ABCDEF", std::string(43, 'Q')));
  EXPECT_EQ(again.status, 409);
  EXPECT_TRUE(has_message(again));
  EXPECT_EQ(post_json("/v1/deck/pair", attempt("ABCDEG")).status, 201);
}

// Many of these bodies carry the valid lookup ABCDEF, so the 201 at the end would turn into a 409
// if a refused body had left an attempt behind.
TEST_F(Linking, MalformedPairBodiesGet400) {
  // The cases go from bodies that are no JSON object, through missing and mistyped fields, to
  // wrong lengths and characters. Dropping one character of kPoll and adding "=" or "+" keeps the
  // length at 43, so only a check of the alphabet can refuse those. The last body lacks its
  // closing brace.
  const std::string cases[] = {
      "",
      "not json",
      "[]",
      R"({"lookup":"ABCDEF"})",
      R"({"poll":")" + kPoll + R"("})",
      R"({"lookup":123456,"poll":")" + kPoll + R"("})",
      attempt("ABCDE").dump(),
      attempt("ABCDEFG").dump(),
      attempt("abcdef").dump(),
      attempt("ABCDEI").dump(),  // I, L, O and U are not in the alphabet
      attempt("ABCDEU").dump(),
      attempt("ABC'--").dump(),
      attempt("../../").dump(),
      attempt("ABCDEF", kPoll.substr(1)).dump(),
      attempt("ABCDEF", kPoll + "P").dump(),
      attempt("ABCDEF", kPoll.substr(1) + "=").dump(),
      attempt("ABCDEF", kPoll.substr(1) + "+").dump(),
      attempt("ABCDEF", kPoll.substr(1) + "\x01").dump(),
      R"({"lookup":"ABCDEF","poll":")" + kPoll + R"(")",
  };
  for (const std::string& body : cases) {
    // Sent as raw text, since several of these bodies are not JSON and could not be built as a
    // json value.
    const HttpsAnswer answer =
        call("POST", "/v1/deck/pair", body, {{"Content-Type", "application/json"}});
    EXPECT_EQ(answer.status, 400) << body;
    EXPECT_TRUE(has_message(answer)) << body;
  }
  // Nothing of it was registered.
  EXPECT_EQ(post_json("/v1/deck/pair", attempt("ABCDEF")).status, 201);
}

TEST_F(Linking, PollWaitsUntilThePcLinksThenGivesTheLink) {
  ASSERT_EQ(post_json("/v1/deck/pair", attempt("ABCDEF")).status, 201);
  const HttpsAnswer waiting = post_json("/v1/deck/poll", attempt("ABCDEF"));
  EXPECT_EQ(waiting.status, 202);
  EXPECT_EQ(json::parse(waiting.body), json::object());

  const HttpsAnswer linked = post_json("/v1/pc/link", link_body("ABCDEF"));
  ASSERT_EQ(linked.status, 201) << linked.body;
  const json link = json::parse(linked.body);
  // Ids count from 1, so this holds only on a relay that has linked no device before.
  EXPECT_EQ(link["device_id"], 1);
  ASSERT_TRUE(link["pc_token"].is_string());
  EXPECT_EQ(link["pc_token"].get<std::string>().size(), 43u);

  const HttpsAnswer polled = post_json("/v1/deck/poll", attempt("ABCDEF"));
  ASSERT_EQ(polled.status, 200) << polled.body;
  const json poll = json::parse(polled.body);
  EXPECT_EQ(poll["device_id"], 1);
  EXPECT_EQ(poll["pc_key"], kPcKey);
  EXPECT_EQ(poll["key_mac"], kKeyMac);
  const std::string token = poll["device_token"].get<std::string>();
  EXPECT_EQ(token.size(), 43u);
  // Deck and PC each get a token of their own; the Deck's is first handed out by the poll, not by
  // the link.
  EXPECT_NE(token, link["pc_token"].get<std::string>());
  EXPECT_EQ(with_token("GET", "/v1/deck/status", token).status, 200);
}

// The attempt stays pollable after it has been answered, so a Deck that lost the answer can ask
// again. Only the newest device token works: the earlier one drops to 401 as soon as the second
// poll is answered.
TEST_F(Linking, EachAnsweredPollMintsAFreshTokenAndRetiresTheOldOne) {
  const LinkedDevice device = link_test_device(relay.url(), "ABCDEF");
  const HttpsAnswer again = post_json("/v1/deck/poll", attempt("ABCDEF", device.poll));
  ASSERT_EQ(again.status, 200);
  const std::string fresh = json::parse(again.body)["device_token"].get<std::string>();
  EXPECT_NE(fresh, device.device_token);
  EXPECT_EQ(with_token("GET", "/v1/deck/status", device.device_token).status, 401);
  EXPECT_EQ(with_token("GET", "/v1/deck/status", fresh).status, 200);
  // The PC's token is untouched.
  EXPECT_EQ(with_token("GET", "/v1/pc/status", device.pc_token).status, 200);
}

TEST_F(Linking, PollOfAnUnknownAttemptOrWithAnotherPollTokenGets404) {
  ASSERT_EQ(post_json("/v1/deck/pair", attempt("ABCDEF")).status, 201);
  // An unknown lookup, a wrong poll token and one wrong only in its last character get the same
  // 404. Unlike pairing, polling also answers 404 to a malformed lookup, as long as it is a
  // string.
  const json cases[] = {
      attempt("ABCDEG"),
      attempt("ABCDEF", std::string(43, 'Q')),
      attempt("ABCDEF", kPoll.substr(0, 42) + "Q"),
      attempt("' OR 1=1 --"),
      attempt("%", kPoll),
  };
  for (const json& body : cases) {
    const HttpsAnswer answer = post_json("/v1/deck/poll", body);
    EXPECT_EQ(answer.status, 404) << body;
    EXPECT_TRUE(has_message(answer));
  }
  // These fail before any lookup, as the body is no object or its fields are not strings, hence
  // 400 instead of 404.
  for (const std::string body : {"", "{", "[1]", R"({"lookup":1,"poll":2})"}) {
    const HttpsAnswer answer = call("POST", "/v1/deck/poll", body);
    EXPECT_EQ(answer.status, 400) << body;
    EXPECT_TRUE(has_message(answer));
  }
  // The attempt is still waiting: failed polls neither use it up nor end it.
  EXPECT_EQ(post_json("/v1/deck/poll", attempt("ABCDEF")).status, 202);
}

// The refused links come before the good one and name the same lookup, so the later 201 shows that
// a 400 leaves the attempt open. The ids 1 and 2 show that neither the refused links nor the
// repeated one took a number.
TEST_F(Linking, LinkStatuses) {
  EXPECT_EQ(post_json("/v1/pc/link", link_body("ABCDEF")).status, 404);
  ASSERT_EQ(post_json("/v1/deck/pair", attempt("ABCDEF")).status, 201);
  ASSERT_EQ(post_json("/v1/deck/pair", attempt("ABCDEG")).status, 201);

  // Lengths of 42 and 44, then two keys of the right length with a character outside the accepted
  // alphabet.
  const std::string bad_keys[] = {kPcKey.substr(1), kPcKey + "A", kPcKey.substr(1) + "=",
                                  kPcKey.substr(1) + "/"};
  for (const std::string& key : bad_keys) {
    const HttpsAnswer answer = post_json("/v1/pc/link", link_body("ABCDEF", key));
    EXPECT_EQ(answer.status, 400) << key;
    EXPECT_TRUE(has_message(answer));
  }
  // A MAC is exactly 64 lowercase hex digits: one too few, one too many, upper case, and a "g" in
  // the last place.
  const std::string bad_macs[] = {std::string(63, 'e'), std::string(65, 'e'), std::string(64, 'E'),
                                  std::string(63, 'e') + "g"};
  for (const std::string& mac : bad_macs) {
    EXPECT_EQ(post_json("/v1/pc/link", link_body("ABCDEF", kPcKey, mac)).status, 400) << mac;
  }
  EXPECT_EQ(call("POST", "/v1/pc/link", "{}").status, 400);

  const HttpsAnswer first = post_json("/v1/pc/link", link_body("ABCDEF"));
  ASSERT_EQ(first.status, 201);
  EXPECT_EQ(json::parse(first.body)["device_id"], 1);
  const HttpsAnswer twice = post_json("/v1/pc/link", link_body("ABCDEF"));
  EXPECT_EQ(twice.status, 409);
  EXPECT_TRUE(has_message(twice));
  const HttpsAnswer second = post_json("/v1/pc/link", link_body("ABCDEG"));
  ASSERT_EQ(second.status, 201);
  EXPECT_EQ(json::parse(second.body)["device_id"], 2);
}

// ABCDEF stays unlinked and ABCDEG is linked, because both kinds of attempt have to expire.
TEST_F(Linking, AttemptsExpireAfterTenMinutesOfTheRelaysClock) {
  ASSERT_EQ(post_json("/v1/deck/pair", attempt("ABCDEF")).status, 201);
  ASSERT_EQ(post_json("/v1/deck/pair", attempt("ABCDEG")).status, 201);
  ASSERT_EQ(post_json("/v1/pc/link", link_body("ABCDEG")).status, 201);
  // 590 s is 10 s short of the limit: the lookup is still in use and both attempts still answer
  // polls.
  ASSERT_EQ(post_json("/test/clock", {{"advance_ms", 590000}}).status, 200);
  EXPECT_EQ(post_json("/v1/deck/poll", attempt("ABCDEF")).status, 202);
  EXPECT_EQ(post_json("/v1/deck/pair", attempt("ABCDEF")).status, 409);
  EXPECT_EQ(post_json("/v1/deck/poll", attempt("ABCDEG")).status, 200);

  // The advances add up: 590000 + 10001 = 600001 ms, just past ten minutes. The polls and the
  // refused pairing at 590 s must not have renewed anything, or these would not be 404.
  ASSERT_EQ(post_json("/test/clock", {{"advance_ms", 10001}}).status, 200);
  EXPECT_EQ(post_json("/v1/deck/poll", attempt("ABCDEF")).status, 404);
  EXPECT_EQ(post_json("/v1/pc/link", link_body("ABCDEF")).status, 404);
  EXPECT_EQ(post_json("/v1/deck/poll", attempt("ABCDEG")).status, 404);
  // The lookup is free again, for a new attempt with its own poll token.
  const std::string other_poll(43, 'Z');
  EXPECT_EQ(post_json("/v1/deck/pair", attempt("ABCDEF", other_poll)).status, 201);
  EXPECT_EQ(post_json("/v1/deck/poll", attempt("ABCDEF", other_poll)).status, 202);
  // The old poll token does not open the new attempt, though the lookup is the same.
  EXPECT_EQ(post_json("/v1/deck/poll", attempt("ABCDEF")).status, 404);
}

TEST_F(Linking, WrongMethodsAndUnknownPathsGetJsonErrors) {
  const std::pair<std::string, std::string> cases[] = {
      {"GET", "/v1/deck/pair"},      {"PUT", "/v1/deck/poll"},        {"GET", "/v1/pc/link"},
      {"DELETE", "/v1/deck/status"}, {"GET", "/v1/deck/inbox/1"},     {"GET", "/"},
      {"GET", "/v1/nothing"},        {"POST", "/v1/pc/pieces/1/2/3"}, {"GET", "/test/rules"},
  };
  // The paths differ in which 4xx they give, so only the range is checked, along with the JSON
  // message that every error must carry.
  for (const auto& [method, path] : cases) {
    const HttpsAnswer answer = call(method, path);
    EXPECT_GE(answer.status, 400) << method << " " << path;
    EXPECT_LT(answer.status, 500) << method << " " << path;
    EXPECT_TRUE(has_message(answer)) << method << " " << path;
  }
}

}  // namespace
}  // namespace ferrolt::test
