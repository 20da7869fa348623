// The relay killed with SIGKILL in the middle of many Decks syncing at once,
// then started again on the same database. Once every Deck has run sync again
// until it is done, each PC rebuilds that Deck's event logs (and its game-log
// excerpt and screenshot) byte for byte, every Deck used exactly one sequence
// number per piece, and nothing waits at the relay.
//
//   FERROLT_LOAD_DECKS     Decks, each with its own PC (default 12)
//   FERROLT_LOAD_PARALLEL  programs running at once (default 32)
//   FERROLT_LOAD_SEED      seed of the files and of the moment of the kill
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "load_decks.h"
#include "relay_process.h"
#include "state/state.h"
#include "support.h"

namespace ferrolt::test {
namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

TEST(RelayCrashUnderLoad, KilledWhileDecksSyncEveryPcRebuildsItsDeck) {
  const int deck_count = static_cast<int>(env_number("FERROLT_LOAD_DECKS", 12, 1, 1000));
  const int parallel = static_cast<int>(env_number("FERROLT_LOAD_PARALLEL", 32, 1, 256));
  const auto seed = static_cast<uint64_t>(env_number("FERROLT_LOAD_SEED", 20261218, 0, 1L << 40));
  SCOPED_TRACE("FERROLT_LOAD_SEED=" + std::to_string(seed));
  std::mt19937_64 random(seed);

  // Fixtures.
  auto phase_start = Clock::now();
  TempDir root;
  std::vector<Deck> decks(static_cast<size_t>(deck_count));
  for_each_index(deck_count, parallel, [&](int i) {
    decks[static_cast<size_t>(i)] = make_deck(root / ("deck-" + std::to_string(i)), i, seed);
  });
  int expected_pieces = 0;
  size_t log_bytes = 0;
  for (const Deck& deck : decks) {
    expected_pieces += deck.pieces;
    for (const auto& [path, bytes] : deck.expected) log_bytes += bytes.size();
  }
  const double fixture_seconds = seconds_since(phase_start);

  phase_start = Clock::now();
  RelayProcess relay;
  const std::string first_url = relay.url();
  for_each_index(deck_count, parallel,
                 [&](int i) { link_deck(decks[static_cast<size_t>(i)], first_url); });
  const double link_seconds = seconds_since(phase_start);
  // The summary comes phase by phase, so that a failure still shows it.
  std::cout << "relay crash under load: seed " << seed << ", " << deck_count << " Decks ("
            << parallel << " at once), " << log_bytes / 1024 << " KiB to deliver, "
            << expected_pieces << " pieces; fixtures " << fixture_seconds << " s, link "
            << link_seconds << " s" << std::endl;
  ASSERT_FALSE(testing::Test::HasFailure());

  // Sync everywhere at once; the relay dies once it has stored a seeded share
  // of all pieces and comes back after a seeded pause.
  const int kill_at = std::max(1, expected_pieces * static_cast<int>(25 + random() % 36) / 100);
  const auto outage = std::chrono::milliseconds(100 + random() % 500);
  std::atomic<int> port{relay.port()};
  std::atomic<bool> restarted{false};
  std::atomic<int> syncs{0}, outage_failures{0}, decks_done{0};
  std::mutex outage_texts_mutex;
  std::set<std::string> outage_texts;
  phase_start = Clock::now();
  const auto sync_until_done = [&](int i) {
    Deck& deck = decks[static_cast<size_t>(i)];
    for (int attempt = 0;; ++attempt) {
      ASSERT_LT(attempt, 20) << "Deck " << i << " never finished";
      const bool after_restart = restarted;
      const RunResult result =
          run_deck(deck, "sync", "https://127.0.0.1:" + std::to_string(port.load()));
      ++syncs;
      deck.syncs.push_back(std::string(after_restart ? "after" : "before") +
                           " the restart: " + result.out);
      const Json line = Json::parse(result.out, nullptr, false);
      if (result.status == 0 && line.is_object() && line["ok"] == true) {
        if (line["more"] == false) break;
        continue;
      }
      ASSERT_FALSE(after_restart) << "Deck " << i << ": " << result.out << result.err;
      ++outage_failures;
      {
        std::lock_guard lock(outage_texts_mutex);
        outage_texts.insert(line.is_object() ? line.value("error", result.out) : result.out);
      }
      const auto give_up = Clock::now() + std::chrono::minutes(2);
      while (!restarted && Clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  };
  std::thread syncing([&] {
    for_each_index(deck_count, parallel, [&](int i) {
      // Counted however the Deck ends, so that the watch below always ends.
      struct Done {
        std::atomic<int>& count;
        ~Done() { ++count; }
      } done{decks_done};
      sync_until_done(i);
    });
  });

  const auto stored_now = [&] { return count_inbox_puts(relay.log()).stored; };
  while (decks_done < deck_count && stored_now() < kill_at) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const bool killed = decks_done < deck_count;
  int stored_at_kill = 0;
  double down_seconds = 0;
  if (killed) {
    relay.kill9();
    const auto killed_at = Clock::now();
    stored_at_kill = stored_now();
    std::this_thread::sleep_for(outage);
    // Down until some Deck has met it, so that the outage is seen.
    const auto give_up = Clock::now() + std::chrono::seconds(20);
    while (outage_failures == 0 && decks_done < deck_count && Clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const int old_port = relay.port();
    relay.restart();
    down_seconds = seconds_since(killed_at);
    if (relay.port() != old_port) std::cout << "  restarted on another port" << std::endl;
    port = relay.port();
    restarted = true;
  }
  syncing.join();
  std::cout << "  sync " << seconds_since(phase_start) << " s: killed after " << stored_at_kill
            << " pieces stored (aimed at " << kill_at << "), down " << down_seconds << " s; "
            << syncs.load() << " syncs, " << outage_failures.load() << " failed during the outage"
            << std::endl;
  for (const std::string& text : outage_texts) std::cout << "  outage failure: " << text << "\n";
  EXPECT_TRUE(killed) << "every Deck finished before the relay had stored " << kill_at << " pieces";
  EXPECT_GT(outage_failures.load(), 0);
  ASSERT_FALSE(testing::Test::HasFailure());

  // Each PC receives until nothing more comes and nothing waits.
  phase_start = Clock::now();
  const std::string url = relay.url();
  std::atomic<int> receives{0};
  for_each_index(deck_count, parallel, [&](int i) {
    Deck& deck = decks[static_cast<size_t>(i)];
    for (int attempt = 0;; ++attempt) {
      ASSERT_LT(attempt, 5) << "Deck " << i << ": pieces keep waiting";
      const RunResult result = run_pc(deck, {"receive", deck.received}, url);
      ++receives;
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
  const double receive_seconds = seconds_since(phase_start);

  const InboxPuts puts = count_inbox_puts(relay.log());
  std::cout << "  receive and check " << receive_seconds << " s: " << receives.load()
            << " receives; pieces stored " << puts.stored << ", sent again " << puts.replaced
            << std::endl;
  // Each number is stored anew once at most: a piece answered 201 that the
  // kill lost would be stored anew again when sent again. (One answered in
  // the instant of the kill may lack its log line, so fewer is fine.)
  EXPECT_LE(puts.stored, expected_pieces);
  const int stopped = relay.stop();
  const std::string relay_log = relay.log();
  EXPECT_EQ(stopped, 0) << relay_log.substr(relay_log.size() -
                                            std::min<size_t>(relay_log.size(), 4096));
}

}  // namespace
}  // namespace ferrolt::test
