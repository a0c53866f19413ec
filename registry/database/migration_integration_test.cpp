// Schema migration: the runner and MigrationManager against a real PostgreSQL
// (TEST_PG_*); each test works in a database of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "common/logger/logger.hpp"
#include "common/testsupport/testsupport.hpp"
#include "registry/database/migration.hpp"
#include "registry/database/migrator.hpp"
#include "registry/database/postgres.hpp"
#include "registry/database/testing.hpp"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class DatabaseMigrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    svc = testsupport::FromEnvironment();
    if (!svc.havePostgres()) GTEST_SKIP() << "TEST_PG_* not set";
    db = testsupport::CreateDatabase(svc, "database_migration");
    auto c = database::NewConnection(bg, config());
    ASSERT_TRUE(c) << c.error().message();
    conn = *c;
    auto l = logger::NewLoggerTo(false, logger::Config{}, sink);
    ASSERT_TRUE(l);
    log = *l;
    migrations.Write("000001_create_items.up.sql", "CREATE TABLE items (id int PRIMARY KEY, name text);\n");
    migrations.Write("000001_create_items.down.sql", "DROP TABLE items;\n");
    migrations.Write("000002_seed_items.up.sql",
                     "INSERT INTO items VALUES (1, 'one');\nINSERT INTO items VALUES (2, 'two');\n");
    migrations.Write("README.md", "not a migration");
  }
  void TearDown() override {
    // Whatever happened, no log line shows the database password.
    for (const auto& line : sink->Lines()) {
      EXPECT_THAT(line, ::testing::Not(HasSubstr(svc.pgPassword)));
    }
    manager.reset();
    if (conn) (void)conn->Close();
    if (!db.empty()) testsupport::DropDatabase(svc, db);
  }

  database::Config config() const { return database::testing::TestConfig(svc, db); }

  database::MigrationConfig migrationConfig() const {
    database::MigrationConfig m;
    m.MigrationsDir = migrations.path();
    m.MigrationsTable = "schema_migrations";
    m.MigrationsSchema = "public";
    m.ValidateOnStart = true;
    m.UseLock = true;
    return m;
  }

  database::MigrationManager& make(database::MigrationConfig m) {
    manager = database::NewMigrationManager(conn, std::move(m), log);
    return *manager;
  }

  // A pool on a session of its own, for looking at the database from outside.
  std::shared_ptr<database::Pool> observer() {
    auto c = database::NewConnection(bg, config());
    EXPECT_TRUE(c);
    others.push_back(*c);
    return (*c)->Pool();
  }

  std::optional<std::pair<int64_t, bool>> versionRow(const std::string& table = "public.schema_migrations") {
    auto r = conn->Pool()->QueryRow(bg, "SELECT version, dirty FROM " + table);
    if (!r) return std::nullopt;
    return std::make_pair(*r->Int64(0), *r->Bool(1));
  }

  bool tableExists(const std::string& name) {
    auto r = conn->Pool()->QueryRow(bg, "SELECT to_regclass($1) IS NOT NULL", {name});
    return r && *r->Bool(0);
  }

  // Whether another session can take the migration lock right now (it gives it back at once).
  bool lockIsFree() {
    auto p = observer();
    auto session = p->Acquire(bg);
    if (!session) return false;
    auto r = session->QueryRow(bg, "SELECT pg_try_advisory_lock(42)");
    bool free = r && *r->Bool(0);
    if (free) (void)session->Exec(bg, "SELECT pg_advisory_unlock(42)");
    return free;
  }

  std::vector<json::Object> records(std::string_view msg) {
    std::vector<json::Object> out;
    for (auto& r : sink->Records()) {
      if (r.is_object() && r.as_object().contains("msg") && r.as_object().at("msg").as_string() == msg) {
        out.push_back(r.as_object());
      }
    }
    return out;
  }

  testsupport::Services svc;
  std::string db;
  ctx::Context bg = ctx::Context::Background();
  std::shared_ptr<database::Connection> conn;
  std::vector<std::shared_ptr<database::Connection>> others;
  std::shared_ptr<logger::MemorySink> sink = std::make_shared<logger::MemorySink>();
  logger::Logger log = logger::Logger::Nop();
  testsupport::TempDir migrations;
  std::unique_ptr<database::MigrationManager> manager;
};

TEST_F(DatabaseMigrationTest, AppliesPendingFilesOnceAndLogsTheVersion) {
  auto& m = make(migrationConfig());
  auto st = m.Migrate(bg);
  ASSERT_TRUE(st) << st.error().message();

  auto running = records("Running database migrations");
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].at("directory").as_string(), migrations.path());
  EXPECT_EQ(running[0].at("table").as_string(), "schema_migrations");
  EXPECT_EQ(running[0].at("schema").as_string(), "public");
  auto done = records("Migration completed successfully");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].at("version").to_number<int64_t>(), 2);
  EXPECT_EQ(done[0].at("dirty").as_bool(), false);
  EXPECT_EQ(versionRow(), std::make_pair(int64_t{2}, false));

  // Up to date: nothing runs again (the seed rows would collide), the version is logged again.
  sink->Clear();
  st = m.Migrate(bg);
  ASSERT_TRUE(st) << st.error().message();
  done = records("Migration completed successfully");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].at("version").to_number<int64_t>(), 2);
  auto count = conn->Pool()->QueryRow(bg, "SELECT count(*) FROM items");
  ASSERT_TRUE(count);
  EXPECT_EQ(*count->Int64(0), 2);

  // A new file is applied alone.
  migrations.Write("000010_add_column.up.sql", "ALTER TABLE items ADD COLUMN note text;");
  ASSERT_TRUE(m.Migrate(bg));
  EXPECT_EQ(versionRow(), std::make_pair(int64_t{10}, false));
  EXPECT_TRUE(lockIsFree()) << "the lock is released after a successful run";
}

TEST_F(DatabaseMigrationTest, MissingDirectoryFailsWithTheConfiguredPath) {
  auto cfg = migrationConfig();
  cfg.MigrationsDir = "no/such/migrations-dir";
  auto st = make(cfg).Migrate(bg);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "migrations directory does not exist: no/such/migrations-dir");
  auto warn = records("Migrations directory does not exist");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].at("level").as_string(), "warn");
  EXPECT_EQ(warn[0].at("directory").as_string(), "no/such/migrations-dir");
  EXPECT_FALSE(tableExists("public.schema_migrations")) << "no runner was created";
  EXPECT_TRUE(lockIsFree());
}

TEST_F(DatabaseMigrationTest, FailedFileLeavesTheDatabaseDirtyAndLaterRunsRefuse) {
  migrations.Write("000003_broken.up.sql", "CREATE TABLE half_done (x int);\nSELECT 1/0;\n");
  auto cfg = migrationConfig();
  auto st = make(cfg).Migrate(bg);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("migration failed: "));
  EXPECT_THAT(st.error().message(), HasSubstr("000003_broken.up.sql"));
  EXPECT_THAT(st.error().message(), HasSubstr("22012"));
  auto failed = records("Migration failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].at("level").as_string(), "error");

  // The earlier files stay applied, the broken one left nothing behind but the flag.
  EXPECT_EQ(versionRow(), std::make_pair(int64_t{3}, true));
  EXPECT_TRUE(tableExists("items"));
  EXPECT_FALSE(tableExists("half_done"));
  EXPECT_TRUE(lockIsFree()) << "the lock is released after a failed run";

  // Fixing the file does not help: the dirty flag needs a person.
  migrations.Write("000003_broken.up.sql", "CREATE TABLE half_done (x int);\n");
  st = make(cfg).Migrate(bg);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "migrations are in a dirty state, manual fix required");

  // Without the start-up validation the runner itself refuses.
  cfg.ValidateOnStart = false;
  st = make(cfg).Migrate(bg);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("migration failed: database is dirty at version 3"));
  EXPECT_FALSE(tableExists("half_done"));
}

// Instances started together take turns: a start that finds the lock held waits for it,
// up to its bound, and then gives up with the same refusal as a start that does not wait.
TEST_F(DatabaseMigrationTest, LockHeldByAnotherSessionIsWaitedForUpToTheBound) {
  auto other = observer();
  auto holder = other->Acquire(bg);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->Exec(bg, "SELECT pg_advisory_lock(42)"));

  auto shortWait = migrationConfig();
  shortWait.LockTimeout = std::chrono::milliseconds(200);
  auto st = make(shortWait).Migrate(bg);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "could not acquire migration lock, another migration might be in progress");
  EXPECT_FALSE(tableExists("items"));

  // The holder lets go while the next start waits: that start migrates.
  auto longWait = migrationConfig();
  longWait.LockTimeout = std::chrono::seconds(30);
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    (void)holder->Exec(bg, "SELECT pg_advisory_unlock(42)");
  });
  auto waited = make(longWait).Migrate(bg);
  release.join();
  ASSERT_TRUE(waited) << waited.error().message();
  EXPECT_TRUE(tableExists("items"));
  EXPECT_FALSE(records("Waiting for the migration lock held by another instance").empty());
}

TEST_F(DatabaseMigrationTest, LockHeldByAnotherSessionRefusesWithoutTouchingTheSchema) {
  auto other = observer();
  auto holder = other->Acquire(bg);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->Exec(bg, "SELECT pg_advisory_lock(42)"));

  auto& m = make(migrationConfig());
  auto st = m.Migrate(bg);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "could not acquire migration lock, another migration might be in progress");
  auto warn = records("Could not acquire migration lock, another migration might be in progress");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].at("level").as_string(), "warn");
  EXPECT_FALSE(tableExists("public.schema_migrations"));
  EXPECT_FALSE(tableExists("items"));

  // Once the other session lets go, the migration runs.
  ASSERT_TRUE(holder->Exec(bg, "SELECT pg_advisory_unlock(42)"));
  ASSERT_TRUE(m.Migrate(bg));
  EXPECT_TRUE(tableExists("items"));
}

TEST_F(DatabaseMigrationTest, LockIsTakenAndReleasedOnOneSession) {
  auto cfg = config();
  cfg.MinConns = 3;  // other sessions in the pool must not matter
  auto c = database::NewConnection(bg, cfg);
  ASSERT_TRUE(c);
  others.push_back(*c);
  database::MigrationManager m(*c, migrationConfig(), log);

  ASSERT_TRUE(m.acquireLock(bg));
  EXPECT_FALSE(lockIsFree());
  // The session holding the lock is kept out of the pool: no other user of the pool
  // can get it (and unlock it by accident) in the meantime.
  for (int i = 0; i < 5; ++i) {
    auto row = (*c)->Pool()->QueryRow(bg, "SELECT pg_advisory_unlock(42)");
    ASSERT_TRUE(row) << row.error().message();
    EXPECT_FALSE(*row->Bool(0));
  }
  auto st = m.ReleaseLock(bg);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(lockIsFree());

  // Releasing again: nothing is held.
  sink->Clear();
  st = m.ReleaseLock(bg);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to release migration lock: lock was not held");
  ASSERT_EQ(records("Failed to release migration lock: lock was not held").size(), 1u);
}

TEST_F(DatabaseMigrationTest, DatabaseURLCarriesSchemaSSLModeAndTable) {
  auto& m = make(migrationConfig());
  auto url = m.buildDatabaseURL();
  ASSERT_TRUE(url) << url.error().message();
  const std::string prefix = "postgres://postgres:";
  EXPECT_THAT(*url, StartsWith(prefix));
  EXPECT_THAT(*url, HasSubstr("@" + svc.pgHost + ":" + std::to_string(svc.pgPort) + "/" + db +
                              "?search_path=public&sslmode=disable"));
  EXPECT_EQ(url->substr(url->find('?')), "?search_path=public&sslmode=disable");

  auto runner = m.createMigrator(bg);
  ASSERT_TRUE(runner) << runner.error().message();
  EXPECT_EQ((*runner)->Table(), "\"public\".\"schema_migrations\"");

  // Without a schema or an sslmode entry: only sslmode, defaulted.
  auto cfg = config();
  cfg.Params.clear();
  auto c = database::NewConnection(bg, cfg);
  ASSERT_TRUE(c);
  others.push_back(*c);
  auto mc = migrationConfig();
  mc.MigrationsSchema = "";
  database::MigrationManager plain(*c, mc, log);
  auto plainURL = plain.buildDatabaseURL();
  ASSERT_TRUE(plainURL);
  EXPECT_EQ(plainURL->substr(plainURL->find('?')), "?sslmode=disable");

  // The CA file of a verified connection goes along, whatever its path holds; libpq reads
  // it only when sslmode asks for verification, so the runner still connects here.
  cfg = config();
  cfg.Params["sslrootcert"] = "/etc/r&d/ca+1.pem";
  auto withCA = database::NewConnection(bg, cfg);
  ASSERT_TRUE(withCA) << withCA.error().message();
  others.push_back(*withCA);
  database::MigrationManager tls(*withCA, migrationConfig(), log);
  auto tlsURL = tls.buildDatabaseURL();
  ASSERT_TRUE(tlsURL);
  EXPECT_EQ(tlsURL->substr(tlsURL->find('?')), "?search_path=public&sslmode=disable&sslrootcert=%2Fetc%2Fr%26d%2Fca%2B1.pem");
  auto parsed = database::ParseConnString(*tlsURL);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->Keywords.at("sslrootcert"), "/etc/r&d/ca+1.pem");
  auto tlsRunner = tls.createMigrator(bg);
  EXPECT_TRUE(tlsRunner) << tlsRunner.error().message();
}

TEST_F(DatabaseMigrationTest, CustomSchemaAndTableHoldTheMigrations) {
  auto cfg = migrationConfig();
  cfg.MigrationsSchema = "catalogue";
  cfg.MigrationsTable = "registry_versions";
  auto st = make(cfg).Migrate(bg);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(versionRow("catalogue.registry_versions"), std::make_pair(int64_t{2}, false));
  EXPECT_TRUE(tableExists("catalogue.items")) << "the files run with the schema first on the search path";
  EXPECT_FALSE(tableExists("public.schema_migrations"));
}

TEST_F(DatabaseMigrationTest, StepsWithoutAPoolFail) {
  auto& m = make(migrationConfig());
  ASSERT_TRUE(conn->Close());
  EXPECT_EQ(m.buildDatabaseURL().error().message(), "database connection pool is nil");
  EXPECT_EQ(m.acquireLock(bg).error().message(), "database connection pool is nil");
  EXPECT_EQ(m.ReleaseLock(bg).error().message(), "database connection pool is nil");
  EXPECT_EQ(m.Migrate(bg).error().message(), "database connection pool is nil");
}

TEST_F(DatabaseMigrationTest, RunnerReportsNoVersionAndNoChange) {
  testsupport::TempDir empty;
  auto& m = make(migrationConfig());
  auto url = m.buildDatabaseURL();
  ASSERT_TRUE(url);
  auto runner = database::Migrator::New(bg, "file://" + empty.path(), *url + "&x-migrations-table=versions");
  ASSERT_TRUE(runner) << runner.error().message();
  auto v = (*runner)->Version(bg);
  ASSERT_FALSE(v);
  EXPECT_TRUE(errors::Is(v.error(), database::ErrNilVersion));
  auto up = (*runner)->Up(bg);
  ASSERT_FALSE(up);
  EXPECT_TRUE(errors::Is(up.error(), database::ErrNoChange));

  // A fresh database with no files passes validation and migrates to nothing.
  auto cfg = migrationConfig();
  cfg.MigrationsDir = empty.path();
  EXPECT_TRUE(make(cfg).Migrate(bg));

  auto applied = database::Migrator::New(bg, "file://" + migrations.path(), *url + "&x-migrations-table=versions");
  ASSERT_TRUE(applied);
  ASSERT_TRUE((*applied)->Up(bg));
  v = (*applied)->Version(bg);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Version, 2u);
  EXPECT_FALSE(v->Dirty);
  EXPECT_TRUE(errors::Is((*applied)->Up(bg).error(), database::ErrNoChange));
}

}  // namespace

// The lock must stay held while the files run and be given back exactly once afterwards.
TEST_F(DatabaseMigrationTest, LockIsHeldWhileFilesRunAndReleasedOnce) {
  // Runs on the runner's own session: taking lock 42 there succeeds only if Migrate let it go.
  migrations.Write("000003_check_lock.up.sql",
                   "DO $$ BEGIN IF pg_try_advisory_lock(42) THEN RAISE EXCEPTION 'lock 42 was free'; END IF; END $$;\n");
  migrations.Write("000003_check_lock.down.sql", "SELECT 1;\n");
  auto& m = make(migrationConfig());
  auto st = m.Migrate(bg);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(records("Failed to release migration lock: lock was not held").empty());
  EXPECT_TRUE(lockIsFree());
}
