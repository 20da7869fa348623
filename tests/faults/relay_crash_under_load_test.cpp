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

#include "common/sys.h"
#include "discovery/discovery.h"
#include "relay_process.h"
#include "state/state.h"
#include "support.h"

namespace ferrolt::test {
namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// What sync reads for one log piece, and the slice of a photo per piece.
constexpr size_t kLogReadBytes = 524288;
constexpr size_t kPhotoSliceBytes = 614400;

long env_number(const char* name, long fallback, long least, long most) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  return std::clamp(std::strtol(text, nullptr, 10), least, most);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs work(i) for every i below `count` on at most `parallel` threads.
void for_each_index(int count, int parallel, const std::function<void(int)>& work) {
  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < std::min(count, parallel); ++t) {
    threads.emplace_back([&] {
      for (int i; (i = next++) < count;) {
        try {
          work(i);
        } catch (const std::exception& error) {
          ADD_FAILURE() << "Deck " << i << ": " << error.what();
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
}

// Lines like the plugin's records, each ended by a line feed, some with
// non-ASCII text, until the text holds at least `bytes`.
std::string event_lines(std::mt19937_64& random, size_t bytes) {
  static constexpr const char* kTypes[] = {"sample", "harsh_brake", "refuel", "over_limit",
                                           "gameplay"};
  static constexpr const char* kCities[] = {"Kraków", "Malmö",   "Zürich",
                                            "Lyon",   "Tallinn", "Göteborg"};
  const auto decimal = [&](uint64_t range) {
    const auto whole = static_cast<int64_t>(random() % range) - static_cast<int64_t>(range / 2);
    return std::to_string(whole) + "." + std::to_string(100 + random() % 900);
  };
  std::string text;
  for (uint64_t t = 1797000000000ULL + random() % 1000000; text.size() < bytes;
       t += 1 + random() % 5000) {
    text += "{\"t\":" + std::to_string(t) + ",\"type\":\"" + kTypes[random() % 5] +
            "\",\"x\":" + decimal(2000000) + ",\"y\":" + decimal(2000) +
            ",\"z\":" + decimal(2000000) + ",\"spd\":" + decimal(80) + ",\"city\":\"" +
            kCities[random() % 6] + "\",\"pad\":\"" +
            std::string(random() % 120, static_cast<char>('a' + random() % 26)) + "\"}\n";
  }
  return text;
}

// The log pieces sync makes of a whole file: reads of 512 KiB from the
// cursor, each cut after its last line feed.
int log_pieces(const std::string& bytes) {
  int pieces = 0;
  for (size_t at = 0; at < bytes.size(); ++pieces) {
    at = bytes.rfind('\n', std::min(at + kLogReadBytes, bytes.size()) - 1) + 1;
  }
  return pieces;
}

// A Deck with its own home, data folder and PC.
struct Deck {
  std::string home, data, plugin_files, pc_data, received;
  // What the PC's output folder must hold at the end, by relative path.
  std::map<std::string, std::string> expected;
  int pieces = 0;
  std::string token;               // the device token, once linked
  std::vector<std::string> syncs;  // what each sync printed, for a failure's message
};

// A few event logs per Deck (one above 512 KiB, so that it takes two pieces),
// a Proton prefix's log folder on every third, a game log on every second, a
// small screenshot on every fourth.
Deck make_deck(const std::string& root, int index, uint64_t seed) {
  std::mt19937_64 random(seed ^ (0x9E3779B97F4A7C15ULL * static_cast<uint64_t>(index + 1)));
  Deck deck;
  deck.home = root + "/home";
  deck.data = root + "/data";
  deck.plugin_files = root + "/plugin-files";
  deck.pc_data = root + "/pc-data";
  deck.received = root + "/received";
  make_dirs(deck.data);
  make_dirs(deck.plugin_files);

  const auto add_log = [&](const std::string& folder, const std::string& source,
                           const std::string& file, size_t bytes) {
    const std::string lines = event_lines(random, bytes);
    write_file(folder + "/" + file, lines);
    deck.expected[source + "/" + file] = lines;
    deck.pieces += log_pieces(lines);
  };
  const std::string native = deck.home + "/.local/share/Ferrolt/logs";
  const int small_logs = 1 + static_cast<int>(random() % 2);
  for (int day = 1; day <= small_logs; ++day) {
    add_log(native, "native", "FerroltETS2-2026120" + std::to_string(day) + ".jsonl",
            2048 + random() % 49152);
  }
  add_log(native, "native", "FerroltETS2-20261203.jsonl", kLogReadBytes + 1 + random() % 163840);

  const std::string steam = deck.home + "/.local/share/Steam/steamapps";
  if (index % 3 == 1) {
    make_dirs(steam + "/common/American Truck Simulator/bin");
    add_log(steam + "/compatdata/270880/pfx/drive_c/users/steamuser/AppData/Local/Ferrolt/logs",
            "proton-ats", "FerroltETS2-20261202.jsonl", 1024 + random() % 16384);
  }
  const std::string ets2_user_data = deck.home + "/.local/share/Euro Truck Simulator 2";
  if (index % 2 == 0) {
    std::string game_log = "00:00:00.000 : ================\n";
    for (int line = 0; line < 40; ++line) {
      game_log += "00:00:" + std::to_string(10 + line) + ".000 : " +
                  (line % 9 == 4 ? "New profile selected: 'Driver " + std::to_string(index) + "'"
                                 : "[sys] step " + std::to_string(random() % 100000)) +
                  "\n";
    }
    write_file(ets2_user_data + "/game.log.txt", game_log);
    deck.expected["game-logs/eut2.log"] = game_log_excerpt_of(game_log);
  }
  if (index % 4 == 0) {
    std::string photo("\x89PNG\r\n\x1a\n", 8);
    const size_t size = 2048 + random() % 4096;
    while (photo.size() < size) photo.push_back(static_cast<char>(random()));
    const std::string file = "ets2_20261201_1200" + std::to_string(10 + index % 50) + "_00.png";
    write_file(ets2_user_data + "/screenshot/" + file, photo);
    // Old enough to count as finished.
    set_mtime_ms(ets2_user_data + "/screenshot/" + file, now_ms() - 120000);
    deck.expected["photos/deck-" + file] = photo;
    deck.pieces += static_cast<int>((photo.size() + kPhotoSliceBytes - 1) / kPhotoSliceBytes);
  }
  return deck;
}

// How the received files differ from the expected ones, "" when they do not;
// short, as the files are large.
std::string differences(const std::map<std::string, std::string>& received,
                        const std::map<std::string, std::string>& expected) {
  std::string text;
  for (const auto& [path, bytes] : expected) {
    const auto got = received.find(path);
    if (got == received.end()) {
      text += path + " is missing; ";
    } else if (got->second != bytes) {
      const auto differ =
          std::mismatch(bytes.begin(), bytes.end(), got->second.begin(), got->second.end());
      text += path + ": " + std::to_string(got->second.size()) + " bytes of " +
              std::to_string(bytes.size()) + ", first difference at " +
              std::to_string(differ.first - bytes.begin()) + "; ";
    }
  }
  for (const auto& [path, bytes] : received) {
    if (!expected.count(path)) text += path + " is not the Deck's; ";
  }
  return text;
}

RunResult run_deck(const Deck& deck, const std::string& command, const std::string& url) {
  return run(
      FERROLT_DECK_TESTNET_BINARY,
      {command, "--data", deck.data, "--plugin-files", deck.plugin_files, "--home", deck.home},
      {{"FERROLT_SERVICE_URL", url}});
}

RunResult run_pc(const Deck& deck, std::vector<std::string> args, const std::string& url) {
  args.insert(args.end(), {"--data", deck.pc_data, "--relay", url, "--ca", test_pki() + "/ca.pem"});
  return run(FERROLT_PC_BINARY, args);
}

// The real link: the Deck's code typed into its PC, then the Deck polls.
void link_deck(Deck& deck, const std::string& url) {
  const RunResult started = run_deck(deck, "pair-start", url);
  const Json code = Json::parse(started.out, nullptr, false);
  ASSERT_TRUE(started.status == 0 && code.is_object() && code["code"].is_string())
      << started.out << started.err;
  const RunResult linked = run_pc(deck, {"link", code["code"].get<std::string>()}, url);
  ASSERT_EQ(linked.status, 0) << linked.out << linked.err;
  const RunResult polled = run_deck(deck, "pair-poll", url);
  ASSERT_EQ(polled.out, "{\"linked\":true,\"ok\":true}\n") << polled.err;
  deck.token = load_config(deck.data + "/config.json").token.value_or("");
  ASSERT_FALSE(deck.token.empty());
}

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
    const auto deck_story = [&] {
      std::string story = "Deck " + std::to_string(i) + ", linked " +
                          (load_config(deck.data + "/config.json").token ? "yes" : "no") +
                          ", state " + read_file(deck.data + "/state.json").value_or("missing") +
                          "\n";
      for (const std::string& line : deck.syncs) story += "sync " + line;
      return story;
    };
    EXPECT_EQ(differences(files_under(deck.received), deck.expected), "") << deck_story();
    EXPECT_EQ(load_state(deck.data + "/state.json").next_seq, deck.pieces) << deck_story();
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
