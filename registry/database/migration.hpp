// Brings the schema up to date at start-up from the migration directory, one registry
// instance at a time (PostgreSQL advisory lock 42).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/ctx/ctx.hpp"
#include "common/errors/errors.hpp"
#include "common/logger/logger.hpp"
#include "registry/database/config.hpp"
#include "registry/database/migrator.hpp"
#include "registry/database/pool.hpp"
#include "registry/database/postgres.hpp"

namespace database {

// The advisory lock key that serialises migrations across processes.
inline constexpr int64_t kMigrationLockKey = 42;

class MigrationManager {
 public:
  MigrationManager(std::shared_ptr<Connection> conn, MigrationConfig config, logger::Logger log)
      : conn_(std::move(conn)), config_(std::move(config)), log_(std::move(log)) {}
  ~MigrationManager();
  MigrationManager(const MigrationManager&) = delete;
  MigrationManager& operator=(const MigrationManager&) = delete;

  // Applies the pending migrations: takes the lock (when UseLock), creates the runner,
  // validates (when ValidateOnStart), applies, logs the resulting version; the runner is
  // closed and the lock released on every way out.
  errors::Status Migrate(const ctx::Context& c);
  // Releases the advisory lock on the session that took it.
  errors::Status ReleaseLock(const ctx::Context& c);

  // The steps of Migrate, callable alone.
  // Takes the advisory lock, waiting up to the configured LockTimeout while another
  // session holds it (instances started together take turns instead of failing); the
  // session that holds it stays reserved until ReleaseLock.
  errors::Status acquireLock(const ctx::Context& c);
  errors::Result<std::unique_ptr<Migrator>> createMigrator(const ctx::Context& c);
  // The runner's database address, with search_path, sslmode ("disable" when unset) and
  // the configuration's other client settings (sslrootcert) in its query, form-encoded.
  errors::Result<std::string> buildDatabaseURL() const;
  errors::Status validateMigrations(const ctx::Context& c, Migrator& runner);

 private:
  std::shared_ptr<Connection> conn_;  // shared, not owned
  MigrationConfig config_;
  logger::Logger log_;
  // The pooled session that holds the advisory lock between acquireLock and ReleaseLock.
  std::optional<PooledConn> lockConn_;
};

std::unique_ptr<MigrationManager> NewMigrationManager(std::shared_ptr<Connection> conn, MigrationConfig config,
                                                      logger::Logger log);

}  // namespace database
