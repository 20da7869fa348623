// Where the relay keeps link attempts, devices, pieces and shared rate
// counts. The HTTP layer sees only this interface: SQLite for one node,
// PostgreSQL for several nodes on one database. Every write is durable
// when its call returns successfully. Tokens arrive here only as digests.
//
// Every method may be called from many threads at once. A failure says
// whether the database could not be reached (Unavailable: worth a 503 and
// a retry later) or the call failed otherwise (Failed).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.h"
#include "core/tokens.h"

namespace ferrolt::relay {

enum class StoreErrorKind { Failed, Unavailable };

struct StoreError {
  StoreError() = default;
  StoreError(StoreErrorKind kind, std::string message) : kind(kind), message(std::move(message)) {}
  // A user-message failure counts as Failed.
  StoreError(Failure failure) : message(std::move(failure.message)) {}
  // For callers that only need the message.
  operator Failure() const { return Failure{message}; }

  StoreErrorKind kind = StoreErrorKind::Failed;
  std::string message;
};

inline StoreError store_unavailable(std::string message) {
  return StoreError{StoreErrorKind::Unavailable, std::move(message)};
}

// A Result whose failure carries a StoreErrorKind. It converts to a plain
// Result (dropping the kind) for callers that only need the message.
template <class T>
using StoreResult = Result<T, StoreError>;
using StoreStatus = StoreResult<void>;

}  // namespace ferrolt::relay

namespace ferrolt {

// A store's Result also says what kind of failure it holds.
template <class R>
class FailureAccessors<R, relay::StoreError> {
 public:
  const relay::StoreError& store_error() const { return self().failure(); }
  relay::StoreErrorKind kind() const { return store_error().kind; }
  bool unavailable() const { return !self().ok() && kind() == relay::StoreErrorKind::Unavailable; }

 private:
  const R& self() const { return static_cast<const R&>(*this); }
};

}  // namespace ferrolt

namespace ferrolt::relay {

// A link attempt as registered by the Deck and, once linked, by the PC.
struct Attempt {
  Digest poll_digest{};
  int64_t created_ms = 0;
  std::optional<int64_t> device_id;  // present once a PC linked it
  std::string pc_key;
  std::string key_mac;
};

// TooManyFromAddress and TooManyInAll: nothing was registered, the client
// or everyone together has too many attempts pending (registered, neither
// linked nor expired).
enum class RegisterOutcome { Registered, InUse, TooManyFromAddress, TooManyInAll };
enum class LinkKind { Linked, NoAttempt, AlreadyLinked };
struct LinkOutcome {
  LinkKind kind = LinkKind::NoAttempt;
  int64_t device_id = 0;
};
// OverQuota: nothing was stored, the device would wait on too many bytes or
// too many pieces.
enum class PutOutcome { Stored, Replaced, OverQuota };
enum class AckOutcome { Acknowledged, Stale, NoPiece };

struct PieceInfo {
  int64_t seq = 0;
  int64_t size = 0;
  std::string sha256;  // lower-case hex of the stored bytes
};

struct Piece {
  PieceInfo info;
  std::string content;
};

struct DeviceStatus {
  bool photos = true;
  int64_t waiting_bytes = 0;
};

struct WaitingTotals {
  int64_t pieces = 0;
  int64_t bytes = 0;
};

// No limit on the bytes a device may have waiting.
inline constexpr int64_t kNoQuota = INT64_MAX;

// What one device may have waiting: bytes, where each piece counts at least
// `min_piece_cost` bytes (so that empty pieces are not free), and pieces.
struct WaitingQuota {
  int64_t bytes = kNoQuota;
  int64_t pieces = kNoQuota;
  int64_t min_piece_cost = 0;
};

// How many link attempts may be pending: those of one client key (its
// address), and all together; kNoQuota for no bound.
struct PendingBounds {
  std::string_view client_key;  // "" for no client (then only the total counts)
  int64_t per_client = kNoQuota;
  int64_t in_all = kNoQuota;
};
// A device's last use is written at most this often.
inline constexpr int64_t kSeenResolutionMs = 3600 * 1000;

// The wall clock in milliseconds since the epoch.
int64_t store_clock_ms();

class Store {
 public:
  virtual ~Store() = default;

  // An attempt created at or before `stale_at_or_before_ms` has expired and
  // gives way to the new one. The attempt is kept under the bounds'
  // client key, and refused when it would pass either bound.
  virtual StoreResult<RegisterOutcome> register_attempt(std::string_view lookup,
                                                        const Digest& poll_digest, int64_t now_ms,
                                                        int64_t stale_at_or_before_ms,
                                                        const PendingBounds& bounds) = 0;
  StoreResult<RegisterOutcome> register_attempt(std::string_view lookup, const Digest& poll_digest,
                                                int64_t now_ms, int64_t stale_at_or_before_ms) {
    return register_attempt(lookup, poll_digest, now_ms, stale_at_or_before_ms, PendingBounds{});
  }
  // The attempt under `lookup`, expired or not.
  virtual StoreResult<std::optional<Attempt>> find_attempt(std::string_view lookup) = 0;
  // Makes the device (ids count up from 1) with its PC token and ties it to
  // a live attempt.
  virtual StoreResult<LinkOutcome> link_attempt(std::string_view lookup, std::string_view pc_key,
                                                std::string_view key_mac,
                                                const Digest& pc_token_digest, int64_t now_ms,
                                                int64_t stale_at_or_before_ms) = 0;
  // The device's token from now on; the previous one stops working.
  virtual StoreStatus set_device_token(int64_t device_id, const Digest& device_token_digest) = 0;

  // The device a token belongs to. A found device is noted as seen at
  // `now_ms` (written at most once per kSeenResolutionMs).
  virtual StoreResult<std::optional<int64_t>> device_of_device_token(const Digest& digest,
                                                                     int64_t now_ms) = 0;
  virtual StoreResult<std::optional<int64_t>> device_of_pc_token(const Digest& digest,
                                                                 int64_t now_ms) = 0;
  StoreResult<std::optional<int64_t>> device_of_device_token(const Digest& digest) {
    return device_of_device_token(digest, store_clock_ms());
  }
  StoreResult<std::optional<int64_t>> device_of_pc_token(const Digest& digest) {
    return device_of_pc_token(digest, store_clock_ms());
  }

  // Stores or replaces the piece under `seq`; either way it is waiting.
  // OverQuota, with nothing changed, when the device's waiting bytes or
  // pieces would exceed the quota (a replaced waiting piece counts with its
  // new size instead of its old one, and not twice).
  virtual StoreResult<PutOutcome> put_piece(int64_t device_id, int64_t seq,
                                            std::string_view content, std::string_view sha256_hex,
                                            int64_t now_ms, const WaitingQuota& quota) = 0;
  StoreResult<PutOutcome> put_piece(int64_t device_id, int64_t seq, std::string_view content,
                                    std::string_view sha256_hex, int64_t now_ms,
                                    int64_t max_waiting_bytes) {
    return put_piece(device_id, seq, content, sha256_hex, now_ms,
                     WaitingQuota{max_waiting_bytes, kNoQuota, 0});
  }
  StoreResult<PutOutcome> put_piece(int64_t device_id, int64_t seq, std::string_view content,
                                    std::string_view sha256_hex, int64_t now_ms) {
    return put_piece(device_id, seq, content, sha256_hex, now_ms, kNoQuota);
  }
  // Waiting pieces in ascending seq.
  virtual StoreResult<std::vector<PieceInfo>> waiting_pieces(int64_t device_id) = 0;
  virtual StoreResult<std::optional<Piece>> waiting_piece(int64_t device_id, int64_t seq) = 0;
  // The waiting piece without its bytes, for an answer that reads them in slices.
  virtual StoreResult<std::optional<PieceInfo>> waiting_piece_info(int64_t device_id,
                                                                   int64_t seq) = 0;
  // Up to `most` bytes of the waiting piece from `offset`, reading only
  // those, while it is still the piece with the digest `sha256_hex`; nothing
  // once it is acknowledged, replaced or gone.
  virtual StoreResult<std::optional<std::string>> read_waiting_piece(int64_t device_id, int64_t seq,
                                                                     std::string_view sha256_hex,
                                                                     int64_t offset,
                                                                     int64_t most) = 0;
  // Acknowledging a piece that is already acknowledged with the same digest
  // succeeds again, so that a lost answer can be retried.
  virtual StoreResult<AckOutcome> acknowledge(int64_t device_id, int64_t seq,
                                              std::string_view sha256_hex, int64_t now_ms) = 0;
  StoreResult<AckOutcome> acknowledge(int64_t device_id, int64_t seq, std::string_view sha256_hex) {
    return acknowledge(device_id, seq, sha256_hex, store_clock_ms());
  }

  virtual StoreResult<DeviceStatus> device_status(int64_t device_id) = 0;
  virtual StoreStatus set_photos(int64_t device_id, bool photos) = 0;

  // Adds one try for `key` in the fixed window that starts at
  // `window_start_ms` and answers the tries counted in it so far, this one
  // included. Counts of the key's earlier windows are dropped.
  virtual StoreResult<int64_t> count_attempt(std::string_view key, int64_t window_start_ms,
                                             int64_t now_ms) = 0;

  // Purging, each call deleting at most `limit` rows (devices for the last
  // one) and answering how many it deleted, so that a background loop holds
  // no request up for long.
  // Link attempts created at or before `stale_at_or_before_ms`.
  virtual StoreResult<int64_t> purge_attempts(int64_t stale_at_or_before_ms, int64_t limit) = 0;
  // Rate counts of windows that started before `window_start_before_ms`.
  virtual StoreResult<int64_t> purge_counts(int64_t window_start_before_ms, int64_t limit) = 0;
  // Records of pieces acknowledged before `acknowledged_before_ms`; their
  // numbers count as new afterwards.
  virtual StoreResult<int64_t> purge_acknowledged(int64_t acknowledged_before_ms,
                                                  int64_t limit) = 0;
  // Devices last seen before `seen_before_ms`, with their pieces and tokens.
  virtual StoreResult<int64_t> purge_devices(int64_t seen_before_ms, int64_t limit) = 0;

  // Succeeds once the database answers.
  virtual StoreStatus ping() = 0;
  // Pieces and bytes waiting, all devices together.
  virtual StoreResult<WaitingTotals> waiting_totals() = 0;
};

// The schema version this relay writes. A database of an older version is
// upgraded when opened; a newer one is refused.
inline constexpr int64_t kSchemaVersion = 3;

inline constexpr int kDefaultPoolSize = 16;

struct StoreOptions {
  // PostgreSQL only: connections kept open by this process.
  int pool_size = kDefaultPoolSize;
};

// True when `location` names a PostgreSQL database ("postgresql://" or
// "postgres://"); anything else is the path of a SQLite file.
bool is_postgresql_uri(std::string_view location);
// The URI without its password (in the user part or as a parameter), for
// messages.
std::string redact_uri(std::string_view uri);

// Opens the store that `location` names, creating or upgrading its schema.
Result<std::unique_ptr<Store>> open_store(const std::string& location, const StoreOptions& options);

// Opens (creating when missing) the SQLite database at `path`: WAL journal,
// synchronous FULL, so that a commit is on disk when it returns.
Result<std::unique_ptr<Store>> open_sqlite_store(const std::string& path);

// Connects to the PostgreSQL database at `uri` with a pool of
// `options.pool_size` connections, each with synchronous commit on.
Result<std::unique_ptr<Store>> open_postgresql_store(const std::string& uri,
                                                     const StoreOptions& options);

}  // namespace ferrolt::relay
