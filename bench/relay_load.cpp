// The relay under load: many Decks linked at once, each putting its pieces
// into the inbox concurrently over fresh TLS connections, as a sync run of
// each Deck would. Reports the latency percentiles and throughput of the
// PUTs, and checks that every accepted piece is stored exactly once with the
// bytes that were sent. Loopback only; counts and sizes bounded.
//   relay_load [DECKS [PIECES [BYTES]]]   (defaults 200, 10, 4096)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "crypto/crypto.h"
#include "relay_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using ferrolt::test::https_request;

// Six characters of the code alphabet, distinct for each index.
std::string lookup_of(int index) {
  static constexpr char alphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  std::string lookup = "Z";
  for (int i = 0; i < 5; ++i, index /= 32) lookup.push_back(alphabet[index % 32]);
  return lookup;
}

}  // namespace

int main(int argc, char** argv) {
  const int decks = argc > 1 ? std::atoi(argv[1]) : 200;
  const int pieces = argc > 2 ? std::atoi(argv[2]) : 10;
  const size_t bytes = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 4096;
  if (decks < 1 || decks > 2000 || pieces < 1 || pieces > 100 || bytes > (1u << 20)) {
    std::fprintf(stderr, "usage: relay_load [DECKS<=2000 [PIECES<=100 [BYTES<=1MiB]]]\n");
    return 2;
  }

  ferrolt::test::RelayProcess relay(false);
  const std::string url = relay.url();
  std::vector<ferrolt::test::LinkedDevice> devices(decks);
  {
    std::vector<std::thread> linkers;
    for (int t = 0; t < 8; ++t) {
      linkers.emplace_back([&, t] {
        for (int i = t; i < decks; i += 8)
          devices[i] = ferrolt::test::link_test_device(url, lookup_of(i));
      });
    }
    for (auto& linker : linkers) linker.join();
  }

  std::vector<std::vector<std::string>> sent(decks);
  std::mt19937_64 random(20261218);
  for (auto& deck : sent) {
    for (int p = 0; p < pieces; ++p) {
      std::string body(bytes, '\0');
      for (char& c : body) c = static_cast<char>(random());
      deck.push_back(std::move(body));
    }
  }

  std::mutex mutex;
  std::vector<double> latencies_ms;
  int created = 0, other = 0;
  const auto start = Clock::now();
  {
    std::vector<std::thread> threads;
    for (int d = 0; d < decks; ++d) {
      threads.emplace_back([&, d] {
        std::vector<double> mine;
        int mine_created = 0, mine_other = 0;
        for (int p = 0; p < pieces; ++p) {
          const auto before = Clock::now();
          const auto answer = https_request(url, "PUT", "/v1/deck/inbox/" + std::to_string(p),
                                            {{"authorization", "Bearer " + devices[d].device_token},
                                             {"content-type", "application/octet-stream"}},
                                            sent[d][p]);
          mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - before).count());
          (answer.status == 201 ? mine_created : mine_other) += 1;
        }
        std::lock_guard lock(mutex);
        latencies_ms.insert(latencies_ms.end(), mine.begin(), mine.end());
        created += mine_created;
        other += mine_other;
      });
    }
    for (auto& thread : threads) thread.join();
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  // Each PC sees exactly its Deck's pieces, once each, with the bytes sent.
  int stored = 0, wrong = 0;
  for (int d = 0; d < decks; ++d) {
    const auto listing = https_request(url, "GET", "/v1/pc/pieces",
                                       {{"authorization", "Bearer " + devices[d].pc_token}});
    const auto json = nlohmann::json::parse(listing.body, nullptr, false);
    if (listing.status != 200 || !json.is_object() || !json["pieces"].is_array()) {
      ++wrong;
      continue;
    }
    int expected_seq = 0;
    for (const auto& piece : json["pieces"]) {
      ++stored;
      const int seq = piece.value("seq", -1);
      if (seq != expected_seq++ || seq >= pieces ||
          piece.value("sha256", "") !=
              ferrolt::crypto::sha256_hex(ferrolt::crypto::bytes_of(sent[d][seq]))) {
        ++wrong;
      }
    }
  }

  std::sort(latencies_ms.begin(), latencies_ms.end());
  const auto percentile = [&](double q) {
    return latencies_ms[std::min(
        latencies_ms.size() - 1,
        static_cast<size_t>(q * static_cast<double>(latencies_ms.size())))];
  };
  std::printf(
      "{\"decks\":%d,\"pieces_each\":%d,\"bytes_each\":%zu,\"created\":%d,\"other_answers\":%d,"
      "\"stored\":%d,\"wrong\":%d,\"seconds\":%.2f,\"puts_per_second\":%.1f,\"p50_ms\":%.1f,"
      "\"p99_ms\":%.1f,\"max_ms\":%.1f}\n",
      decks, pieces, bytes, created, other, stored, wrong, seconds,
      static_cast<double>(latencies_ms.size()) / seconds, percentile(0.50), percentile(0.99),
      latencies_ms.back());
  const bool sound = wrong == 0 && stored == created && created + other == decks * pieces;
  return sound ? 0 : 1;
}
