// The layout of each schema version of the PostgreSQL store, applied in turn
// when a database is opened (store/store.h: kSchemaVersion).
#pragma once

#include <iterator>

#include "store/store.h"

namespace ferrolt::relay::pg_schema {

// device_ids holds a single row starting at 0, so the first device gets id 1. content may be null
// because an acknowledged piece keeps its row but loses its bytes. pieces refers to devices, so a
// device can be deleted only after its pieces.
inline constexpr const char* kVersion1 = R"sql(
CREATE TABLE schema_version (version bigint NOT NULL);
CREATE TABLE attempts (
  lookup text PRIMARY KEY,
  poll_digest bytea NOT NULL,
  created_ms bigint NOT NULL,
  device_id bigint,
  pc_key text,
  key_mac text
);
CREATE TABLE device_ids (last_id bigint NOT NULL);
INSERT INTO device_ids (last_id) VALUES (0);
CREATE TABLE devices (
  id bigint PRIMARY KEY,
  pc_token_digest bytea NOT NULL UNIQUE,
  device_token_digest bytea UNIQUE,
  photos boolean NOT NULL DEFAULT true,
  linked_ms bigint NOT NULL
);
CREATE TABLE pieces (
  device_id bigint NOT NULL REFERENCES devices (id),
  seq bigint NOT NULL,
  size bigint NOT NULL,
  sha256 text NOT NULL,
  content bytea,
  waiting boolean NOT NULL,
  stored_ms bigint NOT NULL,
  PRIMARY KEY (device_id, seq)
);
-- Pieces are sealed and compressed already: no second compression.
ALTER TABLE pieces ALTER COLUMN content SET STORAGE EXTERNAL;
)sql";

// Existing rows are filled in, not left at the defaults: with seen_ms at 0 each device would look
// long unseen, and a null acked_ms would never compare as older than a purge limit.
inline constexpr const char* kVersion2 = R"sql(
ALTER TABLE devices ADD COLUMN seen_ms bigint NOT NULL DEFAULT 0;
UPDATE devices SET seen_ms = linked_ms;
ALTER TABLE pieces ADD COLUMN acked_ms bigint;
UPDATE pieces SET acked_ms = stored_ms WHERE NOT waiting;
CREATE INDEX pieces_waiting ON pieces (device_id) INCLUDE (size) WHERE waiting;
CREATE INDEX pieces_acked ON pieces (acked_ms) WHERE NOT waiting;
CREATE INDEX devices_seen ON devices (seen_ms);
CREATE INDEX attempts_created ON attempts (created_ms);
CREATE TABLE rate_counts (
  key text NOT NULL,
  window_start_ms bigint NOT NULL,
  count bigint NOT NULL,
  PRIMARY KEY (key, window_start_ms)
);
CREATE INDEX rate_counts_window ON rate_counts (window_start_ms);
)sql";

// The client key of each link attempt, so that pending attempts can be
// bounded per client address.
inline constexpr const char* kVersion3 = R"sql(
ALTER TABLE attempts ADD COLUMN client_key text;
CREATE INDEX attempts_pending ON attempts (client_key, created_ms) WHERE device_id IS NULL;
)sql";

// Entry n - 1 takes a database from version n - 1 to n, so new versions go at the end.
inline constexpr const char* kVersions[] = {kVersion1, kVersion2, kVersion3};
// PgStore::prepare indexes this array up to kSchemaVersion - 1; a missing entry would be read past
// the end.
static_assert(std::size(kVersions) == kSchemaVersion);

}  // namespace ferrolt::relay::pg_schema
