// The registry's two ways into PostgreSQL: the shared, traced pool the query layer
// runs on, and the Connection holder whose own pool serves the schema migration and
// the start-up readiness wait.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "common/ctx/ctx.hpp"
#include "common/errors/errors.hpp"
#include "common/logger/logger.hpp"
#include "registry/database/config.hpp"
#include "registry/database/pool.hpp"

namespace database {

// "postgres://user:password@host:port/name" with user, password and database name
// percent-encoded (all but the unreserved characters), so that any character works in them.
std::string PostgresURL(std::string_view user, std::string_view password, std::string_view host,
                        std::string_view port, std::string_view name);

// PostgresURL of the configured server, then "?search_path=<schema>" when a schema
// is set, then every entry of Params as "&key=value" (or "?key=value" for the first
// query entry). Every part is percent-encoded (all but the unreserved characters), so
// that any character works in any of them and each reaches libpq unchanged.
std::string postgresConnString(const Config& config);

// The tracing hook that reports statements to log.Log(ctx, level, msg, data): every
// statement at info level (4) and failures at error level (2), filtered by threshold
// (4 logs everything, 3 only failures). Parameter values are logged, the connection
// string never.
Tracer NewLogTracer(logger::Logger log, int threshold);

// A statement's name for metrics: X from its first line "-- name: X :kind" (every
// statement of gen/ has one); otherwise its first word when that is letters only ("BEGIN",
// "COMMIT", "SAVEPOINT"); otherwise "other". A view into sql, or a literal.
std::string_view StatementName(std::string_view sql);

// Statement durations by statement name, passed on to a recorder bound later: the shared
// pool is built before the metrics exist. Statements that end before Bind go unrecorded.
// Safe for concurrent use.
class StatementTimes {
 public:
  // Told after every statement, failed ones included, on the statement's thread: cheap.
  using Recorder = std::function<void(std::string_view name, std::chrono::nanoseconds took)>;
  // The first call binds; later ones are ignored.
  void Bind(Recorder recorder);
  void Record(std::string_view sql, std::chrono::nanoseconds took) const;

 private:
  std::once_flag once_;
  Recorder recorder_;  // written once, before bound_ is set; read only after
  std::atomic<bool> bound_{false};
};

// The shared pool: at most 100 connections, idle ones closed after 30 minutes, opened on
// first use, named "registry" in pg_stat_activity unless the settings name them, statements traced into a child of log (every statement when isDebug, else
// only failures) and, when times is given, timed into it. Never fails: a configuration it
// cannot use ends the process through the fatal log level.
std::shared_ptr<Pool> NewPostgresPool(const Config& config, const logger::Logger& log, bool isDebug,
                                      std::shared_ptr<StatementTimes> times = nullptr);

// The change-event relay's own pool (two connections: the round's transaction and the
// sweep or backlog read between rounds), so that its session settings bound the relay
// role and its sessions never take a serving connection. Its sessions carry the
// application name "registry-outbox-relay" and, with failover as the bound:
// lock_timeout (a relay waiting for another instance's round gives up), and
// idle_in_transaction_session_timeout (the server ends the session of an instance cut off
// in the middle of a round, releasing the role), a TCP user time-out and keepalives (the
// cut-off instance's side notices too), and a response time-out a little above the bound.
std::shared_ptr<Pool> NewRelayPool(const Config& config, const logger::Logger& log,
                                   std::chrono::nanoseconds failover);

// Holds a pool of its own that is opened and pinged at once. Pool() may be called from
// any number of tasks; Connect and Close are serialised.
class Connection {
 public:
  explicit Connection(Config config) : config_(std::move(config)) {}
  ~Connection() { (void)Close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // (Re)opens the pool: parses the connection string, applies MaxConns, MinConns,
  // MaxConnLifetime and MaxConnIdleTime where they are above zero, and pings. A failed
  // attempt leaves no pool.
  errors::Status Connect(const ctx::Context& c);
  // The current pool, or null.
  std::shared_ptr<database::Pool> Pool() const;
  // Closes and drops the pool, if any. Always succeeds.
  errors::Status Close();

  const Config& config() const { return config_; }

 private:
  const Config config_;
  mutable std::shared_mutex mu_;  // guards pool_
  std::shared_ptr<database::Pool> pool_;
};

// A connected Connection, or "failed to establish database connection: <cause>".
errors::Result<std::shared_ptr<Connection>> NewConnection(const ctx::Context& c, const Config& config);

}  // namespace database
