// Where the relay keeps link attempts, devices and pieces. The HTTP layer
// sees only this interface, so a server database can take SQLite's place.
// Every write is durable when its call returns successfully. Tokens arrive
// here only as digests.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "tokens.h"

namespace ferrolt::relay {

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
enum class PutOutcome { Stored, Replaced };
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

class Store {
 public:
  virtual ~Store() = default;

  // An attempt created at or before `stale_at_or_before_ms` has expired and
  // gives way to the new one.
  virtual Result<RegisterOutcome> register_attempt(std::string_view lookup,
                                                   const Digest& poll_digest, int64_t now_ms,
                                                   int64_t stale_at_or_before_ms) = 0;
  // The attempt under `lookup`, expired or not.
  virtual Result<std::optional<Attempt>> find_attempt(std::string_view lookup) = 0;
  // Makes the device (ids count up from 1) with its PC token and ties it to
  // a live attempt.
  virtual Result<LinkOutcome> link_attempt(std::string_view lookup, std::string_view pc_key,
                                           std::string_view key_mac, const Digest& pc_token_digest,
                                           int64_t now_ms, int64_t stale_at_or_before_ms) = 0;
  // The device's token from now on; the previous one stops working.
  virtual Status set_device_token(int64_t device_id, const Digest& device_token_digest) = 0;

  virtual Result<std::optional<int64_t>> device_of_device_token(const Digest& digest) = 0;
  virtual Result<std::optional<int64_t>> device_of_pc_token(const Digest& digest) = 0;

  // Stores or replaces the piece under `seq`; either way it is waiting.
  virtual Result<PutOutcome> put_piece(int64_t device_id, int64_t seq, std::string_view content,
                                       std::string_view sha256_hex, int64_t now_ms) = 0;
  // Waiting pieces in ascending seq.
  virtual Result<std::vector<PieceInfo>> waiting_pieces(int64_t device_id) = 0;
  virtual Result<std::optional<Piece>> waiting_piece(int64_t device_id, int64_t seq) = 0;
  // Acknowledging a piece that is already acknowledged with the same digest
  // succeeds again, so that a lost answer can be retried.
  virtual Result<AckOutcome> acknowledge(int64_t device_id, int64_t seq,
                                         std::string_view sha256_hex) = 0;

  virtual Result<DeviceStatus> device_status(int64_t device_id) = 0;
  virtual Status set_photos(int64_t device_id, bool photos) = 0;
};

// Opens (creating when missing) the SQLite database at `path`: WAL journal,
// synchronous FULL, so that a commit is on disk when it returns.
Result<std::unique_ptr<Store>> open_sqlite_store(const std::string& path);

}  // namespace ferrolt::relay
