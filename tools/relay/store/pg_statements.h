// The statements of the PostgreSQL store, each prepared once per pooled
// connection under its name. Only pg_store.cpp includes it.
#pragma once

#include "store/pg_session.h"

namespace ferrolt::relay::pg::sql {

// Held while a process creates or upgrades the schema, so that nodes
// starting together do it once.
inline constexpr const char* kSchemaLock = "SELECT pg_advisory_xact_lock(4658204512001)";

// A lookup already present is overwritten only when its created_ms is at or before $4, and its old
// link is cleared with it. Otherwise no row comes back, which register_attempt reads as InUse. An
// empty client key is stored as NULL.
inline constexpr Sql kRegister{
    "register",
    "INSERT INTO attempts (lookup, poll_digest, created_ms, client_key) "
    "VALUES ($1, $2, $3, NULLIF($5, '')) "
    "ON CONFLICT (lookup) DO UPDATE SET poll_digest = EXCLUDED.poll_digest, "
    "created_ms = EXCLUDED.created_ms, device_id = NULL, pc_key = NULL, "
    "key_mac = NULL, client_key = EXCLUDED.client_key WHERE attempts.created_ms <= $4 RETURNING 1"};
// Pending attempts (of one client key), counted no further than the bound.
inline constexpr Sql kPendingOfClient{
    "pending_of_client",
    "SELECT COUNT(*) FROM (SELECT 1 FROM attempts WHERE device_id IS NULL AND created_ms > $1 "
    "AND client_key = $3 LIMIT $2) pending"};
// Attempts stored without a client key count here, though kPendingOfClient can never match them.
inline constexpr Sql kPendingInAll{
    "pending_in_all",
    "SELECT COUNT(*) FROM (SELECT 1 FROM attempts WHERE device_id IS NULL "
    "AND created_ms > $1 LIMIT $2) pending"};
// The columns are read by position in find_attempt, so their order matters.
inline constexpr Sql kFindAttempt{
    "find_attempt",
    "SELECT poll_digest, created_ms, device_id, pc_key, key_mac FROM attempts WHERE lookup = $1"};
// The row lock lasts until the transaction ends, so it is of use only between begin and commit.
inline constexpr Sql kLockAttempt{
    "lock_attempt", "SELECT created_ms, device_id FROM attempts WHERE lookup = $1 FOR UPDATE"};
// Updating the counter row makes concurrent links take turns until commit, and a rollback also
// takes the increment back. With last_id at 6, the new device gets id 7.
inline constexpr Sql kNewDevice{
    "new_device",
    "WITH next AS (UPDATE device_ids SET last_id = last_id + 1 "
    "RETURNING last_id) INSERT INTO devices (id, pc_token_digest, linked_ms, "
    "seen_ms) SELECT last_id, $1::bytea, $2::bigint, $2::bigint FROM next RETURNING id"};
inline constexpr Sql kLinkAttempt{
    "link_attempt",
    "UPDATE attempts SET device_id = $1, pc_key = $2, key_mac = $3 WHERE lookup = $4"};
inline constexpr Sql kSetDeviceToken{"set_device_token",
                                     "UPDATE devices SET device_token_digest = $1 WHERE id = $2"};
// Both token lookups return id, digest and seen_ms in this order, because device_of reads either
// one by position.
inline constexpr Sql kDeviceOfDeviceToken{
    "device_of_device_token",
    "SELECT id, device_token_digest, seen_ms FROM devices WHERE device_token_digest = $1"};
inline constexpr Sql kDeviceOfPcToken{
    "device_of_pc_token",
    "SELECT id, pc_token_digest, seen_ms FROM devices WHERE pc_token_digest = $1"};
// seen_ms only moves forward: a node whose clock is behind changes nothing.
inline constexpr Sql kSeen{"seen",
                           "UPDATE devices SET seen_ms = $2 WHERE id = $1 AND seen_ms < $2"};
inline constexpr Sql kLockDevice{"lock_device", "SELECT 1 FROM devices WHERE id = $1 FOR UPDATE"};
// Runs after the device row is locked, so the total it sees is current.
inline constexpr Sql kPut{
    "put",
    "WITH old AS (SELECT size, waiting FROM pieces WHERE device_id = $1 AND seq = $2), "
    "total AS (SELECT COALESCE(SUM(GREATEST(size, $8::bigint)), 0)::bigint AS bytes, "
    "COUNT(*)::bigint AS pieces FROM pieces WHERE device_id = $1 AND waiting), "
    "cost AS (SELECT GREATEST($3::bigint, $8::bigint) AS bytes) "
    "INSERT INTO pieces (device_id, seq, size, sha256, content, waiting, stored_ms) "
    "SELECT $1::bigint, $2::bigint, $3::bigint, $4::text, $5::bytea, true, $6::bigint "
    "WHERE (SELECT bytes FROM cost) <= $7::bigint AND (SELECT bytes FROM total) - "
    "COALESCE((SELECT GREATEST(size, $8::bigint) FROM old WHERE waiting), 0) "
    "<= $7::bigint - (SELECT bytes FROM cost) "
    "AND (SELECT pieces FROM total) - COALESCE((SELECT 1 FROM old WHERE waiting), 0) "
    "< $9::bigint "
    "ON CONFLICT (device_id, seq) DO UPDATE SET size = EXCLUDED.size, sha256 = EXCLUDED.sha256, "
    "content = EXCLUDED.content, waiting = true, stored_ms = EXCLUDED.stored_ms, acked_ms = NULL "
    "RETURNING EXISTS (SELECT 1 FROM old)"};
inline constexpr Sql kWaitingPieces{
    "waiting_pieces",
    "SELECT seq, size, sha256 FROM pieces WHERE device_id = $1 AND waiting ORDER BY seq"};
inline constexpr Sql kWaitingPiece{
    "waiting_piece",
    "SELECT size, sha256, content FROM pieces WHERE device_id = $1 AND seq = $2 AND waiting"};
// Leaves the content out, so that asking about a large piece does not fetch it.
inline constexpr Sql kWaitingPieceInfo{
    "waiting_piece_info",
    "SELECT size, sha256 FROM pieces WHERE device_id = $1 AND seq = $2 AND waiting"};
// The column is stored uncompressed out of line, so that substring() reads
// only the chunks of the slice.
inline constexpr Sql kWaitingPieceSlice{
    "waiting_piece_slice",
    "SELECT substring(content FROM $4::int + 1 FOR $5::int) FROM pieces "
    "WHERE device_id = $1 AND seq = $2 AND sha256 = $3 AND waiting AND content IS NOT NULL "
    "AND $4::int <= size"};
// The bytes go but the row and its digest stay, so a retried acknowledgement can be recognised.
// Matching sha256 keeps an acknowledgement of old content from discarding a replacement.
inline constexpr Sql kAcknowledge{
    "acknowledge",
    "UPDATE pieces SET waiting = false, content = NULL, acked_ms = $4 "
    "WHERE device_id = $1 AND seq = $2 AND sha256 = $3 AND waiting "
    "RETURNING 1"};
// Looks at waiting and acknowledged pieces alike, to explain why kAcknowledge matched nothing.
inline constexpr Sql kPieceDigest{"piece_digest",
                                  "SELECT sha256 FROM pieces WHERE device_id = $1 AND seq = $2"};
// SUM over bigint yields numeric, which Rows::int_at cannot decode from the binary format; hence
// the cast. COALESCE gives 0 for a device with nothing waiting, while an unknown device gives no
// row.
inline constexpr Sql kDeviceStatus{
    "device_status",
    "SELECT photos, (SELECT COALESCE(SUM(size), 0)::bigint FROM pieces "
    "WHERE device_id = $1 AND waiting) FROM devices WHERE id = $1"};
inline constexpr Sql kSetPhotos{"set_photos", "UPDATE devices SET photos = $1 WHERE id = $2"};
// Returns the count including this call: 1 for the first in a window, then 2. The key's earlier
// windows are deleted on the way; the delete and the insert never touch the same row, as one needs
// a window before $2 and the other writes $2 itself.
inline constexpr Sql kCount{
    "count",
    "WITH old AS (DELETE FROM rate_counts WHERE key = $1 AND window_start_ms < $2) "
    "INSERT INTO rate_counts (key, window_start_ms, count) VALUES ($1, $2, 1) "
    "ON CONFLICT (key, window_start_ms) DO UPDATE SET "
    "count = rate_counts.count + 1 RETURNING count"};
// SKIP LOCKED lets several nodes purge at once without waiting for each other. The age is tested
// on the deleted row too, because a lookup can be registered anew with a later created_ms.
inline constexpr Sql kPurgeAttempts{
    "purge_attempts",
    "DELETE FROM attempts WHERE lookup IN (SELECT lookup FROM attempts "
    "WHERE created_ms <= $1 LIMIT $2 FOR UPDATE SKIP LOCKED) "
    "AND created_ms <= $1"};
// The time is part of the key here and kCount changes only the count, so the outer delete needs no
// second test of age.
inline constexpr Sql kPurgeCounts{
    "purge_counts",
    "DELETE FROM rate_counts WHERE (key, window_start_ms) IN (SELECT key, window_start_ms "
    "FROM rate_counts WHERE window_start_ms < $1 LIMIT $2 FOR UPDATE SKIP LOCKED)"};
// A put can make an acknowledged row wait again, so the outer delete repeats both conditions. Once
// the row is gone, a late repeat of its acknowledgement finds NoPiece.
inline constexpr Sql kPurgeAcknowledged{
    "purge_acknowledged",
    "DELETE FROM pieces WHERE (device_id, seq) IN (SELECT device_id, seq FROM pieces "
    "WHERE NOT waiting AND acked_ms < $1 LIMIT $2 FOR UPDATE SKIP LOCKED) "
    "AND NOT waiting AND acked_ms < $1"};
// The locks hold until purge_devices commits, so a put to one of these devices waits in
// kLockDevice and then finds no row.
inline constexpr Sql kUnseenDevices{
    "unseen_devices",
    "SELECT id FROM devices WHERE seen_ms < $1 ORDER BY seen_ms LIMIT $2 "
    "FOR UPDATE SKIP LOCKED"};
// The ids arrive as one array text such as {4,7}, so a single prepared statement serves a batch of
// any length.
inline constexpr Sql kDropPieces{"drop_pieces",
                                 "DELETE FROM pieces WHERE device_id = ANY ($1::bigint[])"};
inline constexpr Sql kDropAttempts{"drop_attempts",
                                   "DELETE FROM attempts WHERE device_id = ANY ($1::bigint[])"};
inline constexpr Sql kDropDevices{"drop_devices",
                                  "DELETE FROM devices WHERE id = ANY ($1::bigint[])"};
// Serves both as the health check and as prepare's way to read the version.
inline constexpr Sql kPing{"ping", "SELECT version FROM schema_version"};
inline constexpr Sql kWaitingTotals{
    "waiting_totals", "SELECT COUNT(*), COALESCE(SUM(size), 0)::bigint FROM pieces WHERE waiting"};

// to_regclass gives NULL for a missing table instead of an error, which would abort the
// transaction prepare is in.
inline constexpr Sql kSchemaTable{"schema_table",
                                  "SELECT to_regclass('schema_version') IS NOT NULL"};
// Clearing before kSetVersion leaves exactly one row, also on a new database, whose table starts
// empty.
inline constexpr Sql kClearVersion{"clear_version", "DELETE FROM schema_version"};
inline constexpr Sql kSetVersion{"set_version", "INSERT INTO schema_version (version) VALUES ($1)"};
inline constexpr Sql kSchemaLockSql{"schema_lock", kSchemaLock};

}  // namespace ferrolt::relay::pg::sql
