// Test helper: a throwaway database with the real schema migrations applied, and the
// shared pool over it. For integration tests only (needs TEST_PG_*).
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "common/ctx/ctx.hpp"
#include "common/logger/logger.hpp"
#include "common/testsupport/testsupport.hpp"
#include "registry/database/migration.hpp"
#include "registry/database/pool.hpp"
#include "registry/database/postgres.hpp"
#include "registry/database/testing.hpp"

namespace gen::testing {

class MigratedDatabase {
 public:
  // Creates the database and applies registry/database/schema through the migration
  // manager. Throws on failure; check Available() first.
  explicit MigratedDatabase(const std::string& prefix) : svc_(testsupport::FromEnvironment()) {
    if (!svc_.havePostgres()) return;
    name_ = testsupport::CreateDatabase(svc_, prefix);
    config_ = database::testing::TestConfig(svc_, name_);

    auto bg = ctx::Context::Background();
    auto conn = database::NewConnection(bg, config_);
    if (!conn) throw std::runtime_error("connect: " + conn.error().message());
    database::MigrationConfig mc;
    mc.MigrationsDir = testsupport::SourceDir() + "/registry/database/schema";
    mc.MigrationsTable = "schema_migrations";
    mc.ValidateOnStart = true;
    mc.UseLock = true;
    auto mm = database::NewMigrationManager(*conn, mc, logger::Logger::Nop());
    if (auto st = mm->Migrate(bg); !st) throw std::runtime_error("migrate: " + st.error().message());
    mm.reset();
    (void)(*conn)->Close();

    pool_ = database::NewPostgresPool(config_, logger::Logger::Nop(), false);
  }

  ~MigratedDatabase() {
    if (pool_) pool_->Close();
    pool_.reset();
    if (!name_.empty()) testsupport::DropDatabase(svc_, name_);
  }

  MigratedDatabase(const MigratedDatabase&) = delete;
  MigratedDatabase& operator=(const MigratedDatabase&) = delete;

  bool Available() const { return pool_ != nullptr; }
  const std::shared_ptr<database::Pool>& Pool() const { return pool_; }
  const database::Config& Config() const { return config_; }
  const testsupport::Services& Services() const { return svc_; }
  // Runs SQL through psql on this database and returns its output.
  std::string Psql(const std::string& sql) const { return testsupport::Psql(svc_, sql, name_); }

 private:
  testsupport::Services svc_;
  std::string name_;
  database::Config config_;
  std::shared_ptr<database::Pool> pool_;
};

}  // namespace gen::testing
