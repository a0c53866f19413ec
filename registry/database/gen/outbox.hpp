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

inline constexpr std::string_view kEnqueueEvent =
    "-- name: EnqueueEvent :one\n"
    "INSERT INTO event_outbox (topic, message_id, data) VALUES ($1, $2, $3) RETURNING id";

// Serialises relays of all registry instances for one round, so that rows go out in id
// order and no two instances send the same row. Held until the round's transaction ends.
inline constexpr std::string_view kLockOutboxRelay =
    "-- name: LockOutboxRelay :exec\n"
    "SELECT pg_advisory_xact_lock(8424901)";

inline constexpr std::string_view kUnsentEvents =
    "-- name: UnsentEvents :many\n"
    "SELECT id, topic, data FROM event_outbox WHERE sent_at IS NULL ORDER BY id LIMIT $1";

// $1 is a bigint[] literal ({1,2,3}).
inline constexpr std::string_view kMarkEventsSent =
    "-- name: MarkEventsSent :exec\n"
    "UPDATE event_outbox SET sent_at = now(), attempts = attempts + 1, last_error = NULL\n"
    "WHERE id = ANY($1::bigint[])";

inline constexpr std::string_view kMarkEventsFailed =
    "-- name: MarkEventsFailed :exec\n"
    "UPDATE event_outbox SET attempts = attempts + 1, last_error = $2 WHERE id = ANY($1::bigint[])";

inline constexpr std::string_view kDeleteSentEvents =
    "-- name: DeleteSentEvents :exec\n"
    "DELETE FROM event_outbox WHERE sent_at IS NOT NULL AND sent_at < now() - make_interval(secs => $1)";

inline constexpr std::string_view kOutboxBacklog =
    "-- name: OutboxBacklog :one\n"
    "SELECT count(*), COALESCE(EXTRACT(EPOCH FROM now() - min(created_at)), 0)::float8\n"
    "FROM event_outbox WHERE sent_at IS NULL";

struct OutboxEvent {
  int64_t ID = 0;
  std::string Topic;
  std::string Data;  // the message's JSON form
};

struct OutboxBacklogRow {
  int64_t Unsent = 0;
  double OldestAgeSeconds = 0;  // 0 when nothing is unsent
};

// A bigint[] literal of ids: {1,2,3}.
std::string FormatIDArray(const std::vector<int64_t>& ids);

// Thin typed calls, one per statement, over any executor (pool or transaction).
errors::Result<int64_t> EnqueueEvent(const ctx::Context& c, database::Executor& db, std::string_view topic,
                                     std::string_view messageID, std::string_view data);
errors::Status LockOutboxRelay(const ctx::Context& c, database::Executor& db);
errors::Result<std::vector<OutboxEvent>> UnsentEvents(const ctx::Context& c, database::Executor& db, int32_t limit);
errors::Status MarkEventsSent(const ctx::Context& c, database::Executor& db, const std::vector<int64_t>& ids);
errors::Status MarkEventsFailed(const ctx::Context& c, database::Executor& db, const std::vector<int64_t>& ids,
                                std::string_view error);
errors::Result<int64_t> DeleteSentEvents(const ctx::Context& c, database::Executor& db,
                                         std::chrono::nanoseconds olderThan);
errors::Result<OutboxBacklogRow> OutboxBacklog(const ctx::Context& c, database::Executor& db);

}  // namespace gen
