// The SQLite store when the disk refuses to grow: failures are reported as
// failures, and what was stored before stays intact.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include "store/store.h"
#include "support.h"

namespace ferrolt::relay {
namespace {

// Limits the size of files this process writes, for one scope.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    std::signal(SIGXFSZ, SIG_IGN);  // a write beyond the limit fails instead
    getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit limited = saved_;
    limited.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &saved_); }

 private:
  rlimit saved_{};
};

TEST(RelayStore, AWriteTheDiskRefusesFailsAndKeepsWhatWasStored) {
  test::TempDir dir;
  Result<std::unique_ptr<Store>> opened = open_sqlite_store(dir / "relay.db");
  ASSERT_TRUE(opened) << opened.error();
  Store& store = **opened;
  ASSERT_TRUE(store.register_attempt("ABCDEF", sha256("poll"), 1000, 0));
  Result<LinkOutcome> linked = store.link_attempt("ABCDEF", "key", "mac", sha256("pc"), 1000, 0);
  ASSERT_TRUE(linked);
  const int64_t device = linked->device_id;
  const std::string kept(100000, 'k');
  ASSERT_TRUE(store.put_piece(device, 0, kept, sha256_hex(kept), 1000));

  int failed_at = -1;
  {
    FileSizeLimit limit(2 * 1024 * 1024);
    const std::string big(300000, 'b');
    for (int seq = 1; seq < 40 && failed_at < 0; ++seq) {
      if (!store.put_piece(device, seq, big, sha256_hex(big), 1000)) failed_at = seq;
    }
    ASSERT_GT(failed_at, 0) << "the limit never stopped a write";
    // Replacing the first piece fails the same way and leaves it as it was.
    const std::string replacement(3000000, 'r');
    EXPECT_FALSE(store.put_piece(device, 0, replacement, sha256_hex(replacement), 1000));
  }
  Result<std::vector<PieceInfo>> listed = store.waiting_pieces(device);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), static_cast<std::size_t>(failed_at));
  Result<std::optional<Piece>> first = store.waiting_piece(device, 0);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->content, kept);
  EXPECT_EQ((*first)->info.sha256, sha256_hex(kept));
  // Once the disk takes writes again, so does the store.
  EXPECT_TRUE(store.put_piece(device, failed_at, "after", sha256_hex("after"), 1000));
  Result<DeviceStatus> status = store.device_status(device);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->waiting_bytes, int64_t(kept.size()) + int64_t(failed_at - 1) * 300000 + 5);
}

}  // namespace
}  // namespace ferrolt::relay
