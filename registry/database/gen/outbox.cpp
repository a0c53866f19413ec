#include "registry/database/gen/outbox.hpp"

#include <fmt/format.h>

namespace gen {

std::string FormatIDArray(const std::vector<int64_t>& ids) {
  return fmt::format("{{{}}}", fmt::join(ids, ","));
}

errors::Result<int64_t> EnqueueEvent(const ctx::Context& c, database::Executor& db, std::string_view topic,
                                     std::string_view messageID, std::string_view data) {
  auto row = db.QueryRow(c, kEnqueueEvent, {topic, messageID, data});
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
  out.reserve(static_cast<size_t>(rows->Size()));
  while (rows->Next()) {
    const auto& r = rows->Current();
    auto id = r.Int64(0);
    if (!id) return errors::Fail(id.error());
    auto topic = r.Text(1);
    if (!topic) return errors::Fail(topic.error());
    auto data = r.Text(2);
    if (!data) return errors::Fail(data.error());
    out.push_back(OutboxEvent{*id, std::move(*topic), std::move(*data)});
  }
  return out;
}

errors::Status MarkEventsSent(const ctx::Context& c, database::Executor& db, const std::vector<int64_t>& ids) {
  auto r = db.Exec(c, kMarkEventsSent, {FormatIDArray(ids)});
  if (!r) return errors::Fail(r.error());
  return {};
}

errors::Status MarkEventsFailed(const ctx::Context& c, database::Executor& db, const std::vector<int64_t>& ids,
                                std::string_view error) {
  auto r = db.Exec(c, kMarkEventsFailed, {FormatIDArray(ids), error});
  if (!r) return errors::Fail(r.error());
  return {};
}

errors::Result<int64_t> DeleteSentEvents(const ctx::Context& c, database::Executor& db,
                                         std::chrono::nanoseconds olderThan) {
  double secs = std::chrono::duration<double>(olderThan).count();
  return db.Exec(c, kDeleteSentEvents, {secs});
}

errors::Result<OutboxBacklogRow> OutboxBacklog(const ctx::Context& c, database::Executor& db) {
  auto row = db.QueryRow(c, kOutboxBacklog);
  if (!row) return errors::Fail(row.error());
  auto n = row->Int64(0);
  if (!n) return errors::Fail(n.error());
  auto age = row->Double(1);
  if (!age) return errors::Fail(age.error());
  return OutboxBacklogRow{*n, *age};
}

}  // namespace gen
