#include "registry/application.hpp"

#include "common/auth/auth.hpp"
#include "common/messaging/bus.hpp"
#include "common/middleware/auth.hpp"
#include "common/telemetry/metrics.hpp"
#include "common/telemetry/telemetry.hpp"
#include "common/http/server.hpp"
#include "registry/handler/handler.hpp"

#include "common/messaging/wait.hpp"
#include "registry/database/wait.hpp"
#include "registry/cli.hpp"
#include "registry/database/gen/queries.hpp"
#include "registry/database/migration.hpp"
#include "registry/database/pool.hpp"
#include "registry/database/postgres.hpp"
#include "registry/database/probe.hpp"
#include "registry/service/relay.hpp"
#include "registry/service/service.hpp"
#include "registry/signals.hpp"

#include <algorithm>
#include <any>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

namespace registry {

namespace {

// The serving pool's use, sampled by the readiness round once a second: a pool that stays
// at its maximum is a busy database (or too small a pool), which /ready does not report.
void recordPoolUse(const database::PoolStats& st) {
  struct Gauges {
    prometheus::Gauge* inUse = nullptr;
    prometheus::Gauge* max = nullptr;
  };
  static Gauges g = [] {
    Gauges out;
    try {
      auto& reg = telemetry::DefaultRegistry();
      const std::string prefix = std::string(telemetry::MetricsNamespace) + "_registry_database_connections_";
      out.inUse = &prometheus::BuildGauge()
                       .Name(prefix + "in_use")
                       .Help("Connections of the serving pool handed out to requests and background work")
                       .Register(reg)
                       .Add({});
      out.max = &prometheus::BuildGauge()
                     .Name(prefix + "max")
                     .Help("The most connections the serving pool opens (database.max_conns)")
                     .Register(reg)
                     .Add({});
    } catch (const std::exception&) {
      // A name taken by someone else: readiness works without the gauges.
    }
    return out;
  }();
  if (g.inUse) g.inUse->Set(st.Acquired);
  if (g.max) g.max->Set(st.MaxConns);
}

}  // namespace

struct RegistryApplication::Components {
  std::shared_ptr<messaging::MessageBus> messageBus;
  std::shared_ptr<database::Pool> relayPool;      // the relay's own sessions
  std::shared_ptr<service::OutboxRelay> relay;  // sends the outbox's change events
  std::shared_ptr<service::RegistryService> registryService;
  std::unique_ptr<telemetry::Service> telemetry;  // empty when telemetry failed to initialise
  // Empty when building it failed. Declared after telemetry so that it goes first: its key
  // cache's download thread, joined by its destructor, counts failures in telemetry's metrics.
  std::shared_ptr<auth::Provider> authProvider;
  std::shared_ptr<handler::Readiness> readiness;  // what GET /ready answers from
  std::unique_ptr<handler::Handler> handler;      // owns the router and the server
  http::Server* server = nullptr;
  std::thread serving;  // runs the server's listen-and-serve loop until Shutdown
};

RegistryApplication::RegistryApplication(std::shared_ptr<config::Config> cfg, logger::Logger log)
    : config(std::move(cfg)), logger(std::move(log)), parts_(std::make_unique<Components>()) {}

RegistryApplication::~RegistryApplication() = default;

errors::Status RegistryApplication::initializeServices(const ctx::Context& c) {
  logger.Info("Initializing message bus");
  if (auto st = messaging::WaitForRedis(c, config->Redis); !st) {
    return errors::Fail(errors::Errorf("failed to connect to redis: {}", st.error()));
  }
  auto bus = messaging::NewMessageBus(c, logger, config->Redis);
  if (!bus) return errors::Fail(errors::Errorf("failed to initialize message bus: {}", bus.error()));
  parts_->messageBus = *bus;

  auth::ProviderOptions authOptions;
  authOptions.OnStaleKey = [log = logger](std::string_view keyID, const errors::Error& err) {
    log.Warn("Key set download failed; using a cached signing key past its freshness",
             {logger::String("key_id", keyID), logger::Err(err)});
  };
  // The provider comes before telemetry: its failure counter is set once the metrics exist.
  auto keySetFailures = std::make_shared<std::atomic<prometheus::Counter*>>(nullptr);
  authOptions.OnKeySetDownloadFailed = [keySetFailures](const errors::Error&) {
    if (auto* counter = keySetFailures->load(std::memory_order_acquire)) counter->Increment();
  };
  if (auto provider = auth::NewAuthProvider(config->IDP, std::move(authOptions)); !provider) {
    logger.Warn("Failed to initialize auth provider", {logger::Err(provider.error())});
  } else {
    parts_->authProvider = *provider;
    logger.Info("Auth provider initialized successfully");
  }

  if (auto t = telemetry::Init(c, logger, config->Telemetry); !t) {
    logger.Warn("Failed to initialize telemetry", {logger::Err(t.error())});
  } else {
    parts_->telemetry = std::move(*t);
    logger.Info("Telemetry initialized successfully");
  }
  std::shared_ptr<telemetry::RegistryMetrics> metrics;
  if (parts_->telemetry) {
    if (auto* m = std::any_cast<std::shared_ptr<telemetry::RegistryMetrics>>(&parts_->telemetry->Metrics)) metrics = *m;
  }
  if (metrics) {
    keySetFailures->store(metrics->KeySetDownloadFailures, std::memory_order_release);
    if (statementTimes) {
      statementTimes->Bind([queries = metrics->DatabaseQueries](std::string_view name, std::chrono::nanoseconds took) {
        queries.WithLabelValues({name}).Observe(std::chrono::duration<double>(took).count());
      });
    }
  }

  // Rows left unsent by an earlier run go out as soon as the relay starts. The relay has
  // sessions of its own, whose settings bound how long a cut-off instance keeps its role.
  parts_->relayPool = database::NewRelayPool(config->Database, logger, config->Events.RelayFailoverTimeout);
  parts_->relay = service::NewOutboxRelay(parts_->relayPool, parts_->messageBus, logger,
                                          {.Retention = config->Events.OutboxRetention});
  if (parts_->relay) parts_->relay->Start();
  parts_->registryService =
      service::NewRegistryService(queries, dbpool, parts_->messageBus, logger, parts_->relay);

  logger.Info("Initializing HTTP handler");
  handler::Options opts;
  opts.MaxBodyBytes = static_cast<std::size_t>(config->HTTPLimits.MaxBodyBytes);
  // Checked when the configuration was loaded.
  if (auto proxies = http::TrustedProxies::Parse(config->HTTPLimits.TrustedProxies)) opts.TrustedProxies = *proxies;
  opts.HeaderTimeout = config->HTTPLimits.HeaderTimeout;
  opts.ReviewerRole = config->Access.ReviewerRole;
  opts.MaxConnections = static_cast<std::size_t>(std::max<int64_t>(0, config->HTTPLimits.MaxConnections));
  opts.RequestTimeout = config->HTTPLimits.RequestTimeout;
  opts.MaxInFlight = static_cast<int>(std::clamp<int64_t>(config->HTTPLimits.MaxInFlight, 0, 1 << 20));
  opts.MaxBufferedBodyBytes = static_cast<std::size_t>(std::max<int64_t>(0, config->HTTPLimits.MaxBufferedBodyBytes));
  opts.RegistrySearch.Timeout = config->HTTPLimits.RegistrySearchTimeout;
  opts.RegistrySearch.MaxBodyBytes = static_cast<std::size_t>(config->HTTPLimits.RegistrySearchMaxBodyBytes);
  // Both lists were checked when the configuration was loaded.
  if (auto policy = httpclient::DestinationPolicy::Make(config->HTTPLimits.RegistrySearchAllowedHosts,
                                                        config->HTTPLimits.RegistrySearchAllowPrivate)) {
    opts.RegistrySearch.Destinations = *policy;
  }
  for (const auto& origin : config->HTTPLimits.RegistrySearchForwardAuthorizationTo) {
    if (auto o = httpclient::ParseOrigin(origin)) opts.RegistrySearch.ForwardAuthorizationTo.push_back(*o);
  }
  if (metrics) opts.OnBusy = [refused = metrics->RequestsRefused] { refused->Increment(); };
  opts.StallThreshold = config->HTTPLimits.StallThreshold;
  opts.OnStall = [log = logger, stalls = metrics ? metrics->EventLoopStalls : nullptr](const http::StallReport& r) {
    if (r.Ended) {
      log.Info("Event loop stall ended", {logger::String("thread", r.Thread), logger::Duration("stalled_for", r.Duration)});
      return;
    }
    if (stalls) stalls->Increment();
    std::string stack;
    for (const auto& frame : r.Stack) {
      if (!stack.empty()) stack += '\n';
      stack += frame;
    }
    log.Warn("Event loop stalled", {logger::String("thread", r.Thread), logger::Duration("stalled_for", r.Duration),
                                    logger::String("stack", stack)});
  };
  // PostgreSQL on a session of its own (a busy serving pool is not an outage) and the
  // bus's own health check (a PING on its current client), checked once a second rather
  // than read from the bus's 5-second health thread, so that a lost dependency shows on
  // /ready within about two seconds. The round also samples the serving pool's use.
  auto probeConn = dbpool->Config().Conn.value_or(database::ConnConfig{});
  probeConn.Keywords["application_name"] = "registry-readiness";
  auto probe = std::make_shared<database::Probe>(std::move(probeConn));
  parts_->readiness = std::make_shared<handler::Readiness>(
      std::vector<handler::Readiness::Dependency>{
          {"database",
           [probe, pool = dbpool](const ctx::Context& rc) {
             recordPoolUse(pool->Stat());
             return probe->Check(rc);
           }},
          {"redis", [bus = parts_->messageBus](const ctx::Context& rc) { return bus->Health(rc); }}},
      logger);
  parts_->readiness->Start();
  opts.Readiness = parts_->readiness;
  parts_->handler = handler::NewHandler(parts_->registryService, logger, config->Server, opts);

  middleware::AuthConfig authCfg;
  authCfg.AuthProvider = parts_->authProvider;
  authCfg.DetailedErrors = config->Server.Debug;
  authCfg.SkipPaths = {"/health", "/ready", "/swagger"};
  authCfg.Logger = logger;
  auto authMiddleware = middleware::AuthMiddleware(std::move(authCfg));

  // Before any route, so that every route registered afterwards runs through it.
  if (parts_->telemetry) {
    parts_->handler->Router->Use(parts_->telemetry->HTTPMiddleware());
    parts_->telemetry->SetupMetricsEndpoint(*parts_->handler->Router);
  }
  parts_->handler->SetupRoutes(*parts_->handler->Router, authMiddleware, config->Server.BasePath);
  if (extraRoutes) extraRoutes(*parts_->handler->Router);
  parts_->server = parts_->handler->Server.get();
  logger.Info("HTTP handler initialized successfully");
  return {};
}

errors::Status RegistryApplication::Start() {
  if (!parts_->server) return errors::Fail(errors::New("registry server not initialized"));
  logger.Info("Starting registry server", {logger::String("address", parts_->server->Addr())});
  parts_->serving = std::thread([this] {
    errors::Error err = parts_->server->ListenAndServe();
    if (!errors::Is(err, http::ErrServerClosed)) logger.Fatal("Registry server failed", {logger::Err(err)});
  });
  return {};
}

errors::Status RegistryApplication::Shutdown(const ctx::Context& c) {
  logger.Info("Shutting down registry application");
  std::optional<errors::Error> last;
  if (parts_->server) {
    if (auto st = parts_->server->Shutdown(c); !st) {
      logger.Error("Error stopping registry server", {logger::Err(st.error())});
      last = st.error();
    }
    if (parts_->serving.joinable()) parts_->serving.join();
  }
  // Its checks use the bus and the pool, which close below.
  if (parts_->readiness) parts_->readiness->Stop();
  if (parts_->telemetry) {
    if (auto st = parts_->telemetry->Shutdown(c); !st) {
      logger.Error("Error shutting down telemetry", {logger::Err(st.error())});
      last = st.error();
    }
  }
  // Rows committed just before the stop go out before the bus closes; what is left stays
  // in the outbox for the next start.
  if (parts_->relay) parts_->relay->Stop(c);
  if (parts_->relayPool) parts_->relayPool->Close();
  if (parts_->messageBus) {
    if (auto st = parts_->messageBus->Close(); !st) {
      logger.Error("Error closing message bus", {logger::Err(st.error())});
      last = st.error();
    }
  }
  if (connection) {
    if (auto st = connection->Close(); !st) {
      logger.Error("Error closing database connection", {logger::Err(st.error())});
      last = st.error();
    }
  }
  if (dbpool) dbpool->Close();
  if (last) return errors::Fail(*last);
  logger.Info("Registry application shut down successfully");
  return {};
}

namespace {

bool isDebug(const config::Config& cfg) { return cfg.Environment != "production"; }

// A pool larger than the server lets ordinary sessions open fails under load with "too
// many clients" instead of waiting for a connection: say so at start.
void warnIfPoolExceedsServer(const ctx::Context& c, database::Pool& pool, const logger::Logger& log) {
  auto row = pool.QueryRow(c,
                           "SELECT current_setting('max_connections')::int - "
                           "current_setting('superuser_reserved_connections')::int");
  if (!row) return;  // not worth failing a start over
  auto allowed = row->Int64(0);
  const int64_t size = pool.Config().MaxConns;
  if (allowed && size > *allowed) {
    log.Warn("Database pool is larger than the server allows",
             {logger::Int("max_conns", size), logger::Int("server_allows", *allowed)});
  }
}

}  // namespace

int Main(int argc, char** argv) { return Main(argc, argv, nullptr); }

int Main(int argc, char** argv, std::function<void(http::Router&)> extraRoutes) {
  // Before any thread exists, so that every thread inherits the blocked signals.
  SignalWaiter signals;

  std::string program = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "registry";
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto cli = ParseCommandLine(args, program);
  if (cli.exit) {
    std::fputs(cli.output.c_str(), stderr);
    return cli.status;
  }

  auto temp = logger::NewProductionLogger();
  logger::Logger tempLog = temp ? *temp : logger::Logger::Nop();

  auto cfg = config::LoadConfig(tempLog, cli.options.configPath);
  if (!cfg) {
    tempLog.Error("failed to load configuration", {logger::Err(cfg.error())});
    (void)tempLog.Sync();
    return 1;
  }
  auto log = logger::NewLogger(isDebug(**cfg), (*cfg)->Logger);
  if (!log) {
    tempLog.Error("Failed to initialize logger", {logger::Err(log.error())});
    (void)tempLog.Sync();
    return 1;
  }

  RegistryApplication app(*cfg, *log);
  app.extraRoutes = std::move(extraRoutes);
  const auto& L = app.logger;
  L.Info("Initializing database");

  auto bg = ctx::Context::Background();
  // The connection that answered the wait is the one the migrations use.
  auto conn = database::ConnectWhenReady(bg, app.config->Database);
  if (!conn) L.Fatal("failed to connect to postgres", {logger::Err(conn.error())});
  app.connection = *conn;
  app.statementTimes = std::make_shared<database::StatementTimes>();
  app.dbpool = database::NewPostgresPool(app.config->Database, L, isDebug(*app.config), app.statementTimes);
  {
    auto migrations = database::NewMigrationManager(app.connection, app.config->Migration, L);
    if (auto st = migrations->Migrate(bg); !st) L.Fatal("failed to run migrations", {logger::Err(st.error())});
  }
  app.queries = gen::New(app.dbpool);
  warnIfPoolExceedsServer(bg, *app.dbpool, L);
  L.Info("Database components initialized successfully");

  if (auto st = app.initializeServices(bg); !st) {
    L.Fatal("failed to initialize core services", {logger::Err(st.error())});
  }
  L.Info("Registry Application initialized successfully");

  if (auto st = app.Start(); !st) L.Fatal("Failed to start registry server", {logger::Err(st.error())});

  signals.Register();
  int sig = signals.Wait();
  L.Info("Received shutdown signal", {logger::String("signal", SignalName(sig))});

  auto [shutdownCtx, cancel] = ctx::WithTimeout(bg, app.config->Server.ShutdownGrace);
  ctx::ScopedCancel release(cancel);
  if (auto st = app.Shutdown(shutdownCtx); !st) {
    L.Error("Error during registry application shutdown", {logger::Err(st.error())});
    (void)L.Sync();
    return 1;
  }
  L.Info("Registry application shutdown completed successfully");
  (void)L.Sync();
  return 0;
}

}  // namespace registry
