// The relay on PostgreSQL when the database goes away and comes back, and
// the schema rule as the relay's command line shows it.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pg_cluster.h"
#include "relay_fixture.h"

namespace ferrolt::test {
namespace {

// With WNOHANG, waitpid returns 0 while the child has not ended. Once it has, this call reaps it
// and returns its pid, so a later wait for the same pid would fail. It works only for children of
// the test process.
bool still_running(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == 0;
}

TEST(RelayOnPostgresql, WhileTheDatabaseIsAwayRequestsGet503AndTheRelayKeepsRunning) {
  if (const auto why = PgCluster::missing()) GTEST_SKIP() << *why;
  // A cluster of its own, because the test stops the server; the shared one serves other tests.
  PgCluster cluster;
  RelayProcess relay(true, "server", cluster.create_database());
  const LinkedDevice device = link_test_device(relay.url());
  auto put = [&](long long seq, const std::string& bytes) {
    return https_request(relay.url(), "PUT", "/v1/deck/inbox/" + std::to_string(seq),
                         {{"Authorization", "Bearer " + device.device_token}}, bytes);
  };
  ASSERT_EQ(put(0, "before").status, 201);

  cluster.stop();
  // Pairing carries no token, so its 503 can't come from a failed token check.
  const std::string pair = json{{"lookup", "ABCDEF"}, {"poll", kPoll}}.dump();
  // Later rounds check that a relay which has already met the failure still answers and still
  // runs.
  for (int round = 0; round < 3; ++round) {
    const HttpsAnswer answers[] = {
        put(1, "during"),
        https_request(relay.url(), "GET", "/v1/pc/pieces",
                      {{"Authorization", "Bearer " + device.pc_token}}),
        https_request(relay.url(), "GET", "/v1/deck/status",
                      {{"Authorization", "Bearer " + device.device_token}}),
        https_request(relay.url(), "POST", "/v1/deck/pair", {{"Content-Type", "application/json"}},
                      pair),
    };
    for (const HttpsAnswer& answer : answers) {
      // A token that can't be looked up must give 503, not 401, which would tell a linked device
      // that its token is bad.
      EXPECT_EQ(answer.status, 503) << answer.body << answer.error;
      EXPECT_TRUE(has_message(answer));
    }
    ASSERT_TRUE(still_running(relay.pid()));
  }

  cluster.start();
  // 201, not 204: the three attempts made during the outage left nothing under number 1. The same
  // relay process serves this, so it found the database again without a restart.
  EXPECT_EQ(put(1, "after").status, 201);
  const HttpsAnswer listed = https_request(relay.url(), "GET", "/v1/pc/pieces",
                                           {{"Authorization", "Bearer " + device.pc_token}});
  ASSERT_EQ(listed.status, 200) << listed.body;
  const json pieces = json::parse(listed.body)["pieces"];
  // Piece 0 from before the outage and piece 1 from after it, in order of number, so index 1 is
  // "after".
  ASSERT_EQ(pieces.size(), 2u) << pieces;
  EXPECT_EQ(pieces[1]["sha256"], sha256_hex("after"));
  EXPECT_EQ(relay.stop(), 0) << relay.log();
  // Each failure was logged.
  EXPECT_NE(relay.log().find("storage failure: "), std::string::npos);
}

TEST(RelayOnPostgresql, ANewerSchemaStopsTheRelayWithAMessage) {
  if (const auto why = PgCluster::missing()) GTEST_SKIP() << *why;
  PgCluster* cluster = PgCluster::shared();
  const std::string uri = cluster->create_database();
  {
    // This first run creates the schema, so that there is a version to change. The relay has
    // stopped before the update below.
    RelayProcess first(false, "server", uri);
    EXPECT_EQ(first.stop(), 0);
  }
  cluster->sql(PgCluster::database_of(uri), "UPDATE schema_version SET version = 99");
  const std::string pki = test_pki();
  const RunResult result = run_relay({"--listen", "127.0.0.1:0", "--cert", pki + "/server.pem",
                                      "--key", pki + "/server.key", "--db", uri});
  // 1 is the status for a failed start; a wrong command line gives 2, as in the last test. The
  // message goes to stderr and stdout stays empty.
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("schema version 99, newer than this relay's"), std::string::npos)
      << result.err;
  EXPECT_EQ(result.out, "");
}

TEST(RelayOnPostgresql, EveryConnectionOfTheDbPoolServesARequestAtOnce) {
  if (const auto why = PgCluster::missing()) GTEST_SKIP() << *why;
  PgCluster* cluster = PgCluster::shared();
  const std::string uri = cluster->create_database();
  const std::string database = PgCluster::database_of(uri);
  // More than the workers the relay has on SQLite (16).
  constexpr int kPool = 24;
  RelayOptions options;
  options.database = uri;
  options.extra_args = {"--db-pool", std::to_string(kPool)};
  RelayProcess relay(options);
  const LinkedDevice device = link_test_device(relay.url());

  // While the test holds the devices table, every token check waits on its
  // database connection: the waiting connections are the requests at the
  // database at once.
  std::optional<PgSession> holder;
  // Held in an optional so that the session can be closed in the middle of the test.
  holder.emplace(*cluster, database);
  // This mode conflicts with every other table lock, even that of a plain SELECT. No COMMIT
  // follows, so the lock lasts as long as the session.
  holder->sql("BEGIN; LOCK TABLE devices IN ACCESS EXCLUSIVE MODE");
  // 32 requests for 24 connections: the 8 left over must wait inside the relay, and would expose a
  // pool that grows beyond its size.
  constexpr int kRequests = kPool + 8;
  // Sized before the threads start, so nothing is reallocated; each thread writes only its own
  // element, and they are read after the joins.
  std::vector<int> statuses(kRequests, 0);
  std::vector<std::thread> clients;
  for (int i = 0; i < kRequests; ++i) {
    clients.emplace_back([&, i] {
      statuses[i] = https_request(relay.url(), "GET", "/v1/deck/status",
                                  {{"Authorization", "Bearer " + device.device_token}})
                        .status;
    });
  }
  // The database name keeps other databases of the shared cluster out of the count.
  const std::string of_the_relay = " FROM pg_stat_activity WHERE datname = '" + database +
                                   "' AND application_name = 'ferrolt-relay'";
  int waiting = 0, open = 0;
  std::string failure;
  // An exception that left the test here would destroy threads not yet joined, which ends the
  // whole process. The message is kept and checked after the joins.
  try {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    // Polls until 24 connections wait for a lock or 40 seconds pass. The last count stays in
    // waiting, so a timeout shows up as a failed comparison.
    while ((waiting = std::stoi(cluster->sql(
                database, "SELECT count(*)" + of_the_relay + " AND wait_event_type = 'Lock'"))) <
               kPool &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Counts idle connections too, and does so while the lock is still held and the surplus
    // requests are pending.
    open = std::stoi(cluster->sql(database, "SELECT count(*)" + of_the_relay));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // Closing the session ends its transaction: the requests go on.
  holder.reset();
  // Must come after the reset: with the lock still held, the requests these threads wait for could
  // not finish.
  for (auto& client : clients) client.join();
  EXPECT_EQ(failure, "");
  EXPECT_EQ(waiting, kPool);
  // Never more connections than the pool.
  EXPECT_EQ(open, kPool);
  // The 8 requests that found no free connection are served as well, not refused.
  for (int i = 0; i < kRequests; ++i) EXPECT_EQ(statuses[i], 200) << i;
  EXPECT_EQ(relay.stop(), 0);
}

TEST(RelayCommandLine, ThePoolSizeMustBeAPositiveNumber) {
  TempDir dir;
  const std::string pki = test_pki();
  // 1001 is refused as well, so the size has an upper bound, not just a lower one.
  for (const char* size : {"0", "-1", "x", "1001", ""}) {
    const RunResult result =
        run_relay({"--listen", "127.0.0.1:0", "--cert", pki + "/server.pem", "--key",
                   pki + "/server.key", "--db", dir / "relay.db", "--db-pool", size});
    // Status 2 with the usage text means the relay rejected its arguments, unlike the 1 for a
    // database it can't use.
    EXPECT_EQ(result.status, 2) << size;
    EXPECT_NE(result.err.find("usage: ferrolt-relay"), std::string::npos);
  }
}

}  // namespace
}  // namespace ferrolt::test
