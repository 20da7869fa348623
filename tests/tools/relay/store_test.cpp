// The store's rules, the same for SQLite and PostgreSQL: linking, pieces,
// the quota, shared counts and purging, and the races that two relay nodes
// on one database can run into.
#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "store_fixture.h"

namespace ferrolt::relay {
namespace {

// Runs one set of store rules against both backends named in the instantiation at the end. The
// first tests take a single store through linking, putting, reading, acknowledging and purging,
// mostly with times passed in as plain millisecond numbers, so that expiry needs no waiting. The
// later ones open a second Store beside the fixture's and let threads from together() use both at
// once, then compare tallies after the threads have joined. Exact ids and totals are expected
// throughout, so each test needs to begin with an empty store.
constexpr int64_t kHour = 3600 * 1000;

// An error marks the test failed but does not end it, and the list then comes back empty. The
// order is the store's own, not sorted here, so comparing with a list also checks that pieces come
// by rising number.
std::vector<int64_t> waiting_seqs(Store& store, int64_t device) {
  StoreResult<std::vector<PieceInfo>> listed = store.waiting_pieces(device);
  EXPECT_TRUE(listed) << listed.error();
  std::vector<int64_t> seqs;
  if (listed) {
    for (const PieceInfo& piece : *listed) seqs.push_back(piece.seq);
  }
  return seqs;
}

// Gives -1 on an error, a sum no device can have, so a failed read cannot pass for a device with
// nothing waiting. EXPECT is used because ASSERT can only stand in a function that returns void.
int64_t waiting_bytes(Store& store, int64_t device) {
  StoreResult<DeviceStatus> status = store.device_status(device);
  EXPECT_TRUE(status) << status.error();
  return status ? status->waiting_bytes : -1;
}

// Sends the digest that belongs to the bytes, and the fixed time 1000. No limit applies unless the
// caller gives one. The result is handed back unopened, so that callers racing each other can look
// at the error themselves.
StoreResult<PutOutcome> put(Store& store, int64_t device, int64_t seq, const std::string& bytes,
                            int64_t max_waiting = kNoQuota) {
  return store.put_piece(device, seq, bytes, sha256_hex(bytes), 1000, max_waiting);
}

// Runs `body(i)` on `count` threads that start together.
template <class Body>
void together(int count, Body body) {
  // Works as a starting gate: each thread adds itself and then yields until all `count` have
  // arrived. Without it the first thread could be done before the last one is created, and the
  // calls would hardly overlap.
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    // Everything but `i` is captured by reference, which holds because the threads are joined
    // before this function returns. `i` has to be a copy, since the loop goes on changing it.
    threads.emplace_back([&, i] {
      ++ready;
      while (ready.load() < count) std::this_thread::yield();
      body(i);
    });
  }
  // After the joins, callers may read what the bodies wrote without a lock, as long as no two
  // bodies wrote to the same variable.
  for (std::thread& thread : threads) thread.join();
}

// Takes the lookup ABCDEF from registration through refused links, the link and its tokens to a
// second registration. The last two numbers of register_attempt and link_attempt are the present
// time and the stale mark.
TEST_P(StoreTest, LinkingRegistersLinksAndHandsOutTokens) {
  const Digest poll = sha256("poll");
  EXPECT_EQ(*store().register_attempt("ABCDEF", poll, 1000, 0), RegisterOutcome::Registered);
  // A live attempt keeps its lookup; one at or before the stale mark gives way.
  EXPECT_EQ(*store().register_attempt("ABCDEF", sha256("other"), 2000, 999),
            RegisterOutcome::InUse);
  // The refused registration must have left the first poll digest and creation time in place.
  StoreResult<std::optional<Attempt>> found = store().find_attempt("ABCDEF");
  ASSERT_TRUE(found && *found);
  EXPECT_TRUE(digests_equal((*found)->poll_digest, poll));
  EXPECT_EQ((*found)->created_ms, 1000);
  EXPECT_FALSE((*found)->device_id);
  EXPECT_EQ(*store().find_attempt("ZZZZZZ"), std::nullopt);

  EXPECT_EQ(store().link_attempt("ZZZZZZ", "k", "m", sha256("pc0"), 1000, 0)->kind,
            LinkKind::NoAttempt);
  // The mark 1000 equals the creation time, so this attempt is already stale and is answered like
  // a lookup that does not exist. With the mark at 999 the same attempt can still be linked.
  // Neither refusal may use up an id, as the link below expects 1.
  EXPECT_EQ(store().link_attempt("ABCDEF", "k", "m", sha256("pc0"), 5000, 1000)->kind,
            LinkKind::NoAttempt);
  StoreResult<LinkOutcome> linked =
      store().link_attempt("ABCDEF", "the key", "the mac", sha256("pc1"), 1500, 999);
  ASSERT_TRUE(linked) << linked.error();
  EXPECT_EQ(linked->kind, LinkKind::Linked);
  EXPECT_EQ(linked->device_id, 1);
  // A second link must change nothing: the key and MAC read back below are still the first ones,
  // and the token pc2 never leads to a device.
  EXPECT_EQ(store().link_attempt("ABCDEF", "k", "m", sha256("pc2"), 1500, 999)->kind,
            LinkKind::AlreadyLinked);
  found = store().find_attempt("ABCDEF");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->device_id, 1);
  EXPECT_EQ((*found)->pc_key, "the key");
  EXPECT_EQ((*found)->key_mac, "the mac");

  EXPECT_EQ(*store().device_of_pc_token(sha256("pc1")), std::optional<int64_t>(1));
  EXPECT_EQ(*store().device_of_pc_token(sha256("pc2")), std::nullopt);
  EXPECT_EQ(*store().device_of_device_token(sha256("d1")), std::nullopt);
  ASSERT_TRUE(store().set_device_token(1, sha256("d1")));
  EXPECT_EQ(*store().device_of_device_token(sha256("d1")), std::optional<int64_t>(1));
  // A device has one device token at a time, so setting d2 ends d1.
  ASSERT_TRUE(store().set_device_token(1, sha256("d2")));
  EXPECT_EQ(*store().device_of_device_token(sha256("d1")), std::nullopt);
  EXPECT_EQ(*store().device_of_device_token(sha256("d2")), std::optional<int64_t>(1));

  // An expired, linked attempt gives way to a new registration, unlinked.
  EXPECT_EQ(*store().register_attempt("ABCDEF", sha256("new"), 900000, 899000),
            RegisterOutcome::Registered);
  found = store().find_attempt("ABCDEF");
  ASSERT_TRUE(found && *found);
  EXPECT_FALSE((*found)->device_id);
  EXPECT_EQ((*found)->pc_key, "");
  // Registering the lookup anew cleared the attempt but did not give id 1 back, so the next device
  // gets 2.
  EXPECT_EQ(link("second"), 2);
}

// A piece read a slice at a time: each slice is the piece's bytes at its
// place, the last one short; nothing once the piece is replaced, acknowledged
// or never was.
TEST_P(StoreTest, PiecesAreReadInSlices) {
  const int64_t device = link("device");
  std::string bytes(300000, '\0');
  // The first term alone repeats every 256 bytes, so slices from different places could look
  // alike. The second term shifts the pattern: byte 0 is 0, while byte 262144 is 1044 modulo 256,
  // which is 20. A slice read from the wrong place therefore shows.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  EXPECT_EQ(*put(store(), device, 4, bytes), PutOutcome::Stored);
  StoreResult<std::optional<PieceInfo>> info = store().waiting_piece_info(device, 4);
  ASSERT_TRUE(info && *info) << info.error();
  EXPECT_EQ((*info)->size, 300000);
  EXPECT_EQ((*info)->sha256, sha256_hex(bytes));
  EXPECT_EQ(*store().waiting_piece_info(device, 5), std::nullopt);
  const std::string digest = sha256_hex(bytes);
  struct Slice {
    int64_t offset;
    int64_t most;
    // An empty string means the offset is valid but there is nothing to give; nullopt means there
    // is no such place in the piece.
    std::optional<std::string> expected;
  };
  // The piece ends at 300000. Asking for 262144 bytes from 262144 gives the 37856 that are left,
  // and offset 299999 gives one byte. An offset equal to the size is still valid and gives an
  // empty slice, while one further, or below zero, gives none.
  const Slice cases[] = {
      {0, 1000, bytes.substr(0, 1000)},
      {262144, 262144, bytes.substr(262144)},
      {299999, 10, bytes.substr(299999)},
      {300000, 10, std::string()},
      {0, 0, std::string()},
      {300001, 10, std::nullopt},
      {-1, 10, std::nullopt},
  };
  for (const Slice& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.most));
    StoreResult<std::optional<std::string>> slice =
        store().read_waiting_piece(device, 4, digest, c.offset, c.most);
    ASSERT_TRUE(slice) << slice.error();
    EXPECT_EQ(*slice, c.expected);
  }
  // The digest says which content the reader began with. If the piece is replaced between two
  // slices, the old digest finds nothing, so old and new bytes cannot be joined into one piece.
  EXPECT_EQ(*store().read_waiting_piece(device, 4, sha256_hex("other"), 0, 10), std::nullopt);
  EXPECT_EQ(*store().read_waiting_piece(device, 5, digest, 0, 10), std::nullopt);
  EXPECT_EQ(*put(store(), device, 4, "replaced"), PutOutcome::Replaced);
  EXPECT_EQ(*store().read_waiting_piece(device, 4, digest, 0, 10), std::nullopt);
  EXPECT_EQ(*store().read_waiting_piece(device, 4, sha256_hex("replaced"), 2, 3),
            std::optional<std::string>("pla"));
  EXPECT_EQ(*store().acknowledge(device, 4, sha256_hex("replaced")), AckOutcome::Acknowledged);
  // Even the right digest finds nothing once the piece is acknowledged.
  EXPECT_EQ(*store().read_waiting_piece(device, 4, sha256_hex("replaced"), 0, 3), std::nullopt);
  EXPECT_EQ(*store().waiting_piece_info(device, 4), std::nullopt);
}

TEST_P(StoreTest, PiecesAreStoredReplacedListedAndAcknowledged) {
  const int64_t device = link("device");
  const int64_t other = link("other");
  // The length is given because the literal starts with a zero byte, at which a plain conversion
  // would stop and leave an empty string. The last zero byte counts too, which makes ten.
  const std::string binary("\0\x01\xff piece\0", 10);
  EXPECT_EQ(*put(store(), device, 7, binary), PutOutcome::Stored);
  // A negative number and empty content are both valid, and the piece is listed like the others
  // although it adds no bytes.
  EXPECT_EQ(*put(store(), device, -3, ""), PutOutcome::Stored);
  EXPECT_EQ(*put(store(), device, 2, "two"), PutOutcome::Stored);
  EXPECT_EQ(*put(store(), device, 2, "two again"), PutOutcome::Replaced);
  EXPECT_EQ(*put(store(), other, 2, "other's"), PutOutcome::Stored);
  // Sorted by number, not by arrival: 7 was put first and is listed last. The other device's piece
  // 2 is separate and does not show up here.
  EXPECT_EQ(waiting_seqs(store(), device), (std::vector<int64_t>{-3, 2, 7}));
  EXPECT_EQ(waiting_bytes(store(), device), 10 + 9);

  StoreResult<std::optional<Piece>> piece = store().waiting_piece(device, 7);
  ASSERT_TRUE(piece && *piece);
  EXPECT_EQ((*piece)->content, binary);
  EXPECT_EQ((*piece)->info.size, 10);
  EXPECT_EQ((*piece)->info.sha256, sha256_hex(binary));
  piece = store().waiting_piece(device, -3);
  ASSERT_TRUE(piece && *piece);
  EXPECT_EQ((*piece)->content, "");
  EXPECT_EQ(*store().waiting_piece(device, 8), std::nullopt);
  piece = store().waiting_piece(other, 2);
  ASSERT_TRUE(piece && *piece);
  EXPECT_EQ((*piece)->content, "other's");

  EXPECT_EQ(*store().acknowledge(device, 9, sha256_hex("x")), AckOutcome::NoPiece);
  // The digest names bytes that have since been replaced. Taking this as an acknowledgement would
  // drop "two again" before anyone has confirmed it.
  EXPECT_EQ(*store().acknowledge(device, 2, sha256_hex("two")), AckOutcome::Stale);
  EXPECT_EQ(*store().acknowledge(device, 2, sha256_hex("two again")), AckOutcome::Acknowledged);
  // Repeating an acknowledgement gives the same answer, so a PC that lost the first reply can just
  // send it again.
  EXPECT_EQ(*store().acknowledge(device, 2, sha256_hex("two again")), AckOutcome::Acknowledged);
  EXPECT_EQ(*store().waiting_piece(device, 2), std::nullopt);
  EXPECT_EQ(waiting_seqs(store(), device), (std::vector<int64_t>{-3, 7}));
  EXPECT_EQ(waiting_bytes(store(), device), 10);
  // A number used before is replaced, and waits again.
  EXPECT_EQ(*put(store(), device, 2, "three"), PutOutcome::Replaced);
  EXPECT_EQ(waiting_seqs(store(), device), (std::vector<int64_t>{-3, 2, 7}));
  // The digest that was right for the earlier content must not acknowledge the new one.
  EXPECT_EQ(*store().acknowledge(device, 2, sha256_hex("two again")), AckOutcome::Stale);

  // Photos are on for a new device, and switching them off for one leaves the other alone.
  EXPECT_TRUE(store().device_status(device)->photos);
  ASSERT_TRUE(store().set_photos(device, false));
  EXPECT_FALSE(store().device_status(device)->photos);
  EXPECT_TRUE(store().device_status(other)->photos);

  StoreResult<WaitingTotals> totals = store().waiting_totals();
  ASSERT_TRUE(totals) << totals.error();
  // Totals run over both devices: -3, 2 and 7 of the first with 0, 5 and 10 bytes, and the other's
  // piece with 7.
  EXPECT_EQ(totals->pieces, 4);
  EXPECT_EQ(totals->bytes, 10 + 5 + 7);
  EXPECT_TRUE(store().ping());
}

// Each row: what is waiting before, the put, the limit, and the outcome.
struct QuotaCase {
  const char* what;
  std::map<int64_t, int64_t> waiting;  // seq -> size
  std::set<int64_t> acknowledged;      // of those, acknowledged before the put
  int64_t seq;
  int64_t size;
  int64_t max;
  PutOutcome outcome;
};

TEST_P(StoreTest, TheQuotaCountsWhatWouldWaitAfterThePut) {
  // The sum may reach the limit but not pass it, so 40 + 60 fits and 40 + 61 does not. A replaced
  // piece gives back its old size first: 90 goes, 100 comes, and that fits. An acknowledged piece
  // has nothing to give back, so putting 61 in its place comes on top of the 40 still waiting and
  // makes 101.
  const QuotaCase cases[] = {
      {"fits", {{1, 40}}, {}, 2, 60, 100, PutOutcome::Stored},
      {"one byte past", {{1, 40}}, {}, 2, 61, 100, PutOutcome::OverQuota},
      {"alone too large", {}, {}, 1, 101, 100, PutOutcome::OverQuota},
      {"a replacement counts its new size", {{1, 90}}, {}, 1, 100, 100, PutOutcome::Replaced},
      {"a larger replacement past it", {{1, 50}, {2, 50}}, {}, 1, 51, 100, PutOutcome::OverQuota},
      {"acknowledged pieces free the room",
       {{1, 90}, {2, 10}},
       {1},
       3,
       90,
       100,
       PutOutcome::Stored},
      {"replacing an acknowledged piece counts in full",
       {{1, 60}, {2, 40}},
       {1},
       1,
       61,
       100,
       PutOutcome::OverQuota},
      {"no quota", {{1, 1 << 20}}, {}, 2, 1 << 20, kNoQuota, PutOutcome::Stored},
  };
  int n = 0;
  for (const QuotaCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row gets a device of its own, so pieces left by earlier rows do not count against its
    // limit.
    const int64_t device = link("quota" + std::to_string(n++));
    int64_t waiting = 0;
    for (const auto& [seq, size] : c.waiting) {
      const std::string bytes(static_cast<std::size_t>(size), 'w');
      // The setup puts run without a limit, so only the put under test can be refused.
      ASSERT_EQ(*put(store(), device, seq, bytes), PutOutcome::Stored);
      if (c.acknowledged.count(seq)) {
        ASSERT_EQ(*store().acknowledge(device, seq, sha256_hex(bytes)), AckOutcome::Acknowledged);
      } else {
        // Adds up what should still be waiting if the put is refused; acknowledged pieces are left
        // out.
        waiting += size;
      }
    }
    const std::vector<int64_t> before = waiting_seqs(store(), device);
    const std::string bytes(static_cast<std::size_t>(c.size), 'n');
    StoreResult<PutOutcome> outcome = put(store(), device, c.seq, bytes, c.max);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, c.outcome);
    if (c.outcome == PutOutcome::OverQuota) {
      // Nothing changed: the same pieces wait, with their old bytes.
      EXPECT_EQ(waiting_seqs(store(), device), before);
      EXPECT_EQ(waiting_bytes(store(), device), waiting);
    } else {
      StoreResult<std::optional<Piece>> piece = store().waiting_piece(device, c.seq);
      ASSERT_TRUE(piece && *piece);
      EXPECT_EQ((*piece)->content, bytes);
      // The row without a quota passes through here as well, so kNoQuota has to be a number no
      // smaller than the 2097152 bytes then waiting.
      EXPECT_LE(waiting_bytes(store(), device), c.max);
    }
  }
}

// The arguments are the key, the start of its window and the present time. Each call answers with
// the new count, itself included.
TEST_P(StoreTest, CountsTriesPerKeyAndWindow) {
  EXPECT_EQ(*store().count_attempt("10.0.0.1", 60000, 60001), 1);
  EXPECT_EQ(*store().count_attempt("10.0.0.1", 60000, 60002), 2);
  EXPECT_EQ(*store().count_attempt("10.0.0.2", 60000, 60003), 1);
  EXPECT_EQ(*store().count_attempt("10.0.0.1", 60000, 60004), 3);
  // The next window counts from one, and the key's earlier window is gone.
  EXPECT_EQ(*store().count_attempt("10.0.0.1", 120000, 120001), 1);
  EXPECT_EQ(*store().purge_counts(120000, 100), 1);  // 10.0.0.2's old window only
  EXPECT_EQ(*store().count_attempt("10.0.0.2", 120000, 120002), 1);
  // The purge spared the window that starts exactly at its mark, so this count goes on to 2 and
  // does not begin again.
  EXPECT_EQ(*store().count_attempt("10.0.0.1", 120000, 120003), 2);
}

TEST_P(StoreTest, PurgingDeletesInBatchesOfAtMostTheLimit) {
  // Seven attempts past their time, one alive.
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(
        store().register_attempt(lookup_of("old" + std::to_string(i)), sha256("p"), 1000, 0));
  }
  ASSERT_TRUE(store().register_attempt("LIVE00", sha256("p"), 9000, 0));
  std::vector<int64_t> batches;
  // Two calls more than the seven stale attempts need, to show that a purge with nothing left
  // answers 0 and keeps doing so.
  for (int i = 0; i < 5; ++i) batches.push_back(*store().purge_attempts(5000, 3));
  EXPECT_EQ(batches, (std::vector<int64_t>{3, 3, 1, 0, 0}));
  EXPECT_TRUE(*store().find_attempt("LIVE00"));
  EXPECT_FALSE(*store().find_attempt(lookup_of("old0")));

  // Acknowledged records older than the mark; waiting pieces stay.
  const int64_t device = link("pieces", 1000);
  for (int seq = 0; seq < 7; ++seq) {
    const std::string bytes = "piece" + std::to_string(seq);
    ASSERT_EQ(*put(store(), device, seq, bytes), PutOutcome::Stored);
    // Pieces 0 to 3 are acknowledged at 2000, piece 4 at 8000, and 5 and 6 keep waiting. With the
    // mark at 5000 only the first four may go, in batches of 3 and 1.
    if (seq < 5) {
      ASSERT_EQ(*store().acknowledge(device, seq, sha256_hex(bytes), seq < 4 ? 2000 : 8000),
                AckOutcome::Acknowledged);
    }
  }
  batches.clear();
  for (int i = 0; i < 4; ++i) batches.push_back(*store().purge_acknowledged(5000, 3));
  EXPECT_EQ(batches, (std::vector<int64_t>{3, 1, 0, 0}));
  EXPECT_EQ(waiting_seqs(store(), device), (std::vector<int64_t>{5, 6}));
  // A purged number is new again; the younger record still counts.
  EXPECT_EQ(*put(store(), device, 0, "again"), PutOutcome::Stored);
  EXPECT_EQ(*put(store(), device, 4, "again"), PutOutcome::Replaced);

  // Devices: use is written at most once per hour.
  const int64_t seen = link("seen", 1000);
  const int64_t unseen = link("unseen", 1000);
  ASSERT_TRUE(store().set_device_token(seen, sha256("seen token")));
  ASSERT_TRUE(store().set_device_token(unseen, sha256("unseen token")));
  // A waiting piece does not keep its device from being purged.
  ASSERT_TRUE(put(store(), unseen, 1, "waits for ever"));
  // Within the hour nothing is written; two hours on it is.
  EXPECT_EQ(*store().device_of_device_token(sha256("seen token"), 1000 + kHour / 2), seen);
  EXPECT_EQ(*store().purge_devices(1001, 10), 3);  // every device was last seen at 1000
  EXPECT_EQ(*store().device_of_pc_token(sha256("pcseen")), std::nullopt);
  const int64_t kept = link("kept", 1000);
  const int64_t gone = link("gone", 1000);
  ASSERT_TRUE(put(store(), gone, 1, "gone with it"));
  // Two hours after the last use the new time is written, 7201000. The purge mark 3601000 then
  // lies below it, while `gone` is still at 1000, so exactly one device goes.
  EXPECT_EQ(*store().device_of_pc_token(sha256("pckept"), 1000 + 2 * kHour), kept);
  EXPECT_EQ(*store().purge_devices(1000 + kHour, 1), 1);
  EXPECT_EQ(*store().purge_devices(1000 + kHour, 1), 0);
  EXPECT_EQ(*store().device_of_pc_token(sha256("pcgone")), std::nullopt);
  EXPECT_EQ(*store().device_of_pc_token(sha256("pckept")), kept);
  StoreResult<WaitingTotals> totals = store().waiting_totals();
  ASSERT_TRUE(totals);
  // The piece of `gone` was deleted together with its device; otherwise it would still be counted
  // here.
  EXPECT_EQ(totals->pieces, 0);
  // Ids of purged devices are never given again.
  EXPECT_EQ(link("after"), gone + 1);
}

TEST_P(StoreTest, OneSequencePutFromManyThreadsOnTwoNodesIsStoredOnce) {
  const int64_t device = link("device");
  std::unique_ptr<Store> second = open();
  ASSERT_NE(second, nullptr);
  for (int64_t seq = 0; seq < 5; ++seq) {
    std::atomic<int> stored{0}, replaced{0}, failed{0};
    std::vector<std::string> contents;
    // The contents differ in both length, 100 to 111, and letter, so a record that mixed one put's
    // bytes with another's size or digest would not agree with itself.
    for (int i = 0; i < 12; ++i) contents.push_back(std::string(100 + i, 'a' + i));
    together(12, [&](int i) {
      Store& node = i % 2 ? *second : store();
      StoreResult<PutOutcome> outcome = put(node, device, seq, contents[i]);
      if (!outcome) {
        ADD_FAILURE() << outcome.error();
        ++failed;
      } else if (*outcome == PutOutcome::Stored) {
        ++stored;
      } else if (*outcome == PutOutcome::Replaced) {
        ++replaced;
      }
    });
    // Whichever put comes first creates the record, and the other eleven must find it there. Two
    // answers of Stored would mean that two nodes had both taken the number for new.
    EXPECT_EQ(stored.load(), 1);
    EXPECT_EQ(replaced.load(), 11);
    StoreResult<std::vector<PieceInfo>> listed = store().waiting_pieces(device);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), static_cast<std::size_t>(seq + 1));
    StoreResult<std::optional<Piece>> piece = second->waiting_piece(device, seq);
    ASSERT_TRUE(piece && *piece);
    // Any of the twelve contents may be the last, so the piece is checked against itself and not
    // against a fixed one.
    EXPECT_EQ((*piece)->info.sha256, sha256_hex((*piece)->content));
    EXPECT_EQ((*piece)->info.size, static_cast<int64_t>((*piece)->content.size()));
  }
}

// Measuring what waits and writing the piece have to act as one step. Otherwise two nodes could
// both see 400 bytes waiting, both add 100, and end at 600.
TEST_P(StoreTest, TheQuotaHoldsUnderConcurrentPutsOnTwoNodes) {
  const int64_t device = link("device");
  std::unique_ptr<Store> second = open();
  ASSERT_NE(second, nullptr);
  // Room for exactly five of the sixteen pieces.
  std::atomic<int> stored{0}, refused{0};
  together(16, [&](int i) {
    Store& node = i % 2 ? *second : store();
    StoreResult<PutOutcome> outcome = put(node, device, i, std::string(100, 'q'), 500);
    // Inside a thread, ASSERT leaves only this body. The test goes on, and the tallies below then
    // come out short as well.
    ASSERT_TRUE(outcome) << outcome.error();
    (*outcome == PutOutcome::Stored ? stored : refused)++;
  });
  EXPECT_EQ(stored.load(), 5);
  EXPECT_EQ(refused.load(), 11);
  EXPECT_EQ(waiting_bytes(store(), device), 500);
}

TEST_P(StoreTest, AnAcknowledgementRacingAResendLeavesTheResendWaiting) {
  const int64_t device = link("device");
  std::unique_ptr<Store> second = open();
  ASSERT_NE(second, nullptr);
  for (int round = 0; round < 20; ++round) {
    const std::string first = "first " + std::to_string(round);
    const std::string resent = "resent " + std::to_string(round);
    ASSERT_TRUE(put(store(), device, round, first));
    // Both start with an answer that the checks below reject, so a call that never ran cannot
    // pass. Each is written by one thread only and read after the join.
    StoreResult<AckOutcome> acked = AckOutcome::NoPiece;
    StoreResult<PutOutcome> put_again = PutOutcome::Stored;
    together(2, [&](int i) {
      if (i == 0) {
        acked = store().acknowledge(device, round, sha256_hex(first));
      } else {
        put_again = put(*second, device, round, resent);
      }
    });
    ASSERT_TRUE(acked) << acked.error();
    ASSERT_TRUE(put_again) << put_again.error();
    // Replaced is right in either order, since an acknowledged number still counts as used.
    EXPECT_EQ(*put_again, PutOutcome::Replaced);
    // If the acknowledgement comes first it is Acknowledged; if the resend does, the digest is out
    // of date and the answer is Stale.
    EXPECT_NE(*acked, AckOutcome::NoPiece);
    // Whichever came first, the new bytes wait for the PC.
    StoreResult<std::optional<Piece>> piece = store().waiting_piece(device, round);
    ASSERT_TRUE(piece && *piece) << "round " << round;
    EXPECT_EQ((*piece)->content, resent);
  }
}

TEST_P(StoreTest, APollRacingALinkSeesItWholeOrNotAtAll) {
  std::unique_ptr<Store> second = open();
  ASSERT_NE(second, nullptr);
  for (int round = 0; round < 10; ++round) {
    const std::string lookup = lookup_of("race" + std::to_string(round));
    ASSERT_TRUE(store().register_attempt(lookup, sha256("poll"), 1000, 0));
    std::atomic<bool> linked{false};
    together(2, [&](int i) {
      if (i == 0) {
        StoreResult<LinkOutcome> outcome =
            store().link_attempt(lookup, "pc key", "key mac", sha256(lookup), 1000, 0);
        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_EQ(outcome->kind, LinkKind::Linked);
        linked = true;
        return;
      }
      for (bool last = false; !last;) {
        // The flag has to be read before the lookup. If it is already set, the link was complete
        // when the lookup began, and the lookup must show it. Read afterwards, the link could
        // finish between the two, and a correct answer would count as a failure.
        last = linked.load();
        StoreResult<std::optional<Attempt>> found = second->find_attempt(lookup);
        ASSERT_TRUE(found && *found) << (found ? "" : found.error());
        const Attempt& attempt = **found;
        if (attempt.device_id) {
          EXPECT_EQ(attempt.pc_key, "pc key");
          EXPECT_EQ(attempt.key_mac, "key mac");
          // The token must work on the other node as soon as the attempt shows its device.
          EXPECT_EQ(*second->device_of_pc_token(sha256(lookup)), attempt.device_id);
          break;
        }
        EXPECT_EQ(attempt.pc_key, "");
        EXPECT_FALSE(last) << "linked, yet the attempt does not say so";
      }
    });
  }
}

TEST_P(StoreTest, RacingLinksAndRegistrationsKeepIdsCountingWithoutGaps) {
  std::unique_ptr<Store> second = open();
  ASSERT_NE(second, nullptr);
  // Twelve registrations of one lookup at once: one wins.
  std::atomic<int> registered{0}, in_use{0};
  together(12, [&](int i) {
    Store& node = i % 2 ? *second : store();
    StoreResult<RegisterOutcome> outcome =
        node.register_attempt("SAME00", sha256("poll" + std::to_string(i)), 1000, 0);
    ASSERT_TRUE(outcome) << outcome.error();
    (*outcome == RegisterOutcome::Registered ? registered : in_use)++;
  });
  EXPECT_EQ(registered.load(), 1);
  EXPECT_EQ(in_use.load(), 11);
  // Twelve PCs linking that one attempt at once: one links.
  std::atomic<int> links{0}, already{0};
  together(12, [&](int i) {
    Store& node = i % 2 ? *second : store();
    StoreResult<LinkOutcome> outcome =
        node.link_attempt("SAME00", "k", "m", sha256("pc same " + std::to_string(i)), 1000, 0);
    ASSERT_TRUE(outcome) << outcome.error();
    (outcome->kind == LinkKind::Linked ? links : already)++;
  });
  EXPECT_EQ(links.load(), 1);
  // The eleven losers must not use up ids. The link has taken id 1, and the next part expects to
  // go on at 2.
  EXPECT_EQ(already.load(), 11);
  // Sixteen attempts linked at once on two nodes: ids 2 to 17, each once.
  for (int i = 0; i < 16; ++i) {
    ASSERT_TRUE(
        store().register_attempt(lookup_of("many" + std::to_string(i)), sha256("p"), 1000, 0));
  }
  // Sized beforehand, so that each thread writes to its own slot and the vector never moves under
  // the others.
  std::vector<int64_t> ids(16, 0);
  together(16, [&](int i) {
    Store& node = i % 2 ? *second : store();
    StoreResult<LinkOutcome> outcome =
        node.link_attempt(lookup_of("many" + std::to_string(i)), "k", "m",
                          sha256("pc many " + std::to_string(i)), 1000, 0);
    ASSERT_TRUE(outcome) << outcome.error();
    ids[i] = outcome->device_id;
  });
  std::sort(ids.begin(), ids.end());
  // Sorted, slot 0 must hold 2 and slot 15 must hold 17. A repeated id or a gap would shift the
  // values after it.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(ids[i], i + 2);
}

TEST_P(StoreTest, ConcurrentTriesAreEachCountedOnce) {
  std::unique_ptr<Store> second = open();
  ASSERT_NE(second, nullptr);
  // One list for each thread, so the threads can append without a lock.
  std::vector<std::vector<int64_t>> answers(8);
  together(8, [&](int i) {
    Store& node = i % 2 ? *second : store();
    for (int n = 0; n < 10; ++n) {
      StoreResult<int64_t> count = node.count_attempt("203.0.113.9", 60000, 60000 + n);
      ASSERT_TRUE(count) << count.error();
      answers[i].push_back(*count);
    }
  });
  std::vector<int64_t> all;
  for (const auto& list : answers) all.insert(all.end(), list.begin(), list.end());
  std::sort(all.begin(), all.end());
  // Eight threads with ten tries each must get 1 to 80, each number once. If two nodes both read 4
  // and both answered 5, the sorted list would hold 5 twice and fail at the next place.
  for (int i = 0; i < 80; ++i) EXPECT_EQ(all[i], i + 1);
}

// Each test above runs once for each kind, so a rule added here has to hold on both databases.
INSTANTIATE_TEST_SUITE_P(Stores, StoreTest,
                         ::testing::Values(StoreKind::Sqlite, StoreKind::Postgresql),
                         store_kind_name);

}  // namespace
}  // namespace ferrolt::relay
