/*
 * Turns the configuration store into the registry's typed Config: LoadConfig loads the store for
 * "registry", copies each setting into its field and fills in defaults. It then runs
 * readResilience and validateConfig and returns the record only if both pass. The server, Redis,
 * identity-provider and telemetry sections come from shared builders, with registry defaults laid
 * on top; the rest is read key by key. Some defaults copy other values, so those reads must stay
 * after the values they copy.
 */
#include "registry/config/config.hpp"

#include "common/config/loader.hpp"
#include "common/config/readers.hpp"
#include "common/http/clientip.hpp"
#include "common/httpclient/destination.hpp"

#include <algorithm>
#include <chrono>

namespace registry::config {

namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Applies a default to a setting just read. For every setting read here an empty text, a
// zero number and a zero duration mean "not set" (a configured 0 selects the default, as
// the example configuration documents); none of them has a use for 0 itself.
template <class T>
void defaultTo(T& field, T value) {
  // Compares with a value-initialised T, so "", 0 and a zero duration all count as unset; for
  // example, server.read_timeout "0s" ends as 30s.
  if (field == T{}) field = std::move(value);
}

}  // namespace

errors::Result<std::shared_ptr<Config>> LoadConfig(const logger::Logger& log, const std::string& path) {
  // The loader picks the source, falling back to the example file when path is missing, and logs
  // through log.
  auto loaded = common::config::NewConfigLoader("registry", log).Load(path);
  if (!loaded) return errors::Fail(errors::Errorf("failed to load registry configuration: {}", loaded.error()));
  const common::config::Config& store = **loaded;

  // Absent or unreadable values become the type's zero, which defaultTo then treats as unset: a
  // missing database.name reads as "" and ends as "registry".
  auto str = [&](std::string_view key) { return store.String(key).value_or(std::string()); };
  auto integer = [&](std::string_view key) { return store.Int(key).value_or(0); };
  auto duration = [&](std::string_view key) { return store.Duration(key).value_or(nanoseconds(0)); };

  auto cfg = std::make_shared<Config>();
  cfg->Environment = str("environment");
  // Debug everywhere unless the environment is exactly "production".
  const bool debug = cfg->Environment != "production";

  // The shared builder reads the section; the defaults below replace any zero it leaves.
  cfg->Server = common::config::ServerConfig(store);
  defaultTo(cfg->Server.Host, std::string("localhost"));
  defaultTo(cfg->Server.ReadTimeout, nanoseconds(30s));
  defaultTo(cfg->Server.WriteTimeout, nanoseconds(30s));
  defaultTo(cfg->Server.ShutdownGrace, nanoseconds(10s));
  defaultTo(cfg->Server.BasePath, std::string("/v1"));
  cfg->Server.Debug = debug;

  // Byte and connection limits are read as 64-bit numbers; when absent they read as 0 and take the
  // default on the next line.
  cfg->HTTPLimits.MaxBodyBytes = store.Int64("server.max_body_bytes").value_or(0);
  defaultTo(cfg->HTTPLimits.MaxBodyBytes, kDefaultMaxBodyBytes);
  cfg->HTTPLimits.HeaderTimeout = duration("server.header_timeout");
  defaultTo(cfg->HTTPLimits.HeaderTimeout, nanoseconds(10s));
  cfg->HTTPLimits.MaxConnections = store.Int64("server.max_connections").value_or(0);
  defaultTo(cfg->HTTPLimits.MaxConnections, int64_t{10000});
  cfg->HTTPLimits.RequestTimeout = duration("server.request_timeout");
  // Must follow the write timeout's own default: with neither key set this copies 30s, not 0.
  defaultTo(cfg->HTTPLimits.RequestTimeout, cfg->Server.WriteTimeout);
  cfg->HTTPLimits.MaxInFlight = store.Int64("server.max_in_flight").value_or(0);
  defaultTo(cfg->HTTPLimits.MaxInFlight, int64_t{1024});
  cfg->HTTPLimits.MaxBufferedBodyBytes = store.Int64("server.max_buffered_body_bytes").value_or(0);
  // Unset, never below the largest body: a configuration that raised only that stays valid.
  defaultTo(cfg->HTTPLimits.MaxBufferedBodyBytes, std::max(kDefaultMaxBufferedBodyBytes, cfg->HTTPLimits.MaxBodyBytes));
  cfg->HTTPLimits.RegistrySearchTimeout = duration("server.registry_search.timeout");
  defaultTo(cfg->HTTPLimits.RegistrySearchTimeout, kDefaultRegistrySearchTimeout);
  cfg->HTTPLimits.RegistrySearchMaxBodyBytes = store.Int64("server.registry_search.max_body_bytes").value_or(0);
  defaultTo(cfg->HTTPLimits.RegistrySearchMaxBodyBytes, kDefaultRegistrySearchMaxBodyBytes);
  cfg->HTTPLimits.RegistrySearchAllowedHosts =
      store.StringSlice("server.registry_search.allowed_hosts").value_or(std::vector<std::string>{});
  cfg->HTTPLimits.RegistrySearchAllowPrivate = store.Bool("server.registry_search.allow_private_networks").value_or(false);
  cfg->HTTPLimits.RegistrySearchForwardAuthorizationTo =
      store.StringSlice("server.registry_search.forward_authorization_to").value_or(std::vector<std::string>{});
  cfg->HTTPLimits.TrustedProxies = store.StringSlice("server.trusted_proxies").value_or(std::vector<std::string>{});

  database::Config& db = cfg->Database;
  db.Host = str("database.host");
  // Host, port, user and password get no default; left empty or 0 they fail validateConfig.
  db.Port = integer("database.port");
  db.User = str("database.user");
  db.Password = str("database.password");
  db.Name = str("database.name");
  defaultTo(db.Name, std::string("registry"));
  db.MaxConns = integer("database.open_conn");
  db.MaxConnIdleTime = duration("database.idle_conn");
  db.MaxConnLifetime = duration("database.conn_lifetime");
  std::string sslmode = str("database.sslmode");
  defaultTo(sslmode, std::string("disable"));
  // Assignment replaces every parameter, so the map holds sslmode alone unless a root certificate
  // is added next.
  db.Params = {{"sslmode", sslmode}};
  // The CA that verify-ca and verify-full check the server against; unset, libpq looks in
  // ~/.postgresql/root.crt of the registry's user.
  if (auto root = str("database.sslrootcert"); !root.empty()) db.Params["sslrootcert"] = root;

  cfg->Logger.Level = str("logging.level");
  cfg->Logger.Output = store.StringSlice("logging.output").value_or(std::vector<std::string>{});
  cfg->Logger.Format = str("logging.format");
  cfg->Logger.Environment = cfg->Environment;

  cfg->Redis = common::config::RedisConfig(store);
  defaultTo(cfg->Redis.MaxStreamLength, int64_t{10000});
  defaultTo(cfg->Redis.DialTimeout, nanoseconds(10s));
  defaultTo(cfg->Redis.ReadTimeout, nanoseconds(3s));
  defaultTo(cfg->Redis.WriteTimeout, nanoseconds(3s));
  defaultTo(cfg->Redis.PoolSize, 100);
  defaultTo(cfg->Redis.IdleTimeout, nanoseconds(5min));

  cfg->Migration.MigrationsDir = str("database.migration");
  defaultTo(cfg->Migration.MigrationsDir, std::string("registry/database/schema"));
  // Table, schema, start-up validation and locking are fixed here and never read from the store.
  cfg->Migration.MigrationsTable = "schema_migrations";
  cfg->Migration.MigrationsSchema = "public";
  cfg->Migration.ValidateOnStart = true;
  cfg->Migration.UseLock = true;

  // A zero or absent cache TTL becomes one hour once the shared builder has run.
  cfg->IDP = common::config::IDPConfig(store);
  defaultTo(cfg->IDP.CacheTTL, nanoseconds(1h));
  // Zero is a valid setting (no cool-down), so the default applies only to an absent key.
  cfg->IDP.JWKSRefreshCooldown =
      store.IsSet("auth.jwks_refresh_cooldown") ? duration("auth.jwks_refresh_cooldown") : nanoseconds(30s);
  cfg->Access.ReviewerRole = str("auth.reviewer_role");
  cfg->IDP.IsDebug = debug;

  cfg->Telemetry = common::config::TelemetryConfig(store, "registry");
  // Metrics are on unless the key is present and false.
  if (!store.IsSet("telemetry.metrics_enabled")) cfg->Telemetry.MetricsEnabled = true;
  defaultTo(cfg->Telemetry.MetricsPath, std::string("/metrics"));
  // When absent or unreadable, the limit is 100; a negative value is clamped to 0 before the cast,
  // so -5 gives 0 rather than a huge size_t.
  cfg->Telemetry.MaxUnmatchedPaths = static_cast<std::size_t>(
      std::max<int64_t>(0, store.IsSet("telemetry.max_unmatched_paths") ? store.Int64("telemetry.max_unmatched_paths").value_or(100) : 100));
  defaultTo(cfg->Telemetry.OTLPEndpoint, std::string(kDefaultOTLPEndpoint));
  defaultTo(cfg->Telemetry.ServiceVersion, std::string("1.0.0"));

  // readResilience runs first, so its errors are reported ahead of validateConfig's; both get the
  // same prefix.
  if (auto st = readResilience(store, *cfg); !st) return errors::Fail(errors::Errorf("config validation failed: {}", st.error()));
  if (auto st = validateConfig(*cfg); !st) return errors::Fail(errors::Errorf("config validation failed: {}", st.error()));
  return cfg;
}

// The first failing check returns, so one message names one problem: a port of 0 is reported even
// when Redis and the database are also unset.
errors::Status validateConfig(const Config& cfg) {
  // 1 and 65535 pass; 0, -1 and 65536 fail with the value in the message.
  if (cfg.Server.Port < 1 || cfg.Server.Port > 65535)
    return errors::Fail(errors::Errorf("invalid server port: {}", cfg.Server.Port));
  if (cfg.Redis.Address.empty() || cfg.Redis.Password.empty())
    return errors::Fail(errors::New("invalid redis config, address and password required"));
  // A port of 0 counts as missing, which is what an absent database.port reads as.
  if (cfg.Database.Host.empty() || cfg.Database.User.empty() || cfg.Database.Password.empty() || cfg.Database.Port == 0)
    return errors::Fail(errors::New("invalid config, database address and credentials are required"));
  // Smaller, the largest bodies the server takes could never be admitted.
  if (cfg.HTTPLimits.MaxBufferedBodyBytes < cfg.HTTPLimits.MaxBodyBytes)
    return errors::Fail(errors::Errorf("invalid server.max_buffered_body_bytes: {} is less than server.max_body_bytes ({})",
                                       cfg.HTTPLimits.MaxBufferedBodyBytes, cfg.HTTPLimits.MaxBodyBytes));
  // The parsed list is discarded; parsing here only refuses an entry that is neither an address
  // nor a network.
  if (auto proxies = http::TrustedProxies::Parse(cfg.HTTPLimits.TrustedProxies); !proxies)
    return errors::Fail(errors::Errorf("invalid server.trusted_proxies: {}", proxies.error()));
  // Built only to check the allowed hosts; the policy itself is discarded.
  if (auto policy = httpclient::DestinationPolicy::Make(cfg.HTTPLimits.RegistrySearchAllowedHosts, false); !policy)
    return errors::Fail(errors::Errorf("invalid server.registry_search.allowed_hosts: {}", policy.error()));
  // Each origin is parsed on its own and the first bad one ends the check; an empty list passes.
  for (const auto& origin : cfg.HTTPLimits.RegistrySearchForwardAuthorizationTo) {
    if (auto o = httpclient::ParseOrigin(origin); !o)
      return errors::Fail(errors::Errorf("invalid server.registry_search.forward_authorization_to: {}", o.error()));
  }
  return {};
}

}  // namespace registry::config
