// Bounds on waits for failing dependencies, the outbox's retention, and the event-loop
// stall threshold: durations whose 0 means something of its own, read strictly.
#include <fmt/format.h>

#include "common/text/text.hpp"
#include "registry/config/config.hpp"

namespace registry::config {

namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// The key's duration, def when absent; a negative or unreadable value is an error.
errors::Result<nanoseconds> durationOr(const common::config::Config& store, std::string_view key, nanoseconds def) {
  if (!store.IsSet(key)) return def;
  // The store reads text that is no duration as zero, which here would mean "no bound":
  // such text is refused instead.
  if (auto raw = store.String(key)) {
    std::string s(text::TrimSpace(*raw));
    bool number = !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
    if (!number && !text::ParseDuration(s)) {
      return errors::Fail(errors::Errorf("invalid {}: not a duration: {}", key, text::Quote(s)));
    }
  }
  auto d = store.Duration(key);
  if (!d) return errors::Fail(errors::Errorf("invalid {}: {}", key, d.error()));
  if (d->count() < 0) return errors::Fail(errors::Errorf("invalid {}: must not be negative", key));
  return *d;
}

}  // namespace

errors::Status readResilience(const common::config::Config& store, Config& cfg) {
  auto connect = durationOr(store, "database.connect_timeout", 5s);
  if (!connect) return errors::Fail(connect.error());
  auto acquire = durationOr(store, "database.acquire_timeout", 5s);
  if (!acquire) return errors::Fail(acquire.error());
  auto statement = durationOr(store, "database.statement_timeout", 30s);
  if (!statement) return errors::Fail(statement.error());
  auto retention = durationOr(store, "events.outbox_retention", 24h);
  if (!retention) return errors::Fail(retention.error());
  auto failover = durationOr(store, "events.relay_failover_timeout", 30s);
  if (!failover) return errors::Fail(failover.error());
  // Zero would leave the relay role unbounded, which is what the setting is there to prevent.
  if (failover->count() == 0) {
    return errors::Fail(errors::New("invalid events.relay_failover_timeout: must be above zero"));
  }
  auto grace = durationOr(store, "auth.key_grace", 1h);
  if (!grace) return errors::Fail(grace.error());
  auto lockWait = durationOr(store, "database.migration_lock_timeout", 15s);
  if (!lockWait) return errors::Fail(lockWait.error());
  auto idle = durationOr(store, "database.max_conn_idle_time", 30min);
  if (!idle) return errors::Fail(idle.error());
  auto lifetime = durationOr(store, "database.max_conn_lifetime", 1h);
  if (!lifetime) return errors::Fail(lifetime.error());
  auto stall = durationOr(store, "server.stall_threshold", 500ms);
  if (!stall) return errors::Fail(stall.error());
  int64_t maxConns = 100;
  if (store.IsSet("database.max_conns")) {
    auto n = store.Int64("database.max_conns");
    if (!n || *n < 1 || *n > 100000)
      return errors::Fail(errors::New("invalid database.max_conns: must be a whole number from 1 to 100000"));
    maxConns = *n;
  }

  database::Config& db = cfg.Database;
  db.ConnectTimeout = *connect;
  db.AcquireTimeout = *acquire;
  db.StatementTimeout = *statement;
  cfg.Events.OutboxRetention = *retention;
  cfg.Events.RelayFailoverTimeout = *failover;
  cfg.IDP.KeyGrace = *grace;
  cfg.Migration.LockTimeout = *lockWait;
  cfg.HTTPLimits.StallThreshold = *stall;
  db.ServingMaxConns = static_cast<int32_t>(maxConns);
  db.ServingMaxConnIdleTime = *idle;
  db.ServingMaxConnLifetime = *lifetime;
  return {};
}

}  // namespace registry::config
