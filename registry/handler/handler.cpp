/*
 * Builds the registry's HTTP handler and its route table. The constructor copies the options,
 * makes the router with its global middleware, creates the secret-template handler, works out
 * which probe paths escape the rate limiter, and builds the server record whose request callback
 * forwards to the router. SetupRoutes relies on the constructor's work: its secret-template routes
 * call the handler made there, and its inline probes come from that list. Review and removal
 * routes pass through holdsReviewerRole before their endpoint; the probes answer from readiness
 * state held in memory.
 */
#include "registry/handler/handler.hpp"
#include "common/middleware/auth.hpp"

#include "common/middleware/middleware.hpp"
#include "common/middleware/ratelimit.hpp"
#include "registry/docs/ui.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace handler {

namespace {

// Refuses every request: stands in for a missing authentication step so that a wiring
// mistake closes the API instead of opening it.
void refuseWithoutAuthentication(http::Exchange& c) {
  // Aborting keeps every later handler in the API group from running, so each API route answers
  // this 500.
  c.AbortWithStatusJSON(500, R"({"error":"authentication service not configured","success":false})");
}

}  // namespace

Handler::Handler(std::shared_ptr<service::RegistryService> service, logger::Logger log,
                 common::config::Server config, Options opts)
    : service_(std::move(service)), logger_(std::move(log)) {
  search_ = opts.RegistrySearch;
  reviewerRole_ = opts.ReviewerRole;
  readiness_ = opts.Readiness;
  destinations_ = std::make_shared<const httpclient::DestinationPolicy>(search_.Destinations);

  // The mode is process-wide and read when a router is made.
  if (!config.Debug) http::SetDebugMode(false);
  Router = std::make_unique<http::Router>();
  Router->SetTrustedProxies(opts.TrustedProxies);

  secretsHandler_ = NewSecretsHandler(service_, logger_);

  // The exposed-headers list stays empty so that the CORS step's default list applies.
  middleware::CORSConfig cors;
  cors.AllowOrigins = config.Cors.AllowOrigins;
  cors.AllowMethods = config.Cors.AllowMethods;
  cors.AllowHeaders = config.Cors.AllowHeaders;
  cors.AllowCredentials = config.Cors.AllowCredentials;
  cors.MaxAge = config.Cors.MaxAge;
  Router->Use(middleware::CORS(std::move(cors)));

  middleware::SecurityConfig security;
  security.StrictCSP = true;
  security.AllowOAuth = false;
  Router->Use(middleware::SecurityHeaders(security));

  middleware::RecoveryConfig recovery;
  recovery.HandleBrokenPipe = false;
  Router->Use(middleware::Recovery(std::move(recovery)));

  Router->Use(middleware::NewRateLimiter(config.RateLimit, logger_)->Middleware());

  middleware::RequestLogConfig requestLog;
  // The probes are left out of the request log, which is part of why their chain can be answered
  // from memory.
  requestLog.SkipPaths = {"/health", "/ready"};
  requestLog.Logger = logger_;
  Router->Use(middleware::RequestLogger(std::move(requestLog)));

  middleware::ErrorHandlerConfig errorHandler;
  errorHandler.Debug = config.Debug;
  errorHandler.Logger = logger_;
  Router->Use(middleware::ErrorHandler(std::move(errorHandler)));

  http::ServerOptions so;
  so.Addr = fmt::format("{}:{}", config.Host, config.Port);
  so.ReadTimeout = config.ReadTimeout;
  so.WriteTimeout = config.WriteTimeout;
  so.HeaderTimeout = opts.HeaderTimeout;
  so.MaxConnections = opts.MaxConnections;
  so.RequestTimeout = opts.RequestTimeout;
  so.MaxInFlight = opts.MaxInFlight;
  so.MaxBufferedBodyBytes = opts.MaxBufferedBodyBytes;
  so.MaxBodyBytes = opts.MaxBodyBytes;
  // The init-capture copies the logger, so the callback holds its own logger rather than a
  // reference into the handler.
  so.ErrorLog = [log = logger_](std::string_view message) {
    log.Error("HTTP server error", {logger::String("error", message)});
  };
  so.OnBusy = opts.OnBusy;
  so.StallThreshold = opts.StallThreshold;
  so.OnStall = opts.OnStall;
  // Routes marked inline (the probes) are answered on the I/O thread; SetupRoutes marks
  // only those the rate limiter skips.
  const auto& skipped = config.RateLimit.SkipPaths;
  // With SkipPaths empty, a probe is unlimited when the limiter's default skip list holds it; with
  // SkipPaths set to {"/health"} only "/health" qualifies, and "/ready" is not run inline. A
  // configured list replaces the default list; it is not added to it.
  for (const char* probe : {"/health", "/ready"}) {
    if (skipped.empty() ? middleware::DefaultRateLimitSkipPaths().contains(probe)
                        : std::find(skipped.begin(), skipped.end(), probe) != skipped.end()) {
      unlimitedProbes_.emplace_back(probe);
    }
  }
  // Captures a raw pointer to the router, so the router must outlive the server.
  so.RunInline = [router = Router.get()](const http::Exchange& x) { return router->RunsInline(x); };
  // The router outlives the server: Server is declared after Router, so it is destroyed
  // first.
  Server = std::make_unique<http::Server>(std::move(so), [router = Router.get()](http::Exchange& x) {
    router->ServeHTTP(x);
  });
}

Handler::~Handler() = default;

std::unique_ptr<Handler> NewHandler(std::shared_ptr<service::RegistryService> service, logger::Logger log,
                                    common::config::Server config, Options opts) {
  return std::make_unique<Handler>(std::move(service), std::move(log), std::move(config), std::move(opts));
}

// An empty role lets every caller through without reading claims. Otherwise the request's claims
// must list the role exactly; absent claims count as not holding it. A refusal logs the subject
// (empty without claims) and route, answers 403 {"error":"insufficient
// permissions","success":false} and returns false, so the wrapping route skips its endpoint.
bool Handler::holdsReviewerRole(http::Exchange& c) const {
  if (reviewerRole_.empty()) return true;
  auto claims = middleware::ClaimsFromContext(c.Context());
  if (claims && std::find(claims->Roles.begin(), claims->Roles.end(), reviewerRole_) != claims->Roles.end()) return true;
  logger_.Warn("insufficient permissions", {logger::String("subject", claims ? claims->Subject : std::string()),
                                            logger::String("route", c.Method() + " " + c.FullPath())});
  json::Writer w;
  w.BeginObject().Key("error").String("insufficient permissions").Key("success").Bool(false).EndObject();
  c.JSON(403, w.str());
  return false;
}

void Handler::SetupRoutes(http::Router& router, http::Handler authMiddleware, std::string_view basePath) {
  // Wraps a const member endpoint as a route callback that captures this; the router is owned by
  // the handler, so the handler outlives the routes on it.
  auto bind = [this](void (Handler::*endpoint)(http::Exchange&) const) {
    return [this, endpoint](http::Exchange& c) { (this->*endpoint)(c); };
  };
  // The review and removal routes: the reviewer role first, when one is configured.
  auto reviewed = [this](void (Handler::*endpoint)(http::Exchange&) const) {
    return [this, endpoint](http::Exchange& c) {
      if (holdsReviewerRole(c)) (this->*endpoint)(c);
    };
  };
  // Captures a raw pointer to the secrets handler made in the constructor; the secret-template
  // routes reach it through this pointer.
  auto bindSecrets = [s = secretsHandler_.get()](void (SecretsHandler::*endpoint)(http::Exchange&) const) {
    return [s, endpoint](http::Exchange& c) { (s->*endpoint)(c); };
  };

  router.GET("/health", bind(&Handler::handleHealth));
  router.GET("/ready", bind(&Handler::handleReady));
  // Both answer from memory, and so does their global chain (no request log; no rate
  // limit unless configured): no need for a coroutine.
  for (const auto& probe : unlimitedProbes_) router.MarkInline("GET", probe);
  router.GET("/swagger/*any", docs::SwaggerHandler());

  auto api = router.Group(basePath);
  // Without an authentication step the group gets refuseWithoutAuthentication, so the API answers
  // 500 instead of running unauthenticated.
  api.Use(authMiddleware ? std::move(authMiddleware) : http::Handler(refuseWithoutAuthentication));

  api.POST("/publish", bind(&Handler::publishServer));

  auto servers = api.Group("/servers");
  servers.POST("", bind(&Handler::createServer));
  servers.GET("", bind(&Handler::listServers));
  servers.GET("/:serverId", bind(&Handler::serverByID));
  servers.PUT("/:serverId", bind(&Handler::updateServer));
  servers.DELETE("/:serverId", reviewed(&Handler::deleteServer));
  // Approve and reject go to the same endpoint, each behind the reviewer-role check.
  servers.POST("/:serverId/approve", reviewed(&Handler::handleServerApprovalAction));
  servers.POST("/:serverId/reject", reviewed(&Handler::handleServerApprovalAction));
  servers.POST("/:serverId/deploy", reviewed(&Handler::redeployServer));

  auto secrets = api.Group("/secrets");
  secrets.POST("/templates", bindSecrets(&SecretsHandler::CreateSecretTemplate));
  secrets.GET("/templates/:serverId", bindSecrets(&SecretsHandler::GetSecretTemplate));
  secrets.DELETE("/templates/:serverId", bindSecrets(&SecretsHandler::DeleteSecretTemplate));

  auto registry = api.Group("/registry");
  registry.GET("/search", bind(&Handler::proxyRegistrySearch));

  api.GET("/groups", bind(&Handler::listAvailableGroups));
}

void Handler::handleHealth(http::Exchange& c) const { c.String(200, "OK"); }

void Handler::handleReady(http::Exchange& c) const {
  // Without a readiness source the probe is not ready and answers 503 with "readiness not checked
  // yet".
  auto state = readiness_ ? readiness_->Current() : Readiness::State{false, "readiness not checked yet"};
  if (state.Ready) {
    c.String(200, "OK");
  } else {
    // The reason text is the whole response body.
    c.String(503, state.Reason);
  }
}

}  // namespace handler
