// The change-event outbox: rows written beside the change they announce, read and marked
// sent by the relay, swept after the retention period.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/ctx/ctx.hpp"
#include "common/errors/errors.hpp"
#include "registry/database/pool.hpp"

namespace gen {

// Written by a transaction that holds the entry's row lock, so that one entry's ids are
// taken in the order its changes commit.
inline constexpr std::string_view kEnqueueEvent =
    "-- name: EnqueueEvent :one\n"
    "INSERT INTO event_outbox (entry_id, topic, message_id, data) VALUES ($1, $2, $3, $4) RETURNING id";

// Serialises relays of all registry instances for one round, so that rows go out in id
// order and no two instances send the same row. Held until the round's transaction ends.
inline constexpr std::string_view kLockOutboxRelay =
    "-- name: LockOutboxRelay :exec\n"
    "SELECT pg_advisory_xact_lock(8424901)";

// Unsent rows in id order, leaving out every row of an entry held back by a refused row
// whose retry time has not come (the refused row included): a held entry never fills a
// batch that other entries' rows could use.
inline constexpr std::string_view kUnsentEvents =
    "-- name: UnsentEvents :many\n"
    "SELECT o.id, o.entry_id::text, o.topic, o.data, o.attempts FROM event_outbox o\n"
    "WHERE o.sent_at IS NULL AND NOT EXISTS (\n"
    "    SELECT 1 FROM event_outbox h\n"
    "    WHERE h.sent_at IS NULL AND h.retry_at > now() AND h.id <= o.id\n"
    "      AND (h.entry_id = o.entry_id OR (h.entry_id IS NULL AND o.entry_id IS NULL)))\n"
    "ORDER BY o.id LIMIT $1";

// $1 is a bigint[] literal ({1,2,3}).
inline constexpr std::string_view kMarkEventsSent =
    "-- name: MarkEventsSent :exec\n"
    "UPDATE event_outbox SET sent_at = now(), attempts = attempts + 1, last_error = NULL\n"
    "WHERE id = ANY($1::bigint[])";

// A row its stream refused: held, with its entry's later rows, for $3 seconds. Only such
// rows are rewritten; a round that fails as a whole writes nothing to the outbox.
inline constexpr std::string_view kHoldEvent =
    "-- name: HoldEvent :exec\n"
    "UPDATE event_outbox SET attempts = attempts + 1, last_error = $2,\n"
    "    retry_at = now() + make_interval(secs => $3)\n"
    "WHERE id = $1";

// At most $2 sent rows older than $1 seconds per statement, so that a sweep after a long
// backlog never deletes (and locks, and writes to the WAL) the whole table at once.
inline constexpr std::string_view kDeleteSentEvents =
    "-- name: DeleteSentEvents :exec\n"
    "DELETE FROM event_outbox WHERE id IN (\n"
    "    SELECT id FROM event_outbox\n"
    "    WHERE sent_at IS NOT NULL AND sent_at < now() - make_interval(secs => $1)\n"
    "    LIMIT $2)";

inline constexpr std::string_view kOutboxBacklog =
    "-- name: OutboxBacklog :one\n"
    "SELECT count(*), COALESCE(EXTRACT(EPOCH FROM now() - min(created_at)), 0)::float8\n"
    "FROM event_outbox WHERE sent_at IS NULL";

struct OutboxEvent {
  int64_t ID = 0;
  std::string EntryID;  // the entry's UUID as text; empty for rows written before entries were kept
  std::string Topic;
  std::string Data;  // the message's JSON form
  int32_t Attempts = 0;  // earlier refusals of this row
};

struct OutboxBacklogRow {
  int64_t Unsent = 0;
  double OldestAgeSeconds = 0;  // 0 when nothing is unsent
};

// A bigint[] literal of ids: {1,2,3}.
std::string FormatIDArray(const std::vector<int64_t>& ids);

// Thin typed calls, one per statement, over any executor (pool or transaction).
errors::Result<int64_t> EnqueueEvent(const ctx::Context& c, database::Executor& db, std::string_view entryID,
                                     std::string_view topic, std::string_view messageID, std::string_view data);
errors::Status LockOutboxRelay(const ctx::Context& c, database::Executor& db);
errors::Result<std::vector<OutboxEvent>> UnsentEvents(const ctx::Context& c, database::Executor& db, int32_t limit);
errors::Status MarkEventsSent(const ctx::Context& c, database::Executor& db, const std::vector<int64_t>& ids);
errors::Status HoldEvent(const ctx::Context& c, database::Executor& db, int64_t id, std::string_view error,
                         std::chrono::nanoseconds wait);
// The number of rows deleted (at most limit).
errors::Result<int64_t> DeleteSentEvents(const ctx::Context& c, database::Executor& db,
                                         std::chrono::nanoseconds olderThan, int32_t limit);
errors::Result<OutboxBacklogRow> OutboxBacklog(const ctx::Context& c, database::Executor& db);

}  // namespace gen
