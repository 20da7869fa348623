// The PostgreSQL store while its database goes away: calls fail as
// Unavailable, the same store works again once the database is back, and
// nothing that was answered as stored is lost. Each test has a server of
// its own, since it stops it.
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "store_fixture.h"

namespace ferrolt::relay {
namespace {

class PostgresqlFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = test::PgCluster::missing()) GTEST_SKIP() << *why;
    cluster_ = std::make_unique<test::PgCluster>();
    Result<std::unique_ptr<Store>> opened =
        open_postgresql_store(cluster_->uri("postgres"), StoreOptions{4});
    ASSERT_TRUE(opened) << opened.error();
    store_ = std::move(opened.value());
  }
  std::unique_ptr<test::PgCluster> cluster_;
  std::unique_ptr<Store> store_;
};

int64_t link_device(Store& store, const std::string& name) {
  EXPECT_TRUE(store.register_attempt(name, sha256("p" + name), 1000, 0));
  StoreResult<LinkOutcome> linked =
      store.link_attempt(name, "k", "m", sha256("pc" + name), 1000, 0);
  EXPECT_TRUE(linked) << linked.error();
  return linked ? linked->device_id : 0;
}

TEST_F(PostgresqlFaults, WhileTheDatabaseIsDownCallsAreUnavailableThenWorkAgain) {
  const int64_t device = link_device(*store_, "ABCDEF");
  ASSERT_TRUE(store_->put_piece(device, 1, "before", sha256_hex("before"), 1000));
  cluster_->stop();
  // Every connection of the pool is broken now, and no new one can be made.
  for (int round = 0; round < 6; ++round) {
    EXPECT_TRUE(store_->ping().unavailable());
    EXPECT_TRUE(store_->put_piece(device, 2, "during", sha256_hex("during"), 1000).unavailable());
    EXPECT_TRUE(store_->waiting_pieces(device).unavailable());
    EXPECT_TRUE(store_->acknowledge(device, 1, sha256_hex("before")).unavailable());
    EXPECT_TRUE(store_->count_attempt("198.51.100.7", 0, 1).unavailable());
    EXPECT_TRUE(store_->register_attempt("GHJKMN", sha256("p"), 1000, 0).unavailable());
    EXPECT_TRUE(store_->device_of_pc_token(sha256("pcABCDEF")).unavailable());
  }
  cluster_->start();
  EXPECT_TRUE(store_->ping());
  StoreResult<std::vector<PieceInfo>> listed = store_->waiting_pieces(device);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().seq, 1);
  EXPECT_EQ(*store_->put_piece(device, 2, "after", sha256_hex("after"), 1000), PutOutcome::Stored);
  EXPECT_EQ(*store_->device_of_pc_token(sha256("pcABCDEF")), std::optional<int64_t>(device));
  EXPECT_EQ(link_device(*store_, "GHJKMN"), device + 1);
}

TEST_F(PostgresqlFaults, ARestartDuringWritesLosesNothingAnswered) {
  constexpr int kWriters = 6;
  constexpr int kAfterRestart = 15;
  std::vector<int64_t> devices;
  for (int i = 0; i < kWriters; ++i) {
    devices.push_back(link_device(*store_, std::string("WRITE") + static_cast<char>('0' + i)));
  }
  std::atomic<int> done_before{0};
  std::atomic<bool> restarted{false};
  std::mutex mutex;
  std::map<std::pair<int64_t, int64_t>, std::string> answered;  // (device, seq) -> bytes
  std::atomic<int> unavailable{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      int after = 0;
      bool counted = false;
      // Bounded: a writer gives up after many tries whatever happens.
      for (int64_t seq = 0; seq < 20000 && after < kAfterRestart; ++seq) {
        const bool was_restarted = restarted.load();
        const std::string bytes =
            std::string("w").append(std::to_string(w)).append(" s").append(std::to_string(seq));
        StoreResult<PutOutcome> put =
            store_->put_piece(devices[w], seq, bytes, sha256_hex(bytes), 1000);
        if (put) {
          std::lock_guard lock(mutex);
          answered[{devices[w], seq}] = bytes;
          if (was_restarted) ++after;
          if (!counted && seq >= 10) {
            counted = true;
            ++done_before;
          }
        } else {
          EXPECT_TRUE(put.unavailable()) << put.error();
          ++unavailable;
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }
      EXPECT_EQ(after, kAfterRestart) << "writer " << w << " never wrote again";
    });
  }
  // Restart once every writer has written a few pieces.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (done_before.load() < kWriters && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  cluster_->restart();
  restarted = true;
  for (std::thread& writer : writers) writer.join();

  for (const int64_t device : devices) {
    StoreResult<std::vector<PieceInfo>> listed = store_->waiting_pieces(device);
    ASSERT_TRUE(listed) << listed.error();
    std::map<int64_t, std::string> stored;
    for (const PieceInfo& info : *listed) stored[info.seq] = info.sha256;
    for (const auto& [key, bytes] : answered) {
      if (key.first != device) continue;
      ASSERT_TRUE(stored.count(key.second)) << "device " << device << " seq " << key.second;
      EXPECT_EQ(stored[key.second], sha256_hex(bytes));
    }
  }
}

}  // namespace
}  // namespace ferrolt::relay
