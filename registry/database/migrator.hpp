// The schema-migration runner: applies numbered SQL files from a directory and keeps
// the applied version in a one-row table.
//
// Files are named NNNNNN_name.up.sql / NNNNNN_name.down.sql (any number of digits).
// The version table is schema_migrations(version bigint not null primary key,
// dirty boolean not null) unless another name is given. Each pending file is applied
// in order: the table is first set to (its version, dirty), then the file runs in its
// own transaction that also clears the dirty flag. A failed file leaves the table
// dirty at its version, and Up refuses to run on a dirty database.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/ctx/ctx.hpp"
#include "common/errors/errors.hpp"
#include "registry/database/conn.hpp"

namespace database {

extern const errors::Error ErrNoChange;    // "no pending migrations"
extern const errors::Error ErrNilVersion;  // "no migration applied yet"

struct MigrationFile {
  uint64_t Version = 0;
  std::string Name;  // the part between the version and the direction
  std::filesystem::path Up;
  std::filesystem::path Down;  // may be empty
};

// Lists the migrations of a directory in version order. Files that do not follow the
// naming are ignored; two files for the same version and direction fail.
errors::Result<std::vector<MigrationFile>> ReadMigrations(const std::filesystem::path& dir);

class Migrator {
 public:
  // sourceURL: "file://<directory>". databaseURL: a "postgres://" address whose
  // "x-migrations-table" query entry names the version table; its "search_path" entry
  // names the schema that holds the table (else the session's current schema).
  // Connects and makes sure the version table exists.
  static errors::Result<std::unique_ptr<Migrator>> New(const ctx::Context& c, const std::string& sourceURL,
                                                       const std::string& databaseURL);
  ~Migrator();

  // Applies every pending migration; ErrNoChange when there was none.
  errors::Status Up(const ctx::Context& c);

  struct VersionInfo {
    uint64_t Version = 0;
    bool Dirty = false;
  };
  // The applied version; ErrNilVersion when none was ever applied.
  errors::Result<VersionInfo> Version(const ctx::Context& c);

  // Closes the runner's connection. Idempotent.
  errors::Status Close();

  const std::filesystem::path& Directory() const { return dir_; }
  // The quoted, schema-qualified version table.
  const std::string& Table() const { return table_; }

 private:
  Migrator() = default;
  errors::Status setVersion(const ctx::Context& c, uint64_t version, bool dirty);
  errors::Status lock(const ctx::Context& c);
  errors::Status unlock();
  void rollbackQuietly();

  std::unique_ptr<Conn> conn_;
  std::filesystem::path dir_;
  std::string table_;
  int64_t lockKey_ = 0;
};

}  // namespace database
