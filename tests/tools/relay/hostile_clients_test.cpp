// Clients without a token that try to wear the relay down, and requests
// framed so that a front proxy could read them otherwise. While the hostile
// connections are held open, a Deck's upload and a PC's listing are still
// answered; every malformed framing gets 400 and nothing behind it is read as
// a request.
#include <openssl/err.h>

#include <memory>
#include <thread>
#include <vector>

#include "held_connection.h"
#include "relay_fixture.h"

namespace ferrolt::test {
namespace {

using Clock = std::chrono::steady_clock;

// The relay's stall limit: a held connection that sent nothing for this long
// may be closed, so a check that they are all still open holds only within it.
constexpr auto kStallLimit = std::chrono::seconds(10);

struct HostileClients : ::testing::Test {
  // Without test control: the production order, the token before the body.
  RelayProcess relay{false};
  LinkedDevice device = link_test_device(relay.url());

  std::vector<std::unique_ptr<HeldConnection>> hold(int count, const std::string& first_bytes) {
    std::vector<std::unique_ptr<HeldConnection>> held;
    for (int i = 0; i < count; ++i) {
      auto connection = std::make_unique<HeldConnection>(relay.port());
      EXPECT_TRUE(connection->connected()) << "connection " << i;
      if (!connection->connected()) break;
      EXPECT_TRUE(connection->send(first_bytes));
      held.push_back(std::move(connection));
    }
    return held;
  }

  // A Deck's upload and the PC's listing, answered as on a quiet relay.
  void expect_ordinary_requests_answered(long long seq) {
    const std::string piece = "piece " + std::to_string(seq);
    const HttpsAnswer put =
        https_request(relay.url(), "PUT", "/v1/deck/inbox/" + std::to_string(seq),
                      {{"Authorization", "Bearer " + device.device_token}}, piece);
    EXPECT_EQ(put.status, 201) << put.error << put.body;
    const HttpsAnswer listed = https_request(relay.url(), "GET", "/v1/pc/pieces",
                                             {{"Authorization", "Bearer " + device.pc_token}});
    EXPECT_EQ(listed.status, 200) << listed.error << listed.body;
    EXPECT_NE(listed.body.find(sha256_hex(piece)), std::string::npos) << listed.body;
  }

  static int count_held(std::vector<std::unique_ptr<HeldConnection>>& held) {
    int open = 0;
    for (auto& connection : held) open += connection->held() ? 1 : 0;
    return open;
  }
};

// More slow heads than the old relay had workers, each sending a byte now
// and then and never finishing its head.
TEST_F(HostileClients, SlowHeadsDoNotHoldOthersUp) {
  // From before the first connection: the relay's limits count from each
  // connection's start, and the first one waits for its next byte until all
  // are open.
  const auto opened = Clock::now();
  auto held = hold(300, "PUT /v1/deck/inbox/1 HTTP/1.1\r\nHost: x\r\nX-Slow: ");
  ASSERT_EQ(held.size(), 300u);
  Trickle trickle(held, 'a');
  expect_ordinary_requests_answered(1);
  trickle.stop();
  // The answers came while the relay held every slow head; past its head
  // deadline it may have let them go, which is no fault.
  if (Clock::now() - opened < kStallLimit) {
    EXPECT_EQ(count_held(held), 300);
  }
}

// A head that never ends is let go at the head's deadline, however often a
// byte of it arrives (each read alone is well within the stall limit).
TEST_F(HostileClients, ASlowHeadIsLetGoAtItsDeadline) {
  auto held = hold(1, "GET /v1/deck/status HTTP/1.1\r\nHost: x\r\nX-Slow: ");
  ASSERT_EQ(held.size(), 1u);
  bool closed = false;
  // The deadline is 20 s; the wait is bounded far beyond it.
  for (int i = 0; i < 1200 && !closed; ++i) {
    closed = !held[0]->held() || !held[0]->send("a");
    if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(closed);
  expect_ordinary_requests_answered(1);
}

// Declared bodies of 16 MiB without a token, or to endpoints that take no
// such body: each gets its answer before it has sent a byte of the body, so
// the relay never buffers them.
TEST_F(HostileClients, LargeBodiesAreRefusedBeforeTheyAreRead) {
  const std::string length = "Content-Length: 16777216\r\n\r\n";
  const std::pair<std::string, std::string> cases[] = {
      {"PUT /v1/deck/inbox/1 HTTP/1.1\r\nHost: x\r\n" + length, "401"},
      {"POST /v1/pc/pieces/1/ack HTTP/1.1\r\nHost: x\r\n" + length, "401"},
      {"POST /v1/deck/pair HTTP/1.1\r\nHost: x\r\n" + length, "400"},
      {"POST /v1/pc/link HTTP/1.1\r\nHost: x\r\n" + length, "400"},
      {"PUT /v1/deck/status HTTP/1.1\r\nHost: x\r\n" + length, "405"},
      {"PUT /elsewhere HTTP/1.1\r\nHost: x\r\n" + length, "404"},
  };
  for (const auto& [head, status] : cases) {
    SCOPED_TRACE(head.substr(0, 30));
    auto held = hold(16, head);
    ASSERT_EQ(held.size(), 16u);
    for (auto& connection : held) {
      const std::string answer = connection->answer();
      EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 " + status) << answer;
      EXPECT_NE(answer.find("{\"message\":"), std::string::npos) << answer;
    }
  }
  expect_ordinary_requests_answered(1);
}

// Many small headers, on one connection that never ends its head and on one
// that does: both get 431 long before the flood ends.
TEST_F(HostileClients, HeaderFloodsGet431) {
  std::string flood = "GET /v1/deck/status HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 200; ++i) flood += "X-" + std::to_string(i) + ": y\r\n";
  const std::string counted = tls_exchange(relay.url(), flood + "\r\n");
  EXPECT_EQ(counted.substr(0, 12), "HTTP/1.1 431") << counted;
  EXPECT_NE(counted.find("{\"message\":"), std::string::npos) << counted;

  HeldConnection endless(relay.port());
  ASSERT_TRUE(endless.connected());
  ASSERT_TRUE(endless.send("GET /v1/deck/status HTTP/1.1\r\nHost: x\r\n"));
  std::size_t sent = 0;
  const std::string line = "X-Flood: " + std::string(50, 'f') + "\r\n";
  // Sends up to 64 MiB of headers, stopping once the relay answers.
  while (sent < 64u * 1024 * 1024 && endless.held() && endless.send(line)) sent += line.size();
  const std::string answer = endless.answer();
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 431") << answer.substr(0, 200);
  EXPECT_LT(sent, 64u * 1024 * 1024);
  expect_ordinary_requests_answered(1);
}

// Framing that the relay must refuse: each gets 400 and closes the
// connection, and nothing after it is read as a request.
struct FramingCase {
  const char* name;
  std::string request;
};
void PrintTo(const FramingCase& c, std::ostream* out) {
  *out << c.name;
}

std::string smuggled() {
  return "GET /v1/SMUGGLED HTTP/1.1\r\nHost: x\r\n\r\n";
}

std::vector<FramingCase> framing_cases() {
  // With a real token (put in for TOKEN), so that the body's framing is read.
  const std::string put =
      "PUT /v1/deck/inbox/1 HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer TOKEN\r\n";
  const std::string chunked = put + "Transfer-Encoding: chunked\r\n\r\n";
  return {
      {"BareLfEndsContentLength", put + "Content-Length: 40\n\r\n" + smuggled()},
      {"BareLfLineEnds", "GET /v1/deck/status HTTP/1.1\nHost: x\n\n" + smuggled()},
      {"SpaceBeforeColon", put + "Content-Length : 4\r\n\r\nabcd" + smuggled()},
      {"TabBeforeColon", put + "Content-Length\t: 4\r\n\r\nabcd" + smuggled()},
      {"ObsFold", "GET /v1/deck/status HTTP/1.1\r\nHost: x\r\nX-A: a\r\n b\r\n\r\n" + smuggled()},
      {"ObsFoldOfContentLength", put + "Content-Length:\r\n 4\r\n\r\nabcd" + smuggled()},
      {"BareCrInValue",
       "GET /v1/deck/status HTTP/1.1\r\nHost: x\r\nX-A: a\rb\r\n\r\n" + smuggled()},
      {"NulInValue",
       std::string("GET /v1/deck/status HTTP/1.1\r\nHost: x\r\nX-A: a\0b\r\n\r\n", 51) +
           smuggled()},
      {"ChunkSizeHexPrefix", chunked + "0x4\r\nabcd\r\n0\r\n\r\n" + smuggled()},
      {"ChunkSizePlus", chunked + "+4\r\nabcd\r\n0\r\n\r\n" + smuggled()},
      {"ChunkSizeLeadingSpace", chunked + " 4\r\nabcd\r\n0\r\n\r\n" + smuggled()},
      {"ChunkLineBareLf", chunked + "4\nabcd\r\n0\r\n\r\n" + smuggled()},
      {"LengthAndChunked",
       put + "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled()},
      {"TwoLengths", put + "Content-Length: 4\r\nContent-Length: 4\r\n\r\nabcd" + smuggled()},
      {"LengthList", put + "Content-Length: 4, 4\r\n\r\nabcd" + smuggled()},
      {"LengthWithPlus", put + "Content-Length: +4\r\n\r\nabcd" + smuggled()},
      {"LengthNotDigits", put + "Content-Length: 4x\r\n\r\nabcd" + smuggled()},
      {"NegativeLength", put + "Content-Length: -4\r\n\r\n" + smuggled()},
      {"ChunkedNotLast", put + "Transfer-Encoding: chunked, gzip\r\n\r\nabcd" + smuggled()},
      {"ChunkedAfterAnother",
       put + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + smuggled()},
      {"TwoTransferEncodings",
       put + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" +
           smuggled()},
      {"BodyOnGet",
       "GET /v1/deck/status HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nabcd" + smuggled()},
  };
}

class HostileFraming : public ::testing::TestWithParam<FramingCase> {
 protected:
  static void SetUpTestSuite() {
    relay = new RelayProcess(false);
    device = new LinkedDevice(link_test_device(relay->url()));
  }
  static void TearDownTestSuite() {
    delete device;
    delete relay;
    relay = nullptr;
  }
  static RelayProcess* relay;
  static LinkedDevice* device;
};
RelayProcess* HostileFraming::relay = nullptr;
LinkedDevice* HostileFraming::device = nullptr;

TEST_P(HostileFraming, Gets400AndNothingBehindItIsRead) {
  std::string request = GetParam().request;
  if (const std::size_t at = request.find("TOKEN"); at != std::string::npos) {
    request.replace(at, 5, device->device_token);
  }
  const std::size_t logged_before = relay->log().size();
  const std::string answer = tls_exchange(relay->url(), request);
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 400") << answer;
  EXPECT_NE(answer.find("{\"message\":"), std::string::npos) << answer;
  EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
  // One answer only: the bytes behind the refused request were never a request.
  EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << answer;
  const std::string logged = relay->log().substr(logged_before);
  EXPECT_EQ(logged.find("SMUGGLED"), std::string::npos) << logged;
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileFraming, ::testing::ValuesIn(framing_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// TLS 1.2 only with forward-secret key exchange and AEAD ciphers.
TEST(RelayTls, Tls12TakesOnlyForwardSecretAeadSuites) {
  RelayProcess ecdsa(false);
  RelayProcess rsa(false, "rsa-server");
  struct Case {
    RelayProcess* relay;
    const char* ciphers;
    bool served;
  };
  const Case cases[] = {
      {&rsa, "AES128-GCM-SHA256:AES256-GCM-SHA384", false},           // static RSA
      {&rsa, "AES128-SHA:AES256-SHA256", false},                      // static RSA, CBC
      {&rsa, "ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA384", false},  // CBC
      {&ecdsa, "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA384", false},
      {&rsa, "ECDHE-RSA-AES128-GCM-SHA256", true},
      {&rsa, "ECDHE-RSA-CHACHA20-POLY1305", true},
      {&ecdsa, "ECDHE-ECDSA-AES256-GCM-SHA384", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ciphers);
    HeldConnection connection(c.relay->port(), c.ciphers);
    EXPECT_EQ(connection.connected(), c.served);
    if (!connection.connected()) continue;
    ASSERT_TRUE(
        connection.send("GET /v1/deck/status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(connection.answer().substr(0, 12), "HTTP/1.1 401");
  }
  ERR_clear_error();
}

}  // namespace
}  // namespace ferrolt::test
