// Attacks that try to exhaust the relay for everyone else, through the built
// relay: many addresses of one IPv6 prefix (in a network namespace of the
// test's own), empty pieces and pending link attempts without end, idle
// connections on the admin port, a reload of what is not a regular file, and
// a database that stops answering. Each test also shows that an honest Deck
// and its PC are served meanwhile: uploads 201, acknowledgements through, and
// a new Deck links.
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "pg_cluster.h"
#include "relay_clients.h"
#include "relay_fixture.h"

namespace ferrolt::test {
namespace {

using Clock = std::chrono::steady_clock;

// Link attempts built here differ only in their lookup, as the poll value is one constant. Tests
// that make several attempts on one relay therefore give each a lookup of its own.
std::string pair_body(const std::string& lookup) {
  return json{{"lookup", lookup}, {"poll", kPoll}}.dump();
}

// What an honest Deck and its PC see: a new Deck links, its upload is
// stored (201) and the PC's acknowledgement goes through (204).
void expect_honest_deck_served(const std::string& url, const std::string& when) {
  // Declared outside the try block because the upload and the acknowledgement below need its
  // tokens. A std::runtime_error while linking becomes a recorded failure and an early return, so
  // the calling test still runs its remaining checks.
  LinkedDevice device;
  try {
    device = link_test_device(url);
  } catch (const std::runtime_error& e) {
    ADD_FAILURE() << when << ": a new Deck cannot link: " << e.what();
    return;
  }
  // The acknowledgement must name the SHA-256 of exactly the bytes uploaded, so both requests use
  // this one string. Piece number 1 can be expected to be new (201) on each call because each call
  // links a fresh device.
  const std::string bytes = "an honest piece";
  const HttpsAnswer put = https_request(
      url, "PUT", "/v1/deck/inbox/1", {{"Authorization", "Bearer " + device.device_token}}, bytes);
  EXPECT_EQ(put.status, 201) << when << ": " << put.body;
  const HttpsAnswer ack = https_request(url, "POST", "/v1/pc/pieces/1/ack",
                                        {{"Authorization", "Bearer " + device.pc_token}},
                                        json{{"sha256", sha256_hex(bytes)}}.dump());
  EXPECT_EQ(ack.status, 204) << when << ": " << ack.body;
}

// Callers set the listen address, the database or extra flags on the returned options before they
// start a relay. Tests pass "0" for a rate that must not interfere with the limit they measure.
RelayOptions with_limits(std::vector<std::string> limit_args, bool admin = false) {
  RelayOptions options;
  options.limit_args = std::move(limit_args);
  options.admin = admin;
  return options;
}

// ---- One IPv6 prefix ------------------------------------------------------

// The namespace: loopback up, 2001:db8:7::1 on it, and the whole
// 2001:db8:7::/48 local, so that a client can connect from any address of it.
constexpr const char* kNamespaceSetup =
    "ip link set lo up && ip -6 addr add 2001:db8:7::1/64 dev lo nodad && "
    "ip -6 route add local 2001:db8:7::/48 dev lo table local";
// Set only for the copy of the test that runs inside the namespace. Its presence is what counts,
// the value is not looked at.
constexpr const char* kInNamespace = "FERROLT_TEST_IN_NETWORK_NAMESPACE";

// A TLS connection to the relay from `source` of the namespace.
std::unique_ptr<KeptConnection> connect_as(const std::string& source, int port) {
  // The connection lives as long as the returned pointer, so a caller that wants to occupy a slot
  // has to keep the pointer.
  return std::make_unique<KeptConnection>(
      KeptConnection::Socket{connect_from(source, "2001:db8:7::1", port, std::chrono::seconds(20))},
      "");
}

// The statuses of one request from each address, each on a fresh connection.
std::vector<int> one_request_each(const std::vector<std::string>& sources, int port,
                                  const std::string& method, const std::string& path,
                                  const std::vector<std::string>& bodies = {}) {
  // Results stay in the order of the sources. The bodies must be either empty or at least as many
  // as the sources, because they are read by the same index. Each connection closes at the end of
  // its loop step, so these requests do not pile up as open connections.
  std::vector<int> statuses;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    auto connection = connect_as(sources[i], port);
    // A failed connection is noted as -1, which no HTTP status equals, so the counts made by
    // callers cannot mistake it for an answer.
    statuses.push_back(connection->connected()
                           ? connection->get(path, method, bodies.empty() ? "" : bodies[i])
                           : -1);
  }
  return statuses;
}

// Appends 1 to count in decimal as the last group, so the prefix has to end in a colon. A count of
// 12 gives the last groups 1 to 12; an IPv6 parser reads them as hexadecimal, but they remain
// twelve different addresses.
std::vector<std::string> addresses_of(const std::string& prefix, int count) {
  std::vector<std::string> addresses;
  for (int i = 1; i <= count; ++i) addresses.push_back(prefix + std::to_string(i));
  return addresses;
}

// Runs inside the namespace (see OnePrefixCountsAsOneAddress).
void one_prefix_inside_namespace() {
  // These addresses differ only in their last group, so they share their first 64 bits, and with
  // them the first 48.
  const std::vector<std::string> one_64 = addresses_of("2001:db8:7::1:", 12);
  struct ConnectionCase {
    const char* what;
    std::vector<std::string> prefix_flag;
    std::string other;  // an address outside the 12's /64
    bool other_served;
  };
  // The outside address has the same first three groups as the twelve but another fourth group. It
  // is thus a stranger to them under /64 and /128, and one of them under /48, where it must be
  // refused.
  const ConnectionCase cases[] = {
      {"the default /64", {}, "2001:db8:7:1::5", true},
      {"a /48", {"--ipv6-prefix", "48"}, "2001:db8:7:1::5", false},
      {"whole addresses", {"--ipv6-prefix", "128"}, "2001:db8:7:1::5", true},
  };
  for (const ConnectionCase& c : cases) {
    // Both rates are 0 so that the limit of 4 connections alone decides who is served.
    RelayOptions options = with_limits(
        {"--link-rate", "0", "--request-rate", "0", "--max-connections-per-address", "4"});
    options.listen = "[::]";
    options.extra_args = c.prefix_flag;
    RelayProcess relay(options);
    // Keeps the connections open until the end of the case. The limit is on connections held at
    // the same time, so dropping each after its request would free its place for the next.
    std::vector<std::unique_ptr<KeptConnection>> held;
    int served = 0;
    for (const std::string& source : one_64) {
      held.push_back(connect_as(source, relay.port()));
      // A 401 is the relay's own answer to a request without a token, so it proves that the
      // connection was served. A successful connect alone would not, as the relay can still close
      // the connection afterwards.
      served += held.back()->connected() && held.back()->get("/v1/deck/status") == 401;
    }
    // With /64 or /48 the twelve sources count as one address and share 4 places. With /128 each
    // source has 4 places to itself and uses one, so all 12 are served. The test for an empty flag
    // has to come first, because the second element is read only when there is one.
    const int expected = c.prefix_flag.empty() || c.prefix_flag[1] != "128" ? 4 : 12;
    EXPECT_EQ(served, expected) << c.what << ": connections held from one prefix";
    // Asked while the other connections are still held, so under /48 it finds the shared places
    // taken.
    auto other = connect_as(c.other, relay.port());
    EXPECT_EQ(other->connected() && other->get("/v1/deck/status") == 401, c.other_served) << c.what;
    expect_honest_deck_served(relay.url(), c.what);
  }

  // The link rate (3 a minute) and the request rate (a burst of 3) count a
  // prefix once, however many of its addresses ask.
  {
    // The request rate is off here, so a 429 can come only from the link rate.
    RelayOptions options = with_limits({"--link-rate", "3", "--request-rate", "0"});
    options.listen = "[::]";
    RelayProcess relay(options);
    const std::vector<std::string> sources = addresses_of("2001:db8:7::2:", 8);
    std::vector<std::string> bodies;
    for (int i = 0; i < 8; ++i) bodies.push_back(pair_body("RATEA" + std::to_string(i)));
    const std::vector<int> statuses =
        one_request_each(sources, relay.port(), "POST", "/v1/deck/pair", bodies);
    // Together the two counts account for all 8 attempts, which leaves no room for a failed
    // connection or another status.
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 201), 3);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 429), 5);
    EXPECT_EQ(one_request_each({"2001:db8:7:2::9"}, relay.port(), "POST", "/v1/deck/pair",
                               {pair_body("RATEB1")}),
              std::vector<int>{201})
        << "another /64 has a rate of its own";
    expect_honest_deck_served(relay.url(), "beside link attempts from one /64");
  }
  {
    // The reverse of the block above: the link rate is off and the request rate is measured. Of 6
    // requests the burst lets 3 through to the token check (401) and the other 3 get 429.
    RelayOptions options =
        with_limits({"--link-rate", "0", "--request-rate", "1", "--request-burst", "3"});
    options.listen = "[::]";
    RelayProcess relay(options);
    const std::vector<int> statuses =
        one_request_each(addresses_of("2001:db8:7::3:", 6), relay.port(), "GET", "/v1/deck/status");
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 401), 3);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 429), 3);
  }
}

// Runs in two processes. The outer one, without the variable, checks that a namespace can be made
// and then starts its own binary again inside one, filtered to this test. The inner one finds the
// variable and does the real checks; without that branch it would start itself again without end.
TEST(RelayExhaustion, OnePrefixCountsAsOneAddress) {
  if (std::getenv(kInNamespace) != nullptr) return one_prefix_inside_namespace();
  const std::string unshare = "/usr/bin/unshare";
  if (!exists(unshare)) GTEST_SKIP() << "unshare (util-linux) is not installed";
  // Tries the same setup in a throwaway namespace first, so that a machine that does not allow it
  // skips the test, while a failure in the real run below counts as a failure. The -r flag maps
  // the user to root in a new user namespace, which lets the ip commands work without real root.
  const RunResult probe = run(unshare, {"-rn", "sh", "-c", kNamespaceSetup});
  if (probe.status != 0) {
    GTEST_SKIP() << "a network namespace of the test's own cannot be made here (unshare -rn: "
                 << probe.err << ")";
  }
  char self[4096];
  // readlink writes no terminating zero, so one byte of the buffer is kept for it. On an error it
  // returns -1, and the assertion stops the test before that is used as an index.
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(length, 0);
  self[length] = '\0';
  // The same test again, inside the namespace: the relays it starts and its
  // clients live there.
  const RunResult inside =
      run(unshare,
          {"-rn", "sh", "-c", std::string(kNamespaceSetup) + " && exec \"$0\" \"$@\"", self,
           "--gtest_filter=RelayExhaustion.OnePrefixCountsAsOneAddress"},
          {{kInNamespace, "1"}});
  EXPECT_EQ(inside.status, 0) << inside.out << inside.err;
  // The exit status is not enough: a filter that matches no test can also end with 0. This text
  // shows that one test really ran and passed.
  EXPECT_NE(inside.out.find("[  PASSED  ] 1 test"), std::string::npos) << inside.out;
}

// ---- The flags --------------------------------------------------------------

TEST(RelayExhaustion, TheLimitFlagsTakeOnlyTheirRange) {
  const std::string pki = test_pki();
  TempDir dir;
  // The numbers lie just outside a range (0 and 129 for a prefix length) or are not whole numbers.
  // The last entry lacks the unit that durations carry, as in the 3s used further down.
  const std::vector<std::vector<std::string>> bad = {
      {"--ipv6-prefix", "0"},
      {"--ipv6-prefix", "129"},
      {"--ipv6-prefix", "/64"},
      {"--max-waiting-pieces", "0"},
      {"--max-waiting-pieces", "-1"},
      {"--max-pending-links", "many"},
      {"--max-pending-links-per-address", "1.5"},
      {"--health-interval", "0s"},
      {"--health-interval", "2h"},
      {"--stop-grace", "20"},
  };
  for (const auto& flags : bad) {
    // The other arguments are complete and well formed, so exit status 2 must come from the flag
    // appended below. The database path is in the test's own folder, where its absence can be
    // checked after the loop.
    std::vector<std::string> args{"--listen", "127.0.0.1:0",       "--cert", pki + "/server.pem",
                                  "--key",    pki + "/server.key", "--db",   dir / "relay.db"};
    args.insert(args.end(), flags.begin(), flags.end());
    const RunResult result = run_relay(args);
    EXPECT_EQ(result.status, 2) << flags[0] << " " << flags[1];
    EXPECT_NE(result.err.find("usage: ferrolt-relay"), std::string::npos) << flags[0];
  }
  EXPECT_FALSE(exists(dir / "relay.db")) << "wrong usage touches nothing";
}

// ---- Pieces and link attempts ---------------------------------------------

struct StoreCase {
  const char* name;
  // Owned by the case, so the server keeps running for the whole loop step. The relay is created
  // inside the step and is gone before the cluster is.
  std::unique_ptr<PgCluster> cluster;  // PostgreSQL only
  std::string database;
};

// SQLite, and PostgreSQL when it is installed.
std::vector<StoreCase> both_stores() {
  std::vector<StoreCase> stores;
  stores.push_back({"SQLite", nullptr, ""});
  // missing() gives a reason when PostgreSQL cannot be used. In that case the tests still run on
  // SQLite instead of being skipped.
  if (!PgCluster::missing()) {
    auto cluster = std::make_unique<PgCluster>();
    // Must come before the push_back, which moves the cluster away and leaves this pointer null.
    std::string database = cluster->create_database();
    stores.push_back({"PostgreSQL", std::move(cluster), std::move(database)});
  }
  return stores;
}

TEST(RelayExhaustion, EveryPieceCostsSomethingAndTheirNumberIsCapped) {
  for (StoreCase& store : both_stores()) {
    SCOPED_TRACE(store.name);
    // 10 KiB waiting: empty pieces count 1 KiB each.
    RelayOptions options =
        with_limits({"--link-rate", "0", "--request-rate", "0", "--max-waiting-bytes", "10240",
                     "--max-waiting-pieces", "6"});
    options.database = store.database;
    RelayProcess relay(options);
    const LinkedDevice empty = link_test_device(relay.url());
    auto put = [&](const LinkedDevice& device, int seq, const std::string& bytes) {
      return https_request(relay.url(), "PUT", "/v1/deck/inbox/" + std::to_string(seq),
                           {{"Authorization", "Bearer " + device.device_token}}, bytes);
    };
    // Six empty pieces count 6 KiB, so a seventh would bring 7 KiB of the 10 allowed. Its refusal
    // below can therefore come only from the cap on the number of pieces.
    for (int seq = 0; seq < 6; ++seq) ASSERT_EQ(put(empty, seq, "").status, 201) << seq;
    const HttpsAnswer seventh = put(empty, 6, "");
    EXPECT_EQ(seventh.status, 507) << "a seventh piece is past --max-waiting-pieces";
    EXPECT_TRUE(has_message(seventh));
    EXPECT_EQ(put(empty, 0, "").status, 204) << "a waiting piece sent again adds nothing";

    // Bytes: 4 pieces of 1 byte count 4 KiB, so 6 KiB more fit and no more.
    const LinkedDevice small = link_test_device(relay.url());
    // A second device starts with a quota of its own. The numbers add up as 4 x 1024 + 6144 =
    // 10240, so 6145 bytes are refused and 6144 fit exactly. The refused upload leaves number 4
    // unused, which is why the same number then gets 201.
    for (int seq = 0; seq < 4; ++seq) ASSERT_EQ(put(small, seq, "x").status, 201) << seq;
    EXPECT_EQ(put(small, 4, std::string(6 * 1024 + 1, 'y')).status, 507);
    EXPECT_EQ(put(small, 4, std::string(6 * 1024, 'y')).status, 201);
    // The device has 5 pieces of 6 here, so the count would allow one more; the bytes refuse it,
    // as the 10 KiB are full.
    EXPECT_EQ(put(small, 5, "").status, 507) << "an empty piece is not free";
    // Frees the 1 KiB that the one-byte piece 0 counted for, which is exactly what the empty piece
    // 5 needs.
    const HttpsAnswer ack = https_request(relay.url(), "POST", "/v1/pc/pieces/0/ack",
                                          {{"Authorization", "Bearer " + small.pc_token}},
                                          json{{"sha256", sha256_hex("x")}}.dump());
    ASSERT_EQ(ack.status, 204);
    EXPECT_EQ(put(small, 5, "").status, 201) << "an acknowledged piece frees its room";

    // The PC's list of the capped device stays as short as the cap.
    const HttpsAnswer list = https_request(relay.url(), "GET", "/v1/pc/pieces",
                                           {{"Authorization", "Bearer " + empty.pc_token}});
    ASSERT_EQ(list.status, 200);
    // Neither the refused seventh piece nor the second upload of piece 0 may have added an entry.
    EXPECT_EQ(json::parse(list.body)["pieces"].size(), 6u) << list.body;
    expect_honest_deck_served(relay.url(), "beside devices at their quota");
  }
}

TEST(RelayExhaustion, PendingLinkAttemptsAreBoundedPerAddressAndInAll) {
  for (StoreCase& store : both_stores()) {
    SCOPED_TRACE(store.name);
    RelayOptions options =
        with_limits({"--link-rate", "0", "--request-rate", "0", "--max-pending-links-per-address",
                     "3", "--max-pending-links", "5"});
    // The test's requests all come from loopback. Naming it as a proxy makes the relay take the
    // client address from X-Forwarded-For, so one machine can play several clients.
    options.extra_args = {"--trusted-proxy", "127.0.0.1"};
    options.database = store.database;
    RelayProcess relay(options);
    auto pair_from = [&](const std::string& client, const std::string& lookup) {
      return https_request(relay.url(), "POST", "/v1/deck/pair",
                           {{"Content-Type", "application/json"}, {"X-Forwarded-For", client}},
                           pair_body(lookup));
    };
    for (const char* lookup : {"PENDA1", "PENDA2", "PENDA3"}) {
      EXPECT_EQ(pair_from("198.51.100.1", lookup).status, 201) << lookup;
    }
    // Only 3 of the 5 attempts allowed in all are pending here, so this refusal belongs to the
    // limit per address.
    const HttpsAnswer per_address = pair_from("198.51.100.1", "PENDA4");
    EXPECT_EQ(per_address.status, 429);
    EXPECT_TRUE(has_message(per_address));
    EXPECT_FALSE(per_address.header("retry-after").empty());
    EXPECT_EQ(pair_from("198.51.100.2", "PENDB1").status, 201) << "another address is served";
    EXPECT_EQ(pair_from("198.51.100.2", "PENDB2").status, 201);
    // This client has no pending attempt of its own, while the others have 3 + 2 = 5. Only the
    // overall cap can refuse it, and it does so with 503 and not 429.
    const HttpsAnswer in_all = pair_from("198.51.100.3", "PENDC1");
    EXPECT_EQ(in_all.status, 503) << "five attempts pending in all";
    EXPECT_TRUE(has_message(in_all));
    EXPECT_FALSE(in_all.header("retry-after").empty());

    // An attempt that a PC links is no longer pending: a new Deck links again.
    const HttpsAnswer linked =
        https_request(relay.url(), "POST", "/v1/pc/link",
                      {{"Content-Type", "application/json"}, {"X-Forwarded-For", "198.51.100.9"}},
                      json{{"lookup", "PENDA1"}, {"pc_key", kPcKey}, {"key_mac", kKeyMac}}.dump());
    ASSERT_EQ(linked.status, 201) << linked.body;
    expect_honest_deck_served(relay.url(), "once an attempt is linked");
  }
}

// ---- The admin port -------------------------------------------------------

TEST(RelayExhaustion, IdleConnectionsCannotTakeTheAdminPort) {
  RelayProcess relay(with_limits({"--link-rate", "0", "--request-rate", "0"}, true));
  std::vector<int> idle;
  // Nothing is ever sent on these sockets; they only take up places.
  for (int i = 0; i < 40; ++i) idle.push_back(connect_loopback(relay.admin_port()));
  // Once the relay has taken them all, 8 hold slots of the address and 4
  // the health slots, and it has closed the other 28 (a slow machine may
  // take a while). A load balancer's checks come later than a health
  // slot's first moments, in which it is not given up to a newcomer.
  const auto closed_by_relay = [](int fd) {
    // Looks without waiting and without consuming anything, so it can be repeated on the same
    // socket. A quiet open connection makes poll return 0. A closed one is readable, and recv then
    // gives 0 for an orderly close or -1 for a reset. A socket that never connected is not
    // counted.
    pollfd ready{fd, POLLIN, 0};
    char byte;
    return fd >= 0 && ::poll(&ready, 1, 0) == 1 &&
           ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
  };
  EXPECT_TRUE(
      eventually([&] { return std::count_if(idle.begin(), idle.end(), closed_by_relay) >= 28; },
                 std::chrono::seconds(20)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Each request opens a new connection while the idle ones are still there, so a place has to be
  // found for it every time.
  for (int round = 0; round < 3; ++round) {
    const PlainAnswer health = plain_request_on(
        connect_loopback(relay.admin_port(), std::chrono::seconds(5)), "GET", "/healthz");
    EXPECT_EQ(health.status, 200) << "from the address holding the idle connections, round "
                                  << round;
    // A second loopback address has no idle connections of its own, so the limit per address does
    // not touch it.
    const PlainAnswer metrics = plain_request_on(
        connect_from("127.0.0.2", "127.0.0.1", relay.admin_port(), std::chrono::seconds(5)), "GET",
        "/metrics");
    EXPECT_EQ(metrics.status, 200) << "from another address, round " << round;
  }
  expect_honest_deck_served(relay.url(), "beside idle admin connections");
  // Closed only now, because the checks above mean something only while the idle connections are
  // held.
  for (const int fd : idle) {
    if (fd >= 0) ::close(fd);
  }
}

// ---- Reloads ---------------------------------------------------------------

TEST(RelayExhaustion, ReloadReadsOnlyRegularFilesAndNeverHoldsTheStop) {
  TempDir dir;
  const std::string pki = test_pki();
  const std::string cert = dir / "cert.pem";
  // The relay reads a copy of the certificate and key in the test's folder, so the cases can
  // replace the file without touching the shared test keys.
  RelayProcess relay(with_pair_copied_to(dir));

  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas below cannot capture and get both paths as
    // arguments.
    void (*make)(const std::string& cert, const std::string& pki);
    bool reloaded;
  };
  // An ordinary open of a FIFO for reading waits for a writer, and none ever comes here; /dev/zero
  // never reaches an end. The last case shows that a link as such is allowed: what it points to
  // decides.
  const Case cases[] = {
      {"a FIFO", [](const std::string& at, const std::string&) { ::mkfifo(at.c_str(), 0600); },
       false},
      {"a folder", [](const std::string& at, const std::string&) { ::mkdir(at.c_str(), 0700); },
       false},
      {"a link to a character device",
       [](const std::string& at, const std::string&) { (void)::symlink("/dev/zero", at.c_str()); },
       false},
      {"a file of 2 MiB",
       [](const std::string& at, const std::string& pki) {
         // Starts with a good certificate and adds 2 << 20 = 2097152 newlines, so the size is the
         // reason to refuse it and not the content.
         write_file(at, *read_file(pki + "/server.pem") + std::string(2 << 20, '\n'));
       },
       false},
      {"a link to a good certificate",
       [](const std::string& at, const std::string& pki) {
         (void)::symlink((pki + "/server.pem").c_str(), at.c_str());
       },
       true},
  };
  // Running totals of the expected log lines. Waiting for the first, second or third refusal keeps
  // a line from an earlier case from passing for this one.
  int refused = 0;
  int reloaded = 0;
  for (const Case& c : cases) {
    // The object of the case before has to go, whatever its type, since mkfifo, mkdir and symlink
    // fail on a name that exists. For a link this removes the link and leaves its target alone.
    std::filesystem::remove_all(cert);
    c.make(cert, pki);
    ASSERT_EQ(::kill(relay.pid(), SIGHUP), 0);
    if (c.reloaded) {
      EXPECT_TRUE(wait_for_log(relay, "certificate reloaded", ++reloaded)) << c.what << relay.log();
    } else {
      EXPECT_TRUE(wait_for_log(relay, "certificate reload refused", ++refused))
          << c.what << relay.log();
    }
    // Whether the reload was taken or refused, the relay must still complete a TLS connection and
    // answer.
    EXPECT_EQ(https_request(relay.url(), "GET", "/v1/deck/status").status, 401) << c.what;
  }
  expect_honest_deck_served(relay.url(), "after the reloads");

  // A FIFO again, and a SIGTERM right behind the SIGHUP: the relay stops.
  std::filesystem::remove_all(cert);
  ::mkfifo(cert.c_str(), 0600);
  ::kill(relay.pid(), SIGHUP);
  ::kill(relay.pid(), SIGTERM);
  const auto before = Clock::now();
  // Status 0 means that the relay ended in the ordinary way even with a reload from a FIFO
  // pending.
  EXPECT_EQ(relay.stop(), 0);
  EXPECT_LT(Clock::now() - before, std::chrono::seconds(20)) << "the stop was held up";
}

// ---- A database that stops answering ---------------------------------------

// Every process of a PostgreSQL server: the postmaster and its children.
std::vector<pid_t> server_processes(PgCluster& cluster) {
  // The view does not list the postmaster itself, so it is found as the parent of the
  // checkpointer, which it starts directly.
  const pid_t child = std::stoi(cluster.sql(
      "postgres", "SELECT pid FROM pg_stat_activity WHERE backend_type = 'checkpointer'"));
  auto parent_of = [](pid_t pid) -> pid_t {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The second field of the stat line is the command name in brackets, which may itself hold
    // spaces or brackets, so reading starts after the last one. From "812 (postgres) S 640" this
    // takes the state S and the parent 640.
    const std::size_t close = text.rfind(')');
    // A process can end between the directory listing and this read. Its text is then empty, and
    // -1 matches no real parent.
    if (close == std::string::npos) return -1;
    char state;
    int parent = -1;
    std::istringstream(text.substr(close + 1)) >> state >> parent;
    return parent;
  };
  const pid_t postmaster = parent_of(child);
  // The postmaster comes first in the list and so is stopped first, after which it can start no
  // more children while the rest are being stopped.
  std::vector<pid_t> processes{postmaster};
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* entry = ::readdir(proc)) {
      // Entries of /proc that are not processes have names that atoi turns into 0, and are passed
      // over.
      const pid_t pid = std::atoi(entry->d_name);
      if (pid > 0 && parent_of(pid) == postmaster) processes.push_back(pid);
    }
    ::closedir(proc);
  }
  return processes;
}

// SIGSTOP to every process of the server while it lives; SIGCONT always follows.
class StoppedServer {
 public:
  // Finding the processes takes an SQL query, so the server must still be answering when this
  // object is made. SIGSTOP cannot be caught or ignored. Open connections stay open but get no
  // answer, unlike after a crash, where they would break at once.
  explicit StoppedServer(PgCluster& cluster) : processes_(server_processes(cluster)) {
    for (const pid_t pid : processes_) ::kill(pid, SIGSTOP);
  }
  // As a destructor this also runs when a failed ASSERT leaves the test early, so the server is
  // never left stopped when the cluster is taken down.
  ~StoppedServer() {
    for (const pid_t pid : processes_) ::kill(pid, SIGCONT);
  }
  // The destructor of a copy would wake the server while the original still means to hold it.
  StoppedServer(const StoppedServer&) = delete;
  StoppedServer& operator=(const StoppedServer&) = delete;

 private:
  std::vector<pid_t> processes_;
};

// One admin request with a hang guard of a few seconds (-1: no answer in it).
PlainAnswer admin_request(const RelayProcess& relay, const std::string& path) {
  return plain_request_on(connect_loopback(relay.admin_port(), std::chrono::seconds(5)), "GET",
                          path);
}

TEST(RelayExhaustion, AdminPortAnswersAtOnceWhileTheDatabaseHangs) {
  // SQLite runs inside the relay and has no server process to stop, so this test needs PostgreSQL.
  if (const std::optional<std::string> why = PgCluster::missing()) GTEST_SKIP() << *why;
  PgCluster cluster;
  RelayOptions options = with_limits({"--link-rate", "0", "--request-rate", "0"}, true);
  options.database = cluster.create_database();
  // A check every second lets the hang show up well within the 30 seconds allowed below, and a
  // grace time of 3 seconds lies far below the 20 seconds allowed for the stop.
  options.extra_args = {"--health-interval", "1s", "--stop-grace", "3s"};
  RelayProcess relay(options);
  expect_honest_deck_served(relay.url(), "before the database stops");
  ASSERT_EQ(admin_request(relay, "/healthz").status, 200);
  {
    // The server hangs for exactly this block; the closing brace wakes it.
    StoppedServer stopped(cluster);
    bool unhealthy = false;
    // The first answers may still be 200 from a check made before the hang, so the loop asks until
    // 503 comes. What must hold in every round is that /healthz answers at all and that /metrics
    // answers 200.
    for (const auto deadline = Clock::now() + std::chrono::seconds(30);
         !unhealthy && Clock::now() < deadline;) {
      const PlainAnswer health = admin_request(relay, "/healthz");
      ASSERT_NE(health.status, -1) << "/healthz gave no answer while the database hangs";
      unhealthy = health.status == 503;
      if (unhealthy) {
        // Parsing without exceptions turns a body that is not JSON into a failed expectation
        // instead of an error that ends the test.
        EXPECT_TRUE(json::parse(health.body, nullptr, false).contains("message")) << health.body;
      }
      const PlainAnswer metrics = admin_request(relay, "/metrics");
      ASSERT_EQ(metrics.status, 200) << "/metrics waited on the database";
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_TRUE(unhealthy) << "/healthz never said the database hangs";
  }
  bool healthy = false;
  // Recovery is not immediate either, as the relay has to notice that the database answers again.
  for (const auto deadline = Clock::now() + std::chrono::seconds(30);
       !healthy && Clock::now() < deadline;) {
    healthy = admin_request(relay, "/healthz").status == 200;
    if (!healthy) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(healthy) << "healthy again once the database answers";
  expect_honest_deck_served(relay.url(), "once the database answers again");

  // An upload waits on the stopped database; SIGTERM still ends the relay
  // within its grace time.
  const LinkedDevice device = link_test_device(relay.url());
  // Made only after the device is linked, since linking needs the database. It is declared after
  // the cluster and the relay, so it wakes the server before either of them is destroyed.
  StoppedServer stopped(cluster);
  // The answer is ignored, because the relay may end before it can give one. The thread uses the
  // relay and the device by reference and is joined before they go out of scope.
  std::thread upload([&] {
    https_request(relay.url(), "PUT", "/v1/deck/inbox/7",
                  {{"Authorization", "Bearer " + device.device_token}}, "held");
  });
  // Gives the upload time to reach the relay and wait on the database before the signal is sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto before = Clock::now();
  ::kill(relay.pid(), SIGTERM);
  const int status = relay.stop();
  EXPECT_LT(Clock::now() - before, std::chrono::seconds(20)) << "the grace time did not hold";
  // 128 + 9 = 137 is the usual status of a process ended by SIGKILL. Other statuses are accepted,
  // as the point is that the relay ends by itself with an upload still waiting.
  EXPECT_NE(status, 128 + SIGKILL);
  upload.join();
}

}  // namespace
}  // namespace ferrolt::test
