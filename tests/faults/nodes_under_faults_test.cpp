// Relay nodes behind HAProxy while Decks sync at once, each with its own PC
// and linked by the real flow through the proxy: one node is killed with
// SIGKILL and started again on its port, then PostgreSQL is restarted with an
// immediate shutdown (as `pg_ctl restart -m immediate`). The
// Decks keep syncing new days of records until the faults are over, so the
// faults always meet them at work. Then every Deck has synced until done, each
// PC rebuilds its Deck's files byte for byte through the proxy, every Deck
// used one sequence number per piece, and no number was stored anew twice (a
// piece answered and then lost would be).
//
//   FERROLT_LOAD_DECKS     Decks, each with its own PC (default 6)
//   FERROLT_LOAD_PARALLEL  programs running at once (default 32)
//   FERROLT_LOAD_SEED      seed of the files and of the moments of the faults
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "daemons.h"
#include "load_decks.h"
#include "pg_cluster.h"
#include "relay_process.h"
#include "state/state.h"
#include "support.h"

namespace ferrolt::test {
namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// The database the nodes share, and how it is restarted.
struct Database {
  std::string db;  // the relay's --db
  int nodes = 3;
  std::function<void()> restart_immediately;
};

// Whether this relay takes the client address from a trusted proxy's PROXY
// protocol header: a probe relay behind HAProxy with send-proxy-v2 answers.
bool relay_takes_proxy_header(const std::string& folder) {
  if (run_relay({}).err.find("--trusted-proxy") == std::string::npos) return false;
  make_dirs(folder);
  RelayNode probe(folder + "/probe.db", folder + "/probe.log", {"--trusted-proxy", "127.0.0.1"});
  probe.start();
  Haproxy proxy(folder, {probe.port()}, true);
  return https_request(proxy.url(), "GET", "/v1/deck/status").status == 401;
}

TEST(NodesUnderFaults, NodeKilledAndDatabaseRestartedWhileDecksSyncThroughTheProxy) {
  if (find_on_path("haproxy").empty()) GTEST_SKIP() << "haproxy is not installed";
  if (const auto missing = PgCluster::missing()) GTEST_SKIP() << *missing;
  const int deck_count = static_cast<int>(env_number("FERROLT_LOAD_DECKS", 6, 1, 1000));
  const int parallel = static_cast<int>(env_number("FERROLT_LOAD_PARALLEL", 32, 1, 256));
  const auto seed = static_cast<uint64_t>(env_number("FERROLT_LOAD_SEED", 20261218, 0, 1L << 40));
  SCOPED_TRACE("FERROLT_LOAD_SEED=" + std::to_string(seed));
  std::mt19937_64 random(seed);
  TempDir root;

  PgCluster cluster;
  Database database{cluster.create_database(), 3, [&] { cluster.restart(); }};
  const bool proxy_protocol = relay_takes_proxy_header(root / "probe");
  std::vector<std::string> extra;
  if (proxy_protocol) extra = {"--trusted-proxy", "127.0.0.1"};
  std::vector<std::unique_ptr<RelayNode>> nodes;
  std::vector<int> ports;
  for (int n = 0; n < database.nodes; ++n) {
    nodes.push_back(std::make_unique<RelayNode>(
        database.db, root / ("node-" + std::to_string(n) + ".log"), extra));
    nodes.back()->start();
    ports.push_back(nodes.back()->port());
  }
  Haproxy proxy(root.path(), ports, proxy_protocol);
  const std::string url = proxy.url();
  const auto stored_now = [&] {
    int stored = 0;
    for (const auto& node : nodes) stored += count_inbox_puts(node->log()).stored;
    return stored;
  };

  auto phase_start = Clock::now();
  std::vector<Deck> decks(static_cast<size_t>(deck_count));
  for_each_index(deck_count, parallel, [&](int i) {
    decks[static_cast<size_t>(i)] = make_deck(root / ("deck-" + std::to_string(i)), i, seed);
  });
  int first_pieces = 0;
  for (const Deck& deck : decks) first_pieces += deck.pieces;
  for_each_index(deck_count, parallel,
                 [&](int i) { link_deck(decks[static_cast<size_t>(i)], url); });
  std::cout << "nodes under faults: " << database.nodes << " nodes on PostgreSQL, PROXY protocol "
            << (proxy_protocol ? "on" : "off") << ", seed " << seed << ", " << deck_count
            << " Decks, " << first_pieces << " pieces to begin with; fixtures and links "
            << seconds_since(phase_start) << " s" << std::endl;
  ASSERT_FALSE(testing::Test::HasFailure());

  // Every Deck syncs until it is done; a failed run (the faults) is run again.
  // While faults are still to come, a Deck that is done gets another day's
  // event log and syncs again, so that the faults always meet Decks at work;
  // each Deck ends with a round that began after the last fault.
  constexpr int kMostRounds = 20;
  std::atomic<bool> faults_over{false};
  std::atomic<int> syncs{0}, failed_syncs{0}, decks_done{0};
  phase_start = Clock::now();
  std::thread syncing([&] {
    for_each_index(deck_count, parallel, [&](int i) {
      // Counted however the Deck ends, so that the watch below always ends.
      struct Done {
        std::atomic<int>& count;
        ~Done() { ++count; }
      } done{decks_done};
      Deck& deck = decks[static_cast<size_t>(i)];
      for (int round = 0;; ++round) {
        const bool last_round = faults_over;
        for (int attempt = 0;; ++attempt) {
          ASSERT_LT(attempt, 60) << "Deck " << i << " never finished\n" << deck_story(deck, i);
          const RunResult result = run_deck(deck, "sync", url);
          ++syncs;
          deck.syncs.push_back(result.out);
          const Json line = Json::parse(result.out, nullptr, false);
          if (result.status == 0 && line.is_object() && line["ok"] == true) {
            if (line["more"] == false) break;
            continue;
          }
          ++failed_syncs;
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (last_round) break;
        ASSERT_LT(round, kMostRounds) << "Deck " << i << ": the faults never came";
        add_event_log(deck, "FerroltETS2-202612" + std::to_string(10 + round) + ".jsonl",
                      2048 + (seed + static_cast<uint64_t>(i + round)) % 16384,
                      seed ^ static_cast<uint64_t>(1000 * (i + 1) + round));
      }
    });
  });

  // The faults, each once a seeded number of pieces is stored.
  const auto wait_for_stored = [&](int count) {
    while (decks_done < deck_count && stored_now() < count) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return decks_done < deck_count;
  };
  const int kill_at = std::max(1, first_pieces * static_cast<int>(15 + random() % 36) / 100);
  const size_t victim = random() % nodes.size();
  const auto outage = std::chrono::milliseconds(100 + random() % 500);
  const bool killed_while_syncing = wait_for_stored(kill_at);
  const int stored_at_kill = stored_now();
  nodes[victim]->kill9();
  std::this_thread::sleep_for(outage);
  nodes[victim]->start(ports[victim]);
  const bool restarted_while_syncing =
      wait_for_stored(stored_now() + 1 + static_cast<int>(random() % 8));
  const int stored_at_restart = stored_now();
  database.restart_immediately();
  faults_over = true;
  syncing.join();
  int expected_pieces = 0;
  for (const Deck& deck : decks) expected_pieces += deck.pieces;
  std::cout << "  sync " << seconds_since(phase_start) << " s: node " << victim << " killed after "
            << stored_at_kill << " pieces stored, down " << outage.count()
            << " ms; database restarted after " << stored_at_restart << " stored"
            << "; " << expected_pieces << " pieces in all, " << syncs.load() << " syncs, "
            << failed_syncs.load() << " failed" << std::endl;
  // Decks go on until the faults are over, unless they fail.
  EXPECT_TRUE(killed_while_syncing);
  EXPECT_TRUE(restarted_while_syncing);
  ASSERT_FALSE(testing::Test::HasFailure());

  // Each PC receives through the proxy until nothing more comes and nothing waits.
  phase_start = Clock::now();
  for_each_index(deck_count, parallel, [&](int i) {
    Deck& deck = decks[static_cast<size_t>(i)];
    for (int attempt = 0;; ++attempt) {
      ASSERT_LT(attempt, 5) << "Deck " << i << ": pieces keep waiting";
      const RunResult result = run_pc(deck, {"receive", deck.received}, url);
      const Json line = Json::parse(result.out, nullptr, false);
      ASSERT_TRUE(result.status == 0 && line.is_object() && line["ok"] == true)
          << "Deck " << i << ": " << result.out << result.err;
      EXPECT_EQ(line["refused"], Json::array()) << "Deck " << i << ": " << result.out;
      if (line["applied"] == 0 && line["waiting"] == 0) break;
    }
    EXPECT_EQ(differences(files_under(deck.received), deck.expected), "") << deck_story(deck, i);
    EXPECT_EQ(load_state(deck.data + "/state.json").next_seq, deck.pieces) << deck_story(deck, i);
    const HttpsAnswer status =
        https_request(url, "GET", "/v1/deck/status", {{"Authorization", "Bearer " + deck.token}});
    const Json answer = Json::parse(status.body, nullptr, false);
    EXPECT_TRUE(status.status == 200 && answer.is_object() && answer["waiting_bytes"] == 0)
        << "Deck " << i << ": " << status.status << " " << status.body << status.error;
  });
  const int stored = stored_now();
  std::cout << "  receive and check " << seconds_since(phase_start) << " s; pieces stored "
            << stored << " of " << expected_pieces << std::endl;
  EXPECT_LE(stored, expected_pieces);
  for (size_t n = 0; n < nodes.size(); ++n) {
    const std::string log = nodes[n]->log();
    EXPECT_EQ(nodes[n]->stop(), 0)
        << "node " << n << ": " << log.substr(log.size() - std::min<size_t>(log.size(), 4096));
  }
}

}  // namespace
}  // namespace ferrolt::test
