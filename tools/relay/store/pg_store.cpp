// The Store on PostgreSQL, for any number of relay processes on one
// database. Each call borrows one connection from this process's pool and
// runs at READ COMMITTED with synchronous commit, so an answered write is
// durable. Rows are locked where two nodes may race: the device row for a
// put (the quota and Stored/Replaced stay exact), the attempt row for a
// link, and INSERT ... ON CONFLICT where a row may be made twice.
//
// A connection found broken is dropped and made again. A call is repeated
// on a fresh connection only when it cannot have changed anything (a read,
// a transaction that never reached COMMIT, or a write whose repetition
// changes nothing); otherwise, and while the database cannot be reached,
// it fails as Unavailable.
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "store/pg_schema.h"
#include "store/pg_session.h"
#include "store/pg_statements.h"
#include "store/store.h"

namespace ferrolt::relay {
namespace {

using pg::Connection;
using pg::Params;
using pg::Rows;
using pg::Session;
using pg::Sql;
using namespace pg::sql;

using pg_schema::kVersions;

// Bounds the runs that end in a conflict: the fifth one brings the counter in call to 5, and its
// failure is returned.
constexpr int kConflictRepeats = 5;
// The longest one acquire waits for a pool slot; connecting comes on top of it.
constexpr auto kPoolWait = std::chrono::seconds(30);

// Connection settings the URI may override: a bounded wait to connect and
// keepalives, so that a database that vanished is noticed.
constexpr const char* kDefaultKeywords[] = {
    "connect_timeout",  "keepalives",       "keepalives_idle", "keepalives_interval",
    "keepalives_count", "tcp_user_timeout", "application_name"};
// Paired with kDefaultKeywords by position. connect_timeout and the keepalive times are in seconds
// but tcp_user_timeout is in milliseconds, so 30000 is 30 seconds.
constexpr const char* kDefaultValues[] = {"5", "1", "30", "10", "3", "30000", "ferrolt-relay"};

// Each public operation passes a body to call, which lends it a Session on a pooled connection. A
// body may run several times, so it must build its answer afresh on each run and not change what
// it captured. An early return inside a transaction is fine: call then has the session roll it
// back. prepare must succeed before the other methods are used, as they expect the current schema.
class PgStore final : public Store {
 public:
  using Store::acknowledge;
  using Store::device_of_device_token;
  using Store::device_of_pc_token;
  using Store::put_piece;
  using Store::register_attempt;

  // Opens nothing yet; acquire makes connections as calls need them, up to pool_size.
  PgStore(std::string uri, int pool_size) : uri_(std::move(uri)), pool_size_(pool_size) {}

  // Connects once and brings the schema to this relay's version.
  Status prepare() {
    // This connection stays outside the pool and is closed when prepare returns.
    auto connection = std::make_unique<Connection>();
    if (StoreStatus connected = connect(*connection); !connected) return fail(connected.error());
    Session session(*connection);
    // Rolls back first, which undoes a half-applied upgrade and frees the schema lock.
    auto failed = [&](const std::string& what) {
      session.finish();
      return fail("cannot set up the database " + redact_uri(uri_) + ": " + what);
    };
    // The lock comes before the version is read. A node that waited here then sees the schema the
    // other one committed and applies nothing.
    if (!session.begin() || !session.run(kSchemaLockSql, Params())) {
      return failed(session.message());
    }
    std::optional<Rows> table = session.run(kSchemaTable, Params());
    if (!table) return failed(session.message());
    // Version 0 stands for a database without the schema_version table, so all versions get
    // applied.
    int64_t version = 0;
    if (table->int_at(0, 0) != 0) {
      std::optional<Rows> found = session.run(kPing, Params());
      if (!found) return failed(session.message());
      if (found->count() != 1) return failed("the table schema_version does not hold one row");
      version = found->int_at(0, 0);
    }
    // An older relay must not work on a layout it does not know, so it refuses instead of going
    // on.
    if (version > kSchemaVersion) {
      session.finish();
      return fail("the database " + redact_uri(uri_) + " has schema version " +
                  std::to_string(version) + ", newer than this relay's (" +
                  std::to_string(kSchemaVersion) + "): run a newer ferrolt-relay");
    }
    // With version 1 found, next runs through 2 and 3, applying kVersions[1] and kVersions[2]. At
    // the current version the loop does nothing.
    for (int64_t next = version + 1; next <= kSchemaVersion; ++next) {
      // Each version text holds several statements, which a prepared statement cannot, so it
      // bypasses Session::run. It still runs inside the session's transaction.
      Rows applied(PQexec(connection->conn, kVersions[next - 1]));
      if (PQresultStatus(applied.raw()) != PGRES_COMMAND_OK) {
        return failed(PQresultErrorMessage(applied.raw()));
      }
      if (!session.run(kClearVersion, Params()) || !session.run(kSetVersion, Params().add(next))) {
        return failed(session.message());
      }
    }
    // All versions become visible together here, or none does.
    if (!session.commit()) return failed(session.message());
    return {};
  }

  StoreResult<RegisterOutcome> register_attempt(std::string_view lookup, const Digest& poll_digest,
                                                int64_t now_ms, int64_t stale_at_or_before_ms,
                                                const PendingBounds& bounds) override {
    return call<RegisterOutcome>([&](Session& s) -> StoreResult<RegisterOutcome> {
      // The bounds are counted apart from the insert: nodes registering at
      // the same moment may pass them by a few, never by many.
      if (!bounds.client_key.empty() && bounds.per_client != kNoQuota) {
        std::optional<Rows> pending = s.run(
            kPendingOfClient,
            Params().add(stale_at_or_before_ms).add(bounds.per_client).add(bounds.client_key));
        if (!pending) return s.failure();
        // The count stops at the bound, so equality is the refusing case: with a bound of 3 and 7
        // attempts pending, the query returns 3.
        if (pending->int_at(0, 0) >= bounds.per_client) return RegisterOutcome::TooManyFromAddress;
      }
      if (bounds.in_all != kNoQuota) {
        std::optional<Rows> pending =
            s.run(kPendingInAll, Params().add(stale_at_or_before_ms).add(bounds.in_all));
        if (!pending) return s.failure();
        if (pending->int_at(0, 0) >= bounds.in_all) return RegisterOutcome::TooManyInAll;
      }
      // Marked uncertain because a repeat is not harmless: if the first run was stored and only
      // its answer was lost, the second would find its own fresh row and report InUse.
      std::optional<Rows> rows = s.run(kRegister,
                                       Params()
                                           .add(lookup)
                                           .add(poll_digest)
                                           .add(now_ms)
                                           .add(stale_at_or_before_ms)
                                           .add(bounds.client_key),
                                       true);
      if (!rows) return s.failure();
      // No row means that a live attempt holds this lookup and was left as it is.
      return rows->count() == 1 ? RegisterOutcome::Registered : RegisterOutcome::InUse;
    });
  }

  StoreResult<std::optional<Attempt>> find_attempt(std::string_view lookup) override {
    return call<std::optional<Attempt>>([&](Session& s) -> StoreResult<std::optional<Attempt>> {
      std::optional<Rows> rows = s.run(kFindAttempt, Params().add(lookup));
      if (!rows) return s.failure();
      if (rows->count() == 0) return std::optional<Attempt>();
      Attempt attempt;
      const std::string poll = rows->bytes_at(0, 0);
      // Checked before the copy, which would otherwise write past the fixed-size digest.
      if (poll.size() != attempt.poll_digest.size()) return fail("storage: a damaged poll digest");
      std::copy(poll.begin(), poll.end(), attempt.poll_digest.begin());
      attempt.created_ms = rows->int_at(0, 1);
      // int_at turns NULL into 0, so without this test an unlinked attempt would seem linked to
      // device 0.
      if (!rows->is_null(0, 2)) attempt.device_id = rows->int_at(0, 2);
      // Both texts are NULL until a PC links the attempt; a NULL has length 0 and so reads as an
      // empty string.
      attempt.pc_key = rows->bytes_at(0, 3);
      attempt.key_mac = rows->bytes_at(0, 4);
      return std::optional<Attempt>(std::move(attempt));
    });
  }

  // Runs as one transaction: lock the attempt, make the device, tie the two together. A failure
  // before the commit leaves neither a device nor a used id, and a connection lost during the
  // commit is reported as Unavailable, since a second run might find its own link.
  StoreResult<LinkOutcome> link_attempt(std::string_view lookup, std::string_view pc_key,
                                        std::string_view key_mac, const Digest& pc_token_digest,
                                        int64_t now_ms, int64_t stale_at_or_before_ms) override {
    return call<LinkOutcome>([&](Session& s) -> StoreResult<LinkOutcome> {
      if (!s.begin()) return s.failure();
      // Locked, so that a second PC linking the same code waits and then
      // finds it linked.
      std::optional<Rows> found = s.run(kLockAttempt, Params().add(lookup));
      if (!found) return s.failure();
      // The limit itself counts as expired: an attempt created at 1000 is gone when
      // stale_at_or_before_ms is 1000, and live when it is 999.
      if (found->count() == 0 || found->int_at(0, 0) <= stale_at_or_before_ms) {
        return LinkOutcome{LinkKind::NoAttempt};
      }
      if (!found->is_null(0, 1)) return LinkOutcome{LinkKind::AlreadyLinked};
      // The id comes from a locked counter row: ids count up without gaps,
      // whatever fails or restarts.
      std::optional<Rows> device = s.run(kNewDevice, Params().add(pc_token_digest).add(now_ms));
      if (!device) return s.failure();
      const int64_t device_id = device->int_at(0, 0);
      // The short circuit matters: commit is tried only when the attempt was updated, so a device
      // is never stored without its link.
      if (!s.run(kLinkAttempt, Params().add(device_id).add(pc_key).add(key_mac).add(lookup)) ||
          !s.commit()) {
        return s.failure();
      }
      return LinkOutcome{LinkKind::Linked, device_id};
    });
  }

  // Not marked uncertain, since writing the same digest twice leaves the same row. call needs a
  // value type, so the body returns a bool that status() drops.
  StoreStatus set_device_token(int64_t device_id, const Digest& device_token_digest) override {
    return call<bool>([&](Session& s) -> StoreResult<bool> {
             if (!s.run(kSetDeviceToken, Params().add(device_token_digest).add(device_id))) {
               return s.failure();
             }
             return true;
           })
        .status();
  }

  StoreResult<std::optional<int64_t>> device_of_device_token(const Digest& digest,
                                                             int64_t now_ms) override {
    return device_of(kDeviceOfDeviceToken, digest, now_ms);
  }
  StoreResult<std::optional<int64_t>> device_of_pc_token(const Digest& digest,
                                                         int64_t now_ms) override {
    return device_of(kDeviceOfPcToken, digest, now_ms);
  }

  // Locks the device, lets kPut weigh the quota and write in one statement, then commits. The
  // content is bound by pointer, so the caller's bytes must stay valid until the call returns,
  // repeats included.
  StoreResult<PutOutcome> put_piece(int64_t device_id, int64_t seq, std::string_view content,
                                    std::string_view sha256_hex, int64_t now_ms,
                                    const WaitingQuota& quota) override {
    return call<PutOutcome>([&](Session& s) -> StoreResult<PutOutcome> {
      if (!s.begin()) return s.failure();
      // Puts of one device take turns: the total and whether the number
      // was used are exact, whichever node each put reaches.
      std::optional<Rows> device = s.run(kLockDevice, Params().add(device_id));
      if (!device) return s.failure();
      // purge_devices may have removed the device, even while this put waited for the lock; the
      // insert would then break the reference to devices.
      if (device->count() == 0) return fail("storage: the device is gone");
      // A waiting piece costs its size or min_piece_cost, whichever is more. With 100 bytes
      // allowed, a minimum of 10 and waiting pieces of 60 and 5, the total is 70: a new piece of
      // 30 fits because 70 <= 100 - 30, one of 31 does not. Replacing a waiting piece first takes
      // its old cost and its place in the count off.
      std::optional<Rows> put = s.run(kPut, Params()
                                                .add(device_id)
                                                .add(seq)
                                                .add(static_cast<int64_t>(content.size()))
                                                .add(sha256_hex)
                                                .add_bytes(content)
                                                .add(now_ms)
                                                .add(quota.bytes)
                                                .add(quota.min_piece_cost)
                                                .add(quota.pieces));
      if (!put) return s.failure();
      // The statement inserts nothing when a bound would be passed. Returning without a commit
      // also releases the device lock.
      if (put->count() == 0) return PutOutcome::OverQuota;
      // An acknowledged piece whose row still exists counts as replaced too, not just a waiting
      // one.
      const bool replaced = put->int_at(0, 0) != 0;
      if (!s.commit()) return s.failure();
      return replaced ? PutOutcome::Replaced : PutOutcome::Stored;
    });
  }

  StoreResult<std::vector<PieceInfo>> waiting_pieces(int64_t device_id) override {
    return call<std::vector<PieceInfo>>([&](Session& s) -> StoreResult<std::vector<PieceInfo>> {
      std::optional<Rows> rows = s.run(kWaitingPieces, Params().add(device_id));
      if (!rows) return s.failure();
      std::vector<PieceInfo> pieces;
      pieces.reserve(static_cast<std::size_t>(rows->count()));
      for (int row = 0; row < rows->count(); ++row) {
        pieces.push_back({rows->int_at(row, 0), rows->int_at(row, 1), rows->bytes_at(row, 2)});
      }
      return pieces;
    });
  }

  // Loads the whole content into memory; waiting_piece_info and read_waiting_piece serve callers
  // that want only the facts or a part.
  StoreResult<std::optional<Piece>> waiting_piece(int64_t device_id, int64_t seq) override {
    return call<std::optional<Piece>>([&](Session& s) -> StoreResult<std::optional<Piece>> {
      std::optional<Rows> rows = s.run(kWaitingPiece, Params().add(device_id).add(seq));
      if (!rows) return s.failure();
      if (rows->count() == 0) return std::optional<Piece>();
      // The query does not return seq, so the caller's own number fills it in.
      Piece piece{{seq, rows->int_at(0, 0), rows->bytes_at(0, 1)}, rows->bytes_at(0, 2)};
      return std::optional<Piece>(std::move(piece));
    });
  }

  StoreResult<std::optional<PieceInfo>> waiting_piece_info(int64_t device_id,
                                                           int64_t seq) override {
    return call<std::optional<PieceInfo>>([&](Session& s) -> StoreResult<std::optional<PieceInfo>> {
      std::optional<Rows> rows = s.run(kWaitingPieceInfo, Params().add(device_id).add(seq));
      if (!rows) return s.failure();
      if (rows->count() == 0) return std::optional<PieceInfo>();
      return std::optional<PieceInfo>(PieceInfo{seq, rows->int_at(0, 0), rows->bytes_at(0, 1)});
    });
  }

  // Reads one slice of a piece. The digest ties successive slices to the same content: once the
  // piece is replaced or acknowledged, the next read returns nothing instead of bytes from another
  // version. For a piece of 10 bytes, offset 10 gives an empty string, a normal end, while offset
  // 11 gives no value.
  StoreResult<std::optional<std::string>> read_waiting_piece(int64_t device_id, int64_t seq,
                                                             std::string_view sha256_hex,
                                                             int64_t offset,
                                                             int64_t most) override {
    // The statement casts the offset to a 32-bit int. A larger one lies beyond any piece, since a
    // bytea value cannot exceed 1 GB, so it is answered without asking the database.
    if (offset < 0 || most < 0 || offset > INT32_MAX) return std::optional<std::string>();
    // Clipped for the same cast. Asking for more than is left yields just the rest.
    const int64_t slice = std::min<int64_t>(most, INT32_MAX);
    return call<std::optional<std::string>>(
        [&](Session& s) -> StoreResult<std::optional<std::string>> {
          std::optional<Rows> rows =
              s.run(kWaitingPieceSlice,
                    Params().add(device_id).add(seq).add(sha256_hex).add(offset).add(slice));
          if (!rows) return s.failure();
          if (rows->count() == 0) return std::optional<std::string>();
          return std::optional<std::string>(rows->bytes_at(0, 0));
        });
  }

  StoreResult<AckOutcome> acknowledge(int64_t device_id, int64_t seq, std::string_view sha256_hex,
                                      int64_t now_ms) override {
    // Repeating it changes nothing: a second run finds the piece
    // acknowledged with the same digest.
    return call<AckOutcome>([&](Session& s) -> StoreResult<AckOutcome> {
      std::optional<Rows> acked =
          s.run(kAcknowledge, Params().add(device_id).add(seq).add(sha256_hex).add(now_ms));
      if (!acked) return s.failure();
      if (acked->count() == 1) return AckOutcome::Acknowledged;
      // Nothing was waiting with this digest, so a second look tells the cases apart. If the row
      // holds another digest, the caller acknowledged content that has since been replaced: the
      // answer is Stale and the new piece goes on waiting.
      std::optional<Rows> found = s.run(kPieceDigest, Params().add(device_id).add(seq));
      if (!found) return s.failure();
      if (found->count() == 0) return AckOutcome::NoPiece;
      return found->bytes_at(0, 0) == sha256_hex ? AckOutcome::Acknowledged : AckOutcome::Stale;
    });
  }

  StoreResult<DeviceStatus> device_status(int64_t device_id) override {
    return call<DeviceStatus>([&](Session& s) -> StoreResult<DeviceStatus> {
      std::optional<Rows> rows = s.run(kDeviceStatus, Params().add(device_id));
      if (!rows) return s.failure();
      // The query starts from the devices row, so a device without pieces still gives a row with 0
      // bytes; no row means no device.
      if (rows->count() == 0) return fail("storage: no such device");
      return DeviceStatus{rows->int_at(0, 0) != 0, rows->int_at(0, 1)};
    });
  }

  // May be repeated after a lost connection, as it writes a fixed value and does not toggle.
  StoreStatus set_photos(int64_t device_id, bool photos) override {
    return call<bool>([&](Session& s) -> StoreResult<bool> {
             if (!s.run(kSetPhotos, Params().add(photos).add(device_id))) return s.failure();
             return true;
           })
        .status();
  }

  StoreResult<int64_t> count_attempt(std::string_view key, int64_t window_start_ms,
                                     int64_t) override {
    return call<int64_t>([&](Session& s) -> StoreResult<int64_t> {
      // Marked uncertain because a repeat could count the same attempt twice.
      std::optional<Rows> rows = s.run(kCount, Params().add(key).add(window_start_ms), true);
      if (!rows) return s.failure();
      return rows->int_at(0, 0);
    });
  }

  // Deletes at most limit rows and returns how many. Fewer than limit does not prove that nothing
  // is left, as rows locked elsewhere are skipped.
  StoreResult<int64_t> purge_attempts(int64_t stale_at_or_before_ms, int64_t limit) override {
    return purge(kPurgeAttempts, stale_at_or_before_ms, limit);
  }
  StoreResult<int64_t> purge_counts(int64_t window_start_before_ms, int64_t limit) override {
    return purge(kPurgeCounts, window_start_before_ms, limit);
  }
  StoreResult<int64_t> purge_acknowledged(int64_t acknowledged_before_ms, int64_t limit) override {
    return purge(kPurgeAcknowledged, acknowledged_before_ms, limit);
  }

  // Removes up to limit devices, longest unseen first, with everything tied to them, in one
  // transaction. The result counts devices, not the pieces and attempts deleted along with them.
  StoreResult<int64_t> purge_devices(int64_t seen_before_ms, int64_t limit) override {
    return call<int64_t>([&](Session& s) -> StoreResult<int64_t> {
      if (!s.begin()) return s.failure();
      std::optional<Rows> found = s.run(kUnseenDevices, Params().add(seen_before_ms).add(limit));
      if (!found) return s.failure();
      if (found->count() == 0) return int64_t{0};
      // Builds an array literal for the bigint[] cast: ids 4, 7 and 9 become {4,7,9}. Only numbers
      // go in, so nothing needs quoting.
      std::string ids = "{";
      for (int row = 0; row < found->count(); ++row) {
        ids += (row ? "," : "") + std::to_string(found->int_at(row, 0));
      }
      ids += "}";
      // Pieces must go before devices because they refer to them. Attempts have no such reference,
      // so the database would not object to one left pointing at a deleted device.
      for (const Sql& drop : {kDropPieces, kDropAttempts, kDropDevices}) {
        if (!s.run(drop, Params().add(std::string_view(ids)))) return s.failure();
      }
      if (!s.commit()) return s.failure();
      return static_cast<int64_t>(found->count());
    });
  }

  // Succeeds only when a connection can be had and the schema table can be read, so it tests the
  // pool as well as the server.
  StoreStatus ping() override {
    return call<bool>([&](Session& s) -> StoreResult<bool> {
             if (!s.run(kPing, Params())) return s.failure();
             return true;
           })
        .status();
  }

  // Sums real sizes over all devices, not the minimum cost that put_piece charges for small
  // pieces.
  StoreResult<WaitingTotals> waiting_totals() override {
    return call<WaitingTotals>([&](Session& s) -> StoreResult<WaitingTotals> {
      std::optional<Rows> rows = s.run(kWaitingTotals, Params());
      if (!rows) return s.failure();
      return WaitingTotals{rows->int_at(0, 0), rows->int_at(0, 1)};
    });
  }

 private:
  // Shared by both token lookups. An unknown token is an empty optional and not an error, so
  // callers can tell it from a failing database.
  StoreResult<std::optional<int64_t>> device_of(const Sql& sql, const Digest& digest,
                                                int64_t now_ms) {
    return call<std::optional<int64_t>>([&](Session& s) -> StoreResult<std::optional<int64_t>> {
      std::optional<Rows> rows = s.run(sql, Params().add(digest));
      if (!rows) return s.failure();
      if (rows->count() == 0) return std::optional<int64_t>();
      const std::string stored = rows->bytes_at(0, 1);
      Digest stored_digest{};
      if (stored.size() != stored_digest.size()) return fail("storage: a damaged token digest");
      std::copy(stored.begin(), stored.end(), stored_digest.begin());
      // The query has already matched the digest; this comparison of the stored bytes decides the
      // answer.
      if (!digests_equal(stored_digest, digest)) return std::optional<int64_t>();
      const int64_t id = rows->int_at(0, 0);
      // A device in steady use costs one write per kSeenResolutionMs and not one per request, so
      // seen_ms may lag behind the last use by about that much.
      if (rows->int_at(0, 2) < now_ms - kSeenResolutionMs) {
        // Noting the use is no part of the answer: when it fails, the next
        // use notes it.
        s.run(kSeen, Params().add(id).add(now_ms));
      }
      return std::optional<int64_t>(id);
    });
  }

  // Not marked uncertain: a repeat after a lost answer only deletes more rows that are due, and
  // the number returned is then that of the second run.
  StoreResult<int64_t> purge(const Sql& sql, int64_t before, int64_t limit) {
    return call<int64_t>([&](Session& s) -> StoreResult<int64_t> {
      std::optional<Rows> rows = s.run(sql, Params().add(before).add(limit));
      if (!rows) return s.failure();
      return rows->affected();
    });
  }

  // Runs `body` on a pooled connection, once more on a fresh one when the
  // connection broke where nothing can have been changed, and again after
  // a conflict that rolled it back.
  template <class T, class Body>
  StoreResult<T> call(Body&& body) {
    // Reconnecting is allowed once per call and is counted apart from conflicts.
    bool reconnected = false;
    for (int conflicts = 0;;) {
      std::unique_ptr<Connection> connection;
      if (StoreStatus got = acquire(connection); !got) return got.store_error();
      Session session(*connection);
      StoreResult<T> result = body(session);
      // Must come before lost() is read, because a ROLLBACK that fails marks the connection as
      // lost.
      session.finish();
      // A dropped connection still goes back to the pool as an empty shell that keeps its slot;
      // the next acquire connects it again.
      if (session.lost()) connection->drop();
      // Given back before any repeat, so a call never holds one connection while waiting for
      // another, which would block a pool of one.
      release(std::move(connection));
      // A good result wins over the session's flags: device_of may lose the connection while
      // noting the use and still have its answer.
      if (result) return result;
      if (session.lost()) {
        // An uncertain loss is not repeated, because the change may already be in the database.
        if (!reconnected && !session.uncertain()) {
          reconnected = true;
          continue;
        }
        return store_unavailable("storage: the connection to the database was lost (" +
                                 session.message() + ")");
      }
      if (session.unavailable()) return store_unavailable("storage: " + session.message());
      // The database has rolled the conflicting work back, so the body can start over from its
      // first statement.
      if (session.repeatable() && ++conflicts < kConflictRepeats) continue;
      return result;
    }
  }

  // A connection that is alive, from the pool or made now.
  StoreStatus acquire(std::unique_ptr<Connection>& connection) {
    {
      std::unique_lock lock(mutex_);
      // Waits for an idle connection or for room to open another; both change only under mutex_.
      if (!available_.wait_for(lock, kPoolWait,
                               [&] { return !idle_.empty() || open_ < pool_size_; })) {
        return store_unavailable("storage: every database connection stayed busy");
      }
      if (!idle_.empty()) {
        // Takes the connection returned last, so under light load the same few stay in use.
        connection = std::move(idle_.back());
        idle_.pop_back();
      } else {
        // The slot is claimed under the lock but the connecting happens outside it, so a slow
        // connect does not hold up other threads and the pool still cannot grow past pool_size_.
        ++open_;
        connection = std::make_unique<Connection>();
      }
    }
    // False for a new Connection as well, whose conn is null, so new and broken ones take the same
    // path through connect.
    if (connection->looks_alive()) return {};
    connection->drop();
    StoreStatus connected = connect(*connection);
    // Even a failed connection goes back, or its slot would be lost and the pool would shrink with
    // each failure.
    if (!connected) release(std::move(connection));
    return connected;
  }

  void release(std::unique_ptr<Connection> connection) {
    {
      std::lock_guard lock(mutex_);
      if (connection) {
        idle_.push_back(std::move(connection));
      } else {
        // An empty pointer gives the slot up altogether.
        --open_;
      }
    }
    // One slot was freed, so waking one waiter is enough.
    available_.notify_one();
  }

  StoreStatus connect(Connection& connection) {
    // Copied into vectors so that the URI and the null entry that ends each list can be added.
    std::vector<const char*> keywords(std::begin(kDefaultKeywords), std::end(kDefaultKeywords));
    std::vector<const char*> values(std::begin(kDefaultValues), std::end(kDefaultValues));
    // Last, so that what the URI says wins over the defaults above.
    keywords.push_back("dbname");
    values.push_back(uri_.c_str());
    keywords.push_back(nullptr);
    values.push_back(nullptr);
    // The final 1 tells libpq to expand dbname as a connection string, without which the whole URI
    // would be taken for a database name.
    connection.conn = PQconnectdbParams(keywords.data(), values.data(), 1);
    // libpq returns an object even when connecting fails, and it still has to be freed. The
    // message belongs to that object, so it is copied before drop.
    if (!connection.conn || PQstatus(connection.conn) != CONNECTION_OK) {
      std::string why = connection.conn ? PQerrorMessage(connection.conn) : "out of memory";
      while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
      connection.drop();
      return store_unavailable("storage: cannot reach the database " + redact_uri(uri_) + ": " +
                               why);
    }
    // Discards notices, which libpq would otherwise print to stderr.
    PQsetNoticeProcessor(
        connection.conn, [](void*, const char*) {}, nullptr);
    // Every commit waits for the database's own flush, whatever the server
    // default; statements see what committed before them.
    Rows set(PQexec(connection.conn,
                    "SET synchronous_commit = on; "
                    "SET default_transaction_isolation = 'read committed'"));
    // Both SETs travel in one PQexec, which returns the last result or the error that stopped it,
    // so one check covers the two. Connections without these settings are never handed out.
    if (PQresultStatus(set.raw()) != PGRES_COMMAND_OK) {
      std::string why = PQresultErrorMessage(set.raw());
      connection.drop();
      return store_unavailable("storage: cannot set up a database session: " + why);
    }
    return {};
  }

  std::string uri_;
  int pool_size_;
  // Guards idle_ and open_, and is never held while talking to the database.
  std::mutex mutex_;
  std::condition_variable available_;
  // May contain dropped connections, so whatever is taken from here must pass looks_alive first.
  std::vector<std::unique_ptr<Connection>> idle_;
  // Counts the slots in use, idle and borrowed together, not live connections; it never exceeds
  // pool_size_.
  int open_ = 0;
};

}  // namespace

// Connects and upgrades the schema before returning, so an unreachable or newer database is
// reported at opening and not by the first call.
Result<std::unique_ptr<Store>> open_postgresql_store(const std::string& uri,
                                                     const StoreOptions& options) {
  // With no slots, acquire could only wait out kPoolWait and fail.
  if (options.pool_size < 1) return fail("the database pool needs at least one connection");
  auto store = std::make_unique<PgStore>(uri, options.pool_size);
  if (Status prepared = store->prepare(); !prepared) return prepared.failure();
  return std::unique_ptr<Store>(std::move(store));
}

}  // namespace ferrolt::relay
