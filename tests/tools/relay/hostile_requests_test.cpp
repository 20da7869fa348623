// Hostile requests against the relay: lookups, tokens and sequence numbers
// carrying SQL or path characters. Each gets a clear error answer, nothing
// is stored wrongly, and the relay goes on serving the others.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "relay_fixture.h"

namespace ferrolt::test {
namespace {

struct HostileRequests : RelayFixture {
  LinkedDevice device = link_test_device(relay.url());
};

TEST_F(HostileRequests, SqlAndPathCharactersChangeNothing) {
  ASSERT_EQ(put_piece(device, 1, "the only piece").status, 201);
  const std::string poll(43, 'A');
  const std::string hostile_lookups[] = {"' OR 1=1--", "A'--",       "../../",
                                         "%2e%2e/",    "A\"); DROP", "ABCDE;",
                                         "*",          "%",          "ABCDEF' OR ''='"};
  for (const std::string& lookup : hostile_lookups) {
    SCOPED_TRACE(lookup);
    HttpsAnswer answer = post_json("/v1/deck/pair", {{"lookup", lookup}, {"poll", poll}});
    EXPECT_EQ(answer.status, 400) << answer.body;
    EXPECT_TRUE(has_message(answer));
    answer = post_json("/v1/deck/poll", {{"lookup", lookup}, {"poll", poll}});
    EXPECT_TRUE(answer.status == 400 || answer.status == 404) << answer.status;
    answer = post_json("/v1/pc/link",
                       {{"lookup", lookup}, {"pc_key", poll}, {"key_mac", std::string(64, 'a')}});
    EXPECT_TRUE(answer.status == 400 || answer.status == 404) << answer.status;
  }
  const std::string hostile_tokens[] = {"' OR ''='", "%", "*", device.device_token + "' --",
                                        device.pc_token.substr(0, 20) + "%"};
  for (const std::string& token : hostile_tokens) {
    SCOPED_TRACE(token);
    EXPECT_EQ(with_token("GET", "/v1/pc/pieces", token).status, 401);
    EXPECT_EQ(with_token("PUT", "/v1/deck/inbox/2", token, "intruder").status, 401);
  }
  const std::string hostile_numbers[] = {
      "1%3BDROP%20TABLE%20pieces", "1'",  "..%2F1", "1%00", "0x10", "1e3",
      "9223372036854775808",       "--1", "%2B1"};
  for (const std::string& seq : hostile_numbers) {
    SCOPED_TRACE(seq);
    EXPECT_EQ(with_token("PUT", "/v1/deck/inbox/" + seq, device.device_token, "x").status, 400);
    const HttpsAnswer fetched = with_token("GET", "/v1/pc/pieces/" + seq, device.pc_token);
    EXPECT_TRUE(fetched.status == 400 || fetched.status == 404) << fetched.status;
  }

  // Still exactly the one piece, and still serving.
  const json listed = pc_json(device, "/v1/pc/pieces");
  ASSERT_EQ(listed["pieces"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["pieces"][0]["seq"], 1);
  EXPECT_EQ(with_token("GET", "/v1/pc/pieces/1", device.pc_token).body, "the only piece");
  const LinkedDevice later = link_test_device(relay.url());
  EXPECT_EQ(put_piece(later, 1, "another device").status, 201);
}

// Connections that open and then say nothing (not even a TLS hello), more
// than the relay has workers; the relay still serves a Deck while they are
// all open.
TEST_F(HostileRequests, IdleConnectionsDoNotStopOthers) {
  constexpr int kIdle = 300;
  // From before the first connection: the relay's limits count from each
  // connection's start.
  const auto opened = std::chrono::steady_clock::now();
  std::vector<int> idle;
  for (int i = 0; i < kIdle; ++i) {
    const int sock = connect_loopback(relay.port());
    ASSERT_GE(sock, 0);
    idle.push_back(sock);
  }
  EXPECT_EQ(put_piece(device, 1, "sent while others idle").status, 201);
  const bool within_stall_limit =
      std::chrono::steady_clock::now() - opened < std::chrono::seconds(10);
  int still_open = 0;
  for (const int sock : idle) {
    char byte;
    if (::recv(sock, &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN) ++still_open;
    ::close(sock);
  }
  // The answer came while the relay still held every idle connection open.
  // On a machine so loaded that the upload took longer than the stall limit,
  // the relay may rightly have closed them first; the answer is what counts.
  if (within_stall_limit) {
    EXPECT_EQ(still_open, kIdle);
  }
}

}  // namespace
}  // namespace ferrolt::test
