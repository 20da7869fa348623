// The relay's store alone, under the puts of many Decks at once: SQLite on
// a file beside PostgreSQL in a durable server of its own (fsync on), each
// thread a Deck putting its pieces under its own device, with the token
// lookup a request makes first. Prints one JSON line per store and thread
// count: puts per second, p50 and p99 in milliseconds.
//   relay_store_bench [PIECES_PER_THREAD [BYTES]]   (defaults 200, 4096)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "pg_cluster.h"
#include "store/store.h"
#include "support.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace ferrolt::relay;

// Compares two storage back ends by running the same load against each, at 1, 8 and 32 threads.
// Each run first links one device per thread, then releases all threads together, and every thread
// times its own token lookups and puts. The per-thread timings are merged and sorted only after
// the join, which is what makes the percentiles valid. A failed step turns the exit status to 1
// without stopping the later runs.
std::string lookup_of(int index) {
  static constexpr char alphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  std::string lookup = "B";
  // Base 32, lowest digit first, so different thread numbers give different lookups: 33 becomes
  // "B11000".
  for (int i = 0; i < 5; ++i, index /= 32) lookup.push_back(alphabet[index % 32]);
  return lookup;
}

bool run(const char* name, const std::string& location, int threads, int pieces,
         std::size_t bytes) {
  auto opened = open_store(location, StoreOptions{std::min(threads, 32)});
  if (!opened) {
    std::fprintf(stderr, "%s: %s\n", name, opened.error().c_str());
    return false;
  }
  Store& store = **opened;
  std::vector<int64_t> devices;
  for (int t = 0; t < threads; ++t) {
    const std::string lookup = lookup_of(t);
    const std::string token = "token " + std::to_string(t);
    if (!store.register_attempt(lookup, sha256("p"), 1000, 0)) return false;
    auto linked = store.link_attempt(lookup, "k", "m", sha256("pc" + token), 1000, 0);
    if (!linked || !store.set_device_token(linked->device_id, sha256(token))) return false;
    devices.push_back(linked->device_id);
  }
  const std::string content(bytes, 'x');
  const std::string digest = sha256_hex(content);
  // One list per thread lets the workers append without a lock; the outer vector never changes
  // size while they run.
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(threads));
  std::atomic<int> failures{0};
  std::atomic<int> ready{0};
  const auto started = Clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    // The thread number is captured by value because the loop goes on changing it; the rest is by
    // reference, which holds because the join comes before those locals end.
    workers.emplace_back([&, t] {
      ++ready;
      while (ready.load() < threads) std::this_thread::yield();
      const Digest token = sha256("token " + std::to_string(t));
      for (int seq = 0; seq < pieces; ++seq) {
        const auto begun = Clock::now();
        auto device = store.device_of_device_token(token);
        auto put = store.put_piece(devices[t], seq, content, digest, 1000, int64_t{1} << 30);
        // A failed put is counted but its time is still recorded, so "puts" is always threads
        // times pieces.
        if (!device || !put || *put != PutOutcome::Stored) ++failures;
        latencies[t].push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - begun).count());
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  std::vector<double> all;
  for (const auto& list : latencies) all.insert(all.end(), list.begin(), list.end());
  std::sort(all.begin(), all.end());
  // The index is rounded down: with 200 timings, 0.5 picks index 99 and 0.99 picks index 197. The
  // list must not be empty, which the lower limit on pieces ensures.
  auto at = [&](double q) { return all[static_cast<std::size_t>(q * (all.size() - 1))]; };
  std::printf(
      "{\"store\":\"%s\",\"threads\":%d,\"puts\":%zu,\"failures\":%d,\"puts_per_s\":%.0f,"
      "\"p50_ms\":%.2f,\"p99_ms\":%.2f}\n",
      name, threads, all.size(), failures.load(), all.size() / seconds, at(0.5), at(0.99));
  std::fflush(stdout);
  return failures.load() == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int pieces = argc > 1 ? std::atoi(argv[1]) : 200;
  const std::size_t bytes = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 4096;
  // Text that is not a number parses as 0, which is refused for the piece count but accepted as a
  // size of zero bytes.
  if (pieces < 1 || pieces > 100000 || bytes > (16u << 20)) {
    std::fputs("usage: relay_store_bench [PIECES_PER_THREAD [BYTES]]\n", stderr);
    return 2;
  }
  std::optional<ferrolt::test::PgCluster> cluster;
  if (const auto why = ferrolt::test::PgCluster::missing()) {
    std::fprintf(stderr, "relay_store_bench: no PostgreSQL: %s\n", why->c_str());
  } else {
    ferrolt::test::PgCluster::Options options;
    options.durable = true;
    cluster.emplace(options);
  }
  bool ok = true;
  for (const int threads : {1, 8, 32}) {
    // A new folder and a new database for each thread count, since every run registers the same
    // lookups from index 0 again.
    ferrolt::test::TempDir dir;
    ok &= run("sqlite", dir / "relay.db", threads, pieces, bytes);
    if (cluster) ok &= run("postgresql", cluster->create_database(), threads, pieces, bytes);
  }
  return ok ? 0 : 1;
}
