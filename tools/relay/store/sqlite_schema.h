// The layout of each schema version of the SQLite store, applied in turn
// when a database is opened (store/store.h: kSchemaVersion).
#pragma once

#include <iterator>

#include "store/store.h"

namespace ferrolt::relay::sqlite_schema {

// Version 1 is the layout of the first relays, which kept no version table.
inline constexpr const char* kVersion1 = R"sql(
CREATE TABLE IF NOT EXISTS attempts (
  lookup TEXT PRIMARY KEY,
  poll_digest BLOB NOT NULL,
  created_ms INTEGER NOT NULL,
  device_id INTEGER,
  pc_key TEXT,
  key_mac TEXT
);
CREATE TABLE IF NOT EXISTS devices (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  pc_token_digest BLOB NOT NULL UNIQUE,
  device_token_digest BLOB UNIQUE,
  photos INTEGER NOT NULL DEFAULT 1,
  linked_ms INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS pieces (
  device_id INTEGER NOT NULL REFERENCES devices(id),
  seq INTEGER NOT NULL,
  size INTEGER NOT NULL,
  sha256 TEXT NOT NULL,
  content BLOB,
  waiting INTEGER NOT NULL,
  stored_ms INTEGER NOT NULL,
  UNIQUE (device_id, seq)
);
)sql";

// Last use of devices, acknowledgement times, shared rate counts and the
// indexes that purging and the quota need.
inline constexpr const char* kVersion2 = R"sql(
ALTER TABLE devices ADD COLUMN seen_ms INTEGER NOT NULL DEFAULT 0;
UPDATE devices SET seen_ms = linked_ms;
ALTER TABLE pieces ADD COLUMN acked_ms INTEGER;
UPDATE pieces SET acked_ms = stored_ms WHERE waiting = 0;
CREATE INDEX pieces_waiting ON pieces (device_id, size) WHERE waiting = 1;
CREATE INDEX pieces_acked ON pieces (acked_ms) WHERE waiting = 0;
CREATE INDEX devices_seen ON devices (seen_ms);
CREATE INDEX attempts_created ON attempts (created_ms);
CREATE TABLE rate_counts (
  key TEXT NOT NULL,
  window_start_ms INTEGER NOT NULL,
  count INTEGER NOT NULL,
  PRIMARY KEY (key, window_start_ms)
);
CREATE INDEX rate_counts_window ON rate_counts (window_start_ms);
)sql";

// The client key of each link attempt, so that pending attempts can be
// bounded per client address.
inline constexpr const char* kVersion3 = R"sql(
ALTER TABLE attempts ADD COLUMN client_key TEXT;
CREATE INDEX attempts_pending ON attempts (client_key, created_ms) WHERE device_id IS NULL;
)sql";

inline constexpr const char* kVersions[] = {kVersion1, kVersion2, kVersion3};
static_assert(std::size(kVersions) == kSchemaVersion);

}  // namespace ferrolt::relay::sqlite_schema
