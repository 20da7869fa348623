// The relay's public-service limits and operations through the built
// programs: the waiting-bytes quota, the link and request rates per client
// address, the connection cap, the trusted-proxy rule, the admin port with
// its health and metrics, certificate reloads on SIGHUP and test control
// kept out of the production binary.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "exposition.h"
#include "held_connection.h"
#include "pg_cluster.h"
#include "relay_clients.h"
#include "relay_fixture.h"

namespace ferrolt::test {
namespace {

using Clock = std::chrono::steady_clock;

// Collects the limit flags of a relay. Other flags, such as --trusted-proxy, are set by the
// callers in extra_args. Tests that read health or metrics pass admin as true to get the admin
// port.
RelayOptions with_limits(std::vector<std::string> limit_args, bool admin = false) {
  RelayOptions options;
  options.limit_args = std::move(limit_args);
  options.admin = admin;
  return options;
}

HttpsAnswer post_pair_from(const RelayProcess& relay, const std::string& client,
                           const std::string& lookup) {
  std::map<std::string, std::string> headers{{"Content-Type", "application/json"}};
  if (!client.empty()) headers["X-Forwarded-For"] = client;
  return https_request(relay.url(), "POST", "/v1/deck/pair", headers,
                       json{{"lookup", lookup}, {"poll", kPoll}}.dump());
}

// Each run must end by itself with exit status 2 and the usage text. The base arguments are
// complete and valid, so the one flag added to them is what gets refused.
TEST(RelayOperations, ProductionBinaryRefusesTestControl) {
  const std::string pki = test_pki();
  TempDir dir;
  const std::vector<std::string> base{
      "--listen", "127.0.0.1:0",       "--cert", pki + "/server.pem",
      "--key",    pki + "/server.key", "--db",   dir / "relay.db"};
  std::vector<std::string> args = base;
  args.push_back("--test-control");
  const RunResult refused = run_relay(args);
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("usage: ferrolt-relay"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.err.find("--test-control"), std::string::npos)
      << "the production usage does not offer it";
  // The arguments are checked before the database is opened, so a mistyped command leaves no new
  // file behind.
  EXPECT_FALSE(exists(dir / "relay.db")) << "wrong usage touches nothing";

  // Flag values out of their range are wrong usage too.
  const std::vector<std::vector<std::string>> bad = {
      {"--link-rate", "-1"},
      {"--link-rate", "ten"},
      {"--request-rate", "1.5"},
      {"--request-burst", ""},
      {"--max-waiting-bytes", "0"},
      {"--max-connections-per-address", "+4"},
      {"--trusted-proxy", "10.0.0.0/33"},
      {"--trusted-proxy", "proxy.example.org"},
      {"--admin-listen", "127.0.0.1"},
      {"--admin-listen", "127.0.0.1:70000"},
  };
  // The rows cover signs, words, fractions, empty values, a prefix over 32, a host name where an
  // address is needed, and a missing or too large port. A quota of 0 is refused, unlike a rate of
  // 0, which other tests here use to turn a limit off.
  for (const auto& flags : bad) {
    std::vector<std::string> with = base;
    with.insert(with.end(), flags.begin(), flags.end());
    const RunResult result = run_relay(with);
    EXPECT_EQ(result.status, 2) << flags[0] << " " << flags[1];
    EXPECT_NE(result.err.find("usage: ferrolt-relay"), std::string::npos) << flags[0];
  }
}

// The quota counts the bytes waiting for one link. With 6000 stored, 4001 more would make 10001
// and are refused, while 4000 reach exactly 10000 and fit.
TEST(RelayOperations, QuotaRefusesWith507UntilPiecesAreAcknowledged) {
  RelayProcess relay(with_limits({"--max-waiting-bytes", "10000"}));
  const LinkedDevice device = link_test_device(relay.url());
  // Uploads a piece of one repeated byte, so its size and digest are easy to state. A new number
  // answers 201, a waiting one that is replaced answers 204.
  auto put = [&](int seq, std::size_t size, char fill) {
    return https_request(relay.url(), "PUT", "/v1/deck/inbox/" + std::to_string(seq),
                         {{"Authorization", "Bearer " + device.device_token}},
                         std::string(size, fill));
  };
  ASSERT_EQ(put(0, 6000, 'a').status, 201);
  const HttpsAnswer over = put(1, 4001, 'b');
  EXPECT_EQ(over.status, 507);
  EXPECT_TRUE(has_message(over));
  EXPECT_EQ(put(1, 4000, 'b').status, 201) << "exactly at the quota is accepted";
  // A waiting piece sent again counts with its new size, not twice.
  EXPECT_EQ(put(1, 4000, 'c').status, 204);
  EXPECT_EQ(put(2, 1, 'd').status, 507);
  // The refused upload stored nothing.
  const json status =
      json::parse(https_request(relay.url(), "GET", "/v1/deck/status",
                                {{"Authorization", "Bearer " + device.device_token}})
                      .body);
  // 6000 + 4000: neither the refused 4001 bytes nor the refused single byte is included, and the
  // piece sent twice counts once.
  EXPECT_EQ(status["waiting_bytes"], 10000);

  // The acknowledgement carries the SHA-256 of the piece, worked out here from the same 6000 bytes
  // that were uploaded. It leaves 4000 waiting, so the next 6000 fill the quota again and one
  // further byte is refused.
  const HttpsAnswer acked = https_request(
      relay.url(), "POST", "/v1/pc/pieces/0/ack", {{"Authorization", "Bearer " + device.pc_token}},
      json{{"sha256", sha256_hex(std::string(6000, 'a'))}}.dump());
  ASSERT_EQ(acked.status, 204);
  EXPECT_EQ(put(2, 6000, 'd').status, 201) << "acknowledged pieces free their room";
  EXPECT_EQ(put(3, 1, 'e').status, 507);
}

// The test's own address is the trusted proxy, so X-Forwarded-For decides who is counted and one
// machine can play several clients. The request rate is off so that a 429 can come from the link
// rate alone.
TEST(RelayOperations, LinkRateRefusesOneAddressWhileAnotherIsServed) {
  RelayOptions options = with_limits({"--link-rate", "3", "--request-rate", "0"});
  options.extra_args = {"--trusted-proxy", "127.0.0.1"};
  RelayProcess relay(options);
  const std::vector<std::string> lookups{"AAAAA1", "AAAAA2", "AAAAA3", "AAAAA4"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(post_pair_from(relay, "198.51.100.1", lookups[i]).status, 201) << i;
  }
  const HttpsAnswer refused = post_pair_from(relay, "198.51.100.1", lookups[3]);
  ASSERT_EQ(refused.status, 429);
  EXPECT_TRUE(has_message(refused));
  const std::string retry = refused.header("retry-after");
  ASSERT_FALSE(retry.empty());
  // The wait depends on when in the minute the test runs, so only its range is checked: at least a
  // second and at most the whole minute.
  EXPECT_GE(std::stoi(retry), 1);
  EXPECT_LE(std::stoi(retry), 60);
  // PC link attempts count in the same rate.
  const HttpsAnswer link =
      https_request(relay.url(), "POST", "/v1/pc/link",
                    {{"Content-Type", "application/json"}, {"X-Forwarded-For", "198.51.100.1"}},
                    json{{"lookup", lookups[0]}, {"pc_key", kPcKey}, {"key_mac", kKeyMac}}.dump());
  EXPECT_EQ(link.status, 429);

  // Another client behind the same proxy is served, and so are its other requests.
  EXPECT_EQ(post_pair_from(relay, "198.51.100.2", lookups[3]).status, 201);
  // Without a token this request ends in 401. Getting that and not 429 shows that it passed the
  // limits and reached the token check.
  EXPECT_EQ(
      https_request(relay.url(), "GET", "/v1/deck/status", {{"X-Forwarded-For", "198.51.100.1"}})
          .status,
      401)
      << "the link rate holds only link attempts";
}

// Three different names in the header share one allowance of two, because the peer is not trusted
// and its own address is what counts.
TEST(RelayOperations, UntrustedPeerCannotNameAClient) {
  // No trusted proxy: every request of this test comes from 127.0.0.1,
  // whatever X-Forwarded-For says.
  RelayProcess relay(with_limits({"--link-rate", "2", "--request-rate", "0"}));
  EXPECT_EQ(post_pair_from(relay, "198.51.100.1", "BBBBB1").status, 201);
  EXPECT_EQ(post_pair_from(relay, "198.51.100.2", "BBBBB2").status, 201);
  const HttpsAnswer refused = post_pair_from(relay, "198.51.100.3", "BBBBB3");
  EXPECT_EQ(refused.status, 429);
  EXPECT_TRUE(has_message(refused));
  // Without the header the answer is the same, since this attempt too is counted under 127.0.0.1.
  EXPECT_EQ(post_pair_from(relay, "", "BBBBB4").status, 429);

  // A trusted proxy that is not the peer does not help either.
  RelayOptions options = with_limits({"--link-rate", "1", "--request-rate", "0"});
  options.extra_args = {"--trusted-proxy", "10.0.0.0/8"};
  RelayProcess other(options);
  // The header names an address inside the trusted block, but trust depends on the peer of the
  // socket, which is 127.0.0.1. Both attempts therefore count as one client.
  EXPECT_EQ(post_pair_from(other, "10.1.1.1", "CCCCC1").status, 201);
  EXPECT_EQ(post_pair_from(other, "10.1.1.2", "CCCCC2").status, 429);
}

// One token a minute makes the refill slow next to the test: three requests empty the bucket, and
// the fourth is refused unless a minute has passed in between. As in the other tests, 401 means
// that the request got past the limit.
TEST(RelayOperations, RequestRateHasABurstPerAddress) {
  RelayOptions options =
      with_limits({"--link-rate", "0", "--request-rate", "1", "--request-burst", "3"});
  options.extra_args = {"--trusted-proxy", "127.0.0.0/8"};
  RelayProcess relay(options);
  auto status_from = [&](const std::string& client) {
    return https_request(relay.url(), "GET", "/v1/deck/status", {{"X-Forwarded-For", client}});
  };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(status_from("203.0.113.1").status, 401) << i;
  const HttpsAnswer refused = status_from("203.0.113.1");
  ASSERT_EQ(refused.status, 429);
  EXPECT_TRUE(has_message(refused));
  EXPECT_GE(std::stoi(refused.header("retry-after")), 1);
  // A different client, this time IPv6, starts with a full bucket of its own.
  EXPECT_EQ(status_from("2001:db8::1").status, 401);
}

TEST(RelayOperations, ConnectionCapRefusesTheNextConnectionOfAnAddress) {
  RelayProcess relay(with_limits(
      {"--link-rate", "0", "--request-rate", "0", "--max-connections-per-address", "2"}));
  // Held by pointer so that it can be closed halfway through the test while the second stays open.
  auto first = std::make_unique<KeptConnection>(relay.port());
  KeptConnection second(relay.port());
  ASSERT_TRUE(first->connected() && second.connected());
  EXPECT_EQ(first->get("/v1/deck/status"), 401);
  KeptConnection third(relay.port());
  // The refusal may show as a failed connect or as a connection that gives no answer; either will
  // do.
  EXPECT_FALSE(third.connected() && third.get("/v1/deck/status") > 0)
      << "a third connection from the address is refused";
  EXPECT_EQ(second.get("/v1/deck/status"), 401) << "the open ones go on";

  // Once one closes, the address may connect again (the relay sees the close a moment later).
  first.reset();
  bool served = false;
  // Every try is a new connection, closed at the end of its pass. The loop stops at the first one
  // that is served, or after 30 s.
  for (const auto deadline = Clock::now() + std::chrono::seconds(30);
       !served && Clock::now() < deadline;) {
    KeptConnection again(relay.port());
    served = again.connected() && again.get("/v1/deck/status") == 401;
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(served);
}

// Waits until `sample` reaches `at_least`.
bool wait_for_metric(const RelayProcess& relay, const std::string& sample, double at_least) {
  // Polls every 50 ms for up to a minute. The comparison is "at least" because a counter may step
  // past the mark between two scrapes; callers that need an exact value scrape again afterwards.
  for (const auto deadline = Clock::now() + std::chrono::seconds(60); Clock::now() < deadline;) {
    if (metric(relay, sample) >= at_least) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Counters are compared as differences between two scrapes, so requests made while the relay was
// starting do not matter. The link rate of 1 makes the second link attempt a sure refusal to
// count.
TEST(RelayOperations, AdminPortServesHealthAndMetricsOnly) {
  RelayOptions options = with_limits({"--link-rate", "1", "--request-rate", "0"}, true);
  RelayProcess relay(options);
  ASSERT_GT(relay.admin_port(), 0);
  const PlainAnswer health = plain_request(relay.admin_port(), "GET", "/healthz");
  EXPECT_EQ(health.status, 200);
  // With exceptions turned off, a body that is not JSON gives a discarded value, for which
  // is_object() is false, so the check fails with the body shown.
  EXPECT_TRUE(json::parse(health.body, nullptr, false).is_object()) << health.body;

  auto scrape = [&] {
    const PlainAnswer answer = plain_request(relay.admin_port(), "GET", "/metrics");
    EXPECT_EQ(answer.status, 200);
    return parse_exposition(answer.body);
  };
  const std::string statuses = R"(ferrolt_relay_requests_total{route="deck_status",status="401"})";
  const std::string refusals = R"(ferrolt_relay_refusals_total{limit="link_rate"})";
  const std::string latency =
      R"(ferrolt_relay_request_duration_seconds_count{route="deck_status"})";
  const auto before = scrape();
  // A series for a route and status may be absent until the first such request, so a missing one
  // is taken as 0. The refusals series is read with at() further down, as it is expected from the
  // start.
  const double statuses_before = before.count(statuses) ? before.at(statuses) : 0;
  const double latency_before = before.count(latency) ? before.at(latency) : 0;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(https_request(relay.url(), "GET", "/v1/deck/status").status, 401);
  }
  EXPECT_EQ(post_pair_from(relay, "", "DDDDD1").status, 201);
  EXPECT_EQ(post_pair_from(relay, "", "DDDDD2").status, 429);
  // Kept open until the end so that the gauge of open connections is at least 1. Its request is
  // the fourth to /v1/deck/status, after the three in the loop, hence the + 4 below.
  KeptConnection held(relay.port());
  ASSERT_TRUE(held.connected());
  ASSERT_EQ(held.get("/v1/deck/status"), 401);

  // A request is counted once its answer is written, which the client may
  // read a moment before.
  EXPECT_TRUE(wait_for_metric(relay, statuses, statuses_before + 4));
  EXPECT_TRUE(wait_for_metric(relay, latency, latency_before + 4));
  // A fresh scrape once both counters have arrived, now compared for equality: waiting for "at
  // least" would not notice a request counted twice.
  const auto after = scrape();
  EXPECT_EQ(after.at(statuses), statuses_before + 4);
  EXPECT_EQ(after.at(latency), latency_before + 4);
  EXPECT_EQ(after.at(refusals), before.at(refusals) + 1);
  EXPECT_GE(after.at("ferrolt_relay_open_connections"), 1);
  EXPECT_GE(after.at(R"(ferrolt_relay_requests_total{route="deck_pair",status="201"})"), 1);

  // Nothing else on the admin port, and neither path on the public one.
  EXPECT_EQ(plain_request(relay.admin_port(), "GET", "/v1/deck/status").status, 404);
  EXPECT_EQ(plain_request(relay.admin_port(), "POST", "/metrics").status, 405);
  for (const char* path : {"/healthz", "/metrics"}) {
    const HttpsAnswer answer = https_request(relay.url(), "GET", path);
    EXPECT_EQ(answer.status, 404) << path;
    EXPECT_TRUE(has_message(answer)) << path;
  }
}

// Follows two pieces: number 0 is acknowledged and then purged after a second, number 1 is left
// waiting. Sending both again tells them apart, because 201 means the number is new to the relay
// and 204 that a waiting piece was replaced.
TEST(RelayOperations, AcknowledgedPiecesArePurgedAndTheirNumbersCountAsNew) {
  RelayOptions options = with_limits({"--link-rate", "0", "--request-rate", "0"}, true);
  options.extra_args = {"--purge-acknowledged-after", "1s", "--purge-interval", "1s"};
  RelayProcess relay(options);
  const LinkedDevice device = link_test_device(relay.url());
  auto put = [&](int seq, const std::string& bytes) {
    return https_request(relay.url(), "PUT", "/v1/deck/inbox/" + std::to_string(seq),
                         {{"Authorization", "Bearer " + device.device_token}}, bytes);
  };
  ASSERT_EQ(put(0, "first").status, 201);
  ASSERT_EQ(put(1, "waits").status, 201);
  ASSERT_EQ(https_request(relay.url(), "POST", "/v1/pc/pieces/0/ack",
                          {{"Authorization", "Bearer " + device.pc_token}},
                          json{{"sha256", sha256_hex("first")}}.dump())
                .status,
            204);
  // The purge runs on its own schedule, so the test waits for its counter and not for a fixed
  // time. On failure the relay's log is shown.
  ASSERT_TRUE(
      wait_for_metric(relay, R"(ferrolt_relay_purged_total{what="acknowledged_pieces"})", 1))
      << relay.log();
  EXPECT_EQ(put(0, "again").status, 201) << "the purged number counts as new";
  EXPECT_EQ(put(1, "waits").status, 204) << "a waiting piece is never purged";
}

TEST(RelayOperations, DevicesNotSeenArePurged) {
  // Linked through a relay that purges nothing, so that a link slowed by a
  // loaded machine is not purged between its steps; then a relay on the same
  // database purges the device.
  RelayOptions options = with_limits({"--link-rate", "0", "--request-rate", "0"}, true);
  RelayProcess linking(options);
  const LinkedDevice device = link_test_device(linking.url());
  // The first relay must have ended, with status 0, before the second opens the same database. It
  // is stopped and not destroyed, as its path is still needed on the next line.
  ASSERT_EQ(linking.stop(), 0);
  options.database = linking.db_path();
  // Set after the linking relay has started, so that the purge flags reach only the second one.
  options.extra_args = {"--purge-devices-after", "1s", "--purge-interval", "1s"};
  RelayProcess relay(options);
  ASSERT_TRUE(wait_for_metric(relay, R"(ferrolt_relay_purged_total{what="devices"})", 1))
      << relay.log();
  // Both ends of the link lose access: the deck's token here and the PC's token below are each
  // answered with 401.
  EXPECT_EQ(https_request(relay.url(), "GET", "/v1/deck/status",
                          {{"Authorization", "Bearer " + device.device_token}})
                .status,
            401);
  EXPECT_EQ(https_request(relay.url(), "GET", "/v1/pc/pieces",
                          {{"Authorization", "Bearer " + device.pc_token}})
                .status,
            401);
}

// Each value is refused for its own reason: shorter than an attempt lives, no unit, zero,
// negative, and a unit the relay does not take. As in the flag test above, the rest of the command
// line is valid, so status 2 comes from the flag added.
TEST(RelayOperations, PurgeAgesAreChecked) {
  const std::string pki = test_pki();
  TempDir dir;
  for (const std::vector<std::string>& flags : std::vector<std::vector<std::string>>{
           {"--purge-attempts-after", "5m"},  // an attempt lives 10 minutes
           {"--purge-acknowledged-after", "30"},
           {"--purge-devices-after", "0d"},
           {"--purge-interval", "-1s"},
           {"--purge-interval", "1w"}}) {
    std::vector<std::string> args{"--listen", "127.0.0.1:0",       "--cert", pki + "/server.pem",
                                  "--key",    pki + "/server.key", "--db",   dir / "relay.db"};
    args.insert(args.end(), flags.begin(), flags.end());
    EXPECT_EQ(run_relay(args).status, 2) << flags[0] << " " << flags[1];
  }
}

// Two relays run on one PostgreSQL database. The first half checks that a client's tries add up
// across them, the second that the health answer follows the database down and up again without a
// restart of the relay. Where no PostgreSQL is installed the test is skipped.
TEST(RelayOperations, HealthFollowsTheDatabaseAndTheLinkRateHoldsAcrossNodes) {
  if (const std::optional<std::string> why = PgCluster::missing()) GTEST_SKIP() << *why;
  PgCluster cluster;
  const std::string database = cluster.create_database();
  RelayOptions options = with_limits({"--link-rate", "2", "--request-rate", "0"}, true);
  options.database = database;
  options.extra_args = {"--trusted-proxy", "127.0.0.1"};
  RelayProcess first(options);
  RelayProcess second(options);

  // Two tries through one node, the third through the other: the count is
  // shared. It is kept per minute of the clock, so tries that straddle the
  // start of a minute prove nothing and are made again from another address.
  const auto minute = [] {
    return std::chrono::duration_cast<std::chrono::minutes>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  HttpsAnswer refused;
  bool in_one_minute = false;
  for (int round = 0; round < 5 && !in_one_minute; ++round) {
    const std::string client = "198.51.100." + std::to_string(20 + round);
    const std::string lookup = "FFFF" + std::to_string(round);
    const auto started = minute();
    EXPECT_EQ(post_pair_from(first, client, lookup + "1").status, 201);
    EXPECT_EQ(post_pair_from(first, client, lookup + "2").status, 201);
    // The second node has not seen this client before, so its own count would admit it. The
    // refusal has to come from the two tries stored by the first node.
    refused = post_pair_from(second, client, lookup + "3");
    in_one_minute = minute() == started;
  }
  ASSERT_TRUE(in_one_minute) << "every round of tries straddled the start of a minute";
  EXPECT_EQ(refused.status, 429);
  EXPECT_FALSE(refused.header("retry-after").empty());
  // This address lies outside the range used by the rounds and has made no try yet, so the same
  // node serves it.
  EXPECT_EQ(post_pair_from(second, "198.51.100.10", "FFFFF3").status, 201);

  EXPECT_EQ(plain_request(first.admin_port(), "GET", "/healthz").status, 200);
  EXPECT_EQ(metric(first, "ferrolt_relay_pieces_waiting"), 0);
  cluster.stop();
  bool unhealthy = false;
  // The relay may need a moment to notice that the database is gone. The loop accepts only a 503
  // whose body is JSON with a message; a body that does not parse counts as not there yet.
  for (const auto deadline = Clock::now() + std::chrono::seconds(60);
       !unhealthy && Clock::now() < deadline;) {
    const PlainAnswer health = plain_request(first.admin_port(), "GET", "/healthz");
    unhealthy =
        health.status == 503 && json::parse(health.body, nullptr, false).contains("message");
    if (!unhealthy) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(unhealthy);
  cluster.start();
  bool healthy = false;
  for (const auto deadline = Clock::now() + std::chrono::seconds(60);
       !healthy && Clock::now() < deadline;) {
    // The same relay process is asked throughout, so a 200 here means that it reached the database
    // again by itself.
    healthy = plain_request(first.admin_port(), "GET", "/healthz").status == 200;
    if (!healthy) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(healthy) << "the relay answers again once the database is back";
}

// A binary header naming 2001:db8::N (TCP over IPv6).
std::string proxy_v2(char last_byte) {
  // The length is passed because the signature contains a zero byte, at which a plain literal
  // would end.
  std::string header("\r\n\r\n\0\r\nQUIT\n", 12);
  header += '\x21';  // version 2, PROXY
  header += '\x21';  // TCP over IPv6
  // The block length, high byte first: 0x0024 is 36, for two addresses of 16 bytes and two ports
  // of 2. It must match what follows, or the relay would look for the start of TLS in the wrong
  // place.
  header += std::string("\x00\x24", 2);
  std::string source(16, '\0');
  source[0] = '\x20';
  source[1] = '\x01';
  source[2] = '\x0d';
  source[3] = '\xb8';
  source[15] = last_byte;
  std::string destination(16, '\0');
  destination[15] = '\x01';
  return header + source + destination + std::string("\x9c\x40\x01\xbb", 4);
}

// The same body that post_pair_from sends, for link attempts over a connection that stays open.
std::string pair_body(const std::string& lookup) {
  return json{{"lookup", lookup}, {"poll", kPoll}}.dump();
}

TEST(RelayOperations, TrustedProxyNamesTheClientInAProxyHeader) {
  RelayOptions options = with_limits(
      {"--link-rate", "1", "--request-rate", "0", "--max-connections-per-address", "1"});
  options.extra_args = {"--trusted-proxy", "127.0.0.1"};
  RelayProcess relay(options);
  struct Case {
    const char* what;
    std::string header;
  };
  const Case cases[] = {
      {"text form, one client", proxy_v1("198.51.100.1")},
      {"text form, another client", proxy_v1("198.51.100.2")},
      {"binary form", proxy_v2('\x07')},
  };
  const std::vector<std::string> lookups{"EEEEE1", "EEEEE2", "EEEEE3", "EEEEE4"};
  // Keeps the connections open past the loop, so each named client goes on using its one place.
  std::vector<std::unique_ptr<KeptConnection>> open;
  int i = 0;
  for (const Case& c : cases) {
    open.push_back(std::make_unique<KeptConnection>(relay.port(), c.header));
    ASSERT_TRUE(open.back()->connected()) << c.what;
    // Each client has its own link rate of one a minute, and its own cap of one connection.
    EXPECT_EQ(open.back()->get("/v1/deck/pair", "POST", pair_body(lookups[i])), 201) << c.what;
    ++i;
  }
  KeptConnection again(relay.port(), proxy_v1("198.51.100.1"));
  EXPECT_FALSE(again.connected() && again.get("/v1/deck/status") > 0)
      << "198.51.100.1 is at its cap of one connection";
  // Closes all three. The relay frees their places a little later, so the loop below may at first
  // be turned away at the cap.
  open.clear();
  bool refused = false;
  for (const auto deadline = Clock::now() + std::chrono::seconds(30);
       !refused && Clock::now() < deadline;) {
    KeptConnection next(relay.port(), proxy_v1("198.51.100.1"));
    // A 429 shows two things: the connection was let in, so the cap has room again, and the
    // attempt was still counted against the one made on the closed connection. The link rate
    // therefore goes with the client, not with the connection.
    refused = next.connected() && next.get("/v1/deck/pair", "POST", pair_body(lookups[3])) == 429;
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(refused) << "the named client's second link attempt within the minute";
  // The proxy's own connections, without a header, are the proxy's.
  KeptConnection own(relay.port());
  ASSERT_TRUE(own.connected());
  EXPECT_EQ(own.get("/v1/deck/pair", "POST", pair_body(lookups[3])), 201);
}

TEST(RelayOperations, UntrustedPeerCannotSendAProxyHeader) {
  RelayOptions options = with_limits({"--link-rate", "0", "--request-rate", "0"}, true);
  options.extra_args = {"--trusted-proxy", "10.0.0.0/8"};
  RelayProcess relay(options);
  for (const std::string& header :
       {proxy_v1("198.51.100.1"), proxy_v2('\x07'), std::string("PROXY UNKNOWN\r\n")}) {
    KeptConnection named(relay.port(), header);
    EXPECT_FALSE(named.connected()) << "the connection is closed before TLS";
  }
  KeptConnection plain(relay.port());
  ASSERT_TRUE(plain.connected());
  EXPECT_EQ(plain.get("/v1/deck/status"), 401);
  // One refusal for each of the three headers; the plain connection adds none.
  EXPECT_EQ(metric(relay, R"(ferrolt_relay_refusals_total{limit="untrusted_proxy"})"), 3);
}

// The relay reads its pair from copies in a directory of the test's own, which can be overwritten
// without touching the shared files. Three things must hold through a reload: open connections go
// on, new ones get the new pair, and a bad pair changes nothing.
TEST(RelayOperations, SighupTakesANewCertificateAndKeepsOpenConnections) {
  TempDir dir;
  const std::string pki = test_pki();
  const std::string cert = dir / "cert.pem";
  const std::string key = dir / "key.pem";
  RelayOptions options = with_pair_copied_to(dir);
  options.admin = true;
  RelayProcess relay(options);

  // A connection open before the renewal, with a request under way during it
  // (held back a while by test control), goes on.
  KeptConnection open(relay.port());
  ASSERT_TRUE(open.connected());
  ASSERT_NE(open.issuer().find("Ferrolt test CA"), std::string::npos) << open.issuer();
  ASSERT_EQ(open.get("/v1/deck/status"), 401);
  // Installs a rule that holds back answers to GET /v1/deck/status for 1.5 s, long enough for the
  // signal to arrive while a request is waiting. It comes after the plain request above, which is
  // answered without the delay.
  ASSERT_EQ(
      https_request(
          relay.url(), "POST", "/test/rules", {},
          json{{"method", "GET"}, {"path", "/v1/deck/status"}, {"action", {{"delay_ms", 1500}}}}
              .dump())
          .status,
      201);
  // Sends without reading; the answer is collected by receive() after the reload.
  ASSERT_TRUE(open.send("/v1/deck/status"));

  // The renewal: a new pair, then SIGHUP.
  write_file(cert, *read_file(pki + "/other-server.pem"));
  // Both files are in place before the signal is sent. A signal after the first write would make
  // the relay load a mismatched pair and refuse it.
  write_file(key, *read_file(pki + "/other-server.key"));
  ::kill(relay.pid(), SIGHUP);
  // The signal is handled some time after kill() returns, so the log line is what tells that the
  // new pair is in use.
  ASSERT_TRUE(wait_for_log(relay, "certificate reloaded", 1)) << relay.log();
  {
    KeptConnection fresh(relay.port());
    ASSERT_TRUE(fresh.connected());
    // A new connection gets the new pair, while the one opened before still runs on the session it
    // set up with the old.
    EXPECT_NE(fresh.issuer().find("Another test CA"), std::string::npos) << fresh.issuer();
  }
  EXPECT_EQ(open.receive(), 401) << "the request under way was answered";
  EXPECT_EQ(open.get("/v1/deck/status"), 401) << "and the connection takes the next one";

  // A broken pair is refused and the last good one stays.
  write_file(cert, "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n");
  ::kill(relay.pid(), SIGHUP);
  // Waiting here also keeps the two signals apart: a second SIGHUP sent while the first is still
  // pending would merge with it, and one refusal would be missing from the log.
  ASSERT_TRUE(wait_for_log(relay, "certificate reload refused", 1)) << relay.log();
  write_file(cert, *read_file(pki + "/server.pem"));  // with the other pair's key
  ::kill(relay.pid(), SIGHUP);
  // The count of 2 covers the earlier refusal as well, so that its line is not mistaken for this
  // one.
  ASSERT_TRUE(wait_for_log(relay, "certificate reload refused", 2)) << relay.log();
  {
    KeptConnection fresh(relay.port());
    ASSERT_TRUE(fresh.connected());
    EXPECT_NE(fresh.issuer().find("Another test CA"), std::string::npos) << fresh.issuer();
  }

  const PlainAnswer metrics = plain_request(relay.admin_port(), "GET", "/metrics");
  const auto samples = parse_exposition(metrics.body);
  // One accepted reload, the renewal; loading the pair at the start is not counted. The two
  // refusals are the unreadable certificate and the mismatched pair.
  EXPECT_EQ(samples.at(R"(ferrolt_relay_certificate_reloads_total{outcome="accepted"})"), 1);
  EXPECT_EQ(samples.at(R"(ferrolt_relay_certificate_reloads_total{outcome="refused"})"), 2);
}

}  // namespace
}  // namespace ferrolt::test
