/*
 * Tests the store through its public interface: YAML, JSON and dotenv files, case-insensitive
 * keys, the environment source replacing whole top-level sections, the double-underscore read-time
 * lookup, variable mappings, getter errors and zero values, validators, concurrent reads during
 * Load, and the two sources loading on their own. Each test gets a StoreTest fixture whose TempDir
 * holds the files it writes and whose env sets "MCP_" variables. The load helper registers the
 * file before the environment, so environment sections are loaded second and replace the file's
 * sections.
 */
#include "common/config/config.hpp"

#include "common/config/testutil.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace common::config {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using ::testing::HasSubstr;
using ::testing::Not;
using testutil::ScopedEnv;
using testutil::TempDir;

// A store over one file (when given) and the "MCP_" environment, loaded.
class StoreTest : public ::testing::Test {
 protected:
  ScopedEnv env{"MCP_"};
  TempDir dir;

  // EXPECT is used rather than ASSERT because gtest's ASSERT macros only work in functions
  // returning void; a failed load still returns the store, and the test's own checks then fail.
  std::shared_ptr<LayeredConfig> load(const std::string& fileName, const std::string& content, bool withEnv = true) {
    auto store = NewLayeredConfig();
    if (!fileName.empty()) {
      auto src = NewFileSource(dir.Write(fileName, content));
      EXPECT_TRUE(src.has_value()) << (src ? "" : src.error().message());
      if (src) store->RegisterSource(*src);
    }
    if (withEnv) store->RegisterSource(NewEnvSource("MCP_", "_"));
    auto st = store->Load();
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().message());
    return store;
  }

  // A failure from NewFileSource is returned as is, before any store work. The "loaded" error
  // stands in when Load unexpectedly succeeds, so callers can still read a message and their
  // substring checks fail.
  errors::Error loadError(const std::string& fileName, const std::string& content) {
    auto store = NewLayeredConfig();
    auto src = NewFileSource(dir.Write(fileName, content));
    if (!src) return src.error();
    store->RegisterSource(*src);
    auto st = store->Load();
    EXPECT_FALSE(st.has_value());
    return st ? errors::New("loaded") : st.error();
  }
};

// Mixed-case section and key names ("Server", "Port") are read back in lower case, and each scalar
// covers one typing rule: quoting, "~", an empty value, a leading zero, digit underscores, a flow
// list and a multi-word string.
const char* const kYAML = R"(
Server:
  Port: 8080
  host: localhost
  read_timeout: 30s
  debug: yes
  ratio: 1.5
  quoted_port: "8080"
  quoted_bool: 'true'
  nothing: ~
  empty:
  octal: 0755
  big: 1_000
  tags: [a, b, 3]
  words: alpha beta
  version: 1.10
  pin: 0123
database:
  host: db.local
  port: 5432
  user: registry
  password: change-me
)";

TEST_F(StoreTest, YAMLScalarsKeepTheirTypes) {
  // false leaves out the environment source, so only the file's values are visible.
  auto s = load("config.yaml", kYAML, false);
  EXPECT_EQ(s->Get("server.port"), Value(8080));
  EXPECT_EQ(s->Get("server.host"), Value("localhost"));
  EXPECT_EQ(s->Get("server.read_timeout"), Value("30s"));  // text until read as a duration
  EXPECT_EQ(s->Duration("server.read_timeout"), nanoseconds(30s));
  EXPECT_EQ(s->Get("server.debug"), Value(true));
  EXPECT_EQ(s->Get("server.ratio"), Value(1.5));
  EXPECT_EQ(s->Get("server.quoted_port"), Value("8080"));
  // A quoted number stays a string in the tree, but Int still converts it.
  EXPECT_EQ(s->Int("server.quoted_port"), 8080);
  EXPECT_EQ(s->Get("server.quoted_bool"), Value("true"));
  // Both "~" and an empty value count as unset, not as an empty string.
  EXPECT_FALSE(s->IsSet("server.nothing"));
  EXPECT_FALSE(s->IsSet("server.empty"));
  // The expected value is a C++ octal literal.
  EXPECT_EQ(s->Get("server.octal"), Value(0755));
  EXPECT_EQ(s->Get("server.big"), Value(1000));
  EXPECT_EQ(s->Get("server.tags"), Value(List{"a", "b", 3}));
  // A list converts element by element, and a plain string is split at whitespace.
  EXPECT_EQ(s->StringSlice("server.tags"), (std::vector<std::string>{"a", "b", "3"}));
  EXPECT_EQ(s->StringSlice("server.words"), (std::vector<std::string>{"alpha", "beta"}));
  // A list's text form is bracketed and space-separated.
  EXPECT_EQ(s->String("server.tags"), "[a b 3]");
  EXPECT_EQ(s->String("server.port"), "8080");
  // Plain scalars keep their text for string reads.
  EXPECT_EQ(s->String("server.version"), "1.10");
  // String keeps the scalar's text "1.10", while Float64 parses it to 1.1.
  EXPECT_EQ(s->Float64("server.version"), 1.1);
  EXPECT_EQ(s->String("server.pin"), "0123");
  // The right-hand 0123 is a C++ octal literal, while String returns the text unchanged.
  EXPECT_EQ(s->Int("server.pin"), 0123);
  // "yes" is typed as true, but String returns the text as written.
  EXPECT_EQ(s->String("server.debug"), "yes");
}

TEST_F(StoreTest, KeysAreCaseInsensitive) {
  auto s = load("config.yaml", kYAML, false);
  for (const char* key : {"server.port", "Server.Port", "SERVER.PORT", "sErVeR.pOrT"}) EXPECT_EQ(s->Int(key), 8080) << key;
  EXPECT_EQ(s->String("Database.Host"), "db.local");
  // A section name can be read as a map, and the lookup is case-insensitive here too.
  auto section = s->StringMap("DATABASE");
  ASSERT_TRUE(section.has_value());
  EXPECT_EQ(section->count("host"), 1u);  // stored in lower case
}

TEST_F(StoreTest, JSONFile) {
  auto s = load("config.json",
                R"({"Server": {"Port": 8080, "ratio": 0.5, "read_timeout": "5s", "debug": true,
                    "origins": ["a", "b"], "nothing": null}, "big": 18446744073709551615})",
                false);
  EXPECT_EQ(s->Get("server.port"), Value(8080));
  EXPECT_EQ(s->Get("server.ratio"), Value(0.5));
  EXPECT_EQ(s->Duration("server.read_timeout"), nanoseconds(5s));
  EXPECT_EQ(s->Bool("server.debug"), true);
  EXPECT_EQ(s->StringSlice("server.origins"), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(s->IsSet("server.nothing"));
  // The test expects this integer, too large for int64, to come back as a double.
  EXPECT_EQ(s->Get("big"), Value(18446744073709551615.0));
}

TEST_F(StoreTest, DotenvFileGivesFlatLowerCaseKeys) {
  // The lines cover a comment, the export prefix, spaces around "=", single quotes, an escaped
  // double quote, trailing comments after quoted and plain values, an empty value and a blank
  // line.
  auto s = load(".env",
                "# database\n"
                "DATABASE_HOST=db.local\n"
                "export DATABASE_USER = 'registry'\n"
                "DATABASE_PASSWORD=\"pa ss\\\"word\" # trailing comment\n"
                "PLAIN=value # comment\n"
                "EMPTY=\n"
                "\n",
                false);
  EXPECT_EQ(s->Get("database_host"), Value("db.local"));
  // Underscores in dotenv names are not split into levels in the store.
  EXPECT_FALSE(s->IsSet("database.host"));
  EXPECT_EQ(s->Get("database_user"), Value("registry"));
  EXPECT_EQ(s->Get("database_password"), Value("pa ss\"word"));
  EXPECT_EQ(s->Get("plain"), Value("value"));
  // Unlike YAML's empty value, an empty dotenv value is set, as an empty string.
  EXPECT_EQ(s->Get("empty"), Value(""));
}

TEST_F(StoreTest, UnparsableFilesFailWithFileAndLineButNoContent) {
  struct Case {
    std::string file, content, where;
  };
  // The third field is the part each message must contain: a line (and column for JSON) or the
  // kind of wrong top-level value.
  const std::vector<Case> cases = {
      {"bad.yaml", "database:\n  password: s3cr3t-value\n  host: [a, b\n", ": line "},
      {"bad.yml", "a: 1\n b: s3cr3t-value\n", ": line 2"},
      {"bad.json", "{\n  \"password\": \"s3cr3t-value\",\n  \"host\" \"x\"\n}\n", ": line 3, column "},
      {"bad.env", "A=1\nPASSWORD s3cr3t-value\n", ": line 2"},
      {"top.yaml", "- s3cr3t-value\n", "not a mapping"},
      {"top.json", "[\"s3cr3t-value\"]", "not an object"},
  };
  for (const auto& c : cases) {
    errors::Error err = loadError(c.file, c.content);
    std::string path = (dir.path() / c.file).string();
    EXPECT_THAT(err.message(), HasSubstr("failed to load from source: error reading configuration file: " + path))
        << c.file;
    EXPECT_THAT(err.message(), HasSubstr(c.where)) << c.file;
    // The error must never carry the file's content, only its path and position.
    EXPECT_THAT(err.message(), Not(HasSubstr("s3cr3t"))) << c.file;
  }
}

TEST_F(StoreTest, FileSourceTypeAndExistence) {
  // The extension is matched regardless of case ("YAML" gives "yaml"), and a bare ".env" name
  // gives "env".
  std::string yaml = dir.Write("Config.YAML", "a: 1\n");
  auto ok = NewFileSource(yaml);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)->FileType(), "yaml");
  auto env = NewFileSource(dir.Write(".env", "A=1\n"));
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ((*env)->FileType(), "env");

  std::string missing = (dir.path() / "missing.yaml").string();
  std::string noExt = dir.Write("settings", "a=1");
  std::string toml = dir.Write("settings.toml", "a=1");
  // A dot in a directory name does not count as an extension.
  std::string dotted = dir.Write("conf.d/settings", "a=1");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {missing, "configuration file does not exist: " + missing},
      {noExt, "file type cannot be determined from path: " + noExt},
      {dotted, "file type cannot be determined from path: " + dotted},
      {toml, "unsupported file type: toml"},
  };
  for (const auto& [path, want] : cases) {
    auto src = NewFileSource(path);
    ASSERT_FALSE(src.has_value()) << path;
    EXPECT_EQ(src.error().message(), want);
  }
}

TEST_F(StoreTest, FileCheckedAgainWhenLoading) {
  std::filesystem::create_directories(dir.path() / "conf.yaml");
  auto store = NewLayeredConfig();
  // Building FileSource directly skips NewFileSource's checks, so Load must check the path itself;
  // a directory fails here.
  store->RegisterSource(std::make_shared<FileSource>((dir.path() / "conf.yaml").string(), "yaml"));
  auto st = store->Load();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "failed to load from source: configuration path is a directory, not a file: " +
                                      (dir.path() / "conf.yaml").string());

  std::string gone = dir.Write("gone.yaml", "a: 1\n");
  auto src = NewFileSource(gone);
  ASSERT_TRUE(src.has_value());
  // The file passed NewFileSource's existence check, then disappears before Load, which checks
  // again and fails.
  std::filesystem::remove(gone);
  auto store2 = NewLayeredConfig();
  store2->RegisterSource(*src);
  auto st2 = store2->Load();
  ASSERT_FALSE(st2.has_value());
  EXPECT_EQ(st2.error().message(), "failed to load from source: configuration file does not exist: " + gone);
}

const char* const kFileWithDatabase = R"(
server:
  port: 8080
  read_timeout: 10s
database:
  host: db.local
  port: 5432
  user: registry
  password: from-file
redis:
  address: localhost:6379
  pool_size: 7
)";

// A single variable under "database" replaces the file's whole database section, so its other keys
// vanish; sections the environment does not name are kept.
TEST_F(StoreTest, EnvironmentSectionReplacesTheFileSection) {
  env.Set("MCP_DATABASE_PASSWORD", "from-env");
  auto s = load("config.yaml", kFileWithDatabase);
  EXPECT_EQ(s->String("database.password"), "from-env");
  for (const char* hidden : {"database.host", "database.port", "database.user"}) EXPECT_FALSE(s->IsSet(hidden)) << hidden;
  EXPECT_EQ(s->Int("server.port"), 8080);  // untouched sections stay
}

// READ_TIMEOUT becomes two levels, read.timeout, and its value is typed as a duration. The new
// server section replaces the file's, so the port is gone too.
TEST_F(StoreTest, EveryUnderscoreOfAVariableIsALevel) {
  env.Set("MCP_SERVER_READ_TIMEOUT", "5s");
  auto s = load("config.yaml", kFileWithDatabase);
  EXPECT_EQ(s->Get("server.read.timeout"), Value(nanoseconds(5s)));
  EXPECT_FALSE(s->IsSet("server.read_timeout"));  // and the file's server section is gone
  EXPECT_FALSE(s->IsSet("server.port"));
}

TEST_F(StoreTest, EnvironmentValuesAreTyped) {
  env.Set("MCP_SERVER_PORT", "8080");
  env.Set("MCP_AUTH_AUDIENCE", "api, web");
  env.Set("MCP_REDIS_DATABASE", "1");
  env.Set("MCP_REDIS_RATIO", "0.25");
  env.Set("MCP_REDIS_IDLE", "5m");
  env.Set("MCP_REDIS_PORTS", "1,2");
  env.Set("MCP_REDIS_NAME", "");
  env.Set("MCP_REDIS_PASSWORD", "0123");
  // The empty file name skips the file source, so only the environment is loaded.
  auto s = load("", "");
  EXPECT_EQ(s->Get("server.port"), Value(8080));
  // A comma-separated value becomes a list with the spaces around items trimmed.
  EXPECT_EQ(s->Get("auth.audience"), Value(List{"api", "web"}));
  EXPECT_EQ(s->StringSlice("auth.audience"), (std::vector<std::string>{"api", "web"}));
  // "1" is typed as a bool, yet Int still gives 1.
  EXPECT_EQ(s->Get("redis.database"), Value(true));
  EXPECT_EQ(s->Int("redis.database"), 1);
  EXPECT_EQ(s->Get("redis.ratio"), Value(0.25));
  EXPECT_EQ(s->Duration("redis.idle"), nanoseconds(5min));
  EXPECT_EQ(s->Get("redis.ports"), Value(List{1, 2}));
  // An empty variable from the environment source is set to an empty string.
  EXPECT_EQ(s->Get("redis.name"), Value(""));
  EXPECT_EQ(s->Get("redis.password"), Value(123));
  // The environment's "0123" is typed as the integer 123, but String returns the original text.
  EXPECT_EQ(s->String("redis.password"), "0123");  // not "123"
}

TEST_F(StoreTest, DoubleUnderscoreVariablesAreReadOnlyForKeysTheTreeLacks) {
  env.Set("MCP__REDIS_POOL_SIZE", "20");
  env.Set("MCP__SERVER_PORT", "9999");
  env.Set("MCP__DATABASE_HOST", "");  // empty counts as unset
  env.Set("MCP_REDIS_POOL_SIZE", "30");
  auto s = load("config.yaml", "server:\n  port: 8080\nredis:\n  pool_size: 7\n");
  // The environment's redis section (pool.size) replaced the file's, so pool_size has no
  // value in the tree and the lookup supplies it.
  EXPECT_EQ(s->Int("redis.pool.size"), 30);
  // The key "redis.pool_size" matches MCP__REDIS_POOL_SIZE whatever its case.
  EXPECT_EQ(s->Int("Redis.Pool_Size"), 20);
  // The lookup returns the raw text "20", untyped, which Int converts.
  EXPECT_EQ(s->Get("redis.pool_size"), Value("20"));
  EXPECT_EQ(s->Int("server.port"), 8080);  // the tree wins
  // An empty MCP__ variable does not make the key set.
  EXPECT_FALSE(s->IsSet("database.host"));
}

TEST_F(StoreTest, DoubleUnderscoreLookupNeedsAnEnvironmentSource) {
  env.Set("MCP__SERVER_PORT", "9999");
  // Without an environment source the same variable is never consulted.
  auto without = load("config.yaml", "a: 1\n", false);
  EXPECT_FALSE(without->IsSet("server.port"));
  auto with = load("config.yaml", "a: 1\n", true);
  EXPECT_EQ(with->Int("server.port"), 9999);
}

TEST_F(StoreTest, LeafValueHidesKeysBelowIt) {
  env.Set("MCP__REDIS_POOL_SIZE", "20");
  // "redis" holds a plain string, so nothing below it is looked up.
  auto s = load("config.yaml", "redis: plain\n");
  EXPECT_FALSE(s->IsSet("redis.pool_size"));
}

TEST_F(StoreTest, MappingBindsVariablesToKeys) {
  env.Set("MCP_DBHOST", "db.env");
  env.Set("REDIS_SECRET", "pw");  // outside the prefix: found only by the read-time lookup
  auto store = NewLayeredConfig();
  // The mapping's key "Database.Host" is matched regardless of case.
  store->RegisterSource(NewEnvSource("MCP_", "_", {{"Database.Host", "MCP_DBHOST"}, {"redis.password", "REDIS_SECRET"}}));
  ASSERT_TRUE(store->Load().has_value());
  EXPECT_EQ(store->String("database.host"), "db.env");
  // A variable bound by the mapping is not also added under its prefix-derived key.
  EXPECT_FALSE(store->IsSet("dbhost"));
  EXPECT_EQ(store->String("redis.password"), "pw");

  auto bad = NewLayeredConfig();
  // An empty variable name in the mapping makes Load fail with a bind error.
  bad->RegisterSource(NewEnvSource("MCP_", "_", {{"redis.password", ""}}));
  auto st = bad->Load();
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(),
              HasSubstr("failed to load from source: failed to bind environment variable  to redis.password: "));
}

TEST_F(StoreTest, GettersReportMissingKeysAndZeroValuesForWrongTypes) {
  auto s = load("config.yaml", "server:\n  port: eighty\n  timeout: soon\n  tags: {a: 1}\n  flag: [1]\n", false);
  auto missing = s->Int("server.nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "configuration key not found: server.nope");
  // The error wraps ErrKeyNotFound, so callers can test the cause with errors::Is.
  EXPECT_TRUE(errors::Is(missing.error(), ErrKeyNotFound));
  EXPECT_FALSE(s->String("nope").has_value());
  EXPECT_FALSE(s->Duration("nope").has_value());
  EXPECT_FALSE(s->Bool("nope").has_value());
  EXPECT_FALSE(s->StringSlice("nope").has_value());
  EXPECT_FALSE(s->StringMap("nope").has_value());
  EXPECT_FALSE(s->Float64("nope").has_value());
  EXPECT_FALSE(s->Int64("nope").has_value());

  // Values that cannot be converted give the zero value, not an error: "eighty" as Int or Float64,
  // "soon" as a duration, a map as a list, a list as a bool, a number as a map.
  EXPECT_EQ(s->Int("server.port"), 0);
  EXPECT_EQ(s->Float64("server.port"), 0.0);
  EXPECT_EQ(s->Duration("server.timeout"), nanoseconds(0));
  EXPECT_EQ(s->StringSlice("server.tags"), std::vector<std::string>{});
  EXPECT_EQ(s->Bool("server.flag"), false);
  EXPECT_EQ(s->StringMap("server.port"), Map{});
}

// A validator with a fixed verdict that counts its calls through a shared atomic, so a test can
// prove later validators never ran. It does not own the counter, which must outlive it.
class FixedValidator : public Validator {
 public:
  FixedValidator(std::string name, bool ok, std::atomic<int>* calls) : name_(std::move(name)), ok_(ok), calls_(calls) {}
  std::string Description() const override { return name_; }
  errors::Status Validate(const Value&) const override {
    ++*calls_;
    if (ok_) return {};
    return errors::Fail(errors::New(name_ + " rejected"));
  }

 private:
  std::string name_;
  bool ok_;
  std::atomic<int>* calls_;
};

TEST_F(StoreTest, ValidatorsRunInOrderAndStopAtTheFirstFailure) {
  std::atomic<int> calls = 0;
  auto store = NewLayeredConfig();
  store->RegisterSource(*NewFileSource(dir.Write("c.yaml", "server:\n  port: 8080\n")));
  // Keys given in different cases add to the same validator list.
  store->AddValidator("Server.Port", std::make_shared<FixedValidator>("first", true, &calls));
  store->AddValidator("server.port", std::make_shared<FixedValidator>("second", false, &calls));
  store->AddValidator("server.port", std::make_shared<FixedValidator>("third", false, &calls));
  auto st = store->Load();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "validation failed after loading configuration: validation failed for key 'server.port': second rejected");
  // The third validator never ran: checks stop at the first failure.
  EXPECT_EQ(calls, 2);

  auto missing = NewLayeredConfig();
  missing->AddValidator("server.host", std::make_shared<FixedValidator>("any", true, &calls));
  // Validate is called without Load, and a key with a validator but no value fails with its own
  // message.
  auto st2 = missing->Validate();
  ASSERT_FALSE(st2.has_value());
  EXPECT_EQ(st2.error().message(), "configuration key not found during validation: server.host");
}

TEST_F(StoreTest, ConcurrentReadersDuringLoad) {
  std::string path = dir.Write("c.yaml", "server:\n  port: 8080\n");
  auto store = NewLayeredConfig();
  store->RegisterSource(*NewFileSource(path));
  store->RegisterSource(NewEnvSource("MCP_", "_"));
  std::atomic<bool> stop = false;
  std::vector<std::thread> readers;
  // Four readers keep reading while the store reloads 20 times; any read that finds the key must
  // see the whole value.
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      while (!stop) {
        // Before the first load the key is missing; afterwards it always reads whole.
        if (auto port = store->Int("server.port")) {
          EXPECT_EQ(*port, 8080);
        }
      }
    });
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(store->Load().has_value());
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(store->Int("server.port"), 8080);
}

TEST_F(StoreTest, FileSourceLoadsIntoAMapOnItsOwn) {
  // FileSource::Load merges into the map it is given: the file sets database.port while the
  // existing database.host stays.
  Map out{{"database", Map{{"host", "old"}, {"port", 1}}}};
  ASSERT_TRUE(FileSource(dir.Write("a.yaml", "database:\n  port: 5432\n"), "yaml").Load(out).has_value());
  EXPECT_EQ(out, (Map{{"database", Map{{"host", "old"}, {"port", 5432}}}}));

  Map env;
  // On its own, a dotenv file gives each lower-cased name in both a dotted and an underscored
  // form, and a line without "=" is skipped, whereas the store's reader rejects such a line.
  ASSERT_TRUE(FileSource(dir.Write("b.env", "# c\nDATABASE_HOST=\"db\"\nApp.Name='x'\nNOEQUALS\n"), "env").Load(env).has_value());
  EXPECT_EQ(env, (Map{{"database.host", "db"}, {"database_host", "db"}, {"app.name", "x"}, {"app_name", "x"}}));

  Map bad;
  auto st = FileSource(dir.Write("c.yaml", "a: [1\n"), "yaml").Load(bad);
  ASSERT_FALSE(st.has_value());
  // These errors name the format that failed to parse.
  EXPECT_THAT(st.error().message(), HasSubstr("error parsing YAML configuration: "));
  auto st2 = FileSource(dir.Write("c.json", "{"), "json").Load(bad);
  ASSERT_FALSE(st2.has_value());
  EXPECT_THAT(st2.error().message(), HasSubstr("error parsing JSON configuration: "));
}

TEST_F(StoreTest, EnvSourceLoadsIntoAMapOnItsOwn) {
  env.Set("MCP_DATABASE_HOST", "h");
  env.Set("MCP_REDIS", "flat");
  env.Set("MCP_REDIS_ADDRESS", "a:1");
  // A variable that is exactly the prefix adds no empty key, and variables with another prefix are
  // ignored.
  env.Set("MCP_", "ignored");
  env.Set("OTHER_DATABASE_HOST", "x");
  Map out;
  ASSERT_TRUE(EnvSource("MCP_", "_").Load(out).has_value());
  EXPECT_EQ(out.at("database"), Value(Map{{"host", "h"}}));
  EXPECT_EQ(out.count("other"), 0u);
  EXPECT_EQ(out.count(""), 0u);
  // Whichever of MCP_REDIS and MCP_REDIS_ADDRESS comes later in the environment wins.
  EXPECT_TRUE(out.at("redis") == Value("flat") || out.at("redis") == Value(Map{{"address", "a:1"}}));
}

}  // namespace
}  // namespace common::config
