// The tests' own scripted TLS server, and the test PKI's second CA.
#include <gtest/gtest.h>

#include "relay_process.h"
#include "scripted_tls_server.h"

namespace ferrolt::test {
namespace {

TEST(ScriptedTlsServer, SendsItsScriptAndKeepsTheRequests) {
  ScriptedTlsServer server([](int connection, const std::string&) {
    return connection == 0 ? std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi")
                           : std::string("NOT HTTP AT ALL\r\n\r\n");
  });
  const HttpsAnswer first = https_request(server.url(), "PUT", "/v1/deck/inbox/3",
                                          {{"Authorization", "Bearer abc"}}, "body");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "hi");
  const HttpsAnswer second = https_request(server.url(), "GET", "/v1/deck/status");
  EXPECT_EQ(second.status, -1);
  EXPECT_FALSE(second.error.empty());

  const std::vector<std::string> requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].substr(0, 30), "PUT /v1/deck/inbox/3 HTTP/1.1\r");
  EXPECT_NE(requests[0].find("\r\nAuthorization: Bearer abc\r\n"), std::string::npos);
  EXPECT_EQ(requests[0].substr(requests[0].size() - 8), "\r\n\r\nbody");
  EXPECT_EQ(server.connections(), 2);
}

TEST(TestPki, ACertificateFromTheOtherCaIsRefusedUnlessThatCaIsTrusted) {
  RelayProcess relay(true, "other-server");
  const HttpsAnswer refused = https_request(relay.url(), "GET", "/v1/deck/status");
  EXPECT_EQ(refused.status, -1);
  const HttpsAnswer trusted =
      https_request(relay.url(), "GET", "/v1/deck/status", {}, "", test_pki() + "/other-ca.pem");
  EXPECT_EQ(trusted.status, 401);
  // The relay saw no request from the refusing client: one line, that of the
  // trusting one. The relay logs a request after answering it, so the log is
  // read once it has stopped.
  ASSERT_EQ(relay.stop(), 0);
  const std::string log = relay.log();
  const size_t first = log.find("GET /v1/deck/status");
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(first, log.rfind("GET /v1/deck/status")) << log;
}

}  // namespace
}  // namespace ferrolt::test
