// The relay as a program: its command line, durability across SIGKILL,
// a clean SIGTERM, its request log and malformed requests on the wire.
#include <sys/stat.h>

#include <future>

#include "relay_fixture.h"

namespace ferrolt::test {
namespace {

using RelayProgram = RelayFixture;

TEST_F(RelayProgram, NothingAnsweredIsLostWhenKilled) {
  const LinkedDevice device = link_test_device(relay.url());
  ASSERT_EQ(post_json("/v1/deck/pair", {{"lookup", "ABCDEF"}, {"poll", kPoll}}).status, 201);
  std::vector<std::string> pieces;
  for (int seq = 0; seq < 6; ++seq) {
    pieces.push_back(std::string(1000 + seq * 4096, static_cast<char>('a' + seq)));
    ASSERT_EQ(put_piece(device, seq, pieces.back()).status, 201);
  }
  ASSERT_EQ(put_piece(device, 2, "replaced").status, 204);
  pieces[2] = "replaced";
  ASSERT_EQ(ack(device, 0, sha256_hex(pieces[0])).status, 204);
  ASSERT_EQ(with_token("PUT", "/v1/pc/photos", device.pc_token, R"({"photos":false})").status, 200);
  relay.kill9();

  relay.restart();
  const json listed = pc_json(device, "/v1/pc/pieces")["pieces"];
  ASSERT_EQ(listed.size(), 5u) << listed;
  int64_t waiting = 0;
  for (int seq = 1; seq < 6; ++seq) {
    EXPECT_EQ(listed[seq - 1]["seq"], seq);
    EXPECT_EQ(listed[seq - 1]["sha256"], sha256_hex(pieces[seq]));
    EXPECT_EQ(with_token("GET", "/v1/pc/pieces/" + std::to_string(seq), device.pc_token).body,
              pieces[seq]);
    waiting += static_cast<int64_t>(pieces[seq].size());
  }
  const json status = json::parse(with_token("GET", "/v1/deck/status", device.device_token).body);
  EXPECT_EQ(status, json({{"photos", false}, {"waiting_bytes", waiting}}));
  // The pending attempt is still registered, and device ids go on counting.
  EXPECT_EQ(post_json("/v1/deck/pair", {{"lookup", "ABCDEF"}, {"poll", kPoll}}).status, 409);
  EXPECT_EQ(link_test_device(relay.url()).device_id, device.device_id + 1);
}

TEST_F(RelayProgram, SigtermStopsItCleanlyEvenDuringADelayedRequest) {
  ASSERT_EQ(add_rule({{"path", "/v1/deck/status"}, {"action", {{"delay_ms", 600000}}}}).status,
            201);
  auto slow = std::async(std::launch::async, [&] { return call("GET", "/v1/deck/status"); });
  // Wait until the relay holds the request.
  for (int i = 0; i < 2000; ++i) {
    const json recorded = json::parse(call("GET", "/test/requests").body);
    if (!recorded["requests"].empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(relay.stop(), 0);
  slow.get();
  EXPECT_NE(relay.log().find("GET /v1/deck/status"), std::string::npos);
  if (!relay_uses_postgresql()) {
    // The write-ahead log was folded into the database on the way out.
    EXPECT_FALSE(exists(relay.db_path() + "-wal"));
    EXPECT_EQ(file_mode(relay.db_path()), 0600u);
  }
}

TEST_F(RelayProgram, LogsOneLinePerRequestWithoutTokensQueriesOrBodies) {
  const LinkedDevice device = link_test_device(relay.url());
  ASSERT_EQ(put_piece(device, 3, "secret piece bytes").status, 201);
  ASSERT_EQ(with_token("GET", "/v1/pc/pieces?after=secretquery", device.pc_token).status, 200);
  const HttpsAnswer odd = call("GET", "/v1/%0Aforged%20line");
  EXPECT_EQ(odd.status, 404);
  ASSERT_EQ(relay.stop(), 0);
  const std::string log = relay.log();
  EXPECT_NE(log.find(" PUT /v1/deck/inbox/3 201 "), std::string::npos) << log;
  EXPECT_NE(log.find(" GET /v1/pc/pieces 200 "), std::string::npos) << log;
  EXPECT_NE(log.find(" POST /v1/deck/poll 200 "), std::string::npos) << log;
  for (const std::string& secret :
       {device.device_token, device.pc_token, device.poll, std::string("secret piece bytes"),
        std::string("secretquery")}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
  // Five requests: pair, link, poll, put, list, and the odd one.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 6) << log;
}

TEST_F(RelayProgram, MalformedRequestsOnTheWireGetClearErrors) {
  const LinkedDevice device = link_test_device(relay.url());
  const std::string auth = "Authorization: Bearer " + device.device_token + "\r\n";
  const std::pair<std::string, std::string> cases[] = {
      {"PUT /v1/deck/inbox/1 HTTP/1.1\r\nHost: x\r\n" + auth +
           "Content-Encoding: gzip\r\nContent-Length: 4\r\n\r\nabcd",
       "415"},
      {"PUT /v1/deck/inbox/1 HTTP/1.1\r\nHost: x\r\n" + auth +
           "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       "400"},
      {"PUT /v1/deck/inbox/1 HTTP/1.1\r\nHost: x\r\n" + auth +
           "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "400"},
      {"PUT /v1/deck/inbox/1 HTTP/1.1\r\nHost: x\r\n" + auth + "Content-Length: -4\r\n\r\n", "400"},
      {"PUT /v1/deck/inbox/1 HTTP/1.1\r\nHost: x\r\n" + auth + "Content-Length: 4x\r\n\r\n", "400"},
      {"GET /v1/deck/status HTTP/1.1\r\nHost: x\r\n" + auth + "Content-Length: 4\r\n\r\nabcd",
       "400"},
      {"PUT /v1/deck/inbox/1 HTTP/1.1\r\nHost: x\r\n" + auth +
           "Content-Length: 20000000\r\nExpect: 100-continue\r\n\r\n",
       "413"},
      {"GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "414"},
  };
  for (const auto& [request, status] : cases) {
    const std::string answer = tls_exchange(relay.url(), request, std::chrono::seconds(30));
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 " + status) << request.substr(0, 120) << answer;
    EXPECT_NE(answer.find("{\"message\":"), std::string::npos) << answer;
  }
  // Nothing of it was stored, and the relay still serves.
  EXPECT_EQ(pc_json(device, "/v1/pc/status")["waiting_bytes"], 0);
}

TEST(RelayCommandLine, WrongUsageAndUnusableFilesFailWithAMessage) {
  TempDir dir;
  const std::string pki = test_pki();
  const std::string db = dir / "relay.db";
  const std::vector<std::string> usage_cases[] = {
      {},
      {"--listen", "127.0.0.1:0", "--cert", pki + "/server.pem", "--key", pki + "/server.key"},
      {"--listen", "127.0.0.1", "--cert", pki + "/server.pem", "--key", pki + "/server.key", "--db",
       db},
      {"--listen", "127.0.0.1:70000", "--cert", pki + "/server.pem", "--key", pki + "/server.key",
       "--db", db},
      {"--listen", "127.0.0.1:0", "--cert", pki + "/server.pem", "--key", pki + "/server.key",
       "--db", db, "--verbose"},
  };
  for (const auto& args : usage_cases) {
    const RunResult result = run_relay(args);
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find("usage: ferrolt-relay"), std::string::npos);
  }
  // A key that needs a passphrase is refused; it never waits for one.
  const std::string encrypted_key = dir / "encrypted.key";
  ASSERT_EQ(run("/usr/bin/openssl", {"pkey", "-in", pki + "/server.key", "-aes256", "-passout",
                                     "pass:x", "-out", encrypted_key})
                .status,
            0);
  const std::vector<std::string> failing_cases[] = {
      {"--listen", "127.0.0.1:0", "--cert", pki + "/server.pem", "--key", encrypted_key, "--db",
       db},
      {"--listen", "127.0.0.1:0", "--cert", dir / "missing.pem", "--key", pki + "/server.key",
       "--db", db},
      {"--listen", "127.0.0.1:0", "--cert", pki + "/server.pem", "--key", pki + "/other-server.key",
       "--db", db},
      {"--listen", "127.0.0.1:0", "--cert", pki + "/server.pem", "--key", pki + "/server.key",
       "--db", dir / "no/such/folder/relay.db"},
      {"--listen", "192.0.2.1:0", "--cert", pki + "/server.pem", "--key", pki + "/server.key",
       "--db", db},
  };
  for (const auto& args : failing_cases) {
    const RunResult result = run_relay(args);
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_NE(result.err.find("ferrolt-relay: "), std::string::npos);
    EXPECT_EQ(result.out, "");
  }
}

TEST(RelayCommandLine, SigtermRightAfterStartingStopsIt) {
  for (int i = 0; i < 3; ++i) {
    RelayProcess relay;
    EXPECT_EQ(relay.stop(), 0);
  }
}

TEST(RelayCommandLine, WithoutTheFlagThereIsNoTestControl) {
  RelayProcess relay(false);
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/test/rules"},
           {"GET", "/test/requests"},
           {"POST", "/test/clock"},
           {"GET", "/test/hop/0?to=/v1/deck/status"}}) {
    const HttpsAnswer answer =
        https_request(relay.url(), method, path, {}, method == "POST" ? "{}" : "");
    EXPECT_EQ(answer.status, 404) << path;
  }
}

}  // namespace
}  // namespace ferrolt::test
