// Database settings, filled from the "database.*" keys.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

namespace database {

struct Config {
  std::string URL;
  std::string User;
  std::string Password;
  std::string Host;
  int Port = 0;
  std::string Name;
  std::string Schema;
  int32_t MaxConns = 0;
  int32_t MinConns = 0;
  std::chrono::nanoseconds MaxConnLifetime{0};
  std::chrono::nanoseconds MaxConnIdleTime{0};
  std::chrono::nanoseconds HealthCheckPeriod{0};
  std::map<std::string, std::string> Params;  // extra connection parameters ("sslmode")
  std::chrono::nanoseconds MaxIdleTime{0};
  std::chrono::nanoseconds MaxLifetime{0};
  std::chrono::nanoseconds CommandTimeout{0};
  // Bounds that make requests fail fast while PostgreSQL is unreachable or hangs:
  // opening a connection, waiting for a pooled one, and the server-side statement limit
  // (zero: none). The pool gives up on a silent server a little after StatementTimeout.
  std::chrono::nanoseconds ConnectTimeout{0};
  std::chrono::nanoseconds AcquireTimeout{0};
  std::chrono::nanoseconds StatementTimeout{0};
  // The pool that serves requests ("database.max_conns", "database.max_conn_idle_time",
  // "database.max_conn_lifetime"); the fields above without "Serving" size the start-up
  // connection that runs the migrations. Zero: 100 connections, 30 minutes idle, 1 hour.
  int32_t ServingMaxConns = 0;
  std::chrono::nanoseconds ServingMaxConnIdleTime{0};
  std::chrono::nanoseconds ServingMaxConnLifetime{0};
};

struct MigrationConfig {
  std::string MigrationsDir;
  std::string MigrationsTable;
  std::string MigrationsSchema;
  bool ValidateOnStart = false;
  bool UseLock = false;
  // How long a start that finds the lock held waits for it ("database.migration_lock_timeout");
  // zero: it gives up at once.
  std::chrono::nanoseconds LockTimeout{0};
};

}  // namespace database
