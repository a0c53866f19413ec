// One PostgreSQL connection over libpq, and the parsing of connection strings.
//
// Every wait (connecting, a running statement) takes a Context. libpq runs in
// non-blocking mode: inside a request's coroutine a wait on the session's socket
// suspends the coroutine on the I/O thread's event loop (ctx/suspend.hpp); on a plain
// thread it polls the socket together with a wake-up descriptor that the context's
// done-callback signals. Host names are resolved off the calling thread (common/resolve)
// and handed to libpq as hostaddr, since libpq's own lookup blocks.
//
// Cancellation, the same for every statement (single, script, pipelined batch, ping):
// when the caller's context ends while a statement runs, the call returns the context's
// error at once and the session is given up: its socket is closed there and then, and the
// connection is never reused. The server notices the closed socket within
// client_connection_check_interval (1 s, set for every session) while the statement runs,
// or at once if it is waiting for the client, and ends the statement and rolls back its
// transaction. A server that does not answer within ConnConfig::ResponseTimeout is given
// up the same way.
//
// Why not a cancel request: libpq 15 sends it with PQcancel, which opens a new connection
// to the server and waits for its reply with no bound; against a hung server or a network
// partition that wait never ends, and on an I/O thread it froze every connection of that
// thread. The cancel key it needs is not exposed, so the event loop cannot send the packet
// itself. Measured on the 2-core development machine under load (20 rounds, loopback):
// PQcancel held its thread 33 ms on average even against a healthy server (the server
// starts a process for the request), opening a session took 61 ms. So giving the session
// up costs the next caller about twice a cancel request, paid only when a request really
// ends mid-statement, and it holds no thread at all, healthy server or not.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/ctx/ctx.hpp"
#include "common/errors/errors.hpp"
#include "registry/database/param.hpp"
#include "registry/database/rows.hpp"

struct pg_conn;

namespace database {

// Connection settings parsed from a connection string.
struct ConnConfig {
  std::string Host;  // host name, address or socket directory (several joined by ',')
  std::string Port;  // "5432" (several joined by ',')
  std::string Database;
  std::string User;
  std::string Password;
  // Other client settings: sslmode, connect_timeout, application_name, ...
  std::map<std::string, std::string> Keywords;
  // Server settings sent at session start: search_path, statement_timeout, ...
  std::map<std::string, std::string> RuntimeParams;
  // Pool limits given in the connection string (pool_max_conns, pool_min_conns,
  // pool_max_conn_lifetime, pool_max_conn_idle_time, pool_health_check_period).
  std::map<std::string, std::string> PoolParams;
  // The longest wait for the server's answer to a statement before the session is given
  // up as unresponsive (a server that hangs rather than refuses); zero waits as long as
  // the caller's context allows. Kept above the server-side statement_timeout, so that it
  // fires only when the server itself stopped answering.
  std::chrono::nanoseconds ResponseTimeout{0};
};

// Parses "postgres://user:password@host:port/dbname?key=value&..." (user, password,
// database name and query values percent-decoded) or the "key=value key=value" form.
// Query keys that the client does not know become runtime parameters. Error texts never
// contain the password.
errors::Result<ConnConfig> ParseConnString(std::string_view connString);

// The connection was found broken or closed and cannot run statements.
extern const errors::Error ErrConnBroken;  // "connection is closed or broken"
// Opening a session failed the TLS verification that sslmode asks for: the server's
// certificate is not signed by the trusted CA (sslrootcert), does not name the host, or the
// CA file is missing or unreadable. Waiting does not change that; the connection error
// keeps this value in its chain and libpq's own text as its message.
extern const errors::Error ErrCertificateRejected;  // "server certificate not accepted"
// The server did not answer a statement within ConnConfig::ResponseTimeout; the session
// is given up.
extern const errors::Error ErrServerUnresponsive;  // "server did not answer in time"

// One statement of a batch sent with Conn::ExecPipelined.
struct PipelineItem {
  std::string_view SQL;
  const Params* Args = nullptr;
  // The statement's outcome, once it has one.
  std::optional<errors::Result<ResultPtr>> Result;
  // Not run: an earlier statement of the same batch failed. It may be sent again.
  bool Aborted = false;
  // Set by whoever owns SQL and Args when it stops waiting: from then on neither is read
  // and the statement is not sent.
  bool Gone = false;
};

class Conn {
 public:
  using Clock = std::chrono::steady_clock;

  // Opens a session. The session time zone is UTC and the client encoding UTF8.
  static errors::Result<std::unique_ptr<Conn>> Connect(const ctx::Context& c, const ConnConfig& cfg);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs one statement with positional parameters. The statement is prepared on this
  // connection the first time its text is seen and reused afterwards.
  errors::Result<ResultPtr> ExecPrepared(const ctx::Context& c, std::string_view sql, const Params& params);
  // Sends the items' statements (prepared as ExecPrepared does) in one pipeline ending in
  // one Sync, so that they share one round trip, and sets each item's Result or Aborted.
  // The statements run in one implicit transaction: only read-only statements may be
  // batched, since a failure rolls back what came before it in the batch. Fails, leaving
  // the items without results, when the session fails or c ends (the session is then
  // given up, as for any statement).
  errors::Status ExecPipelined(const ctx::Context& c, std::span<PipelineItem* const> items);
  // Runs a script of one or more statements without parameters (simple protocol).
  errors::Result<ResultPtr> ExecScript(const ctx::Context& c, std::string_view sql);
  // An empty statement: success when the server answers.
  errors::Status Ping(const ctx::Context& c);

  // Quotes an identifier ("schema", "table") for SQL assembled from configured names.
  errors::Result<std::string> QuoteIdentifier(std::string_view name) const;

  // Open and not marked broken.
  bool Usable() const;
  // Usable and outside any transaction: fit to go back to a pool.
  bool Healthy() const;
  // Looks, without waiting, whether the server sent anything while the connection sat
  // idle: false (and the connection marked broken) when it did, which is how a restart or
  // an administrator's termination shows, so that a pool never hands out a connection
  // whose first statement must fail.
  bool StillOpen();
  // Inside a transaction block (possibly a failed one).
  bool InTransaction() const;
  int BackendPID() const;
  Clock::time_point CreatedAt() const { return createdAt_; }
  size_t PreparedCount() const { return statements_.size(); }

 private:
  struct Wake;
  Conn(pg_conn* conn, std::shared_ptr<Wake> wake);
  template <class Send>
  errors::Result<ResultPtr> run(const ctx::Context& c, Send&& send);
  // Ends the session at once (the caller stopped waiting, or the server stopped
  // answering) and returns why, for the caller to fail with.
  errors::Error giveUp(errors::Error why);
  errors::Error connError(std::string_view what);
  // When a statement sent now must have been answered (ResponseTimeout), or never.
  Clock::time_point answerDeadline() const;
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // Statement text -> server-side prepared statement name; looked up by the caller's
  // text without copying it.
  using Statements = std::unordered_map<std::string, std::string, TextHash, std::equal_to<>>;
  // The prepared statement for sql, preparing it on the server the first time.
  errors::Result<Statements::iterator> prepare(const ctx::Context& c, std::string_view sql);

  pg_conn* conn_ = nullptr;
  std::shared_ptr<Wake> wake_;
  bool broken_ = false;
  std::chrono::nanoseconds responseTimeout_{0};
  Clock::time_point createdAt_;
  Statements statements_;
  uint64_t statementSeq_ = 0;
};

}  // namespace database
