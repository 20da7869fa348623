// Test control: the misbehaviour other tests rely on, and the request record.
#include "relay_fixture.h"

namespace ferrolt::test {
namespace {

using TestControl = RelayFixture;

// Gives the relay rules through its /test endpoints and checks that matching requests get the
// misbehaviour asked for, and that the relay's own answers return once a rule is used up or
// deleted. Most requests go through call() and post_json(), which give a parsed answer;
// tls_exchange() is used where the raw bytes or the end of the connection matter. The tests share
// no rules or records, and the counts they expect need both to be empty at the start. The helper
// here encodes a body as base64, to compare with the record of requests.
std::string base64_of(const std::string& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as a sum because the size is unsigned: size minus 3 would wrap to a huge number for
  // inputs shorter than three bytes.
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts matter because char may be signed; a byte such as 0xff would otherwise turn
    // negative and set all the bits above it.
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                       static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    // Takes six bits at a time from the top. The bytes 00 01 70 give 0, 0, 5 and 48, which is
    // "AAFw".
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[v >> shift & 63];
  }
  // One byte left fills two characters, the second padded with zero bits: 0xff becomes "/w==".
  if (bytes.size() - i == 1) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += std::string{kAlphabet[v >> 18 & 63], kAlphabet[v >> 12 & 63]} + "==";
  } else if (bytes.size() - i == 2) {
    // Two bytes left fill three characters: 65 ff gives 25, 31 and 60, which is "Zf8=".
    const unsigned v =
        static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8;
    out +=
        std::string{kAlphabet[v >> 18 & 63], kAlphabet[v >> 12 & 63], kAlphabet[v >> 6 & 63]} + "=";
  }
  return out;
}

TEST_F(TestControl, StatusRulesAnswerExactlyForTheirTimesThenTheRelayAnswers) {
  ASSERT_EQ(add_rule({{"method", "POST"},
                      {"path", "/v1/deck/pair"},
                      {"times", 2},
                      {"action",
                       {{"status", 503},
                        {"body", "not json at all"},
                        {"headers", {{"Content-Type", "text/plain"}, {"x-extra", "1"}}}}}})
                .status,
            201);
  // The same request is sent three times. The rule answers the first two with its own status, body
  // and headers, and the third reaches the relay, which registers the lookup.
  const json pair = {{"lookup", "ABCDEF"}, {"poll", kPoll}};
  for (int i = 0; i < 2; ++i) {
    const HttpsAnswer answer = post_json("/v1/deck/pair", pair);
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(answer.body, "not json at all");
    EXPECT_EQ(answer.header("content-type"), "text/plain");
    EXPECT_EQ(answer.header("x-extra"), "1");
  }
  EXPECT_EQ(post_json("/v1/deck/pair", pair).status, 201);
}

TEST_F(TestControl, RulesMatchMethodAndPathOrPrefixAndTheFirstWins) {
  ASSERT_EQ(
      add_rule({{"method", "GET"}, {"path", "/v1/deck/status"}, {"action", {{"status", 418}}}})
          .status,
      201);
  // A `times` of -1 never runs out, and the star matches whatever follows the prefix. The more
  // exact rule added next is never reached, because the order of adding decides and not how
  // closely a path fits.
  ASSERT_EQ(add_rule({{"path", "/v1/deck/inbox/*"},
                      {"times", -1},
                      {"action", {{"status", 200}, {"body", "{}"}}}})
                .status,
            201);
  ASSERT_EQ(add_rule({{"path", "/v1/deck/inbox/7"}, {"action", {{"status", 500}}}}).status, 201);
  EXPECT_EQ(call("POST", "/v1/deck/status").status, 405);  // the method differs
  const HttpsAnswer teapot = call("GET", "/v1/deck/status");
  EXPECT_EQ(teapot.status, 418);
  EXPECT_EQ(teapot.body, "");
  // A rule without `times` answers once. The POST before did not match its method and so did not
  // use it up; now the relay answers, and refuses the request for want of a token.
  EXPECT_EQ(call("GET", "/v1/deck/status").status, 401);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(call("PUT", "/v1/deck/inbox/7", "x").status, 200);
  }
  ASSERT_EQ(call("DELETE", "/test/rules").status, 200);
  // Had the delete left the second inbox rule behind, this would be 500.
  EXPECT_EQ(call("PUT", "/v1/deck/inbox/7", "x").status, 401);
}

TEST_F(TestControl, AnEmptyBodyStaysEmptyAndA204MayCarryABody) {
  ASSERT_EQ(
      add_rule({{"path", "/v1/deck/inbox/1"}, {"action", {{"status", 204}, {"body", "{\"a\":1}"}}}})
          .status,
      201);
  // Read raw, because an HTTP client takes a 204 to have no body and would not show the bytes that
  // follow the head.
  const std::string answer =
      tls_exchange(relay.url(),
                   "PUT /v1/deck/inbox/1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                   "Content-Length: 1\r\n\r\nx");
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 204") << answer;
  EXPECT_NE(answer.find("\r\n\r\n{\"a\":1}"), std::string::npos) << answer;
}

TEST_F(TestControl, DropClosesTheConnectionWithoutAnAnswer) {
  ASSERT_EQ(add_rule({{"path", "/v1/deck/status"}, {"action", {{"drop", true}}}}).status, 201);
  // The request does not ask for the connection to be closed, so the end of the exchange has to
  // come from the relay.
  const std::string answer =
      tls_exchange(relay.url(), "GET /v1/deck/status HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(answer, "");
  EXPECT_EQ(call("GET", "/v1/deck/status").status, 401);
}

TEST_F(TestControl, OversizedHeadAndBody) {
  ASSERT_EQ(add_rule({{"path", "/v1/deck/status"}, {"action", {{"oversized_head", true}}}}).status,
            201);
  ASSERT_EQ(add_rule({{"path", "/v1/deck/pair"}, {"action", {{"oversized_body", true}}}}).status,
            201);
  const std::string head = tls_exchange(
      relay.url(), "GET /v1/deck/status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 200");
  // The place of the first blank line is the length of the status line and headers together.
  EXPECT_GT(head.find("\r\n\r\n"), 65536u);

  const HttpsAnswer body = post_json("/v1/deck/pair", json::object());
  // Without a `status` the large body comes with 400, while the large head above comes with 200.
  EXPECT_EQ(body.status, 400);
  EXPECT_GT(body.body.size(), 10u * 1024 * 1024);
  // The start and the last character show that the body came whole and has the form of an ordinary
  // error message; only its size is unusual.
  EXPECT_EQ(body.body.substr(0, 11), "{\"message\":");
  EXPECT_EQ(body.body.back(), '}');
}

TEST_F(TestControl, RedirectsAndHopChains) {
  ASSERT_EQ(add_rule({{"path", "/v1/deck/status"},
                      {"action", {{"redirect", "http://127.0.0.1:9/elsewhere"}}}})
                .status,
            201);
  ASSERT_EQ(add_rule({{"path", "/v1/deck/pair"},
                      {"action", {{"redirect", "/v1/deck/pair"}, {"status", 308}}}})
                .status,
            201);
  const HttpsAnswer to_http = call("GET", "/v1/deck/status");
  // A redirect is a 307 unless the rule names another status. The target is sent as it was given,
  // be it a full address or a path.
  EXPECT_EQ(to_http.status, 307);
  EXPECT_EQ(to_http.header("location"), "http://127.0.0.1:9/elsewhere");
  const HttpsAnswer to_self = post_json("/v1/deck/pair", json::object());
  EXPECT_EQ(to_self.status, 308);
  EXPECT_EQ(to_self.header("location"), "/v1/deck/pair");

  // Each hop sends the caller on to the next lower number with the same `to`, and hop 0 sends it
  // to the target. A chain from 2 therefore takes three redirects. The method does not matter.
  const HttpsAnswer hop2 = call("POST", "/test/hop/2?to=/v1/deck/pair", "{}");
  EXPECT_EQ(hop2.status, 307);
  EXPECT_EQ(hop2.header("location"), "/test/hop/1?to=/v1/deck/pair");
  // The target arrives percent-encoded and has to be decoded before it goes into the Location
  // header.
  const HttpsAnswer hop0 = call("GET", "/test/hop/0?to=%2Fv1%2Fdeck%2Fstatus");
  EXPECT_EQ(hop0.status, 307);
  EXPECT_EQ(hop0.header("location"), "/v1/deck/status");
  for (const std::string bad : {"/test/hop/-1?to=/", "/test/hop/x?to=/", "/test/hop/0"}) {
    const HttpsAnswer answer = call("GET", bad);
    EXPECT_EQ(answer.status, 400) << bad;
    EXPECT_TRUE(has_message(answer));
  }
}

TEST_F(TestControl, RecordsEveryRequestButItsOwnControlRequests) {
  // The length is given because the first byte is zero. The bytes are not valid text, which is why
  // the record keeps bodies as base64.
  const std::string piece("\x00\x01piece\xff", 8);
  ASSERT_EQ(call("PUT", "/v1/deck/inbox/4?x=1", piece,
                 {{"Authorization", "Bearer " + kPoll},
                  {"Content-Type", "application/octet-stream"},
                  {"X-Mixed-Case", "Value"}})
                .status,
            401);
  ASSERT_EQ(call("GET", "/test/hop/1?to=/v1/deck/status").status, 307);
  ASSERT_EQ(add_rule({{"path", "/nothing"}, {"action", {{"delay_ms", 1}}}}).status, 201);
  const json requests = json::parse(call("GET", "/test/requests").body)["requests"];
  // The refused PUT and the hop are recorded. Adding the rule and reading the record are control
  // requests and leave no entry, although the hop's path begins with /test as well.
  ASSERT_EQ(requests.size(), 2u) << requests;
  EXPECT_EQ(requests[0]["method"], "PUT");
  EXPECT_EQ(requests[0]["path"], "/v1/deck/inbox/4");
  EXPECT_EQ(requests[0]["query"], "x=1");
  // Header names are recorded in lower case, and values keep their case.
  EXPECT_EQ(requests[0]["headers"]["authorization"], "Bearer " + kPoll);
  EXPECT_EQ(requests[0]["headers"]["content-type"], "application/octet-stream");
  EXPECT_EQ(requests[0]["headers"]["content-length"], "8");
  EXPECT_EQ(requests[0]["headers"]["x-mixed-case"], "Value");
  // The client sent no such header, so the record must not list it as one.
  EXPECT_FALSE(requests[0]["headers"].contains("remote_addr"));
  EXPECT_EQ(requests[0]["body_base64"], base64_of(piece));
  EXPECT_EQ(requests[1]["path"], "/test/hop/1");
  EXPECT_EQ(requests[1]["query"], "to=/v1/deck/status");
  EXPECT_EQ(requests[1]["body_base64"], "");

  // Header bytes that are not UTF-8 are recorded, not fatal.
  const std::string odd =
      tls_exchange(relay.url(),
                   "GET /v1/deck/status HTTP/1.1\r\nHost: x\r\nX-Bytes: a\xff\xfe\r\n"
                   "Connection: close\r\n\r\n");
  EXPECT_EQ(odd.substr(0, 12), "HTTP/1.1 401");
  const json after = json::parse(call("GET", "/test/requests").body)["requests"];
  ASSERT_EQ(after.size(), 3u);
  // Each of the two bytes is replaced by U+FFFD, which is ef bf bd in UTF-8. JSON text has to be
  // valid Unicode, so the raw bytes could not be put into the record.
  EXPECT_EQ(after[2]["headers"]["x-bytes"], "a\xef\xbf\xbd\xef\xbf\xbd");

  ASSERT_EQ(call("DELETE", "/test/requests").status, 200);
  EXPECT_EQ(json::parse(call("GET", "/test/requests").body)["requests"], json::array());
}

TEST_F(TestControl, MalformedRulesAreRefused) {
  // Each row breaks one rule: a missing or wrongly typed field, an action that does nothing, a
  // status just outside 100 to 599, or parts that contradict each other, such as a redirect with
  // 200. Line breaks in a header value or target are refused because they would start a new header
  // line in the answer.
  const json cases[] = {
      json::array(),
      {{"action", {{"status", 500}}}},
      {{"path", "/x"}},
      {{"path", "/x"}, {"action", json::object()}},
      {{"path", "/x"}, {"action", {{"status", 99}}}},
      {{"path", "/x"}, {"action", {{"status", 600}}}},
      {{"path", "/x"}, {"action", {{"status", "500"}}}},
      {{"path", "/x"}, {"action", {{"redirect", "/y"}, {"status", 200}}}},
      {{"path", "/x"}, {"action", {{"redirect", "/y\r\nSet-Cookie: a=b"}}}},
      {{"path", "/x"}, {"action", {{"status", 200}, {"headers", {{"x-a", "1\r\nx-b: 2"}}}}}},
      {{"path", "/x"}, {"action", {{"status", 200}, {"headers", {{"bad name", "1"}}}}}},
      {{"path", "/x"}, {"action", {{"drop", true}, {"status", 200}}}},
      {{"path", "/x"}, {"action", {{"delay_ms", -1}}}},
      {{"path", "/x"}, {"times", 0}, {"action", {{"drop", true}}}},
      {{"path", 5}, {"action", {{"drop", true}}}},
  };
  for (const json& rule : cases) {
    const HttpsAnswer answer = add_rule(rule);
    EXPECT_EQ(answer.status, 400) << rule;
    EXPECT_TRUE(has_message(answer));
  }
  EXPECT_EQ(call("POST", "/test/rules", "{").status, 400);
  // The clock takes only a number that is not negative, so a test cannot turn the relay's time
  // back with it.
  EXPECT_EQ(call("POST", "/test/clock", R"({"advance_ms":-5})").status, 400);
  EXPECT_EQ(call("POST", "/test/clock", R"({"advance_ms":"5"})").status, 400);
}

}  // namespace
}  // namespace ferrolt::test
