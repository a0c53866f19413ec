#include "registry/database/migrator.hpp"

#include <fmt/format.h>
#include <libpq-fe.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>

namespace database {

// Callers test for these with errors::Is: Up returns ErrNoChange when no file was newer than the
// recorded version, and Version returns ErrNilVersion when the table has no row.
const errors::Error ErrNoChange = errors::New("no pending migrations");
const errors::Error ErrNilVersion = errors::New("no migration applied yet");

namespace {

// Used unless the database address carries a non-empty x-migrations-table option.
constexpr std::string_view kDefaultTable = "schema_migrations";
// The longest a rollback or unlock may take after a failed or cancelled run.
constexpr auto kCleanupTimeout = std::chrono::seconds(5);

// Splits "NNN_name.up.sql" into its parts; false when the name does not follow the pattern.
bool parseFileName(const std::string& file, uint64_t& version, std::string& name, bool& up) {
  std::string_view s = file;
  if (s.ends_with(".up.sql")) {
    up = true;
    // ".up.sql" is 7 characters and ".down.sql" is 9, so "000010_add_column.up.sql" leaves
    // "000010_add_column".
    s.remove_suffix(7);
  } else if (s.ends_with(".down.sql")) {
    up = false;
    s.remove_suffix(9);
  } else {
    return false;
  }
  size_t us = s.find('_');
  // A name with no underscore, or one that starts with it, is skipped rather than failing, as
  // "README.md" is.
  if (us == 0 || us == std::string_view::npos) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + us, version);
  // Everything before the first underscore must be digits: "000010" gives 10, while "1a_x.up.sql"
  // is rejected because p stops short of the underscore.
  if (ec != std::errc() || p != s.data() + us) return false;
  name = std::string(s.substr(us + 1));
  return true;
}

// A stable lock key for one version table, distinct from the registry's own key 42.
int64_t lockKeyFor(std::string_view schema, std::string_view table) {
  // Mixes "migrations:", schema, "." and table byte by byte (xor, then multiply) and reinterprets
  // the 64-bit result as signed, so one table always maps to one key.
  uint64_t h = 14695981039346656037ull;
  auto mix = [&h](std::string_view s) {
    for (unsigned char c : s) {
      h ^= c;
      h *= 1099511628211ull;
    }
  };
  mix("migrations:");
  mix(schema);
  mix(".");
  mix(table);
  auto key = static_cast<int64_t>(h);
  // Never 42, so a runner does not contend with the key MigrationManager holds around the whole
  // run.
  return key == 42 ? 43 : key;
}

bool blank(std::string_view s) {
  // Also true for an empty string, so an empty or whitespace-only file is recorded without running
  // SQL.
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
}

}  // namespace

errors::Result<std::vector<MigrationFile>> ReadMigrations(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return errors::Fail(errors::Errorf("failed to read migrations directory {}: {}", dir.string(), ec.message()));
  // The map keeps versions in ascending order, which is the order Up applies them in.
  std::map<uint64_t, MigrationFile> byVersion;
  for (const auto& entry : it) {
    std::error_code fec;
    // A stat error lands in fec and the entry is simply skipped.
    if (!entry.is_regular_file(fec)) continue;
    uint64_t version = 0;
    std::string name;
    bool up = false;
    std::string file = entry.path().filename().string();
    if (!parseFileName(file, version, name, up)) continue;
    // Versions are stored through static_cast<int64_t> in a bigint column, so larger ones are
    // refused here.
    if (version > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return errors::Fail(errors::Errorf("migration version out of range: {}", file));
    }
    MigrationFile& m = byVersion[version];
    m.Version = version;
    std::filesystem::path& slot = up ? m.Up : m.Down;
    // "1_a.up.sql" and "01_b.up.sql" both parse to version 1 and fail here.
    if (!slot.empty()) {
      return errors::Fail(errors::Errorf("duplicate migration file: {} and {}", slot.filename().string(), file));
    }
    slot = entry.path();
    // The up file's name wins over the down file's.
    if (up || m.Name.empty()) m.Name = name;
  }
  std::vector<MigrationFile> out;
  for (auto& [v, m] : byVersion) {
    // A version with only a down file is dropped.
    if (!m.Up.empty()) out.push_back(std::move(m));
  }
  return out;
}

errors::Result<std::unique_ptr<Migrator>> Migrator::New(const ctx::Context& c, const std::string& sourceURL,
                                                        const std::string& databaseURL) {
  constexpr std::string_view fileScheme = "file://";
  if (!sourceURL.starts_with(fileScheme)) {
    return errors::Fail(errors::New("unsupported migration source: expected a file:// address"));
  }
  std::unique_ptr<Migrator> m(new Migrator());
  m->dir_ = sourceURL.substr(fileScheme.size());
  std::error_code ec;
  if (!std::filesystem::is_directory(m->dir_, ec)) {
    return errors::Fail(errors::Errorf("failed to open migration source: {} is not a directory", m->dir_.string()));
  }

  if (!databaseURL.starts_with("postgres://") && !databaseURL.starts_with("postgresql://")) {
    return errors::Fail(errors::New("unsupported migration database: expected a postgres:// address"));
  }
  auto cfg = ParseConnString(databaseURL);
  if (!cfg) return errors::Fail(cfg.error());
  std::string table(kDefaultTable);
  // Runner options ("x-...") are not server settings.
  for (auto it = cfg->RuntimeParams.begin(); it != cfg->RuntimeParams.end();) {
    if (it->first.starts_with("x-")) {
      if (it->first == "x-migrations-table" && !it->second.empty()) table = it->second;
      // Every x- option is removed so none is sent to the server as a setting.
      it = cfg->RuntimeParams.erase(it);
    } else {
      ++it;
    }
  }
  std::string schema;
  if (auto it = cfg->RuntimeParams.find("search_path"); it != cfg->RuntimeParams.end()) {
    // Only the first entry counts, trimmed and unquoted once: "\"catalogue\", public" gives
    // catalogue.
    std::string_view first = std::string_view(it->second).substr(0, it->second.find(','));
    first = text::TrimSpace(first);
    if (first.size() >= 2 && first.front() == '"' && first.back() == '"') first = first.substr(1, first.size() - 2);
    schema = std::string(first);
  }

  auto conn = Conn::Connect(c, *cfg);
  if (!conn) return errors::Fail(conn.error());
  m->conn_ = std::move(*conn);

  if (schema.empty()) {
    auto r = m->conn_->ExecPrepared(c, "SELECT current_schema()", {});
    if (!r) return errors::Fail(r.error());
    Row row(*r, 0);
    // No row or a null means no schema on the path exists, and New fails.
    if (PQntuples(r->get()) == 0 || row.IsNull(0)) {
      return errors::Fail(errors::New("no schema selected for the migrations table"));
    }
    schema = std::string(row.Value(0));
  }
  auto qs = m->conn_->QuoteIdentifier(schema);
  if (!qs) return errors::Fail(qs.error());
  auto qt = m->conn_->QuoteIdentifier(table);
  if (!qt) return errors::Fail(qt.error());
  // Both parts are quoted by the connection, e.g. "public"."schema_migrations".
  m->table_ = *qs + "." + *qt;
  m->lockKey_ = lockKeyFor(schema, table);

  // Two runners that start together create the schema and table one after the other.
  if (auto st = m->lock(c); !st) return errors::Fail(st.error());
  auto ensure = [&]() -> errors::Status {
    auto exists = m->conn_->ExecPrepared(c, "SELECT EXISTS (SELECT 1 FROM pg_namespace WHERE nspname = $1)", {schema});
    if (!exists) return errors::Fail(exists.error());
    if (!*Row(*exists, 0).Bool(0)) {
      if (auto r = m->conn_->ExecScript(c, "CREATE SCHEMA IF NOT EXISTS " + *qs); !r) return errors::Fail(r.error());
    }
    auto r = m->conn_->ExecScript(c, "CREATE TABLE IF NOT EXISTS " + m->table_ +
                                         " (version bigint NOT NULL PRIMARY KEY, dirty boolean NOT NULL)");
    if (!r) return errors::Fail(r.error());
    return {};
  };
  auto st = ensure();
  (void)m->unlock();
  if (!st) return errors::Fail(errors::Errorf("failed to create migrations table: {}", st.error()));
  return m;
}

Migrator::~Migrator() { (void)Close(); }

errors::Status Migrator::Close() {
  conn_.reset();
  return {};
}

errors::Status Migrator::lock(const ctx::Context& c) {
  // Waits for a concurrent runner on the same table; the wait ends with the context.
  auto r = conn_->ExecPrepared(c, "SELECT pg_advisory_lock($1)", {lockKey_});
  if (!r) return errors::Fail(errors::Errorf("failed to lock migrations table: {}", r.error()));
  return {};
}

void Migrator::rollbackQuietly() {
  // Does nothing outside a transaction, so it is harmless after a failed BEGIN.
  if (!conn_->InTransaction()) return;
  // Runs even when the caller's context has ended, bounded by its own timeout.
  auto [rc, cancel] = ctx::WithTimeout(ctx::Context::Background(), kCleanupTimeout);
  ctx::ScopedCancel guard(cancel);
  (void)conn_->ExecScript(rc, "ROLLBACK");
}

errors::Status Migrator::unlock() {
  // With no connection or an unusable one, returns success without a query.
  if (!conn_ || !conn_->Usable()) return {};
  // The caller's context may be the reason we stop; the unlock still gets its chance.
  auto [uc, cancel] = ctx::WithTimeout(ctx::Context::Background(), kCleanupTimeout);
  ctx::ScopedCancel guard(cancel);
  auto r = conn_->ExecPrepared(uc, "SELECT pg_advisory_unlock($1)", {lockKey_});
  if (!r) return errors::Fail(errors::Errorf("failed to unlock migrations table: {}", r.error()));
  return {};
}

errors::Result<Migrator::VersionInfo> Migrator::Version(const ctx::Context& c) {
  if (!conn_) return errors::Fail(ErrConnBroken);
  // At most one row exists because setVersion deletes before it inserts.
  auto r = conn_->ExecPrepared(c, "SELECT version, dirty FROM " + table_ + " LIMIT 1", {});
  if (!r) return errors::Fail(r.error());
  if (PQntuples(r->get()) == 0) return errors::Fail(ErrNilVersion);
  Row row(*r, 0);
  auto v = row.Int64(0);
  if (!v) return errors::Fail(v.error());
  auto d = row.Bool(1);
  if (!d) return errors::Fail(d.error());
  return VersionInfo{static_cast<uint64_t>(*v), *d};
}

errors::Status Migrator::setVersion(const ctx::Context& c, uint64_t version, bool dirty) {
  // Delete and insert commit together; on any failure rollbackQuietly undoes both.
  if (auto r = conn_->ExecScript(c, "BEGIN"); !r) return errors::Fail(r.error());
  auto step = [&]() -> errors::Status {
    if (auto r = conn_->ExecPrepared(c, "DELETE FROM " + table_, {}); !r) return errors::Fail(r.error());
    auto r = conn_->ExecPrepared(c, "INSERT INTO " + table_ + " (version, dirty) VALUES ($1, $2)",
                                 {static_cast<int64_t>(version), dirty});
    if (!r) return errors::Fail(r.error());
    if (auto cr = conn_->ExecScript(c, "COMMIT"); !cr) return errors::Fail(cr.error());
    return {};
  };
  auto st = step();
  if (!st) {
    rollbackQuietly();
    return errors::Fail(errors::Errorf("failed to set migration version: {}", st.error()));
  }
  return {};
}

errors::Status Migrator::Up(const ctx::Context& c) {
  if (!conn_) return errors::Fail(ErrConnBroken);
  if (auto st = lock(c); !st) return st;
  struct Unlock {
    Migrator* m;
    // Releases the table lock on every return from Up, error or not.
    ~Unlock() { (void)m->unlock(); }
  } unlockGuard{this};

  auto files = ReadMigrations(dir_);
  if (!files) return errors::Fail(files.error());
  std::optional<uint64_t> current;
  auto v = Version(c);
  if (v) {
    if (v->Dirty)
      return errors::Fail(
          errors::Errorf("database is dirty at version {}: repair it and reset the version by hand", v->Version));
    current = v->Version;
  } else if (!errors::Is(v.error(), ErrNilVersion)) {
    return errors::Fail(v.error());
  }

  bool applied = false;
  for (const MigrationFile& f : *files) {
    // Files at or below the recorded version are skipped even if added later: with 10 recorded, a
    // new "000005_x.up.sql" never runs.
    if (current && f.Version <= *current) continue;
    std::ifstream in(f.Up, std::ios::binary);
    std::stringstream body;
    body << in.rdbuf();
    // A file that cannot be read fails before its version is written.
    if (!in) return errors::Fail(errors::Errorf("failed to read migration {}", f.Up.filename().string()));
    // The dirty row is committed before the file runs, so a failing file leaves, e.g., (3, dirty)
    // behind, and later runs stop at the dirty check above.
    if (auto st = setVersion(c, f.Version, true); !st) return st;
    std::string sql = body.str();
    if (!blank(sql)) {
      auto run = [&]() -> errors::Status {
        if (auto r = conn_->ExecScript(c, "BEGIN"); !r) return errors::Fail(r.error());
        // On failure the rollback discards what the file did, such as a half-created table, but
        // not the committed dirty row.
        if (auto r = conn_->ExecScript(c, sql); !r) return errors::Fail(r.error());
        // The file may have ended the transaction itself; the flag is cleared either way.
        auto r = conn_->ExecPrepared(c, "UPDATE " + table_ + " SET dirty = false WHERE version = $1",
                                     {static_cast<int64_t>(f.Version)});
        if (!r) return errors::Fail(r.error());
        // If the file committed itself, the UPDATE ran outside a transaction and there is nothing
        // left to commit.
        if (conn_->InTransaction()) {
          if (auto cr = conn_->ExecScript(c, "COMMIT"); !cr) return errors::Fail(cr.error());
        }
        return {};
      };
      if (auto st = run(); !st) {
        rollbackQuietly();
        return errors::Fail(errors::Errorf("failed to apply {}: {}", f.Up.filename().string(), st.error()));
      }
    } else if (auto st = setVersion(c, f.Version, false); !st) {
      return st;
    }
    current = f.Version;
    applied = true;
  }
  // Also the result for an empty directory or a fully applied one.
  if (!applied) return errors::Fail(ErrNoChange);
  return {};
}

}  // namespace database
