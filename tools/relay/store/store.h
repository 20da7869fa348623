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
  StoreErrorKind kind = StoreErrorKind::Failed;
  std::string message;
};

inline StoreError store_unavailable(std::string message) {
  return StoreError{StoreErrorKind::Unavailable, std::move(message)};
}

// A Result whose failure carries a StoreErrorKind. It converts to a plain
// Result (dropping the kind) for callers that only need the message.
template <class T>
class [[nodiscard]] StoreResult {
 public:
  StoreResult(T value) : content_(std::in_place_index<0>, std::move(value)) {}
  StoreResult(StoreError error) : content_(std::in_place_index<1>, std::move(error)) {}
  StoreResult(Failure failure)
      : content_(std::in_place_index<1>,
                 StoreError{StoreErrorKind::Failed, std::move(failure.message)}) {}

  bool ok() const { return content_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(content_); }
  const T& value() const& { return std::get<0>(content_); }
  T&& value() && { return std::get<0>(std::move(content_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const StoreError& store_error() const { return std::get<1>(content_); }
  const std::string& error() const { return store_error().message; }
  StoreErrorKind kind() const { return store_error().kind; }
  bool unavailable() const { return !ok() && kind() == StoreErrorKind::Unavailable; }

  // Success or this failure, without the value.
  StoreResult<void> status() const;

  operator Result<T>() const& {
    if (ok()) return Result<T>(value());
    return Result<T>(Failure{error()});
  }
  operator Result<T>() && {
    if (ok()) return Result<T>(std::get<0>(std::move(content_)));
    return Result<T>(Failure{error()});
  }

 private:
  std::variant<T, StoreError> content_;
};

template <>
class [[nodiscard]] StoreResult<void> {
 public:
  StoreResult() = default;
  StoreResult(StoreError error) : failed_(true), error_(std::move(error)) {}
  StoreResult(Failure failure)
      : failed_(true), error_{StoreErrorKind::Failed, std::move(failure.message)} {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const StoreError& store_error() const { return error_; }
  const std::string& error() const { return error_.message; }
  StoreErrorKind kind() const { return error_.kind; }
  bool unavailable() const { return failed_ && error_.kind == StoreErrorKind::Unavailable; }

  operator Status() const {
    if (ok()) return Status();
    return Status(Failure{error_.message});
  }

 private:
  bool failed_ = false;
  StoreError error_;
};

using StoreStatus = StoreResult<void>;

template <class T>
StoreResult<void> StoreResult<T>::status() const {
  if (ok()) return {};
  return store_error();
}

// A link attempt as registered by the Deck and, once linked, by the PC.
struct Attempt {
  Digest poll_digest{};
  int64_t created_ms = 0;
  std::optional<int64_t> device_id;  // present once a PC linked it
  std::string pc_key;
  std::string key_mac;
};

enum class RegisterOutcome { Registered, InUse };
enum class LinkKind { Linked, NoAttempt, AlreadyLinked };
struct LinkOutcome {
  LinkKind kind = LinkKind::NoAttempt;
  int64_t device_id = 0;
};
// OverQuota: nothing was stored, the device would wait on too many bytes.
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
// A device's last use is written at most this often.
inline constexpr int64_t kSeenResolutionMs = 3600 * 1000;

// The wall clock in milliseconds since the epoch.
int64_t store_clock_ms();

class Store {
 public:
  virtual ~Store() = default;

  // An attempt created at or before `stale_at_or_before_ms` has expired and
  // gives way to the new one.
  virtual StoreResult<RegisterOutcome> register_attempt(std::string_view lookup,
                                                        const Digest& poll_digest, int64_t now_ms,
                                                        int64_t stale_at_or_before_ms) = 0;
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
  // OverQuota, with nothing changed, when the device's waiting bytes would
  // exceed `max_waiting_bytes` (a replaced waiting piece counts with its new
  // size instead of its old one).
  virtual StoreResult<PutOutcome> put_piece(int64_t device_id, int64_t seq,
                                            std::string_view content, std::string_view sha256_hex,
                                            int64_t now_ms, int64_t max_waiting_bytes) = 0;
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
inline constexpr int64_t kSchemaVersion = 2;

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
