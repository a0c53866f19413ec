// Connection strings, parameter text forms, the parsers of the server's text forms and
// the listing of migration files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "common/testsupport/testsupport.hpp"
#include "registry/database/migrator.hpp"
#include "registry/database/param.hpp"
#include "registry/database/pool.hpp"
#include "registry/database/postgres.hpp"
#include "registry/database/rows.hpp"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

database::Config baseConfig() {
  database::Config c;
  c.User = "registry";
  c.Password = "secret";
  c.Host = "db.internal";
  c.Port = 5432;
  c.Name = "catalogue";
  return c;
}

TEST(DatabasePostgresConnString, QueryPartFollowsSchemaAndParams) {
  struct Case {
    std::string schema;
    std::map<std::string, std::string> params;
    std::string want;
  } cases[] = {
      {"", {{"sslmode", "disable"}}, "postgres://registry:secret@db.internal:5432/catalogue?sslmode=disable"},
      {"registry",
       {{"sslmode", "require"}},
       "postgres://registry:secret@db.internal:5432/catalogue?search_path=registry&sslmode=require"},
      {"registry", {}, "postgres://registry:secret@db.internal:5432/catalogue?search_path=registry"},
      {"", {}, "postgres://registry:secret@db.internal:5432/catalogue"},
      {"",
       {{"application_name", "reg"}, {"sslmode", "disable"}},
       "postgres://registry:secret@db.internal:5432/catalogue?application_name=reg&sslmode=disable"},
  };
  for (const auto& tc : cases) {
    auto cfg = baseConfig();
    cfg.Schema = tc.schema;
    cfg.Params = tc.params;
    EXPECT_EQ(database::postgresConnString(cfg), tc.want) << "schema=" << tc.schema;
  }
}

TEST(DatabasePostgresConnString, EncodesUserPasswordAndNameSoTheyParseBack) {
  auto cfg = baseConfig();
  cfg.User = "svc@reg";
  cfg.Password = "p@ss:w/rd?x#y%z &+";
  cfg.Name = "cat/alogue?";
  cfg.Schema = "registry";
  std::string s = database::postgresConnString(cfg);
  EXPECT_EQ(s,
            "postgres://svc%40reg:p%40ss%3Aw%2Frd%3Fx%23y%25z%20%26%2B@db.internal:5432/"
            "cat%2Falogue%3F?search_path=registry");

  auto parsed = database::ParseConnString(s);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->User, cfg.User);
  EXPECT_EQ(parsed->Password, cfg.Password);
  EXPECT_EQ(parsed->Database, cfg.Name);
  EXPECT_EQ(parsed->Host, "db.internal");
  EXPECT_EQ(parsed->Port, "5432");
}

// TLS settings are file paths, which may hold any character: each must come out of the
// connection string as exactly the value configured, and none may add or change another
// setting (a path with "&sslmode=disable" in it must not turn verification off).
TEST(DatabasePostgresConnString, ParamsWithAnyCharacterReachTheClientUnchanged) {
  const std::vector<std::string> roots = {
      "/etc/registry/ca.pem",
      "/etc/r&d/ca.pem&sslmode=disable",
      "/srv/ca dir/50%+off#1?.pem",
      "C:\\certs\\ca=root.pem",
      "/tmp/\xc3\xa9t\xc3\xa9/ca.pem",
  };
  for (const auto& root : roots) {
    SCOPED_TRACE(root);
    auto cfg = baseConfig();
    cfg.Schema = "reg&x=y";
    cfg.Params = {{"sslmode", "verify-full"}, {"sslrootcert", root}};
    auto parsed = database::ParseConnString(database::postgresConnString(cfg));
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->Keywords,
              (std::map<std::string, std::string>{{"sslmode", "verify-full"}, {"sslrootcert", root}}));
    EXPECT_EQ(parsed->RuntimeParams, (std::map<std::string, std::string>{{"search_path", "reg&x=y"}}));
  }
}

TEST(DatabaseParseConnString, SortsQueryEntriesIntoClientServerAndPoolSettings) {
  auto cfg = database::ParseConnString(
      "postgres://u:p@h:6543/db?search_path=reg&sslmode=require&connect_timeout=5&pool_max_conns=7"
      "&statement_timeout=30s");
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Keywords, (std::map<std::string, std::string>{{"connect_timeout", "5"}, {"sslmode", "require"}}));
  EXPECT_EQ(cfg->RuntimeParams,
            (std::map<std::string, std::string>{{"search_path", "reg"}, {"statement_timeout", "30s"}}));
  EXPECT_EQ(cfg->PoolParams, (std::map<std::string, std::string>{{"pool_max_conns", "7"}}));
}

TEST(DatabaseParseConnString, HostForms) {
  struct Case {
    std::string in, host, port, db;
  } cases[] = {
      {"postgres://u@[::1]:5433/db", "::1", "5433", "db"},
      {"postgresql://h1:1,h2:2/db", "h1,h2", "1,2", "db"},
      {"postgres://h/db", "h", "", "db"},
      {"postgres://u:p@h", "h", "", ""},
      {"host=h port=5 dbname=db user=u password=p", "h", "5", "db"},
  };
  for (const auto& tc : cases) {
    auto cfg = database::ParseConnString(tc.in);
    ASSERT_TRUE(cfg) << tc.in << ": " << cfg.error().message();
    EXPECT_EQ(cfg->Host, tc.host) << tc.in;
    EXPECT_EQ(cfg->Port, tc.port) << tc.in;
    EXPECT_EQ(cfg->Database, tc.db) << tc.in;
  }
}

TEST(DatabaseParseConnString, ErrorsNeverShowThePassword) {
  const std::string bad[] = {
      "postgres://u:hunter2%zz@h/db",  // invalid escape in the password
      "postgres://u:hunter2@h:port/db",
      "postgres://u:hunter2@h/db?a=%G1",
      "user=u password=hunter2 bogus",
  };
  for (const auto& s : bad) {
    auto cfg = database::ParseConnString(s);
    ASSERT_FALSE(cfg) << s;
    EXPECT_THAT(cfg.error().message(), Not(HasSubstr("hunter2"))) << s;
  }
}

TEST(DatabaseParsePoolConfig, DefaultsAndOverrides) {
  auto def = database::ParsePoolConfig("postgres://u:p@h/db");
  ASSERT_TRUE(def);
  EXPECT_EQ(def->MaxConns, 4);
  EXPECT_EQ(def->MinConns, 0);
  EXPECT_EQ(def->MaxConnIdleTime, std::chrono::minutes(30));
  EXPECT_EQ(def->MaxConnLifetime, std::chrono::hours(1));
  ASSERT_TRUE(def->Conn);
  EXPECT_TRUE(def->Conn->PoolParams.empty());

  auto set = database::ParsePoolConfig(
      "postgres://u:p@h/db?pool_max_conns=9&pool_min_conns=2&pool_max_conn_lifetime=1h30m"
      "&pool_max_conn_idle_time=5m&pool_health_check_period=10s");
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ(set->MaxConns, 9);
  EXPECT_EQ(set->MinConns, 2);
  EXPECT_EQ(set->MaxConnLifetime, std::chrono::minutes(90));
  EXPECT_EQ(set->MaxConnIdleTime, std::chrono::minutes(5));
  EXPECT_EQ(set->HealthCheckPeriod, std::chrono::seconds(10));

  EXPECT_FALSE(database::ParsePoolConfig("postgres://u:p@h/db?pool_max_conns=many"));
  EXPECT_FALSE(database::ParsePoolConfig("postgres://u:p@h/db?pool_bogus=1"));
}

TEST(DatabaseNewPool, RejectsInconsistentLimits) {
  auto cfg = database::ParsePoolConfig("postgres://u:p@h/db");
  ASSERT_TRUE(cfg);
  auto bg = ctx::Context::Background();
  auto noMax = *cfg;
  noMax.MaxConns = 0;
  EXPECT_FALSE(database::NewPool(bg, noMax));
  auto minAboveMax = *cfg;
  minAboveMax.MinConns = 5;
  EXPECT_FALSE(database::NewPool(bg, minAboveMax));
  auto noConn = *cfg;
  noConn.Conn.reset();
  EXPECT_FALSE(database::NewPool(bg, noConn));
}

TEST(DatabaseStatementName, NameLineElseFirstKeywordElseOther) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"-- name: ServerByName :one\nSELECT 1", "ServerByName"},
      {"-- name: LockOutboxRelay\nSELECT 1", "LockOutboxRelay"},
      {"BEGIN", "BEGIN"},
      {"COMMIT", "COMMIT"},
      {"SAVEPOINT approval_history", "SAVEPOINT"},
      {"ROLLBACK TO SAVEPOINT approval_history", "ROLLBACK"},
      {"  select $1::text", "select"},
      {"SELECT;", "SELECT"},
      // No name and no plain keyword: one shared label, never a piece of the text.
      {"-- ping", "other"},
      {"-- name: \nSELECT 1", "other"},
      {"", "other"},
      {"SELECT(1)", "other"},
      {"pg_sleep(1)", "other"},
  };
  for (const auto& [sql, want] : cases) EXPECT_EQ(database::StatementName(sql), want) << sql;
}

TEST(DatabaseParam, TextForms) {
  using namespace std::chrono;
  auto at = [](int y, unsigned mo, unsigned d, nanoseconds ns) {
    return text::Time::FromSys(sys_days(year(y) / month(mo) / day(d)) + ns);
  };
  struct Case {
    database::Param p;
    bool null;
    std::string text;
  } cases[] = {
      {database::Param(), true, ""},
      {database::Param(std::optional<std::string>()), true, ""},
      {database::Param(std::optional<int64_t>(5)), false, "5"},
      {database::Param("abc"), false, "abc"},
      {database::Param(std::string("")), false, ""},
      {database::Param(int32_t{-42}), false, "-42"},
      {database::Param(uint64_t{18}), false, "18"},
      {database::Param(true), false, "true"},
      {database::Param(false), false, "false"},
      {database::Param(0.1), false, "0.1"},
      {database::Param(std::nan("")), false, "NaN"},
      {database::Param(-HUGE_VAL), false, "-Infinity"},
      {database::Param(at(2024, 5, 1, hours(10) + minutes(20) + seconds(30) + nanoseconds(123456789))), false,
       "2024-05-01 10:20:30.123456789+00"},
      {database::Param(at(2024, 5, 1, microseconds(500000))), false, "2024-05-01 00:00:00.5+00"},
      {database::Param(text::Time{}), false, "0001-01-01 00:00:00+00"},
      {database::Param(std::vector<std::string>{}), false, "{}"},
      {database::Param(std::vector<std::string>{"a", "b c", "q\"uo\\te", "NULL", ""}), false,
       R"({"a","b c","q\"uo\\te","NULL",""})"},
      {database::Param::JSON(R"({"k":1})"), false, R"({"k":1})"},
      {database::Param::NullableJSON(""), true, ""},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(tc.p.IsNull(), tc.null) << tc.text;
    EXPECT_EQ(tc.p.Text(), tc.text);
  }
}

TEST(DatabaseParseTimestamp, ServerForms) {
  using namespace std::chrono;
  auto at = [](int y, unsigned mo, unsigned d, nanoseconds ns) {
    return text::Time::FromSys(sys_days(year(y) / month(mo) / day(d)) + ns);
  };
  auto base = at(2024, 1, 2, hours(3) + minutes(4) + seconds(5));
  struct Case {
    std::string in;
    std::optional<database::NullTime> want;
  } cases[] = {
      {"2024-01-02 03:04:05+00", database::NullTime{base, database::InfinityModifier::Finite, true}},
      {"2024-01-02 03:04:05", database::NullTime{base, database::InfinityModifier::Finite, true}},
      {"2024-01-02T03:04:05Z", database::NullTime{base, database::InfinityModifier::Finite, true}},
      {"2024-01-02 03:04:05.000123+00",
       database::NullTime{at(2024, 1, 2, hours(3) + minutes(4) + seconds(5) + microseconds(123)),
                          database::InfinityModifier::Finite, true}},
      {"2024-01-02 08:34:05+05:30", database::NullTime{base, database::InfinityModifier::Finite, true}},
      {"2024-01-01 19:04:05-08", database::NullTime{base, database::InfinityModifier::Finite, true}},
      {"2024-01-02", database::NullTime{at(2024, 1, 2, {}), database::InfinityModifier::Finite, true}},
      {"1677-09-22 00:00:00+00", database::NullTime{at(1677, 9, 22, {}), database::InfinityModifier::Finite, true}},
      {"2262-04-10 23:59:59.999999+00",
       database::NullTime{at(2262, 4, 10, hours(23) + minutes(59) + seconds(59) + microseconds(999999)),
                          database::InfinityModifier::Finite, true}},
      // The zero time is stored as year 1 and reads back as the zero time.
      {"0001-01-01 00:00:00+00", database::NullTime{text::Time{}, database::InfinityModifier::Finite, true}},
      // Outside what a time value can hold: refused rather than wrapped around.
      {"0044-03-15 00:00:00+00 BC", std::nullopt},
      {"1500-01-01 00:00:00+00", std::nullopt},
      {"10000-01-01 00:00:00+00", std::nullopt},
      {"infinity", database::NullTime{{}, database::InfinityModifier::Infinity, true}},
      {"-infinity", database::NullTime{{}, database::InfinityModifier::NegativeInfinity, true}},
      {"2024-13-01 00:00:00", std::nullopt},
      {"2024-01-02 03:04", std::nullopt},
      {"2024-01-02 03:04:05.", std::nullopt},
      {"2024-01-02 03:04:05 junk", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(database::ParseTimestamp(tc.in), tc.want) << tc.in;
  }
}

TEST(DatabaseParseTextArray, ServerForms) {
  using V = std::vector<std::string>;
  struct Case {
    std::string in;
    std::optional<V> want;
  } cases[] = {
      {"{}", V{}},
      {"{a,b}", V{"a", "b"}},
      {R"({"a b","c\"d","e\\f",""})", V{"a b", "c\"d", "e\\f", ""}},
      {R"({"NULL",x})", V{"NULL", "x"}},
      {"[0:1]={a,b}", V{"a", "b"}},
      {"{NULL}", std::nullopt},
      {"{{a},{b}}", std::nullopt},
      {R"({"open)", std::nullopt},
      {"a,b", std::nullopt},
  };
  for (const auto& tc : cases) {
    auto got = database::ParseTextArray(tc.in);
    if (tc.want) {
      ASSERT_TRUE(got) << tc.in << ": " << got.error().message();
      EXPECT_EQ(*got, *tc.want) << tc.in;
    } else {
      EXPECT_FALSE(got) << tc.in;
    }
  }
}

// The array literal written for a parameter reads back as the same list.
TEST(DatabaseParseTextArray, ReadsWhatParamWrites) {
  std::vector<std::string> list{"plain", "with space", "comma,inside", "{braces}", "quote\"", "back\\slash", "NULL"};
  auto back = database::ParseTextArray(database::Param(list).Text());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, list);
}

TEST(DatabaseMigrationFiles, ListsUpFilesInVersionOrder) {
  testsupport::TempDir dir;
  dir.Write("10_ten.up.sql", "");
  dir.Write("2_two.up.sql", "");
  dir.Write("2_two.down.sql", "");
  dir.Write("3_down_only.down.sql", "");
  dir.Write("x_not_numbered.up.sql", "");
  dir.Write("4_no_direction.sql", "");
  auto files = database::ReadMigrations(dir.path());
  ASSERT_TRUE(files) << files.error().message();
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].Version, 2u);
  EXPECT_EQ((*files)[0].Name, "two");
  EXPECT_FALSE((*files)[0].Down.empty());
  EXPECT_EQ((*files)[1].Version, 10u);

  dir.Write("0002_again.up.sql", "");
  auto dup = database::ReadMigrations(dir.path());
  ASSERT_FALSE(dup);
  EXPECT_THAT(dup.error().message(), HasSubstr("duplicate migration"));
}

}  // namespace
