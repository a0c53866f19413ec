#include "registry/database/migration.hpp"

#include "registry/database/postgres.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <map>

namespace database {

namespace {

// The try variant answers at once instead of blocking, which leaves waiting and the timeout to the
// loop in acquireLock. Both statements use the same key, so an unlock matches a lock.
const std::string kLockSQL = fmt::format("SELECT pg_try_advisory_lock({})", kMigrationLockKey);
const std::string kUnlockSQL = fmt::format("SELECT pg_advisory_unlock({})", kMigrationLockKey);

}  // namespace

std::unique_ptr<MigrationManager> NewMigrationManager(std::shared_ptr<Connection> conn, MigrationConfig config,
                                                      logger::Logger log) {
  return std::make_unique<MigrationManager>(std::move(conn), std::move(config), std::move(log));
}

// Discard ends the session instead of returning it to the pool, where a held advisory lock would
// stay attached to a reused connection.
MigrationManager::~MigrationManager() {
  // A lock still held here would outlive its use: end the session that holds it.
  if (lockConn_) lockConn_->Discard();
}

errors::Status MigrationManager::Migrate(const ctx::Context& c) {
  log_.Info("Running database migrations",
            {logger::String("directory", config_.MigrationsDir), logger::String("table", config_.MigrationsTable),
             logger::String("schema", config_.MigrationsSchema)});

  // The destructor runs on every return after the lock is taken, failures included. The release
  // result is ignored there.
  struct LockGuard {
    MigrationManager* m = nullptr;
    const ctx::Context* c = nullptr;
    ~LockGuard() {
      if (m != nullptr) (void)m->ReleaseLock(*c);
    }
  } lockGuard;
  // With UseLock off, the guard stays unarmed and nothing is released.
  if (config_.UseLock) {
    if (auto st = acquireLock(c); !st) return st;
    // Set the members, not a temporary guard: a temporary's destructor would release at once.
    lockGuard.m = this;
    lockGuard.c = &c;
  }

  // Declared after the lock guard, so the runner closes before the lock is released.
  auto runner = createMigrator(c);
  if (!runner) return errors::Fail(runner.error());

  if (config_.ValidateOnStart) {
    if (auto st = validateMigrations(c, **runner); !st) return st;
  }

  // ErrNoChange means nothing was pending and counts as success.
  if (auto st = (*runner)->Up(c); !st && !errors::Is(st.error(), ErrNoChange)) {
    log_.Error("Migration failed", {logger::Err(st.error())});
    return errors::Fail(errors::Errorf("migration failed: {}", st.error()));
  }

  // The migrations are already applied, so a failed version lookup is only logged and Migrate
  // still succeeds.
  auto v = (*runner)->Version(c);
  if (!v && !errors::Is(v.error(), ErrNoChange)) {
    log_.Error("Failed to get migration version", {logger::Err(v.error())});
  } else if (v) {
    log_.Info("Migration completed successfully",
              {logger::Uint("version", v->Version), logger::Bool("dirty", v->Dirty)});
  }
  return {};
}

errors::Result<std::unique_ptr<Migrator>> MigrationManager::createMigrator(const ctx::Context& c) {
  const std::string& dir = config_.MigrationsDir;
  std::error_code ec;
  // Only a missing directory is refused here. Other status errors fall through to absolute() and
  // the runner.
  auto status = std::filesystem::status(dir, ec);
  if (status.type() == std::filesystem::file_type::not_found) {
    log_.Warn("Migrations directory does not exist", {logger::String("directory", dir)});
    return errors::Fail(errors::Errorf("migrations directory does not exist: {}", dir));
  }
  auto abs = std::filesystem::absolute(dir, ec);
  if (ec) {
    return errors::Fail(errors::Errorf("failed to get absolute path for migrations: {}", errors::New(ec.message())));
  }
  std::string sourceURL = "file://" + abs.string();

  auto databaseURL = buildDatabaseURL();
  if (!databaseURL) return errors::Fail(databaseURL.error());
  // The table name is appended with "&" because the URL from buildDatabaseURL always carries a
  // query with at least sslmode.
  if (!config_.MigrationsTable.empty()) {
    *databaseURL += "&x-migrations-table=" + text::QueryEscape(config_.MigrationsTable);
  }

  auto runner = Migrator::New(c, sourceURL, *databaseURL);
  if (!runner) return errors::Fail(errors::Errorf("failed to create migrator: {}", runner.error()));
  return runner;
}

errors::Result<std::string> MigrationManager::buildDatabaseURL() const {
  auto pool = conn_ ? conn_->Pool() : nullptr;
  if (!pool) return errors::Fail(errors::New("database connection pool is nil"));
  PoolConfig cfg = pool->Config();
  if (!cfg.Conn) return errors::Fail(errors::New("pool connection config is nil"));
  const ConnConfig& cc = *cfg.Conn;
  // An empty port falls back to 5432.
  std::string url = PostgresURL(cc.User, cc.Password, cc.Host, cc.Port.empty() ? "5432" : cc.Port, cc.Database);
  // std::multimap keeps keys sorted, so the query parameters come out in key order regardless of
  // insertion order.
  std::multimap<std::string, std::string> query;
  if (!config_.MigrationsSchema.empty()) query.emplace("search_path", config_.MigrationsSchema);
  const auto& params = conn_->config().Params;
  auto ssl = params.find("sslmode");
  // sslmode is always sent and defaults to "disable" when the connection settings lack it.
  query.emplace("sslmode", ssl != params.end() ? ssl->second : "disable");
  // The other client settings too (the CA file that verifies the server): the runner's
  // session must pass the same TLS checks as the pools'.
  for (const auto& [key, value] : params) {
    // A search_path among the settings is dropped, so only MigrationsSchema decides it.
    if (key != "sslmode" && key != "search_path") query.emplace(key, value);
  }
  return url + "?" + text::FormQuery(query);
}

errors::Status MigrationManager::validateMigrations(const ctx::Context& c, Migrator& runner) {
  auto v = runner.Version(c);
  if (!v) {
    // A missing version is not an error here: there is no recorded state to validate.
    if (errors::Is(v.error(), ErrNilVersion)) return {};
    return errors::Fail(errors::Errorf("failed to get migration version: {}", v.error()));
  }
  if (v->Dirty) return errors::Fail(errors::New("migrations are in a dirty state, manual fix required"));
  return {};
}

errors::Status MigrationManager::acquireLock(const ctx::Context& c) {
  auto pool = conn_ ? conn_->Pool() : nullptr;
  if (!pool) return errors::Fail(errors::New("database connection pool is nil"));
  auto fail = [&](const errors::Error& err) {
    log_.Error("Failed to acquire migration lock", {logger::Err(err)});
    return errors::Fail(errors::Errorf("failed to acquire migration lock: {}", err));
  };
  // The lock belongs to the session, so the session is kept until ReleaseLock.
  if (!lockConn_) {
    auto session = pool->Acquire(c);
    if (!session) return fail(session.error());
    lockConn_.emplace(std::move(*session));
  }
  // The deadline is taken once. With a zero LockTimeout, a single attempt is made.
  const auto giveUp = std::chrono::steady_clock::now() +
                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(config_.LockTimeout);
  auto pause = std::chrono::milliseconds(50);
  bool told = false;
  errors::Result<bool> locked = false;
  for (;;) {
    auto row = lockConn_->QueryRow(c, kLockSQL);
    locked = row ? row->Bool(0) : errors::Result<bool>(errors::Fail(row.error()));
    // The loop ends on a query error or once the lock is taken. Otherwise it keeps polling.
    if (!locked || *locked) break;
    // Held by another instance: it is migrating (or done, and about to let go).
    const auto left = giveUp - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    if (!told) {
      told = true;
      log_.Info("Waiting for the migration lock held by another instance",
                {logger::Duration("timeout", config_.LockTimeout)});
    }
    // The wait never runs past the deadline. A true result means the context ended, and the
    // session is dropped before failing with the context's error.
    if (c.Wait(std::min<std::chrono::steady_clock::duration>(pause, left))) {
      lockConn_.reset();
      return fail(*c.Err());
    }
    // The pauses grow 50, 100, 200, 400, then stay at 500 ms.
    pause = std::min(pause * 2, std::chrono::milliseconds(500));
  }
  if (!locked) {
    lockConn_.reset();
    return fail(locked.error());
  }
  // Reaching here with false means the deadline passed while another session held the lock.
  if (!*locked) {
    lockConn_.reset();
    log_.Warn("Could not acquire migration lock, another migration might be in progress");
    return errors::Fail(errors::New("could not acquire migration lock, another migration might be in progress"));
  }
  return {};
}

errors::Status MigrationManager::ReleaseLock(const ctx::Context& c) {
  auto pool = conn_ ? conn_->Pool() : nullptr;
  if (!pool) return errors::Fail(errors::New("database connection pool is nil"));
  // A moved-from optional stays engaged, hence the reset that follows. Together they leave
  // lockConn_ empty whatever the outcome.
  std::optional<PooledConn> session = std::move(lockConn_);
  lockConn_.reset();
  auto fail = [&](const errors::Error& err) {
    log_.Error("Failed to release migration lock", {logger::Err(err)});
    // Ending the session releases whatever lock it still holds.
    if (session) session->Discard();
    return errors::Fail(errors::Errorf("failed to release migration lock: {}", err));
  };
  // Without a held session, a fresh one is used. pg_advisory_unlock there returns false, which
  // leads to the "not held" failure.
  if (!session) {
    auto acquired = pool->Acquire(c);
    if (!acquired) return fail(acquired.error());
    session.emplace(std::move(*acquired));
  }
  auto row = session->QueryRow(c, kUnlockSQL);
  errors::Result<bool> unlocked = row ? row->Bool(0) : errors::Result<bool>(errors::Fail(row.error()));
  if (!unlocked) return fail(unlocked.error());
  if (!*unlocked) {
    log_.Warn("Failed to release migration lock: lock was not held");
    return errors::Fail(errors::New("failed to release migration lock: lock was not held"));
  }
  return {};
}

}  // namespace database
