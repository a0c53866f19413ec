/*
 * Tests LoadConfig end to end and validateConfig on hand-built records. For LoadConfig, dotted
 * keys are rendered as nested YAML, written to registry.yaml in a fresh temporary working
 * directory and loaded from there. LoadConfigTest supplies a logger whose memory sink lets tests
 * look for loader messages and check that the two marker passwords never reach a log line.
 * mustLoad and loadError turn an unexpected outcome into a test failure without stopping the test.
 * Cases are Keys tables built with validKeys, with and without, so each starts from a
 * configuration that passes validation and changes only what it tests.
 */
#include "registry/config/config.hpp"

#include "common/config/loader.hpp"
#include "common/config/testutil.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>

namespace registry::config {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using ::testing::HasSubstr;
using ::testing::Not;
using common::config::testutil::ScopedChdir;
using common::config::testutil::ScopedEnv;
using common::config::testutil::TempDir;
using Strings = std::vector<std::string>;

// Marker passwords: expectNoSecretsLogged fails if either appears in any logged line, and the
// load-failure test also checks the error message.
constexpr const char* kDBSecret = "db-pass-7f3a";
constexpr const char* kRedisSecret = "redis-pass-91c2";

// Dotted key -> YAML scalar text, rendered as nested YAML.
using Keys = std::map<std::string, std::string>;

// Builds a tree from the dotted keys and prints it with two spaces per level. std::map sorts the
// keys, so server.port 8080 and database.host x give database: with host: x indented under it,
// then server: with port: 8080. Values are written verbatim, so cases pass "\"\"" for an empty
// string and "[a, b]" for a list. A key that is also the parent of another key loses its scalar.
std::string renderYAML(const Keys& keys) {
  struct Node {
    std::string scalar;
    std::map<std::string, Node> children;
  };
  Node root;
  for (const auto& [key, value] : keys) {
    Node* cur = &root;
    size_t start = 0;
    while (true) {
      size_t dot = key.find('.', start);
      // operator[] creates each missing level; for the last segment dot is npos and substr takes
      // the rest of the key.
      cur = &cur->children[key.substr(start, dot == std::string::npos ? std::string::npos : dot - start)];
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    cur->scalar = value;
  }
  std::string out;
  // A std::function rather than a plain lambda, since the lambda must call itself for nested
  // sections.
  std::function<void(const Node&, int)> emit = [&](const Node& n, int depth) {
    for (const auto& [k, child] : n.children) {
      out += std::string(depth * 2, ' ') + k + ":";
      // Only a node with no children prints its scalar on the same line.
      if (child.children.empty()) {
        out += " " + child.scalar + "\n";
      } else {
        out += "\n";
        emit(child, depth + 1);
      }
    }
  };
  emit(root, 0);
  return out;
}

// The keys validation needs.
Keys validKeys() {
  // Exactly the settings validateConfig requires: the server port, the Redis address and password,
  // and the database host, port, user and password. Removing any one makes a load fail.
  return {
      {"server.port", "8080"},          {"database.host", "localhost"},
      {"database.port", "5432"},        {"database.user", "registry"},
      {"database.password", kDBSecret}, {"redis.address", "localhost:6379"},
      {"redis.password", kRedisSecret},
  };
}

// base is taken by value, so the caller's map is untouched; extra wins on a shared key.
Keys with(Keys base, const Keys& extra) {
  for (const auto& [k, v] : extra) base[k] = v;
  return base;
}

// Erasing an absent key changes nothing.
Keys without(Keys base, const std::string& key) {
  base.erase(key);
  return base;
}

// Runs LoadConfig on a generated file inside an empty working directory (so that no
// example file is found unless a test writes one).
class LoadConfigTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so cd can use dir.path(). They are destroyed in
  // reverse, so the working directory is changed back before dir is destroyed.
  ScopedEnv env{"MCP_"};
  TempDir dir;
  ScopedChdir cd{dir.path()};
  // Held by shared pointer so the logger writes into the same sink the test reads.
  std::shared_ptr<logger::MemorySink> sink = std::make_shared<logger::MemorySink>();

  // Builds a new logger per call, at debug level, so every loader message reaches the sink. If
  // building it fails, the test is marked failed and a no-op logger keeps it running.
  logger::Logger log() {
    logger::Config lc;
    lc.Level = "debug";
    auto l = logger::NewLoggerTo(false, lc, sink);
    EXPECT_TRUE(l.has_value());
    return l ? *l : logger::Logger::Nop();
  }

  errors::Result<std::shared_ptr<Config>> load(const Keys& keys) {
    // The file is always registry.yaml in dir, and the path dir.Write returns is what LoadConfig
    // reads.
    return LoadConfig(log(), dir.Write("registry.yaml", renderYAML(keys)));
  }

  Config mustLoad(const Keys& keys) {
    auto cfg = load(keys);
    // On failure the loader's message is printed and a default Config returned, so later
    // expectations fail instead of the test crashing.
    EXPECT_TRUE(cfg.has_value()) << (cfg ? "" : cfg.error().message());
    return cfg ? **cfg : Config{};
  }

  std::string loadError(const Keys& keys) {
    auto cfg = load(keys);
    EXPECT_FALSE(cfg.has_value());
    // Returns an empty string when the load unexpectedly succeeds, after recording the failure.
    return cfg ? std::string() : cfg.error().message();
  }

  void expectNoSecretsLogged() {
    for (const auto& line : sink->Lines()) {
      EXPECT_THAT(line, Not(HasSubstr(kDBSecret)));
      EXPECT_THAT(line, Not(HasSubstr(kRedisSecret)));
    }
  }
};

TEST_F(LoadConfigTest, DefaultsFillWhatTheFileLeavesOut) {
  // Only the keys validation needs are set, so every other field shows its default or its zero.
  Config c = mustLoad(validKeys());
  EXPECT_EQ(c.Environment, "");
  EXPECT_EQ(c.Server.Host, "localhost");
  EXPECT_EQ(c.Server.Port, 8080);
  EXPECT_EQ(c.Server.ReadTimeout, 30s);
  EXPECT_EQ(c.Server.WriteTimeout, 30s);
  EXPECT_EQ(c.Server.ShutdownGrace, 10s);
  EXPECT_EQ(c.Server.BasePath, "/v1");
  // Debug is on because the environment is empty, not "production".
  EXPECT_TRUE(c.Server.Debug);
  EXPECT_TRUE(c.Server.Cors.AllowOrigins.empty());
  EXPECT_EQ(c.Server.Cors.MaxAge, 0);
  // Without their sections, rate limiting is off with zero limits and CORS has empty lists.
  EXPECT_FALSE(c.Server.RateLimit.Enabled);
  EXPECT_EQ(c.Server.RateLimit.RequestsPerMinute, 0);

  EXPECT_EQ(c.Database.Name, "registry");
  EXPECT_EQ(c.Database.Params, (std::map<std::string, std::string>{{"sslmode", "disable"}}));
  // No default exists for the pool size or connection ages read from these keys, so they stay 0.
  EXPECT_EQ(c.Database.MaxConns, 0);
  EXPECT_EQ(c.Database.MaxConnIdleTime, 0s);
  EXPECT_EQ(c.Database.MaxConnLifetime, 0s);
  EXPECT_EQ(c.Database.URL, "");
  EXPECT_EQ(c.Database.Schema, "");

  EXPECT_EQ(c.Migration.MigrationsDir, "registry/database/schema");
  EXPECT_EQ(c.Migration.MigrationsTable, "schema_migrations");
  EXPECT_EQ(c.Migration.MigrationsSchema, "public");
  EXPECT_TRUE(c.Migration.ValidateOnStart);
  EXPECT_TRUE(c.Migration.UseLock);

  EXPECT_EQ(c.Logger.Level, "");
  EXPECT_TRUE(c.Logger.Output.empty());
  EXPECT_EQ(c.Logger.Sampling, nullptr);

  EXPECT_EQ(c.Redis.Database, 0);
  EXPECT_EQ(c.Redis.MaxStreamLength, 10000);
  EXPECT_EQ(c.Redis.DialTimeout, 10s);
  EXPECT_EQ(c.Redis.ReadTimeout, 3s);
  EXPECT_EQ(c.Redis.WriteTimeout, 3s);
  EXPECT_EQ(c.Redis.PoolSize, 100);
  EXPECT_EQ(c.Redis.IdleTimeout, 5min);
  EXPECT_EQ(c.Redis.TLS, nullptr);
  EXPECT_EQ(c.Redis.MinIdleConns, 0);

  EXPECT_EQ(c.IDP.Name, "");
  EXPECT_TRUE(c.IDP.Audience.empty());
  EXPECT_EQ(c.IDP.CacheTTL, 1h);
  EXPECT_TRUE(c.IDP.IsDebug);

  EXPECT_EQ(c.Telemetry.ServiceName, "registry");
  EXPECT_EQ(c.Telemetry.ServiceVersion, "1.0.0");
  EXPECT_TRUE(c.Telemetry.MetricsEnabled);
  EXPECT_EQ(c.Telemetry.MetricsPath, "/metrics");
  EXPECT_FALSE(c.Telemetry.TracingEnabled);
  EXPECT_EQ(c.Telemetry.OTLPEndpoint, "http://otel-collector:4317");
  EXPECT_FALSE(c.Telemetry.TracingSecure);
  EXPECT_TRUE(c.Telemetry.ResourceAttributes.empty());
  // Loading a file that holds both passwords must log neither.
  expectNoSecretsLogged();
}

TEST_F(LoadConfigTest, EveryKeyReachesItsField) {
  // Gives each key a value unlike its default, so a field left at the default would show.
  Config c = mustLoad(with(validKeys(), {
                                            {"environment", "staging"},
                                            {"server.host", "0.0.0.0"},
                                            {"server.read_timeout", "5s"},
                                            {"server.write_timeout", "1m30s"},
                                            {"server.shutdown_grace", "2s"},
                                            {"server.base_path", "/api"},
                                            {"server.cors.allow_origins", "[http://a.test, http://b.test]"},
                                            {"server.cors.allow_methods", "[GET, POST]"},
                                            {"server.cors.allow_headers", "[Authorization]"},
                                            {"server.cors.expose_headers", "[X-Request-ID]"},
                                            {"server.cors.allow_credentials", "true"},
                                            {"server.cors.max_age", "600"},
                                            {"server.rate_limit.enabled", "true"},
                                            {"server.rate_limit.requests_per_minute", "120"},
                                            {"server.rate_limit.burst_size", "30"},
                                            {"server.rate_limit.skip_paths", "[/health, /metrics]"},
                                            {"database.name", "catalogue"},
                                            {"database.sslmode", "require"},
                                            {"database.migration", "/srv/migrations"},
                                            {"database.open_conn", "25"},
                                            {"database.idle_conn", "2m"},
                                            {"database.conn_lifetime", "1h"},
                                            {"logging.level", "warn"},
                                            {"logging.output", "[stdout, /var/log/registry.log]"},
                                            {"logging.format", "json"},
                                            {"redis.database", "2"},
                                            {"redis.max_stream_length", "5000000000"},
                                            {"redis.dial_timeout", "1s"},
                                            {"redis.read_timeout", "2s"},
                                            {"redis.write_timeout", "4s"},
                                            {"redis.pool_size", "8"},
                                            {"redis.idle_timeout", "1m"},
                                            {"auth.provider", "keycloak-like"},
                                            {"auth.issuer", "http://idp.test/realms/dev"},
                                            {"auth.audience", "[registry, web]"},
                                            {"auth.cache_ttl", "10m"},
                                            {"auth.server_url", "http://idp.test"},
                                            {"auth.client_id", "registry"},
                                            {"auth.client_secret", "client-secret-x"},
                                            {"telemetry.metrics_enabled", "true"},
                                            {"telemetry.tracing_enabled", "true"},
                                            {"telemetry.metrics_path", "/m"},
                                            {"telemetry.otlp_endpoint", "http://collector:4317"},
                                            {"telemetry.service_version", "2.3.4"},
                                        }));
  EXPECT_EQ(c.Environment, "staging");
  EXPECT_EQ(c.Logger.Environment, "staging");
  // The environment reaches the logger and telemetry sections as well as the top-level field.
  EXPECT_EQ(c.Telemetry.Environment, "staging");
  EXPECT_EQ(c.Server.Host, "0.0.0.0");
  EXPECT_EQ(c.Server.ReadTimeout, 5s);
  // The duration "1m30s" combines units and reads as 90s.
  EXPECT_EQ(c.Server.WriteTimeout, 90s);
  EXPECT_EQ(c.Server.ShutdownGrace, 2s);
  EXPECT_EQ(c.Server.BasePath, "/api");
  EXPECT_EQ(c.Server.Cors.AllowOrigins, (Strings{"http://a.test", "http://b.test"}));
  EXPECT_EQ(c.Server.Cors.AllowMethods, (Strings{"GET", "POST"}));
  EXPECT_EQ(c.Server.Cors.AllowHeaders, (Strings{"Authorization"}));
  EXPECT_EQ(c.Server.Cors.ExposeHeaders, (Strings{"X-Request-ID"}));
  EXPECT_TRUE(c.Server.Cors.AllowCredentials);
  EXPECT_EQ(c.Server.Cors.MaxAge, 600);
  EXPECT_TRUE(c.Server.RateLimit.Enabled);
  EXPECT_EQ(c.Server.RateLimit.RequestsPerMinute, 120);
  EXPECT_EQ(c.Server.RateLimit.BurstSize, 30);
  EXPECT_EQ(c.Server.RateLimit.SkipPaths, (Strings{"/health", "/metrics"}));

  // Host, port, user and password come from validKeys, not from the extra keys.
  EXPECT_EQ(c.Database.Host, "localhost");
  EXPECT_EQ(c.Database.Port, 5432);
  EXPECT_EQ(c.Database.User, "registry");
  EXPECT_EQ(c.Database.Password, kDBSecret);
  EXPECT_EQ(c.Database.Name, "catalogue");
  EXPECT_EQ(c.Database.Params, (std::map<std::string, std::string>{{"sslmode", "require"}}));
  // database.migration fills the migration record, not the database one.
  EXPECT_EQ(c.Migration.MigrationsDir, "/srv/migrations");
  EXPECT_EQ(c.Database.MaxConns, 25);
  EXPECT_EQ(c.Database.MaxConnIdleTime, 2min);
  EXPECT_EQ(c.Database.MaxConnLifetime, 1h);

  EXPECT_EQ(c.Logger.Level, "warn");
  EXPECT_EQ(c.Logger.Output, (Strings{"stdout", "/var/log/registry.log"}));
  EXPECT_EQ(c.Logger.Format, "json");

  EXPECT_EQ(c.Redis.Address, "localhost:6379");
  EXPECT_EQ(c.Redis.Password, kRedisSecret);
  EXPECT_EQ(c.Redis.Database, 2);
  // 5000000000 does not fit in 32 bits, so this shows the stream length is read and kept as a
  // 64-bit number.
  EXPECT_EQ(c.Redis.MaxStreamLength, 5000000000);
  EXPECT_EQ(c.Redis.DialTimeout, 1s);
  EXPECT_EQ(c.Redis.ReadTimeout, 2s);
  EXPECT_EQ(c.Redis.WriteTimeout, 4s);
  EXPECT_EQ(c.Redis.PoolSize, 8);
  EXPECT_EQ(c.Redis.IdleTimeout, 1min);

  EXPECT_EQ(c.IDP.Name, "keycloak-like");
  EXPECT_EQ(c.IDP.Issuer, "http://idp.test/realms/dev");
  EXPECT_EQ(c.IDP.Audience, (Strings{"registry", "web"}));
  EXPECT_EQ(c.IDP.CacheTTL, 10min);
  EXPECT_EQ(c.IDP.ServerURL, "http://idp.test");
  EXPECT_EQ(c.IDP.ClientID, "registry");
  EXPECT_EQ(c.IDP.ClientSecret, "client-secret-x");

  EXPECT_TRUE(c.Telemetry.MetricsEnabled);
  EXPECT_TRUE(c.Telemetry.TracingEnabled);
  EXPECT_EQ(c.Telemetry.MetricsPath, "/m");
  EXPECT_EQ(c.Telemetry.OTLPEndpoint, "http://collector:4317");
  EXPECT_EQ(c.Telemetry.ServiceVersion, "2.3.4");
  EXPECT_EQ(c.Telemetry.ServiceName, "registry");
}

TEST_F(LoadConfigTest, ZeroValuesGetTheDefaultToo) {
  struct Case {
    std::string key, value;
    std::function<bool(const Config&)> check;
  };
  // Each value is a zero, an empty string or, for read_timeout, text that cannot be read. Every
  // one must end at the default; for example, "0s" for read_timeout gives 30s.
  const std::vector<Case> cases = {
      {"server.read_timeout", "0s", [](const Config& c) { return c.Server.ReadTimeout == 30s; }},
      {"server.read_timeout", "0", [](const Config& c) { return c.Server.ReadTimeout == 30s; }},
      {"server.read_timeout", "soon", [](const Config& c) { return c.Server.ReadTimeout == 30s; }},
      {"server.write_timeout", "0s", [](const Config& c) { return c.Server.WriteTimeout == 30s; }},
      {"server.shutdown_grace", "0s", [](const Config& c) { return c.Server.ShutdownGrace == 10s; }},
      {"server.host", "\"\"", [](const Config& c) { return c.Server.Host == "localhost"; }},
      {"server.base_path", "\"\"", [](const Config& c) { return c.Server.BasePath == "/v1"; }},
      {"database.name", "\"\"", [](const Config& c) { return c.Database.Name == "registry"; }},
      {"database.sslmode", "\"\"", [](const Config& c) { return c.Database.Params.at("sslmode") == "disable"; }},
      {"database.migration", "\"\"",
       [](const Config& c) { return c.Migration.MigrationsDir == "registry/database/schema"; }},
      {"redis.pool_size", "0", [](const Config& c) { return c.Redis.PoolSize == 100; }},
      {"redis.max_stream_length", "0", [](const Config& c) { return c.Redis.MaxStreamLength == 10000; }},
      {"redis.dial_timeout", "0s", [](const Config& c) { return c.Redis.DialTimeout == 10s; }},
      {"redis.idle_timeout", "0s", [](const Config& c) { return c.Redis.IdleTimeout == 5min; }},
      {"auth.cache_ttl", "0s", [](const Config& c) { return c.IDP.CacheTTL == 1h; }},
      {"telemetry.metrics_path", "\"\"", [](const Config& c) { return c.Telemetry.MetricsPath == "/metrics"; }},
      {"telemetry.otlp_endpoint", "\"\"",
       [](const Config& c) { return c.Telemetry.OTLPEndpoint == "http://otel-collector:4317"; }},
      {"telemetry.service_version", "\"\"", [](const Config& c) { return c.Telemetry.ServiceVersion == "1.0.0"; }},
  };
  for (const auto& c : cases) {
    // Each case starts from validKeys with a single key added and loads its own file.
    Config cfg = mustLoad(with(validKeys(), {{c.key, c.value}}));
    EXPECT_TRUE(c.check(cfg)) << c.key << ": " << c.value;
  }
}

TEST_F(LoadConfigTest, RedisTLSOnlyWhenEnabled) {
  const Keys files = {{"redis.tls.ca_file", "/etc/redis/ca.pem"},
                      {"redis.tls.cert_file", "/etc/redis/client.pem"},
                      {"redis.tls.key_file", "/etc/redis/client.key"}};
  // Files named but TLS not switched on: plain TCP, as before.
  EXPECT_EQ(mustLoad(with(validKeys(), files)).Redis.TLS, nullptr);
  // An explicit false behaves like an absent key.
  EXPECT_EQ(mustLoad(with(validKeys(), with(files, {{"redis.tls.enabled", "false"}}))).Redis.TLS, nullptr);

  // Only an explicit true builds the TLS record, which then carries the three file paths as
  // written.
  Config c = mustLoad(with(validKeys(), with(files, {{"redis.tls.enabled", "true"}})));
  ASSERT_NE(c.Redis.TLS, nullptr);
  EXPECT_TRUE(c.Redis.TLS->Enabled);
  EXPECT_EQ(c.Redis.TLS->CAFile, "/etc/redis/ca.pem");
  EXPECT_EQ(c.Redis.TLS->CertFile, "/etc/redis/client.pem");
  EXPECT_EQ(c.Redis.TLS->KeyFile, "/etc/redis/client.key");
  EXPECT_FALSE(c.Redis.TLS->InsecureSkipVerify);

  // Skipping verification alone is accepted, with no CA file named.
  c = mustLoad(with(validKeys(), {{"redis.tls.enabled", "true"}, {"redis.tls.insecure_skip_verify", "true"}}));
  ASSERT_NE(c.Redis.TLS, nullptr);
  EXPECT_TRUE(c.Redis.TLS->InsecureSkipVerify);
  EXPECT_EQ(c.Redis.TLS->CAFile, "");
}

// The TLS settings go to the connection parameters as written (libpq checks them); the CA
// file only when one is set.
TEST_F(LoadConfigTest, DatabaseTLSSettingsBecomeConnectionParameters) {
  using Params = std::map<std::string, std::string>;
  struct Case {
    std::map<std::string, std::string> keys;
    Params want;
  };
  // The first case puts a space in the path to show the value is passed as written. The last sets
  // an empty root certificate, which adds no parameter and leaves sslmode at "disable".
  const std::vector<Case> cases = {
      {{{"database.sslmode", "verify-full"}, {"database.sslrootcert", "/etc/registry/pg ca.pem"}},
       {{"sslmode", "verify-full"}, {"sslrootcert", "/etc/registry/pg ca.pem"}}},
      {{{"database.sslmode", "verify-ca"}, {"database.sslrootcert", "certs/ca.pem"}},
       {{"sslmode", "verify-ca"}, {"sslrootcert", "certs/ca.pem"}}},
      {{{"database.sslmode", "require"}}, {{"sslmode", "require"}}},
      {{{"database.sslrootcert", "\"\""}}, {{"sslmode", "disable"}}},
  };
  for (const auto& tc : cases) {
    Config cfg = mustLoad(with(validKeys(), tc.keys));
    EXPECT_EQ(cfg.Database.Params, tc.want);
  }
}

// The bounds on failing dependencies and the outbox retention: a default when absent, zero
// kept where zero means "none", and an unreadable or negative value refused.
TEST_F(LoadConfigTest, ResilienceSettings) {
  // With nothing set, each bound takes its default, and the serving pool gets 100 connections, 30
  // minutes idle and one hour of life.
  Config def = mustLoad(validKeys());
  EXPECT_EQ(def.Database.ConnectTimeout, 5s);
  EXPECT_EQ(def.Database.AcquireTimeout, 5s);
  EXPECT_EQ(def.Database.StatementTimeout, 30s);
  EXPECT_EQ(def.Events.OutboxRetention, 24h);
  EXPECT_EQ(def.Events.RelayFailoverTimeout, 30s);
  EXPECT_EQ(def.IDP.KeyGrace, 1h);
  EXPECT_EQ(def.Migration.LockTimeout, 15s);
  EXPECT_EQ(def.Database.ServingMaxConns, 100);
  EXPECT_EQ(def.Database.ServingMaxConnIdleTime, 30min);
  EXPECT_EQ(def.Database.ServingMaxConnLifetime, 1h);
  EXPECT_EQ(def.HTTPLimits.StallThreshold, 500ms);
  EXPECT_EQ(def.Database.Params, (std::map<std::string, std::string>{{"sslmode", "disable"}}));

  // Explicit values include 0s for the statement timeout, key grace, migration lock timeout and
  // stall threshold, where zero means none or off and must be kept.
  Config set = mustLoad(with(validKeys(), {{"database.connect_timeout", "2s"},
                                           {"database.acquire_timeout", "1500ms"},
                                           {"database.statement_timeout", "0s"},
                                           {"events.outbox_retention", "1h"},
                                           {"events.relay_failover_timeout", "5s"},
                                           {"auth.key_grace", "0s"},
                                           {"database.migration_lock_timeout", "0s"},
                                           {"database.max_conns", "20"},
                                           {"database.max_conn_idle_time", "1m"},
                                           {"database.max_conn_lifetime", "10m"},
                                           {"server.stall_threshold", "0s"}}));
  EXPECT_EQ(set.Database.ConnectTimeout, 2s);
  EXPECT_EQ(set.Database.AcquireTimeout, 1500ms);
  EXPECT_EQ(set.Database.StatementTimeout, 0s);
  EXPECT_EQ(set.Events.OutboxRetention, 1h);
  EXPECT_EQ(set.Events.RelayFailoverTimeout, 5s);
  EXPECT_EQ(set.IDP.KeyGrace, 0s);
  EXPECT_EQ(set.Migration.LockTimeout, 0s);
  EXPECT_EQ(set.Database.ServingMaxConns, 20);
  EXPECT_EQ(set.Database.ServingMaxConnIdleTime, 1min);
  EXPECT_EQ(set.Database.ServingMaxConnLifetime, 10min);
  EXPECT_EQ(set.HTTPLimits.StallThreshold, 0s);  // off
  // A small non-zero threshold is kept as given.
  EXPECT_EQ(mustLoad(with(validKeys(), {{"server.stall_threshold", "50ms"}})).HTTPLimits.StallThreshold, 50ms);
  // A pool size of 0, a negative one and an unreadable one are all refused, with the key in the
  // message.
  for (const char* bad : {"0", "-3", "lots"}) {
    std::string err = loadError(with(validKeys(), {{"database.max_conns", bad}}));
    EXPECT_NE(err.find("invalid database.max_conns"), std::string::npos) << bad << ": " << err;
  }

  // For each of these keys an unreadable duration is refused rather than defaulted, unlike the
  // plain readers in ZeroValuesGetTheDefaultToo.
  for (const char* key : {"database.statement_timeout", "auth.key_grace", "database.migration_lock_timeout",
                          "server.stall_threshold", "events.relay_failover_timeout"}) {
    std::string err = loadError(with(validKeys(), {{key, "soon"}}));
    EXPECT_NE(err.find(std::string("invalid ") + key), std::string::npos) << err;
  }
  // A negative stall threshold is refused; only 0 turns the detector off.
  EXPECT_NE(loadError(with(validKeys(), {{"server.stall_threshold", "-1s"}})).find("invalid server.stall_threshold: must not be negative"),
            std::string::npos);
  // The relay role must have a bound.
  EXPECT_THAT(loadError(with(validKeys(), {{"events.relay_failover_timeout", "0s"}})),
              HasSubstr("invalid events.relay_failover_timeout: must be above zero"));
}

TEST_F(LoadConfigTest, MetricsEnabledDependsOnWhetherTheKeyIsSet) {
  // With the key absent, metrics are on; the explicit false and true cases follow.
  EXPECT_TRUE(mustLoad(validKeys()).Telemetry.MetricsEnabled);
  EXPECT_FALSE(mustLoad(with(validKeys(), {{"telemetry.metrics_enabled", "false"}})).Telemetry.MetricsEnabled);
  EXPECT_TRUE(mustLoad(with(validKeys(), {{"telemetry.metrics_enabled", "true"}})).Telemetry.MetricsEnabled);
  // A telemetry section without the key still counts as absent.
  EXPECT_TRUE(mustLoad(with(validKeys(), {{"telemetry.tracing_enabled", "true"}})).Telemetry.MetricsEnabled);
  // Every underscore is a level: this sets telemetry.metrics.enabled, not the key.
  env.Set("MCP_TELEMETRY_METRICS_ENABLED", "false");
  EXPECT_TRUE(mustLoad(validKeys()).Telemetry.MetricsEnabled);
  // Two underscores name the dotted key itself, so this false does apply; the single-underscore
  // variable set above is still present and changes nothing.
  env.Set("MCP__TELEMETRY_METRICS_ENABLED", "false");
  EXPECT_FALSE(mustLoad(validKeys()).Telemetry.MetricsEnabled);
}

TEST_F(LoadConfigTest, OnlyExactlyProductionTurnsDebugOff) {
  // Case, an abbreviation, an empty value and a leading space all keep debug on; " production" is
  // quoted so the space survives in the YAML.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"production", false}, {"Production", true}, {"PRODUCTION", true}, {"prod", true},
      {"staging", true},     {"\"\"", true},       {"\" production\"", true},
  };
  for (const auto& [environment, debug] : cases) {
    Config c = mustLoad(with(validKeys(), {{"environment", environment}}));
    EXPECT_EQ(c.Server.Debug, debug) << environment;
    EXPECT_EQ(c.IDP.IsDebug, debug) << environment;
  }
  // With the key absent, Environment is empty and debug stays on.
  Config absent = mustLoad(validKeys());
  EXPECT_TRUE(absent.Server.Debug);
  EXPECT_TRUE(absent.IDP.IsDebug);
}

TEST(ValidateConfigTest, RulesAndTheirOrder) {
  // Builds the minimal valid record directly, without the loader, so only validateConfig is under
  // test.
  auto valid = [] {
    Config c;
    c.Server.Port = 8080;
    c.Redis.Address = "localhost:6379";
    c.Redis.Password = kRedisSecret;
    c.Database.Host = "localhost";
    c.Database.Port = 5432;
    c.Database.User = "registry";
    c.Database.Password = kDBSecret;
    return c;
  };
  const std::string portMsg = "invalid server port: ";
  const std::string redisMsg = "invalid redis config, address and password required";
  const std::string dbMsg = "invalid config, database address and credentials are required";
  struct Case {
    std::string name;
    std::function<void(Config&)> change;
    std::string want;  // empty: valid
  };
  // Boundary ports 1 and 65535 pass; 0, 65536 and -1 fail with the value shown. The last two cases
  // break several rules at once to pin the order: port, then Redis, then database.
  const std::vector<Case> cases = {
      {"valid", [](Config&) {}, ""},
      {"port 1", [](Config& c) { c.Server.Port = 1; }, ""},
      {"port 65535", [](Config& c) { c.Server.Port = 65535; }, ""},
      {"port 0", [](Config& c) { c.Server.Port = 0; }, portMsg + "0"},
      {"port 65536", [](Config& c) { c.Server.Port = 65536; }, portMsg + "65536"},
      {"port -1", [](Config& c) { c.Server.Port = -1; }, portMsg + "-1"},
      {"no redis address", [](Config& c) { c.Redis.Address.clear(); }, redisMsg},
      {"no redis password", [](Config& c) { c.Redis.Password.clear(); }, redisMsg},
      {"no database host", [](Config& c) { c.Database.Host.clear(); }, dbMsg},
      {"no database port", [](Config& c) { c.Database.Port = 0; }, dbMsg},
      {"no database user", [](Config& c) { c.Database.User.clear(); }, dbMsg},
      {"no database password", [](Config& c) { c.Database.Password.clear(); }, dbMsg},
      {"port before redis",
       [](Config& c) {
         c.Server.Port = 0;
         c.Redis = {};
         c.Database = {};
       },
       portMsg + "0"},
      {"redis before database",
       [](Config& c) {
         c.Redis.Password.clear();
         c.Database = {};
       },
       redisMsg},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh valid record, so changes never carry over.
    Config cfg = valid();
    c.change(cfg);
    auto st = validateConfig(cfg);
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << c.name << ": " << (st ? "" : st.error().message());
    } else {
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_EQ(st.error().message(), c.want) << c.name;
    }
  }
}

TEST_F(LoadConfigTest, ValidationFailuresAreWrapped) {
  // Each case goes through the loader to show that validation errors get the "config validation
  // failed: " prefix. A missing port and the unreadable "eighty" both read as 0.
  const std::vector<std::pair<Keys, std::string>> cases = {
      {without(validKeys(), "server.port"), "config validation failed: invalid server port: 0"},
      {with(validKeys(), {{"server.port", "65536"}}), "config validation failed: invalid server port: 65536"},
      {with(validKeys(), {{"server.port", "eighty"}}), "config validation failed: invalid server port: 0"},
      {without(validKeys(), "redis.password"),
       "config validation failed: invalid redis config, address and password required"},
      {without(validKeys(), "database.port"),
       "config validation failed: invalid config, database address and credentials are required"},
      {with(validKeys(), {{"server.trusted_proxies", "[10.0.0.0/8, proxy.example]"}}),
       "config validation failed: invalid server.trusted_proxies: invalid trusted proxy \"proxy.example\": want an "
       "IP address or network"},
  };
  for (const auto& [keys, want] : cases) EXPECT_EQ(loadError(keys), want);
  // Trusted proxies default to empty; the IPv6 "::1" is quoted in the YAML list and kept as
  // written.
  EXPECT_TRUE(mustLoad(validKeys()).HTTPLimits.TrustedProxies.empty());
  EXPECT_EQ(mustLoad(with(validKeys(), {{"server.trusted_proxies", "[10.0.0.0/8, \"::1\"]"}})).HTTPLimits.TrustedProxies,
            (std::vector<std::string>{"10.0.0.0/8", "::1"}));
  // Both port bounds also pass through the loader.
  EXPECT_EQ(mustLoad(with(validKeys(), {{"server.port", "1"}})).Server.Port, 1);
  EXPECT_EQ(mustLoad(with(validKeys(), {{"server.port", "65535"}})).Server.Port, 65535);
  // A quoted "8081" is a YAML string, yet the port still reads as 8081.
  EXPECT_EQ(mustLoad(with(validKeys(), {{"server.port", "\"8081\""}})).Server.Port, 8081);
  expectNoSecretsLogged();
}

TEST_F(LoadConfigTest, HardeningSettingsDefaultsAndChecks) {
  using namespace std::chrono_literals;
  // d holds the defaults that later checks in this test compare against.
  Config d = mustLoad(validKeys());
  EXPECT_EQ(d.HTTPLimits.HeaderTimeout, std::chrono::nanoseconds(10s));
  EXPECT_EQ(d.HTTPLimits.MaxConnections, 10000);
  // The request timeout copies the write timeout, 30s here. With write_timeout 7s it follows to
  // 7s, and an explicit request_timeout wins.
  EXPECT_EQ(d.HTTPLimits.RequestTimeout, d.Server.WriteTimeout);  // follows it by default
  EXPECT_EQ(mustLoad(with(validKeys(), {{"server.write_timeout", "7s"}})).HTTPLimits.RequestTimeout,
            std::chrono::nanoseconds(7s));
  EXPECT_EQ(mustLoad(with(validKeys(), {{"server.request_timeout", "2s"}})).HTTPLimits.RequestTimeout,
            std::chrono::nanoseconds(2s));
  EXPECT_EQ(d.HTTPLimits.MaxInFlight, 1024);
  EXPECT_EQ(d.HTTPLimits.MaxBufferedBodyBytes, int64_t{64} << 20);
  // A buffered limit of 0 counts as unset and falls back to 64 MiB.
  EXPECT_EQ(mustLoad(with(validKeys(), {{"server.max_buffered_body_bytes", "0"}})).HTTPLimits.MaxBufferedBodyBytes,
            int64_t{64} << 20);
  // Equal limits are valid: buffered bytes only need to be at least the body limit.
  EXPECT_EQ(mustLoad(with(validKeys(), {{"server.max_body_bytes", "1000"}, {"server.max_buffered_body_bytes", "1000"}}))
                .HTTPLimits.MaxBufferedBodyBytes,
            1000);
  // 104857600 is 100 MiB, above the 64 MiB default, so the unset buffered limit takes max(64 MiB,
  // body limit) = 100 MiB.
  EXPECT_EQ(mustLoad(with(validKeys(), {{"server.max_body_bytes", "104857600"}})).HTTPLimits.MaxBufferedBodyBytes,
            104857600);  // unset, it follows a larger body limit
  // Below the largest body the server takes, that body could never be admitted.
  EXPECT_EQ(loadError(with(validKeys(), {{"server.max_body_bytes", "1000"}, {"server.max_buffered_body_bytes", "999"}})),
            "config validation failed: invalid server.max_buffered_body_bytes: 999 is less than server.max_body_bytes "
            "(1000)");
  EXPECT_TRUE(d.HTTPLimits.RegistrySearchAllowedHosts.empty());
  EXPECT_FALSE(d.HTTPLimits.RegistrySearchAllowPrivate);
  EXPECT_TRUE(d.HTTPLimits.RegistrySearchForwardAuthorizationTo.empty());
  // With the key absent, the JWKS cool-down is 30s; below, an explicit 0s stays 0.
  EXPECT_EQ(d.IDP.JWKSRefreshCooldown, std::chrono::nanoseconds(30s));
  EXPECT_EQ(d.Access.ReviewerRole, "");
  // Compared as an optional holding 100, the value for an absent key.
  EXPECT_EQ(d.Telemetry.MaxUnmatchedPaths, std::optional<std::size_t>(100));
  // Zero is a setting of its own: no cool-down.
  EXPECT_EQ(mustLoad(with(validKeys(), {{"auth.jwks_refresh_cooldown", "0s"}})).IDP.JWKSRefreshCooldown,
            std::chrono::nanoseconds(0));

  // A /33 prefix is beyond the 32 bits of an IPv4 address, so the allowed-hosts check refuses it
  // at load.
  EXPECT_EQ(loadError(with(validKeys(), {{"server.registry_search.allowed_hosts", "[\"10.0.0.0/33\"]"}})),
            "config validation failed: invalid server.registry_search.allowed_hosts: invalid allowed network "
            "\"10.0.0.0/33\"");
  // An origin with a path is refused; only scheme, host and an optional port are accepted.
  EXPECT_EQ(loadError(with(validKeys(), {{"server.registry_search.forward_authorization_to",
                                          "[\"https://registry.example.com/v0\"]"}})),
            "config validation failed: invalid server.registry_search.forward_authorization_to: invalid origin "
            "\"https://registry.example.com/v0\": want scheme://host[:port]");
}

TEST_F(LoadConfigTest, EnvironmentOverrides) {
  // A variable replaces the whole section it names.
  env.Set("MCP_DATABASE_PASSWORD", "from-env");
  // The file's database section is replaced, so host, port and user vanish and validation fails
  // even though a password was given.
  EXPECT_EQ(loadError(validKeys()),
            "config validation failed: invalid config, database address and credentials are required");
  // Unset before the next step, since variables stay set for the rest of the test.
  env.Unset("MCP_DATABASE_PASSWORD");

  env.Set("MCP_SERVER_PORT", "9090");
  Config c = mustLoad(with(validKeys(), {{"server.host", "0.0.0.0"}, {"server.read_timeout", "5s"}}));
  // The single-underscore port replaces the server section, so the file's host and read timeout
  // give way to the defaults.
  EXPECT_EQ(c.Server.Port, 9090);
  EXPECT_EQ(c.Server.Host, "localhost");     // the file's server section is gone
  EXPECT_EQ(c.Server.ReadTimeout, 30s);
  env.Unset("MCP_SERVER_PORT");

  // Double underscore: one key, only where the file has no value.
  env.Set("MCP__SERVER_PORT", "7070");
  env.Set("MCP__REDIS_POOL_SIZE", "20");
  env.Set("MCP__DATABASE_PASSWORD", "ignored");
  // server.port is removed from the file so the double-underscore port can fill it;
  // database.password stays in the file, so its variable is ignored.
  Config d = mustLoad(with(without(validKeys(), "server.port"), {{"server.host", "0.0.0.0"}}));
  EXPECT_EQ(d.Server.Port, 7070);
  EXPECT_EQ(d.Server.Host, "0.0.0.0");
  EXPECT_EQ(d.Redis.PoolSize, 20);
  EXPECT_EQ(d.Database.Password, kDBSecret);

  // MCP_REDIS_DATABASE=1 is stored as true and read back as 1.
  env.Set("MCP_REDIS_DATABASE", "1");
  env.Set("MCP__REDIS_ADDRESS", "redis.env:6379");
  env.Set("MCP__REDIS_PASSWORD", "env-redis-pass");
  // MCP_REDIS_DATABASE replaces the file's Redis section, so the address and password come from
  // the double-underscore variables, which now find no file value. The earlier pool-size variable
  // is still set too.
  Config e = mustLoad(validKeys());
  EXPECT_EQ(e.Redis.Database, 1);
  EXPECT_EQ(e.Redis.Address, "redis.env:6379");
}

TEST_F(LoadConfigTest, LoadFailuresAreWrappedWithoutSecrets) {
  // The password comes first, then an unclosed "[x" that makes the file invalid YAML.
  std::string path = dir.Write("registry.yaml", std::string("database:\n  password: ") + kDBSecret + "\n  host: [x\n");
  auto cfg = LoadConfig(log(), path);
  ASSERT_FALSE(cfg.has_value());
  // Each layer adds its own words, so the message runs from LoadConfig's wrapper down to the
  // reader's file path and line number.
  EXPECT_THAT(cfg.error().message(),
              HasSubstr("failed to load registry configuration: failed to load configuration for registry: "
                        "failed to load from source: error reading configuration file: " +
                        path + ": line "));
  // The parse error must not echo the password that precedes the bad line.
  EXPECT_THAT(cfg.error().message(), Not(HasSubstr(kDBSecret)));
  expectNoSecretsLogged();
}

TEST_F(LoadConfigTest, MissingFileFallsBackToTheRegistryExample) {
  // Only the example file exists under the temporary working directory, so the given path finds
  // nothing and the fallback is taken; port 8181 shows which file was read.
  dir.Write("docker/registry.example.yaml", renderYAML(with(validKeys(), {{"server.port", "8181"}})));
  auto cfg = LoadConfig(log(), "config/registry.yaml");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ((*cfg)->Server.Port, 8181);
  bool warned = false;
  // The fallback must also appear in a log record with this exact message.
  for (const auto& r : sink->Records())
    if (r.as_object().at("msg") == "User config file not found, falling back to example") warned = true;
  EXPECT_TRUE(warned);
}

// The shipped example file loads, passes validation and sets every key LoadConfig reads.
TEST(ExampleFileTest, IsCompleteAndValid) {
  ScopedEnv env{"MCP_"};
  // Runs from the source tree, where the shipped example file lives, and passes an empty path.
  ScopedChdir cd{REGISTRY_SOURCE_DIR};
  auto cfg = LoadConfig(logger::Logger::Nop(), "");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ((*cfg)->Server.Port, 8080);
  EXPECT_EQ((*cfg)->Server.Host, "localhost");
  EXPECT_EQ((*cfg)->Database.Port, 5432);
  EXPECT_EQ((*cfg)->Redis.Address, "localhost:6379");
  // Debug is on, so the example's environment is not exactly "production".
  EXPECT_TRUE((*cfg)->Server.Debug);

  // The raw store is loaded again to check keys directly, since a Config field cannot tell a set
  // key from a default.
  auto store = common::config::NewConfigLoader("registry", logger::Logger::Nop()).Load("");
  ASSERT_TRUE(store.has_value());
  const char* keys[] = {
      "environment", "server.host", "server.port", "server.read_timeout", "server.write_timeout",
      "server.shutdown_grace", "server.base_path", "server.cors.allow_origins", "server.cors.allow_methods",
      "server.cors.allow_headers", "server.cors.expose_headers", "server.cors.allow_credentials",
      "server.cors.max_age", "server.rate_limit.enabled", "server.rate_limit.requests_per_minute",
      "server.rate_limit.burst_size", "server.rate_limit.skip_paths", "database.host", "database.port",
      "database.user", "database.password", "database.name", "database.sslmode", "database.migration",
      "database.open_conn", "database.idle_conn", "database.conn_lifetime", "logging.level", "logging.output",
      "logging.format", "redis.address", "redis.password", "redis.database", "redis.max_stream_length",
      "redis.dial_timeout", "redis.read_timeout", "redis.write_timeout", "redis.pool_size", "redis.idle_timeout",
      "auth.provider", "auth.issuer", "auth.audience", "auth.cache_ttl", "auth.server_url", "auth.client_id",
      "auth.client_secret", "telemetry.metrics_enabled", "telemetry.tracing_enabled", "telemetry.metrics_path",
      "telemetry.otlp_endpoint", "telemetry.service_version", "server.header_timeout", "server.max_connections",
      "server.registry_search.allowed_hosts", "server.registry_search.allow_private_networks",
      "server.registry_search.forward_authorization_to", "auth.jwks_refresh_cooldown", "auth.reviewer_role",
      "telemetry.max_unmatched_paths",
      "database.connect_timeout",
      "database.acquire_timeout", "database.statement_timeout", "events.outbox_retention", "auth.key_grace",
      "events.relay_failover_timeout", "server.request_timeout", "server.max_in_flight",
      "server.max_buffered_body_bytes", "database.migration_lock_timeout",
      "database.max_conns", "database.max_conn_idle_time", "database.max_conn_lifetime",
      "server.stall_threshold",
  };
  // Each listed key must be set in the shipped example file; a key missing there fails with its
  // name printed.
  for (const char* key : keys) EXPECT_TRUE((*store)->IsSet(key)) << key;
}

}  // namespace
}  // namespace registry::config
