// The connection pool, the executor interface the query layer runs on, transactions
// and statement tracing.
//
//   auto pool = database::NewPool(ctx, cfg);                   // opens nothing yet
//   auto n = (*pool)->Exec(ctx, "UPDATE t SET a = $1 WHERE id = $2", {"x", id});
//   auto row = (*pool)->QueryRow(ctx, "SELECT name FROM t WHERE id = $1", {id});
//   if (!row && errors::Is(row.error(), database::ErrNoRows)) ...
//   auto tx = (*pool)->Begin(ctx);  ... tx->Commit(ctx);       // rolled back if dropped
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/ctx/ctx.hpp"
#include "common/errors/errors.hpp"
#include "registry/database/conn.hpp"
#include "registry/database/param.hpp"
#include "registry/database/rows.hpp"

namespace database {

extern const errors::Error ErrPoolClosed;        // "pool is closed"
extern const errors::Error ErrTxClosed;          // "transaction already ended"
extern const errors::Error ErrTxCommitRollback;  // "commit ended in a rollback: the transaction had failed"
extern const errors::Error ErrAcquireTimeout;    // "timed out waiting for a database connection"

// Runs statements: the pool, an acquired connection and a transaction all provide it.
class Executor {
 public:
  virtual ~Executor() = default;
  // Runs a statement; returns the number of rows it affected (0 when the command reports none).
  virtual errors::Result<int64_t> Exec(const ctx::Context& c, std::string_view sql, const Params& params = {}) = 0;
  // Runs a statement and returns all its rows.
  virtual errors::Result<Rows> Query(const ctx::Context& c, std::string_view sql, const Params& params = {}) = 0;
  // Runs a statement and returns its first row, or ErrNoRows when it returned none.
  virtual errors::Result<Row> QueryRow(const ctx::Context& c, std::string_view sql, const Params& params = {}) = 0;
  // QueryRow for a short read-only statement (a row by its key). Inside a request's
  // coroutine the pool sends the lookups that the requests of one thread make at about
  // the same time as one pipeline on one connection: one round trip for all of them.
  // Elsewhere (a transaction, a plain thread) the same as QueryRow.
  virtual errors::Result<Row> LookupRow(const ctx::Context& c, std::string_view sql, const Params& params = {}) {
    return QueryRow(c, sql, params);
  }
};

// One statement as the tracing hook sees it.
struct TraceEvent {
  std::string_view SQL;
  const Params* Args = nullptr;
  std::chrono::nanoseconds Duration{0};
  std::optional<errors::Error> Err;  // empty on success
  std::string CommandTag;            // "SELECT 1", "UPDATE 3" on success
  int BackendPID = 0;
};

// Called after every statement that runs through the pool (including those inside
// transactions). Must not block for long: it runs on the statement's thread.
using Tracer = std::function<void(const ctx::Context&, const TraceEvent&)>;

struct PoolConfig {
  // The connection settings; empty only in a hand-built configuration.
  std::optional<ConnConfig> Conn;
  int32_t MaxConns = 4;
  int32_t MinConns = 0;
  std::chrono::nanoseconds MaxConnLifetime = std::chrono::hours(1);
  std::chrono::nanoseconds MaxConnIdleTime = std::chrono::minutes(30);
  // How often idle connections are checked against the limits and MinConns is restored.
  std::chrono::nanoseconds HealthCheckPeriod = std::chrono::minutes(1);
  // The longest Acquire waits for a connection, opening one included (zero: as long as the
  // caller's context allows), so that callers fail fast while the server is unreachable.
  std::chrono::nanoseconds AcquireTimeout{0};
  Tracer Trace;
};

// Parses a connection string into pool settings: the client defaults above, then the
// pool_* entries of the connection string.
errors::Result<PoolConfig> ParsePoolConfig(std::string_view connString);

struct PoolStats {
  int32_t Total = 0;     // open or opening connections
  int32_t Idle = 0;      // waiting in the pool
  int32_t Acquired = 0;  // handed out
  int32_t MaxConns = 0;
};

class Pool;
struct PoolImpl;

// A connection taken from the pool; goes back (or is closed when unhealthy) on destruction.
class PooledConn : public Executor {
 public:
  PooledConn() = default;
  PooledConn(PooledConn&&) noexcept;
  PooledConn& operator=(PooledConn&&) noexcept;
  ~PooledConn() override;

  errors::Result<int64_t> Exec(const ctx::Context& c, std::string_view sql, const Params& params = {}) override;
  errors::Result<Rows> Query(const ctx::Context& c, std::string_view sql, const Params& params = {}) override;
  errors::Result<Row> QueryRow(const ctx::Context& c, std::string_view sql, const Params& params = {}) override;
  // Runs a script of statements without parameters (simple protocol).
  errors::Status ExecScript(const ctx::Context& c, std::string_view sql);

  // Gives the connection back now.
  void Release();
  // Closes the connection instead of giving it back (ends its session and whatever the
  // session holds, such as advisory locks).
  void Discard();
  bool Valid() const { return conn_ != nullptr; }
  database::Conn* Raw() const { return conn_.get(); }

 private:
  friend class Pool;
  friend class Tx;
  PooledConn(std::shared_ptr<PoolImpl> pool, std::unique_ptr<database::Conn> conn);
  std::shared_ptr<PoolImpl> pool_;
  std::unique_ptr<database::Conn> conn_;
};

// A transaction on one pooled connection. Belongs to one task. Rolled back when
// destroyed without Commit or Rollback.
class Tx : public Executor {
 public:
  Tx(Tx&&) noexcept = default;
  Tx& operator=(Tx&&) noexcept;
  ~Tx() override;

  errors::Result<int64_t> Exec(const ctx::Context& c, std::string_view sql, const Params& params = {}) override;
  errors::Result<Rows> Query(const ctx::Context& c, std::string_view sql, const Params& params = {}) override;
  errors::Result<Row> QueryRow(const ctx::Context& c, std::string_view sql, const Params& params = {}) override;

  errors::Status Commit(const ctx::Context& c);
  errors::Status Rollback(const ctx::Context& c);

 private:
  friend class Pool;
  explicit Tx(PooledConn conn) : conn_(std::move(conn)) {}
  void finish();
  PooledConn conn_;
  bool done_ = false;
};

// Connections are opened on first use, up to MaxConns; a caller that finds the pool
// full waits (cancellably) for a connection to come back. Safe for concurrent use.
class Pool : public Executor {
 public:
  ~Pool() override;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  errors::Result<PooledConn> Acquire(const ctx::Context& c);
  errors::Result<int64_t> Exec(const ctx::Context& c, std::string_view sql, const Params& params = {}) override;
  errors::Result<Rows> Query(const ctx::Context& c, std::string_view sql, const Params& params = {}) override;
  errors::Result<Row> QueryRow(const ctx::Context& c, std::string_view sql, const Params& params = {}) override;
  errors::Result<Row> LookupRow(const ctx::Context& c, std::string_view sql, const Params& params = {}) override;
  errors::Result<Tx> Begin(const ctx::Context& c);
  // Checks that a connection can be had and answers (Conn::Ping: a server that does not
  // answer before c ends costs the session, never a wait on a cancel request).
  errors::Status Ping(const ctx::Context& c);
  // Closes idle connections now and the others when they come back; later calls fail
  // with ErrPoolClosed. Idempotent.
  void Close();

  // A copy of the settings the pool was made with.
  PoolConfig Config() const;
  PoolStats Stat() const;

 private:
  friend errors::Result<std::shared_ptr<Pool>> NewPool(const ctx::Context&, PoolConfig);
  explicit Pool(std::shared_ptr<PoolImpl> impl);
  std::shared_ptr<PoolImpl> impl_;
};

// Makes a pool; no connection is opened here. Fails on inconsistent limits.
errors::Result<std::shared_ptr<Pool>> NewPool(const ctx::Context& c, PoolConfig cfg);

}  // namespace database
