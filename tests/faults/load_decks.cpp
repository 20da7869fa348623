/*
 * Builds simulated Decks on disk for load tests and drives the Deck and PC programs against a
 * relay. make_deck writes seeded random files and records in expected what has to arrive, keyed by
 * its path on the PC, and in pieces how many log and photo pieces that takes. link_deck then pairs
 * the Deck with its PC and stores the token; add_event_log can add more work. At the end
 * differences compares the received files with expected, and deck_story describes a Deck for a
 * failure message.
 */
#include "load_decks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "common/sys.h"
#include "discovery/discovery.h"
#include "relay_process.h"
#include "state/state.h"

namespace ferrolt::test {
namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
// What sync reads for one log piece, and the slice of a photo per piece.
constexpr size_t kLogReadBytes = 524288;
constexpr size_t kPhotoSliceBytes = 614400;

// Lines like the plugin's records, each ended by a line feed, some with
// non-ASCII text, until the text holds at least `bytes`.
std::string event_lines(std::mt19937_64& random, size_t bytes) {
  static constexpr const char* kTypes[] = {"sample", "harsh_brake", "refuel", "over_limit",
                                           "gameplay"};
  static constexpr const char* kCities[] = {"Kraków", "Malmö",   "Zürich",
                                            "Lyon",   "Tallinn", "Göteborg"};
  // A value around zero with three digits after the point: range 2000 and a draw of 1250 give 250,
  // then perhaps ".417". The fraction starts at 100, so it needs no leading zeros.
  const auto decimal = [&](uint64_t range) {
    const auto whole = static_cast<int64_t>(random() % range) - static_cast<int64_t>(range / 2);
    return std::to_string(whole) + "." + std::to_string(100 + random() % 900);
  };
  std::string text;
  // The time grows by at least 1 per line, which keeps the records in order. The size is checked
  // between lines, so the text ends on a whole line.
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
  // For 600000 bytes whose last line feed within the first read is at 524200, at becomes 524201
  // and the rest is the second piece. The text must end with a line feed and have no line longer
  // than one read, or at would stop moving; event_lines keeps to both. Empty text makes 0 pieces.
  int pieces = 0;
  for (size_t at = 0; at < bytes.size(); ++pieces) {
    at = bytes.rfind('\n', std::min(at + kLogReadBytes, bytes.size()) - 1) + 1;
  }
  return pieces;
}

}  // namespace

long env_number(const char* name, long fallback, long least, long most) {
  const char* text = std::getenv(name);
  // The fallback is returned as it is, while a set value is forced into the range: with least 1
  // and most 64, "500" gives 64 and "abc", read as 0, gives 1.
  if (!text || !*text) return fallback;
  return std::clamp(std::strtol(text, nullptr, 10), least, most);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs work(i) for every i below `count` on at most `parallel` threads.
void for_each_index(int count, int parallel, const std::function<void(int)>& work) {
  // The threads draw indexes from one counter, so a slow item holds up only its own thread. work
  // must bear being called from several threads at once.
  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < std::min(count, parallel); ++t) {
    threads.emplace_back([&] {
      for (int i; (i = next++) < count;) {
        // An exception that left the thread would end the whole test program; caught here, it
        // fails the test and the thread takes the next index.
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

// A few event logs per Deck (one above 512 KiB, so that it takes two pieces),
// a Proton prefix's log folder on every third, a game log on every second, a
// small screenshot on every fourth.
Deck make_deck(const std::string& root, int index, uint64_t seed) {
  // Gives each index its own random stream, so a Deck's contents do not depend on the order in
  // which Decks are built. The + 1 keeps index 0 from using the bare seed.
  std::mt19937_64 random(seed ^ (0x9E3779B97F4A7C15ULL * static_cast<uint64_t>(index + 1)));
  Deck deck;
  deck.home = root + "/home";
  deck.data = root + "/data";
  deck.plugin_files = root + "/plugin-files";
  deck.pc_data = root + "/pc-data";
  deck.received = root + "/received";
  make_dirs(deck.data);
  make_dirs(deck.plugin_files);

  // The file lies under folder on the Deck but is expected under source on the PC. That keeps a
  // native and a Proton log apart when both are named FerroltETS2-20261202.jsonl.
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
  // At least 524289 bytes, one more than a single read, and well below two reads, so this log
  // makes exactly two pieces.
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
    // What has to arrive is the excerpt and not the log itself, and pieces does not count it.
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
    // Rounds up: 6000 bytes make (6000 + 614399) / 614400 = 1 piece.
    deck.pieces += static_cast<int>((photo.size() + kPhotoSliceBytes - 1) / kPhotoSliceBytes);
  }
  return deck;
}

// Use a file name the Deck does not have yet: a repeated one replaces the file and its expected
// bytes, while the pieces of both stay counted.
void add_event_log(Deck& deck, const std::string& file, size_t bytes, uint64_t seed) {
  std::mt19937_64 random(seed);
  const std::string lines = event_lines(random, bytes);
  write_file(deck.home + "/.local/share/Ferrolt/logs/" + file, lines);
  deck.expected["native/" + file] = lines;
  deck.pieces += log_pieces(lines);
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
      // Given both ends, mismatch stops at the shorter text: 1000 received bytes that equal the
      // start of 4000 report a first difference at 1000.
      const auto differ =
          std::mismatch(bytes.begin(), bytes.end(), got->second.begin(), got->second.end());
      text += path + ": " + std::to_string(got->second.size()) + " bytes of " +
              std::to_string(bytes.size()) + ", first difference at " +
              std::to_string(differ.first - bytes.begin()) + "; ";
    }
  }
  for (const auto& [path, bytes] : received) {
    // The drive index lists the received logs; it is the PC's own.
    if (path == "drives-index.json") continue;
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
  // Parsing without exceptions turns broken output into a value that is not an object, so the
  // assertion can show what the program printed.
  const Json code = Json::parse(started.out, nullptr, false);
  ASSERT_TRUE(started.status == 0 && code.is_object() && code["code"].is_string())
      << started.out << started.err;
  const RunResult linked = run_pc(deck, {"link", code["code"].get<std::string>()}, url);
  ASSERT_EQ(linked.status, 0) << linked.out << linked.err;
  const RunResult polled = run_deck(deck, "pair-poll", url);
  ASSERT_EQ(polled.out, "{\"linked\":true,\"ok\":true}\n") << polled.err;
  // Read back from the config.json that the Deck program saved. A failed assertion leaves only
  // this function, so the caller has to check for it before syncing.
  deck.token = load_config(deck.data + "/config.json").token.value_or("");
  ASSERT_FALSE(deck.token.empty());
}

std::string deck_story(const Deck& deck, int index) {
  std::string story = "Deck " + std::to_string(index) + ", linked " +
                      (load_config(deck.data + "/config.json").token ? "yes" : "no") + ", state " +
                      read_file(deck.data + "/state.json").value_or("missing") + "\n";
  // The entries are joined as they are, so each has to bring its own line feed.
  for (const std::string& line : deck.syncs) story += "sync " + line;
  return story;
}

}  // namespace ferrolt::test
