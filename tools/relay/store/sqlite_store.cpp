// The Store on one SQLite connection. Calls are serialised by one mutex:
// every write commits (and reaches the disk) before the next call starts.
#include <sqlite3.h>
#include <algorithm>

#include <algorithm>
#include <mutex>

#include "store/sqlite_schema.h"
#include "store/store.h"

namespace ferrolt::relay {
namespace {

using sqlite_schema::kVersions;

// One prepared statement, reset and cleared on every use.
class Statement {
 public:
  // A failed prepare leaves stmt_ null instead of reporting at once. The error surfaces at step(),
  // and the destructor still works because sqlite3_finalize ignores a null pointer.
  Statement(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  // Indexes start at 1, as in ?1. The first bind that fails clears bind_ok_, later binds are then
  // skipped and step() refuses to run, so callers can chain binds and check nothing but the step.
  Statement& bind(int index, int64_t value) {
    if (ok() && bind_ok_) bind_ok_ = sqlite3_bind_int64(stmt_, index, value) == SQLITE_OK;
    return *this;
  }
  // SQLITE_STATIC makes SQLite keep the pointer rather than a copy, so the text must stay alive
  // and unchanged until the statement has been stepped for the last time.
  Statement& bind(int index, std::string_view text) {
    if (ok() && bind_ok_) {
      bind_ok_ = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC,
                                     SQLITE_UTF8) == SQLITE_OK;
    }
    return *this;
  }
  Statement& bind_blob(int index, std::string_view bytes) {
    if (ok() && bind_ok_) {
      // A zero-length blob still binds as a blob, never as NULL.
      bind_ok_ = (bytes.empty() ? sqlite3_bind_zeroblob(stmt_, index, 0)
                                : sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(),
                                                      SQLITE_STATIC)) == SQLITE_OK;
    }
    return *this;
  }
  // Binds a view onto the digest's own bytes, so the digest has to outlive the statement's steps
  // just like bound text.
  Statement& bind(int index, const Digest& digest) {
    return bind_blob(index,
                     std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  }

  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() {
    // A failed prepare or bind becomes an ordinary error code here, so a statement with a missing
    // parameter cannot run with NULL in its place.
    if (!ok() || !bind_ok_) return SQLITE_ERROR;
    return sqlite3_step(stmt_);
  }
  int64_t int_at(int column) { return sqlite3_column_int64(stmt_, column); }
  bool is_null(int column) { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
  // Reads text and blob columns alike, keeping embedded zero bytes. The pointer is fetched before
  // the length, the order SQLite asks for. SQL NULL and a zero-length value both give a null
  // pointer and come back as an empty string; use is_null where the difference matters.
  std::string text_at(int column) {
    const auto* data = sqlite3_column_blob(stmt_, column);
    const int size = sqlite3_column_bytes(stmt_, column);
    return data ? std::string(static_cast<const char*>(data), static_cast<std::size_t>(size))
                : std::string();
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  bool bind_ok_ = true;
};

// Owns the connection and guards it with one mutex that is not recursive, so a method that holds
// the lock must not call another that takes it. Methods that read, decide and then write declare
// the lock first, then the Transaction, then their Statements. Destruction runs backwards:
// statements are finalised, an uncommitted transaction is rolled back, and the lock is released
// last.
class SqliteStore final : public Store {
 public:
  using Store::acknowledge;
  using Store::device_of_device_token;
  using Store::device_of_pc_token;
  using Store::put_piece;
  using Store::register_attempt;

  explicit SqliteStore(sqlite3* db) : db_(db) {}
  // sqlite3_close refuses to close while a statement is still open. The statements here are locals
  // of the methods, so none outlives a call.
  ~SqliteStore() override { sqlite3_close(db_); }

  // The checks and the insert share one transaction, so the counts still hold when the row is
  // written. A lookup in use is reported before either bound is considered, and every early return
  // rolls back.
  StoreResult<RegisterOutcome> register_attempt(std::string_view lookup, const Digest& poll_digest,
                                                int64_t now_ms, int64_t stale_at_or_before_ms,
                                                const PendingBounds& bounds) override {
    std::lock_guard lock(mutex_);
    Transaction tx(*this);
    if (!tx.begun()) return storage_failure();
    Statement find(db_, "SELECT created_ms FROM attempts WHERE lookup = ?1");
    find.bind(1, lookup);
    const int found = find.step();
    // An attempt is stale when created at the limit or earlier. With a limit of 1000, a row
    // created at 1000 may be replaced, while one created at 1001 keeps its lookup, whether linked
    // or not.
    if (found == SQLITE_ROW && find.int_at(0) > stale_at_or_before_ms) {
      return RegisterOutcome::InUse;
    }
    if (found != SQLITE_ROW && found != SQLITE_DONE) return storage_failure();
    // Pending attempts, counted no further than the bound.
    auto pending_reach = [&](const char* sql, int64_t bound, bool keyed) -> std::optional<bool> {
      // The inner LIMIT stops the scan at the bound: with a bound of 5 and 9 pending attempts the
      // count is 5, and 5 >= 5 means full. A failed query gives nullopt, so that it is not
      // mistaken for room left.
      Statement count(db_, sql);
      count.bind(1, stale_at_or_before_ms).bind(2, bound);
      // Only the per-client query contains ?3. Binding an index that a statement lacks is an error
      // and would make its step fail.
      if (keyed) count.bind(3, bounds.client_key);
      if (count.step() != SQLITE_ROW) return std::nullopt;
      return count.int_at(0) >= bound;
    };
    // Without a client key there is nothing to count by, so only the bound over all clients
    // applies to such an attempt.
    if (!bounds.client_key.empty() && bounds.per_client != kNoQuota) {
      const std::optional<bool> full = pending_reach(
          "SELECT COUNT(*) FROM (SELECT 1 FROM attempts WHERE device_id IS NULL AND "
          "created_ms > ?1 AND client_key = ?3 LIMIT ?2)",
          bounds.per_client, true);
      if (!full) return storage_failure();
      if (*full) return RegisterOutcome::TooManyFromAddress;
    }
    if (bounds.in_all != kNoQuota) {
      const std::optional<bool> full = pending_reach(
          "SELECT COUNT(*) FROM (SELECT 1 FROM attempts WHERE device_id IS NULL AND "
          "created_ms > ?1 LIMIT ?2)",
          bounds.in_all, false);
      if (!full) return storage_failure();
      if (*full) return RegisterOutcome::TooManyInAll;
    }
    // Attempts long past their time are of no use to anyone.
    Statement sweep(db_, "DELETE FROM attempts WHERE created_ms <= ?1 OR lookup = ?2");
    // A row with this lookup can only be stale by now, since a fresh one returned InUse above.
    // Removing it frees the primary key for the insert below.
    sweep.bind(1, stale_at_or_before_ms).bind(2, lookup);
    if (sweep.step() != SQLITE_DONE) return storage_failure();
    Statement insert(db_,
                     "INSERT INTO attempts (lookup, poll_digest, created_ms, client_key) "
                     "VALUES (?1, ?2, ?3, NULLIF(?4, ''))");
    // NULLIF stores a missing client key as NULL, so attempts without a key are not counted
    // together as if they came from one client.
    insert.bind(1, lookup).bind(2, poll_digest).bind(3, now_ms).bind(4, bounds.client_key);
    if (insert.step() != SQLITE_DONE || !tx.commit()) return storage_failure();
    return RegisterOutcome::Registered;
  }

  // An unknown lookup gives an empty optional, which is distinct from a storage failure. Age is
  // not checked here: a stale attempt that has not been removed yet is still returned, with
  // created_ms for the caller to judge.
  StoreResult<std::optional<Attempt>> find_attempt(std::string_view lookup) override {
    std::lock_guard lock(mutex_);
    Statement find(db_,
                   "SELECT poll_digest, created_ms, device_id, pc_key, key_mac FROM attempts "
                   "WHERE lookup = ?1");
    find.bind(1, lookup);
    const int found = find.step();
    if (found == SQLITE_DONE) return std::optional<Attempt>();
    if (found != SQLITE_ROW) return storage_failure();
    Attempt attempt;
    const std::string poll = find.text_at(0);
    // The digest array has a fixed size, so the stored length is checked before the copy; a blob
    // of another length would write past the array or leave part of it unset.
    if (poll.size() != attempt.poll_digest.size()) return storage_failure();
    std::copy(poll.begin(), poll.end(), attempt.poll_digest.begin());
    attempt.created_ms = find.int_at(1);
    if (!find.is_null(2)) attempt.device_id = find.int_at(2);
    // Both columns are NULL until link_attempt fills them and then read as empty strings. Whether
    // device_id is set tells if the attempt has been linked.
    attempt.pc_key = find.text_at(3);
    attempt.key_mac = find.text_at(4);
    return std::optional<Attempt>(std::move(attempt));
  }

  // Creates the device and ties the attempt to it in one transaction, so a failure halfway leaves
  // no device without its attempt. Unknown and stale lookups both give NoAttempt.
  StoreResult<LinkOutcome> link_attempt(std::string_view lookup, std::string_view pc_key,
                                        std::string_view key_mac, const Digest& pc_token_digest,
                                        int64_t now_ms, int64_t stale_at_or_before_ms) override {
    std::lock_guard lock(mutex_);
    Transaction tx(*this);
    if (!tx.begun()) return storage_failure();
    Statement find(db_, "SELECT created_ms, device_id FROM attempts WHERE lookup = ?1");
    find.bind(1, lookup);
    const int found = find.step();
    if (found == SQLITE_DONE) return LinkOutcome{LinkKind::NoAttempt};
    if (found != SQLITE_ROW) return storage_failure();
    if (find.int_at(0) <= stale_at_or_before_ms) return LinkOutcome{LinkKind::NoAttempt};
    // An attempt links once. A second call gets AlreadyLinked before any device row is inserted,
    // and the keys of the first link stay in place.
    if (!find.is_null(1)) return LinkOutcome{LinkKind::AlreadyLinked};
    Statement device(
        db_, "INSERT INTO devices (pc_token_digest, linked_ms, seen_ms) VALUES (?1, ?2, ?2)");
    // The link time also becomes the first seen_ms. Left at the column's default of 0, a new
    // device would look long unused to purge_devices.
    device.bind(1, pc_token_digest).bind(2, now_ms);
    if (device.step() != SQLITE_DONE) return storage_failure();
    // This is the id of the connection's latest insert, so it must be read before another insert
    // runs. The lock keeps other calls from slipping one in.
    const int64_t device_id = sqlite3_last_insert_rowid(db_);
    Statement update(db_,
                     "UPDATE attempts SET device_id = ?1, pc_key = ?2, key_mac = ?3 "
                     "WHERE lookup = ?4");
    // Setting device_id also takes the attempt out of the pending counts in register_attempt,
    // which look at rows where it is NULL.
    update.bind(1, device_id).bind(2, pc_key).bind(3, key_mac).bind(4, lookup);
    if (update.step() != SQLITE_DONE || !tx.commit()) return storage_failure();
    return LinkOutcome{LinkKind::Linked, device_id};
  }

  // A single statement commits by itself, so no Transaction is needed. A digest that another
  // device already holds breaks the UNIQUE rule and returns a failure. An id without a row still
  // ends in SQLITE_DONE, so success does not prove that the device exists.
  StoreStatus set_device_token(int64_t device_id, const Digest& device_token_digest) override {
    std::lock_guard lock(mutex_);
    Statement update(db_, "UPDATE devices SET device_token_digest = ?1 WHERE id = ?2");
    update.bind(1, device_token_digest).bind(2, device_id);
    if (update.step() != SQLITE_DONE) return storage_failure();
    return {};
  }

  // A device whose token has not been set holds NULL in this column, and NULL equals nothing in
  // SQL, so it cannot be found this way.
  StoreResult<std::optional<int64_t>> device_of_device_token(const Digest& digest,
                                                             int64_t now_ms) override {
    return device_of(
        "SELECT id, device_token_digest, seen_ms FROM devices WHERE device_token_digest = ?1",
        digest, now_ms);
  }

  StoreResult<std::optional<int64_t>> device_of_pc_token(const Digest& digest,
                                                         int64_t now_ms) override {
    return device_of("SELECT id, pc_token_digest, seen_ms FROM devices WHERE pc_token_digest = ?1",
                     digest, now_ms);
  }

  // Stores a piece or replaces the one with the same number. The quota is summed and the row
  // written in one transaction, so the sum cannot go out of date in between.
  StoreResult<PutOutcome> put_piece(int64_t device_id, int64_t seq, std::string_view content,
                                    std::string_view sha256_hex, int64_t now_ms,
                                    const WaitingQuota& quota) override {
    std::lock_guard lock(mutex_);
    Transaction tx(*this);
    if (!tx.begun()) return storage_failure();
    Statement find(db_, "SELECT size, waiting FROM pieces WHERE device_id = ?1 AND seq = ?2");
    find.bind(1, device_id).bind(2, seq);
    const int found = find.step();
    if (found != SQLITE_ROW && found != SQLITE_DONE) return storage_failure();
    const int64_t size = static_cast<int64_t>(content.size());
    if (quota.bytes != kNoQuota || quota.pieces != kNoQuota) {
      // Every waiting piece counts at least the minimum cost.
      Statement total(db_,
                      "SELECT COALESCE(SUM(MAX(size, ?2)), 0), COUNT(*) FROM pieces "
                      "WHERE device_id = ?1 AND waiting = 1");
      // With a minimum cost of 100, waiting pieces of 30 and 250 bytes count as 100 + 250 = 350.
      // COALESCE turns the NULL that SUM gives for no rows into 0.
      total.bind(1, device_id).bind(2, quota.min_piece_cost);
      if (total.step() != SQLITE_ROW) return storage_failure();
      // A waiting piece about to be replaced is already in the totals and must be taken out again,
      // at the same minimum cost. An acknowledged one was not counted, so nothing is subtracted
      // for it.
      const bool replaces_waiting = found == SQLITE_ROW && find.int_at(1) != 0;
      const int64_t cost = std::max(size, quota.min_piece_cost);
      const int64_t other_bytes =
          total.int_at(0) - (replaces_waiting ? std::max(find.int_at(0), quota.min_piece_cost) : 0);
      const int64_t other_pieces = total.int_at(1) - (replaces_waiting ? 1 : 0);
      // Comparing with quota.bytes - cost avoids adding two large numbers, and testing cost first
      // keeps that difference from going negative. With a quota of 1000 and 600 bytes in other
      // pieces, a cost of 400 just fits and 401 does not. With a quota of 3 pieces, 2 others leave
      // room and 3 do not.
      if (cost > quota.bytes || other_bytes > quota.bytes - cost || other_pieces >= quota.pieces) {
        return PutOutcome::OverQuota;
      }
    }
    // The UNIQUE (device_id, seq) rule drives the conflict clause. Sending a number again after
    // its acknowledgement makes the row wait once more, so acked_ms is cleared along with it.
    Statement put(db_,
                  "INSERT INTO pieces (device_id, seq, size, sha256, content, waiting, stored_ms) "
                  "VALUES (?1, ?2, ?3, ?4, ?5, 1, ?6) "
                  "ON CONFLICT (device_id, seq) DO UPDATE SET size = excluded.size, "
                  "sha256 = excluded.sha256, content = excluded.content, waiting = 1, "
                  "stored_ms = excluded.stored_ms, acked_ms = NULL");
    put.bind(1, device_id)
        .bind(2, seq)
        .bind(3, size)
        .bind(4, sha256_hex)
        .bind_blob(5, content)
        .bind(6, now_ms);
    if (put.step() != SQLITE_DONE || !tx.commit()) return storage_failure();
    // Replaced means that a row for the number existed, even if it had been acknowledged and held
    // no content any more.
    return found == SQLITE_ROW ? PutOutcome::Replaced : PutOutcome::Stored;
  }

  StoreResult<std::vector<PieceInfo>> waiting_pieces(int64_t device_id) override {
    std::lock_guard lock(mutex_);
    Statement list(db_,
                   "SELECT seq, size, sha256 FROM pieces WHERE device_id = ?1 AND waiting = 1 "
                   "ORDER BY seq");
    list.bind(1, device_id);
    std::vector<PieceInfo> pieces;
    int step;
    while ((step = list.step()) == SQLITE_ROW) {
      pieces.push_back({list.int_at(0), list.int_at(1), list.text_at(2)});
    }
    // The loop also ends on an error, so the last code decides: a list cut short is dropped rather
    // than returned as complete.
    if (step != SQLITE_DONE) return storage_failure();
    return pieces;
  }

  // Loads the whole content into memory; read_waiting_piece fetches a part instead. An
  // acknowledged piece counts as absent, the same as an unknown number.
  StoreResult<std::optional<Piece>> waiting_piece(int64_t device_id, int64_t seq) override {
    std::lock_guard lock(mutex_);
    Statement find(db_,
                   "SELECT size, sha256, content FROM pieces "
                   "WHERE device_id = ?1 AND seq = ?2 AND waiting = 1");
    find.bind(1, device_id).bind(2, seq);
    const int found = find.step();
    if (found == SQLITE_DONE) return std::optional<Piece>();
    if (found != SQLITE_ROW) return storage_failure();
    Piece piece{{seq, find.int_at(0), find.text_at(1)}, find.text_at(2)};
    return std::optional<Piece>(std::move(piece));
  }

  // Leaves the content column out of the query, so asking for size and hash does not load the
  // piece.
  StoreResult<std::optional<PieceInfo>> waiting_piece_info(int64_t device_id,
                                                           int64_t seq) override {
    std::lock_guard lock(mutex_);
    Statement find(db_,
                   "SELECT size, sha256 FROM pieces WHERE device_id = ?1 AND seq = ?2 AND "
                   "waiting = 1");
    find.bind(1, device_id).bind(2, seq);
    const int found = find.step();
    if (found == SQLITE_DONE) return std::optional<PieceInfo>();
    if (found != SQLITE_ROW) return storage_failure();
    return std::optional<PieceInfo>(PieceInfo{seq, find.int_at(0), find.text_at(1)});
  }

  // Incremental blob I/O: only the pages of the slice are read, and the
  // blob is closed again before the call returns, so that no read stays open.
  StoreResult<std::optional<std::string>> read_waiting_piece(int64_t device_id, int64_t seq,
                                                             std::string_view sha256_hex,
                                                             int64_t offset,
                                                             int64_t most) override {
    std::lock_guard lock(mutex_);
    Statement find(db_,
                   "SELECT rowid, size FROM pieces WHERE device_id = ?1 AND seq = ?2 AND "
                   "waiting = 1 AND sha256 = ?3 AND content IS NOT NULL");
    // The hash ties the slice to one content. If the piece is replaced between two reads, the old
    // hash matches no row and the caller gets an empty optional instead of bytes from two
    // contents.
    find.bind(1, device_id).bind(2, seq).bind(3, sha256_hex);
    const int found = find.step();
    if (found == SQLITE_DONE) return std::optional<std::string>();
    if (found != SQLITE_ROW) return storage_failure();
    const int64_t size = find.int_at(1);
    // An offset equal to the size is valid and yields an empty string, the end of the piece; only
    // an offset beyond it gives an empty optional.
    if (offset < 0 || most < 0 || offset > size) return std::optional<std::string>();
    // Cut to what is left: for a size of 1000, an offset of 900 and most 256, the slice is 100
    // bytes. The check above keeps size - offset from being negative.
    std::string slice(static_cast<std::size_t>(std::min(most, size - offset)), '\0');
    if (slice.empty()) return std::optional<std::string>(std::move(slice));
    sqlite3_blob* blob = nullptr;
    // The blob is addressed by rowid, which the table has implicitly because it declares no
    // integer primary key. The 0 after the rowid opens it for reading only.
    if (sqlite3_blob_open(db_, "main", "pieces", "content", find.int_at(0), 0, &blob) !=
        SQLITE_OK) {
      sqlite3_blob_close(blob);
      return storage_failure();
    }
    // The casts fit because SQLite stores no blob of 2 GiB or more, and put_piece records the
    // content's real length as the size.
    const int read = sqlite3_blob_read(blob, slice.data(), static_cast<int>(slice.size()),
                                       static_cast<int>(offset));
    sqlite3_blob_close(blob);
    if (read != SQLITE_OK) return storage_failure();
    return std::optional<std::string>(std::move(slice));
  }

  // Can be repeated without harm: a second acknowledgement of the same content gives the same
  // answer and leaves the first acked_ms in place.
  StoreResult<AckOutcome> acknowledge(int64_t device_id, int64_t seq, std::string_view sha256_hex,
                                      int64_t now_ms) override {
    std::lock_guard lock(mutex_);
    Transaction tx(*this);
    if (!tx.begun()) return storage_failure();
    Statement find(db_, "SELECT sha256, waiting FROM pieces WHERE device_id = ?1 AND seq = ?2");
    find.bind(1, device_id).bind(2, seq);
    const int found = find.step();
    if (found == SQLITE_DONE) return AckOutcome::NoPiece;
    if (found != SQLITE_ROW) return storage_failure();
    // The piece was replaced after the caller got its copy. The new content has to stay waiting,
    // so nothing is changed.
    if (find.text_at(0) != sha256_hex) return AckOutcome::Stale;
    if (find.int_at(1) == 0) return AckOutcome::Acknowledged;
    // The PC has the bytes now; only the record that the number was used stays.
    Statement ack(db_,
                  "UPDATE pieces SET waiting = 0, content = NULL, acked_ms = ?3 "
                  "WHERE device_id = ?1 AND seq = ?2");
    // With waiting at 0 the row leaves the lists, the quota sums and the totals. It remains until
    // purge_acknowledged removes it, after which the same call gives NoPiece.
    ack.bind(1, device_id).bind(2, seq).bind(3, now_ms);
    if (ack.step() != SQLITE_DONE || !tx.commit()) return storage_failure();
    return AckOutcome::Acknowledged;
  }

  // The outer query yields a row only if the device exists, so an unknown id returns a failure
  // rather than zeros. The sum uses real sizes, not the minimum cost that put_piece charges.
  StoreResult<DeviceStatus> device_status(int64_t device_id) override {
    std::lock_guard lock(mutex_);
    Statement find(db_,
                   "SELECT photos, (SELECT COALESCE(SUM(size), 0) FROM pieces "
                   "WHERE device_id = ?1 AND waiting = 1) FROM devices WHERE id = ?1");
    find.bind(1, device_id);
    if (find.step() != SQLITE_ROW) return storage_failure();
    return DeviceStatus{find.int_at(0) != 0, find.int_at(1)};
  }

  StoreStatus set_photos(int64_t device_id, bool photos) override {
    std::lock_guard lock(mutex_);
    Statement update(db_, "UPDATE devices SET photos = ?1 WHERE id = ?2");
    update.bind(1, int64_t{photos ? 1 : 0}).bind(2, device_id);
    if (update.step() != SQLITE_DONE) return storage_failure();
    return {};
  }

  // Adds one to the key's count in the given window and returns the new value, this call included:
  // 1 for the first call in a window, 2 for the second. The last parameter is not used by this
  // store.
  StoreResult<int64_t> count_attempt(std::string_view key, int64_t window_start_ms,
                                     int64_t) override {
    std::lock_guard lock(mutex_);
    Transaction tx(*this);
    if (!tx.begun()) return storage_failure();
    Statement old(db_, "DELETE FROM rate_counts WHERE key = ?1 AND window_start_ms < ?2");
    // A new window drops the key's earlier ones, so a busy key does not pile up rows. Rows of keys
    // that do not come back are left to purge_counts.
    old.bind(1, key).bind(2, window_start_ms);
    if (old.step() != SQLITE_DONE) return storage_failure();
    Statement count(db_,
                    "INSERT INTO rate_counts (key, window_start_ms, count) VALUES (?1, ?2, 1) "
                    "ON CONFLICT (key, window_start_ms) DO UPDATE SET count = count + 1 "
                    "RETURNING count");
    count.bind(1, key).bind(2, window_start_ms);
    if (count.step() != SQLITE_ROW) return storage_failure();
    const int64_t counted = count.int_at(0);
    // RETURNING hands out its row first, so the count is read before this step. The second step
    // finishes the statement, because SQLite refuses COMMIT while a writing statement is still in
    // progress.
    if (count.step() != SQLITE_DONE || !tx.commit()) return storage_failure();
    return counted;
  }

  // The limit sits in a subquery because DELETE with a LIMIT of its own works only in SQLite
  // builds that enable it. Linked attempts go too once stale; their devices stay.
  StoreResult<int64_t> purge_attempts(int64_t stale_at_or_before_ms, int64_t limit) override {
    return purge_rows(
        "DELETE FROM attempts WHERE rowid IN (SELECT rowid FROM attempts "
        "WHERE created_ms <= ?1 LIMIT ?2)",
        stale_at_or_before_ms, limit);
  }

  // The comparison is strict, so counts of the window that starts exactly at the given time are
  // kept, unlike purge_attempts, which includes its limit.
  StoreResult<int64_t> purge_counts(int64_t window_start_before_ms, int64_t limit) override {
    return purge_rows(
        "DELETE FROM rate_counts WHERE rowid IN (SELECT rowid FROM rate_counts "
        "WHERE window_start_ms < ?1 LIMIT ?2)",
        window_start_before_ms, limit);
  }

  // Once the row is gone the store no longer knows that the number was used: put_piece then
  // reports Stored for it, not Replaced.
  StoreResult<int64_t> purge_acknowledged(int64_t acknowledged_before_ms, int64_t limit) override {
    return purge_rows(
        "DELETE FROM pieces WHERE rowid IN (SELECT rowid FROM pieces "
        "WHERE waiting = 0 AND acked_ms < ?1 LIMIT ?2)",
        acknowledged_before_ms, limit);
  }

  // Removes devices with everything that belongs to them, waiting pieces included. One transaction
  // covers the batch, so a failure on any device leaves them all as they were.
  StoreResult<int64_t> purge_devices(int64_t seen_before_ms, int64_t limit) override {
    std::lock_guard lock(mutex_);
    Transaction tx(*this);
    if (!tx.begun()) return storage_failure();
    std::vector<int64_t> ids;
    {
      // The ids are collected first and the select is finalised at the end of this scope, so the
      // deletes do not change a table that is still being walked.
      Statement find(db_, "SELECT id FROM devices WHERE seen_ms < ?1 LIMIT ?2");
      find.bind(1, seen_before_ms).bind(2, limit);
      int step;
      while ((step = find.step()) == SQLITE_ROW) ids.push_back(find.int_at(0));
      if (step != SQLITE_DONE) return storage_failure();
    }
    // Pieces reference devices(id) and foreign keys are enforced, so they must go before the
    // device. Attempts carry no such reference and would silently keep pointing at a device that
    // is gone.
    for (const int64_t id : ids) {
      for (const char* sql :
           {"DELETE FROM pieces WHERE device_id = ?1", "DELETE FROM attempts WHERE device_id = ?1",
            "DELETE FROM devices WHERE id = ?1"}) {
        Statement remove(db_, sql);
        remove.bind(1, id);
        if (remove.step() != SQLITE_DONE) return storage_failure();
      }
    }
    if (!tx.commit()) return storage_failure();
    return static_cast<int64_t>(ids.size());
  }

  // Reads the row that prepare_schema leaves in schema_version, so the check goes through the
  // database itself and not just the open handle.
  StoreStatus ping() override {
    std::lock_guard lock(mutex_);
    Statement check(db_, "SELECT version FROM schema_version");
    if (check.step() != SQLITE_ROW) return storage_failure();
    return {};
  }

  StoreResult<WaitingTotals> waiting_totals() override {
    std::lock_guard lock(mutex_);
    Statement total(db_, "SELECT COUNT(*), COALESCE(SUM(size), 0) FROM pieces WHERE waiting = 1");
    if (total.step() != SQLITE_ROW) return storage_failure();
    return WaitingTotals{total.int_at(0), total.int_at(1)};
  }

 private:
  // BEGIN IMMEDIATE ... COMMIT, rolled back when not committed.
  class Transaction {
   public:
    explicit Transaction(SqliteStore& store) : db_(store.db_) {
      // IMMEDIATE takes the write lock at the start. A plain BEGIN would take it at the first
      // write, where it can fail because another connection has written since the checks were
      // read. Callers must test begun() before relying on the transaction.
      begun_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ~Transaction() {
      // Also runs after a failed COMMIT, which can leave the transaction open. The caller's return
      // value is built before this destructor, so the rollback cannot overwrite the error text in
      // it.
      if (begun_ && !committed_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    bool begun() const { return begun_; }
    bool commit() {
      committed_ = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
      return committed_;
    }

   private:
    sqlite3* db_;
    bool begun_ = false;
    bool committed_ = false;
  };

  // Shared by both token lookups. The query must take the digest as ?1 and select id, digest and
  // seen_ms in that order. An unknown digest gives an empty optional.
  StoreResult<std::optional<int64_t>> device_of(const char* sql, const Digest& digest,
                                                int64_t now_ms) {
    std::lock_guard lock(mutex_);
    int64_t id = 0;
    {
      // This scope finalises the select before the update below, so the write does not start on
      // top of a read that is still open.
      Statement find(db_, sql);
      find.bind(1, digest);
      const int found = find.step();
      if (found == SQLITE_DONE) return std::optional<int64_t>();
      if (found != SQLITE_ROW) return storage_failure();
      const std::string stored = find.text_at(1);
      Digest stored_digest{};
      if (stored.size() != stored_digest.size()) return storage_failure();
      std::copy(stored.begin(), stored.end(), stored_digest.begin());
      if (!digests_equal(stored_digest, digest)) return std::optional<int64_t>();
      id = find.int_at(0);
      // Skips the write while the noted time is recent enough, which spares a commit on most
      // requests of a busy device. If the resolution were 60000 and now_ms 100000, a seen_ms of
      // 40000 would be left alone and 39999 updated. The stored time can therefore lag behind the
      // real last use.
      if (find.int_at(2) >= now_ms - kSeenResolutionMs) return std::optional<int64_t>(id);
    }
    // Noting the use is no part of the answer: a failure here leaves the
    // device found, to be noted on a later use.
    Statement seen(db_, "UPDATE devices SET seen_ms = ?2 WHERE id = ?1 AND seen_ms < ?2");
    // The condition on seen_ms keeps the time from moving backwards when a call brings an earlier
    // now_ms.
    seen.bind(1, id).bind(2, now_ms);
    seen.step();
    return std::optional<int64_t>(id);
  }

  // Takes the lock itself, so the purge methods that call it must not. The query has the cutoff as
  // ?1 and the row limit as ?2; a result below the limit means that no more rows matched.
  StoreResult<int64_t> purge_rows(const char* sql, int64_t before, int64_t limit) {
    std::lock_guard lock(mutex_);
    Statement purge(db_, sql);
    purge.bind(1, before).bind(2, limit);
    if (purge.step() != SQLITE_DONE) return storage_failure();
    return static_cast<int64_t>(sqlite3_changes(db_));
  }

  // sqlite3_errmsg describes the connection's most recent call, so this has to run before anything
  // else uses the connection.
  Failure storage_failure() const { return fail(std::string("storage: ") + sqlite3_errmsg(db_)); }

  sqlite3* db_;
  // The connection is opened with SQLITE_OPEN_NOMUTEX, so SQLite does no locking of its own
  // between threads and this mutex must be held around every use of db_.
  std::mutex mutex_;
};

// The version of the schema in the database: 0 when it is empty, 1 for the
// first layout (no version table).
std::optional<int64_t> schema_version(sqlite3* db) {
  Statement tables(db,
                   "SELECT name FROM sqlite_master WHERE type = 'table' AND "
                   "name IN ('schema_version', 'attempts')");
  bool has_version = false;
  bool has_attempts = false;
  int step;
  while ((step = tables.step()) == SQLITE_ROW) {
    const std::string name = tables.text_at(0);
    has_version |= name == "schema_version";
    has_attempts |= name == "attempts";
  }
  if (step != SQLITE_DONE) return std::nullopt;
  // An attempts table without a version table marks the first layout, and neither table means an
  // empty database. A failed query gives nullopt instead, so that it is not taken for version 0
  // and set up afresh.
  if (!has_version) return has_attempts ? 1 : 0;
  Statement version(db, "SELECT version FROM schema_version");
  if (version.step() != SQLITE_ROW) return std::nullopt;
  return version.int_at(0);
}

// Brings the schema to this relay's version in one transaction.
Status prepare_schema(sqlite3* db, const std::string& path) {
  // The message is put together before the rollback, which could replace the connection's error
  // text. If BEGIN itself failed there is nothing to roll back, and that error is ignored.
  auto failed = [&](const std::string& what) {
    std::string message = "cannot set up the database " + path + ": " + what;
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return fail(message);
  };
  // The lock is taken before the version is read. Of two processes opening the same file, the
  // second waits and then sees the finished schema, instead of applying the same steps again.
  if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return failed(sqlite3_errmsg(db));
  }
  const std::optional<int64_t> found = schema_version(db);
  if (!found) return failed(sqlite3_errmsg(db));
  if (*found > kSchemaVersion) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return fail("the database " + path + " has schema version " + std::to_string(*found) +
                ", newer than this relay's (" + std::to_string(kSchemaVersion) +
                "): run a newer ferrolt-relay");
  }
  // Each version's script is at index version - 1. A database at version 1 runs kVersions[1] and
  // kVersions[2], an empty one runs all three, and a current one skips the loop.
  for (int64_t version = *found + 1; version <= kSchemaVersion; ++version) {
    char* error = nullptr;
    const std::string set_version =
        "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL); "
        "DELETE FROM schema_version; INSERT INTO schema_version (version) VALUES (" +
        std::to_string(version) + "); PRAGMA user_version = " + std::to_string(version) + ";";
    // If the first call fails the second is not run, so error holds at most one message. It is
    // copied below before being freed.
    if (sqlite3_exec(db, kVersions[version - 1], nullptr, nullptr, &error) != SQLITE_OK ||
        sqlite3_exec(db, set_version.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      const std::string what = error ? error : sqlite3_errmsg(db);
      sqlite3_free(error);
      return failed(what);
    }
  }
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return failed(sqlite3_errmsg(db));
  }
  return {};
}

}  // namespace

// Opens, configures and migrates the database, then hands the connection to the store. Until that
// last step nothing owns db, so every failing path has to close it.
Result<std::unique_ptr<Store>> open_sqlite_store(const std::string& path) {
  sqlite3* db = nullptr;
  const int opened = sqlite3_open_v2(
      path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (opened != SQLITE_OK) {
    // SQLite usually returns a handle even when opening fails, and the message must be read from
    // it before the close. Without a handle, the text comes from the error code alone.
    std::string message = "cannot open the database " + path + ": " +
                          (db ? sqlite3_errmsg(db) : sqlite3_errstr(opened));
    sqlite3_close(db);
    return fail(message);
  }
  // SQLite falls back to reading only when the file is write-protected.
  if (sqlite3_db_readonly(db, "main") == 1) {
    sqlite3_close(db);
    return fail("the database " + path + " cannot be written");
  }
  sqlite3_busy_timeout(db, 5000);
  // foreign_keys is a setting of the connection and has no effect inside a transaction, so it must
  // be set before prepare_schema begins one. With WAL, synchronous = FULL syncs the log at each
  // commit; NORMAL would not.
  const char* setup =
      "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON;";
  char* error = nullptr;
  if (sqlite3_exec(db, setup, nullptr, nullptr, &error) != SQLITE_OK) {
    std::string message =
        "cannot set up the database " + path + ": " + (error ? error : sqlite3_errmsg(db));
    sqlite3_free(error);
    sqlite3_close(db);
    return fail(message);
  }
  if (Status schema = prepare_schema(db, path); !schema) {
    sqlite3_close(db);
    return schema.failure();
  }
  // WAL must really be in use: without it a commit is not made durable the same way.
  bool wal = false;
  {
    // Setting the journal mode does not fail when WAL is unavailable; SQLite just stays in another
    // mode, so the mode is asked for again. The scope finalises the statement, since sqlite3_close
    // refuses while one is open.
    Statement mode(db, "PRAGMA journal_mode");
    wal = mode.step() == SQLITE_ROW && mode.text_at(0) == "wal";
  }
  if (!wal) {
    sqlite3_close(db);
    return fail("cannot use write-ahead logging for the database " + path);
  }
  return std::unique_ptr<Store>(std::make_unique<SqliteStore>(db));
}

}  // namespace ferrolt::relay
