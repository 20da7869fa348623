// The service client through built programs against the relay on loopback:
// uploads and status (through the driver), redirects, answer heads, tokens
// that cannot be sent, the carried roots and the proxy.
#include <gtest/gtest.h>

#include "network.h"
#include "scripted_tls_server.h"

namespace ferrolt::test {
namespace {

const std::string kUnlinked =
    "This Steam Deck was unlinked. Link it again from Ferrolt on your PC.";

// The body is a plain string, not a JSON value, so that a test can also answer with text that does
// not parse.
nlohmann::json reply(int status, const std::string& body) {
  return {{"status", status}, {"body", body}};
}

// A rule serves one request unless told otherwise; the next request to the same path gets the
// relay's own answer. Tests that redirect back to the path they started from depend on this. A
// path may end in a star to cover any sequence number.
nlohmann::json rule_for(const std::string& method, const std::string& path,
                        const nlohmann::json& action, int times = 1) {
  return {{"method", method}, {"path", path}, {"times", times}, {"action", action}};
}

class Service : public ::testing::Test {
 protected:
  // The order matters: linking writes the config file, so it is read afterwards, and the relay is
  // cleared last so that the pairing requests do not show up in the counts of the tests.
  void SetUp() override {
    linked = link_deck(relay, deck);
    config = deck.config();
    relay.clear();
  }

  Relay relay;
  DeckData deck;
  Linked linked;
  Config config;
};

TEST_F(Service, UploadPutsThePieceWithTheToken) {
  // A negative number goes into the path as it is, so -3 is put to /v1/deck/inbox/-3.
  for (const int64_t seq : {int64_t{0}, int64_t{12}, int64_t{-3}}) {
    SCOPED_TRACE(seq);
    // Without this the second round would find two recorded requests where one is expected.
    relay.clear();
    const RunResult result = deck.driver({"upload", std::to_string(seq)}, relay.url());
    EXPECT_EQ(result.out, "{\"ok\":true}\n") << result.err;
    const auto requests = relay.requests();
    ASSERT_EQ(requests.size(), 1u);
    const Recorded& put = requests[0];
    EXPECT_EQ(put.method, "PUT");
    EXPECT_EQ(put.path, "/v1/deck/inbox/" + std::to_string(seq));
    EXPECT_EQ(put.headers.at("authorization"), "Bearer " + *config.token);
    EXPECT_EQ(put.headers.at("content-type"), "application/octet-stream");
    EXPECT_EQ(put.headers.at("content-length"), std::to_string(put.body.size()));
    EXPECT_EQ(put.headers.at("user-agent"), "Ferrolt-Deck/0.54.1");
    // With an Expect header the client could hold the body back until an interim answer came.
    EXPECT_EQ(put.headers.count("expect"), 0u);
    EXPECT_EQ(put.body.substr(0, 4), "FDK1");
    EXPECT_GT(put.body.size(), 76u);
  }
  // The PC sees the pieces the relay took.
  const HttpsAnswer pieces = relay.call("GET", "/v1/pc/pieces", "", linked.pc_token);
  // One piece for each of the sequence numbers 0, 12 and -3.
  EXPECT_EQ(nlohmann::json::parse(pieces.body).at("pieces").size(), 3u);
}

TEST_F(Service, UploadAnswers) {
  struct Case {
    const char* name;
    nlohmann::json action;
    std::string error;  // empty: accepted
  };
  // Of the answers here, 201 and 204 accept the piece, and a 204 does so whatever body follows. A
  // 200 is an error for an upload, shown with its message or its status. If no usable head
  // arrives, the text is the one for an unreachable service; if only the body is unusable, the
  // status is still known and is named.
  const Case cases[] = {
      {"201", reply(201, "{}"), ""},
      {"204 with a body, not read", reply(204, "not even JSON"), ""},
      {"200 is no acceptance", reply(200, "{\"message\":\"Not stored.\"}"), "Not stored."},
      {"200 without message", reply(200, "{}"), error_with_status(200)},
      {"299-byte message", reply(507, "{\"message\":\"" + std::string(299, 'q') + "\"}"),
       std::string(299, 'q')},
      {"300-byte message", reply(507, "{\"message\":\"" + std::string(300, 'q') + "\"}"),
       error_with_status(507)},
      {"message a number", reply(500, "{\"message\":5}"), error_with_status(500)},
      {"not JSON", reply(502, "<html>"), error_with_status(502)},
      {"body above 10 MiB", {{"oversized_body", true}}, error_with_status(400)},
      {"dropped", {{"drop", true}}, kUnreachable},
      {"oversized head", {{"oversized_head", true}}, kUnreachable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each rule is used up by the one upload that follows it, so no case leaks into the next.
    relay.rule(rule_for("PUT", "/v1/deck/inbox/*", c.action));
    const RunResult result = deck.driver({"upload", "1"}, relay.url());
    if (c.error.empty()) {
      EXPECT_EQ(result.out, "{\"ok\":true}\n");
    } else {
      EXPECT_EQ(error_of(result), c.error);
    }
    EXPECT_EQ(deck.config(), config) << "only 401 touches the link";
  }
}

TEST_F(Service, StatusAnswers) {
  // No rule is set yet, so this is the relay's own answer for a Deck that has just been linked and
  // has sent no pieces.
  const RunResult real = deck.driver({"status"}, relay.url());
  EXPECT_EQ(line_of(real)["status"], nlohmann::json({{"photos", true}, {"waiting_bytes", 0}}));
  const auto requests = relay.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/v1/deck/status");
  EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer " + *config.token);
  EXPECT_EQ(requests[0].headers.count("content-type"), 0u);
  EXPECT_EQ(requests[0].body, "");

  relay.rule(rule_for("GET", "/v1/deck/status", reply(200, "not JSON")));
  // Unlike an upload, a status request succeeds on 200 even if the body cannot be read; the caller
  // then gets null and must be ready for it.
  EXPECT_EQ(deck.driver({"status"}, relay.url()).out, "{\"ok\":true,\"status\":null}\n");
  relay.rule(rule_for("GET", "/v1/deck/status", reply(503, "{\"message\":\"Later.\"}")));
  EXPECT_EQ(error_of(deck.driver({"status"}, relay.url())), "Later.");
  EXPECT_EQ(deck.config(), config);
}

TEST_F(Service, Answer401UnlinksTheDeck) {
  for (const std::vector<std::string>& call :
       {std::vector<std::string>{"upload", "0"}, std::vector<std::string>{"status"}}) {
    SCOPED_TRACE(call[0]);
    // The linked config is saved anew in each round because the 401 of the round before has wiped
    // it. Photos are switched off first, so that the comparison with a default Config also shows
    // this setting being reset.
    Config switched_off = config;
    switched_off.photos_off = true;
    deck.save(switched_off);
    relay.rule(rule_for(call[0] == "upload" ? "PUT" : "GET",
                        call[0] == "upload" ? "/v1/deck/inbox/*" : "/v1/deck/status",
                        reply(401, "{\"message\":\"Unknown device.\"}")));
    EXPECT_EQ(error_of(deck.driver(call, relay.url())), kUnlinked);
    EXPECT_EQ(deck.config(), Config{}) << "no id, token or key, photos on again";
  }
}

TEST_F(Service, TokenWithAControlCharacterIsSentNowhere) {
  // The last token is built with its length, 3, because a plain C string would end at the zero
  // byte and leave just "a".
  for (const std::string& token :
       {std::string("abc\ndef"), std::string("abc\rdef"), std::string("abc\x01"),
        std::string("abc\x7f"), std::string("a\0b", 3)}) {
    Config bad = config;
    bad.token = token;
    deck.save(bad);
    EXPECT_EQ(error_of(deck.driver({"upload", "0"}, relay.url())), kUnreachable);
    EXPECT_EQ(error_of(deck.driver({"status"}, relay.url())), kUnreachable);
  }
  // The error alone would not prove that nothing was sent, as a dropped connection gives the same
  // text; the relay's empty record does.
  EXPECT_TRUE(relay.requests().empty());

  // A tab is no control character for a header value.
  Config tabbed = config;
  tabbed.token = "abc\tdef";
  deck.save(tabbed);
  (void)deck.driver({"status"}, relay.url());
  // What counts is that the request arrived. Its answer is not checked, since the relay did not
  // issue this token.
  EXPECT_EQ(relay.requests().size(), 1u);
}

TEST_F(Service, RedirectsFollowedUpToTen) {
  // The rule's redirect is the first; each hop n > 0 adds one, hop 0 the last.
  relay.rule(rule_for("GET", "/v1/deck/status",
                      {{"redirect", "/test/hop/8?to=/v1/deck/status"}, {"status", 307}}));
  // The rule gives one redirect and hops 8 down to 0 give nine more, ten in all. The last leads
  // back to the status path, where the rule is used up and the relay answers itself.
  const RunResult ten = deck.driver({"status"}, relay.url());
  EXPECT_EQ(line_of(ten)["status"]["photos"], true) << ten.out;
  auto requests = relay.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().path, "/v1/deck/status");
  EXPECT_EQ(requests.back().headers.at("authorization"), "Bearer " + *config.token)
      << "the token stays with its own origin";

  relay.clear();
  relay.rule(rule_for("GET", "/v1/deck/status",
                      {{"redirect", "/test/hop/9?to=/v1/deck/status"}, {"status", 307}}));
  // Starting at hop 9 makes it 1 + 10 = 11 redirects, one too many, and the whole request fails
  // instead of returning the last redirect as an answer.
  EXPECT_EQ(error_of(deck.driver({"status"}, relay.url())), kUnreachable);
  requests = relay.requests();
  // The loop starts at 1 because the first request is the original one to this very path.
  for (size_t i = 1; i < requests.size(); ++i) {
    EXPECT_NE(requests[i].path, "/v1/deck/status") << "the eleventh redirect is not followed";
  }
}

TEST_F(Service, RedirectsOnlyToHttps) {
  relay.rule(rule_for(
      "GET", "/v1/deck/status",
      {{"redirect", "http://127.0.0.1:" + std::to_string(relay.port()) + "/v1/deck/status"}}));
  EXPECT_EQ(error_of(deck.driver({"status"}, relay.url())), kUnreachable);
  // The one request is the original over HTTPS; the redirect to plain HTTP was not followed.
  EXPECT_EQ(relay.requests().size(), 1u);
}

TEST_F(Service, TokenNeverFollowsARedirectToAnotherOrigin) {
  // Another host name for the same server.
  relay.rule(rule_for(
      "GET", "/v1/deck/status",
      {{"redirect", "https://localhost:" + std::to_string(relay.port()) + "/v1/deck/status"}}));
  const RunResult status = deck.driver({"status"}, relay.url());
  auto requests = relay.requests();
  // The redirect itself is followed, and what stays behind is the token. The Host header below
  // shows that the second request went to the other name.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].headers.at("host"), "localhost:" + std::to_string(relay.port()));
  EXPECT_EQ(requests[1].headers.count("authorization"), 0u);
  // Its 401 went to a request without the token: no word on the link.
  EXPECT_NE(error_of(status), kUnlinked);
  // Had the 401 been taken for an answer to the token, the config would now be empty.
  EXPECT_EQ(deck.config(), config);

  // Another port.
  Relay other;
  // The second relay has its own port and its own record, so its list holds the redirected request
  // alone.
  relay.clear();
  relay.rule(rule_for("PUT", "/v1/deck/inbox/*", {{"redirect", other.url() + "/v1/deck/inbox/0"}}));
  const RunResult upload = deck.driver({"upload", "0"}, relay.url());
  requests = other.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].headers.count("authorization"), 0u);
  EXPECT_NE(error_of(upload), kUnlinked);
  EXPECT_EQ(deck.config(), config);
}

TEST_F(Service, RedirectedPutIsSentAgainWhole) {
  // With these four the method stays PUT and the body is sent a second time, so the client must
  // still have the piece when the redirect arrives.
  for (const int status : {301, 302, 307, 308}) {
    SCOPED_TRACE(status);
    relay.clear();
    // The rule names the exact path 5, so the request to path 6 reaches the relay's own inbox.
    relay.rule(rule_for("PUT", "/v1/deck/inbox/5",
                        {{"redirect", "/v1/deck/inbox/6"}, {"status", status}}));
    EXPECT_EQ(deck.driver({"upload", "5"}, relay.url()).out, "{\"ok\":true}\n");
    const auto requests = relay.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, "PUT");
    EXPECT_EQ(requests[1].path, "/v1/deck/inbox/6");
    EXPECT_EQ(requests[1].body, requests[0].body);
    EXPECT_EQ(requests[1].headers.at("authorization"), "Bearer " + *config.token);
    EXPECT_EQ(requests[1].headers.at("content-type"), "application/octet-stream");
  }
  // 303 asks for the outcome with GET, without the body.
  relay.clear();
  relay.rule(
      rule_for("PUT", "/v1/deck/inbox/5", {{"redirect", "/v1/deck/status"}, {"status", 303}}));
  // The status path answers the GET with 200, and since 200 does not accept an upload, the result
  // is an error that names 200.
  EXPECT_EQ(error_of(deck.driver({"upload", "5"}, relay.url())), error_with_status(200));
  const auto requests = relay.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].body, "");
  EXPECT_EQ(requests[1].headers.count("content-type"), 0u);
}

TEST(CarriedRoots, AnotherCaIsRefusedWhateverTheEnvironmentSays) {
  // This relay shows a certificate from another CA, one the tool does not carry.
  RelayProcess other_ca(true, "other-server");
  DeckData deck;
  TempDir store;
  write_file(store / "certs/other-ca.pem", read_file(kPki + "/other-ca.pem").value());
  const std::string other_ca_file = store / "certs/other-ca.pem";
  // The first entry changes nothing; the others point to the other CA through variables that
  // OpenSSL or curl tools read for extra roots. None of them may make the tool accept the server.
  const EnvChanges environments[] = {
      {},
      {{"SSL_CERT_FILE", other_ca_file}},
      {{"SSL_CERT_DIR", store / "certs"}},
      {{"CURL_CA_BUNDLE", other_ca_file}},
  };
  for (const EnvChanges& env : environments) {
    EXPECT_EQ(error_of(deck.deck("pair-start", other_ca.url(), env)), kUnreachable);
  }
  // The test's own client is given the other CA, so it can ask the relay what arrived. The 200
  // shows that the server was up and its certificate usable, so the refusals came from the tool.
  // The empty list shows that no request was sent before the certificate check.
  const HttpsAnswer seen =
      https_request(other_ca.url(), "GET", "/test/requests", {}, "", kPki + "/other-ca.pem");
  ASSERT_EQ(seen.status, 200) << seen.error;
  EXPECT_EQ(nlohmann::json::parse(seen.body).at("requests").size(), 0u);
}

TEST(Proxy, HttpsProxyCarriesTheRequestsAndNoProxyBypassesIt) {
  Relay relay;
  TinyProxy proxy(relay.port());
  DeckData deck;
  // Nothing is started on this port, so a connection to it should be refused.
  const std::string dead_proxy = "http://127.0.0.1:" + std::to_string(free_loopback_port());

  const RunResult through = deck.deck("pair-start", relay.url(), {{"HTTPS_PROXY", proxy.url()}});
  EXPECT_EQ(through.status, 0) << through.out;
  // The log count is what proves the route, as the tool's output would be the same without a
  // proxy.
  EXPECT_EQ(proxy.connects_to(relay.port()), 1);

  // An unusable HTTPS_PROXY gives way to HTTP_PROXY.
  EXPECT_EQ(deck.deck("pair-start", relay.url(),
                      {{"HTTPS_PROXY", "http://[::1"}, {"HTTP_PROXY", proxy.url()}})
                .status,
            0);
  EXPECT_EQ(proxy.connects_to(relay.port()), 2);

  const RunResult bypassed = deck.deck("pair-start", relay.url(),
                                       {{"HTTPS_PROXY", proxy.url()}, {"NO_PROXY", "127.0.0.1"}});
  EXPECT_EQ(bypassed.status, 0) << bypassed.out;
  // Still 2: the command succeeded, yet the proxy saw no further CONNECT, so the tool went
  // straight to 127.0.0.1.
  EXPECT_EQ(proxy.connects_to(relay.port()), 2);

  // A proxy that is not there: unreachable, unless every host bypasses it.
  EXPECT_EQ(error_of(deck.deck("pair-start", relay.url(), {{"ALL_PROXY", dead_proxy}})),
            kUnreachable);
  EXPECT_EQ(
      deck.deck("pair-start", relay.url(), {{"ALL_PROXY", dead_proxy}, {"no_proxy", "*"}}).status,
      0);
  // Four of the five commands reached the relay: two through the proxy and two directly. The one
  // sent to the dead proxy did not fall back to a direct connection.
  EXPECT_EQ(relay.requests().size(), 4u);
}

}  // namespace
}  // namespace ferrolt::test

namespace ferrolt::test {
namespace {

// A head of exactly `size` bytes, status line and the empty line included.
std::string head_of_size(size_t size) {
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n";
  while (head.size() + 2 < size) {
    // For 65536 bytes the room starts at 65498. It takes 65 lines of 1000 bytes, leaving 498, then
    // one of 488, which keeps back 10 for a last line. Keeping 10 back avoids a rest too short for
    // a line of its own.
    const size_t room = size - head.size() - 2;
    // "X-Pad: " + value + "\r\n": at least 10 bytes for a line of its own.
    const size_t line = room >= 1010 ? 1000 : (room >= 20 ? room - 10 : room);
    // "X-Pad: " and the line end take 9 bytes; the value fills the rest of the line.
    head += "X-Pad: " + std::string(line - 9, 'p') + "\r\n";
  }
  return head + "\r\n";
}

TEST(RawAnswers, HeadsAndBodiesNoLibrarySends) {
  struct Case {
    const char* name;
    std::string reply;
    std::string command;  // "status" or "upload"
    std::string out;      // the driver's line
  };
  // The JSON library sorts the keys of an object, so this text matches the driver's line byte for
  // byte; the newline is the one puts adds.
  const std::string unreachable =
      nlohmann::json({{"error", kUnreachable}, {"ok", false}}).dump() + "\n";
  // The limit is tested to the byte, so the helper's own sizes are checked first.
  ASSERT_EQ(head_of_size(65536).size(), 65536u);
  ASSERT_EQ(head_of_size(65537).size(), 65537u);
  // The limit of 65536 bytes covers the head with its empty line, not the body after it. A cut
  // body matters by what needs it: a status request fails, an upload is already accepted by its
  // 201, and an error falls back to its status even if the part that came is whole JSON. An
  // interim 100 is skipped, and the answer after it decides.
  const Case cases[] = {
      {"head of 64 KiB", head_of_size(65536) + "{}", "status", "{\"ok\":true,\"status\":{}}\n"},
      {"head one byte more", head_of_size(65537) + "{}", "status", unreachable},
      {"broken status line", "HTTP/1.1 2x0 OK\r\n\r\n", "status", unreachable},
      {"not HTTP at all", "hello there\r\n\r\n", "status", unreachable},
      {"head that never ends", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", "status", unreachable},
      // The service went away in the middle of its answer.
      {"status body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"photos\":true}",
       "status", unreachable},
      {"upload answer cut short", "HTTP/1.1 201 Created\r\nContent-Length: 50\r\n\r\n{}", "upload",
       "{\"ok\":true}\n"},
      {"error body cut short",
       "HTTP/1.1 400 Bad Request\r\nContent-Length: 99\r\n\r\n{\"message\":\"Shown?\"}", "status",
       nlohmann::json({{"error", error_with_status(400)}, {"ok", false}}).dump() + "\n"},
      {"interim answer first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n", "upload",
       "{\"ok\":true}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server sends the same bytes whatever is asked, and the reference to c is valid because
    // the server ends with the round.
    ScriptedTlsServer server([&c](int, const std::string&) { return c.reply; });
    DeckData deck;
    Config config;
    config.device_id = 1;
    config.token = std::string(43, 't');
    // No pairing takes place here, so the link is written by hand. The key must decode, or the
    // driver would stop before sending an upload.
    config.pc_key = fresh_pc_key();
    deck.save(config);
    const RunResult result =
        deck.driver(c.command == "upload" ? std::vector<std::string>{"upload", "0"}
                                          : std::vector<std::string>{"status"},
                    server.url());
    EXPECT_EQ(result.out, c.out);
    // One request in every case: a broken or cut answer does not make the client try again.
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

}  // namespace
}  // namespace ferrolt::test
