/*
 * Runs each outbox statement on whatever executor it is given, binding arguments in placeholder
 * order and handing executor errors back unchanged. LockOutboxRelay takes a transaction-scoped
 * advisory lock. It serialises relays only when db is a transaction and the round's later
 * UnsentEvents, MarkEventsSent and HoldEvent calls run on that same transaction.
 */
#include "registry/database/gen/outbox.hpp"

#include <fmt/format.h>

namespace gen {

std::string FormatIDArray(const std::vector<int64_t>& ids) {
  // Doubled braces are literal, so ids 4 and 9 give "{4,9}"; an empty list gives "{}", an empty
  // array that makes MarkEventsSent update nothing.
  return fmt::format("{{{}}}", fmt::join(ids, ","));
}

errors::Result<int64_t> EnqueueEvent(const ctx::Context& c, database::Executor& db, std::string_view entryID,
                                     std::string_view topic, std::string_view messageID, std::string_view data) {
  // An empty entry is stored as NULL (a row that no entry orders).
  database::Param entry = entryID.empty() ? database::Param() : database::Param(entryID);
  auto row = db.QueryRow(c, kEnqueueEvent, {entry, topic, messageID, data});
  if (!row) return errors::Fail(row.error());
  return row->Int64(0);
}

errors::Status LockOutboxRelay(const ctx::Context& c, database::Executor& db) {
  auto r = db.Exec(c, kLockOutboxRelay);
  if (!r) return errors::Fail(r.error());
  return {};
}

errors::Result<std::vector<OutboxEvent>> UnsentEvents(const ctx::Context& c, database::Executor& db, int32_t limit) {
  auto rows = db.Query(c, kUnsentEvents, {limit});
  if (!rows) return errors::Fail(rows.error());
  std::vector<OutboxEvent> out;
  // Size() is used only as a capacity hint.
  out.reserve(static_cast<size_t>(rows->Size()));
  while (rows->Next()) {
    const auto& r = rows->Current();
    auto id = r.Int64(0);
    if (!id) return errors::Fail(id.error());
    std::string entry;
    // A NULL entry_id becomes an empty EntryID, the same value EnqueueEvent turns back into NULL.
    if (!r.IsNull(1)) {
      auto e = r.Text(1);
      if (!e) return errors::Fail(e.error());
      entry = std::move(*e);
    }
    auto topic = r.Text(2);
    if (!topic) return errors::Fail(topic.error());
    auto data = r.Text(3);
    if (!data) return errors::Fail(data.error());
    auto attempts = r.Int64(4);
    if (!attempts) return errors::Fail(attempts.error());
    out.push_back(
        OutboxEvent{*id, std::move(entry), std::move(*topic), std::move(*data), static_cast<int32_t>(*attempts)});
  }
  return out;
}

errors::Status MarkEventsSent(const ctx::Context& c, database::Executor& db, const std::vector<int64_t>& ids) {
  auto r = db.Exec(c, kMarkEventsSent, {FormatIDArray(ids)});
  if (!r) return errors::Fail(r.error());
  return {};
}

errors::Status HoldEvent(const ctx::Context& c, database::Executor& db, int64_t id, std::string_view error,
                         std::chrono::nanoseconds wait) {
  // make_interval takes fractional seconds: 1500 ms becomes 1.5.
  double secs = std::chrono::duration<double>(wait).count();
  auto r = db.Exec(c, kHoldEvent, {id, error, secs});
  if (!r) return errors::Fail(r.error());
  return {};
}

errors::Result<int64_t> DeleteSentEvents(const ctx::Context& c, database::Executor& db,
                                         std::chrono::nanoseconds olderThan, int32_t limit) {
  double secs = std::chrono::duration<double>(olderThan).count();
  // The executor's affected-row count is the result, at most limit per call, so draining a large
  // backlog takes repeated calls.
  return db.Exec(c, kDeleteSentEvents, {secs, limit});
}

errors::Result<OutboxBacklogRow> OutboxBacklog(const ctx::Context& c, database::Executor& db) {
  auto row = db.QueryRow(c, kOutboxBacklog);
  if (!row) return errors::Fail(row.error());
  auto n = row->Int64(0);
  if (!n) return errors::Fail(n.error());
  // COALESCE in the statement makes the age 0 rather than NULL when no row is unsent, so this read
  // succeeds on an empty outbox.
  auto age = row->Double(1);
  if (!age) return errors::Fail(age.error());
  return OutboxBacklogRow{*n, *age};
}

}  // namespace gen
