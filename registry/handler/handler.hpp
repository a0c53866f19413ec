// The registry's HTTP side: the router with its global middleware, the server record,
// the route table and every endpoint of the API.
//
//   auto h = handler::NewHandler(service, log, cfg.Server);
//   h->Router->Use(telemetryMiddleware);                    // the application's additions
//   h->SetupRoutes(*h->Router, middleware::AuthMiddleware(authCfg), cfg.Server.BasePath);
//   h->Server->ListenAndServe();                            // started and stopped by the application
//
// The endpoints answer their own errors with the envelopes of common/errors/respond.hpp
// (the secret-template endpoints and the outside search answer bare JSON) and attach
// none, so the error-handling middleware only sees faults. After SetupRoutes nothing in
// the handler changes: the router and the endpoints are shared by all request threads.
#pragma once

#include "common/config/sections.hpp"
#include "common/errors/errors.hpp"
#include "common/http/exchange.hpp"
#include "common/http/router.hpp"
#include "common/http/server.hpp"
#include "common/httpclient/destination.hpp"
#include "common/logger/logger.hpp"
#include "registry/handler/readiness.hpp"
#include "registry/service/service.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace handler {

using namespace std::chrono_literals;

// Settings of the outside registry search (GET <base>/registry/search). The values are
// used as given; their defaults live in the registry's configuration, where they are read.
struct RegistrySearchOptions {
  // Whole exchange with the outside registry, body included ("server.registry_search.timeout").
  std::chrono::nanoseconds Timeout{0};
  // Largest outside answer read into memory ("server.registry_search.max_body_bytes"); a
  // larger one is refused as undecodable.
  std::size_t MaxBodyBytes = 0;
  // Which addresses the search may connect to ("server.registry_search.allowed_hosts",
  // "server.registry_search.allow_private_networks"). A refused destination is answered
  // like a failed send, without a connection.
  httpclient::DestinationPolicy Destinations;
  // Origins that receive the caller's Authorization header
  // ("server.registry_search.forward_authorization_to"); none by default.
  std::vector<httpclient::Origin> ForwardAuthorizationTo;
};

// What the handler needs besides the server section of the configuration.
struct Options {
  RegistrySearchOptions RegistrySearch;
  // Largest request body ("server.max_body_bytes"), given to the server as it is: larger
  // bodies are answered 413 without being read.
  std::size_t MaxBodyBytes = 0;
  // Proxies whose X-Forwarded-For gives the client's address ("server.trusted_proxies");
  // none by default: the client is the connection's peer.
  http::TrustedProxies TrustedProxies;
  // Passed to the server as they are ("server.header_timeout", "server.max_connections");
  // zero: no header deadline of its own, no cap.
  std::chrono::nanoseconds HeaderTimeout{0};
  std::size_t MaxConnections = 0;
  // Passed to the server ("server.request_timeout", "server.max_in_flight"); zero: no
  // request deadline, the server's default bound.
  std::chrono::nanoseconds RequestTimeout{0};
  int MaxInFlight = 0;
  // Passed to the server ("server.max_buffered_body_bytes"): request bodies held at once;
  // zero: the server's default.
  std::size_t MaxBufferedBodyBytes = 0;
  // The role approve, reject, deploy and delete require ("auth.reviewer_role"), read from
  // the token's "roles" claim; with it set, "created_by" of a new entry is the caller's
  // subject. Empty: any authenticated caller may do all of these.
  std::string ReviewerRole;
  // Given to the server: told of each request refused 503 "server is busy". Optional.
  std::function<void()> OnBusy;
  // Given to the server ("server.stall_threshold"; zero: no stall detector) with the
  // callback told of each stall (on the watchdog thread).
  std::chrono::nanoseconds StallThreshold{0};
  std::function<void(const http::StallReport&)> OnStall;
  // What GET /ready answers from; started and stopped by the application. Without it the
  // probe answers 503 "readiness not checked yet".
  std::shared_ptr<const handler::Readiness> Readiness;
};

class SecretsHandler;

class Handler {
 public:
  Handler(std::shared_ptr<service::RegistryService> service, logger::Logger log, common::config::Server config,
          Options opts);
  ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Registers every route on router (the handler's own Router): "/health", "/ready" and
  // "/swagger/*any" at the root, the API below basePath behind authMiddleware. The two
  // probes are served inline on the I/O thread unless the rate limiter covers them.
  void SetupRoutes(http::Router& router, http::Handler authMiddleware, std::string_view basePath);

 private:
  std::shared_ptr<service::RegistryService> service_;
  logger::Logger logger_;
  std::unique_ptr<SecretsHandler> secretsHandler_;
  RegistrySearchOptions search_;
  std::string reviewerRole_;
  std::shared_ptr<const httpclient::DestinationPolicy> destinations_;  // search_.Destinations, shared with each client
  std::shared_ptr<const handler::Readiness> readiness_;  // may be null
  // The probe paths the rate limiter skips: only those may run inline (a refusal writes a
  // log line, and a write may wait).
  std::vector<std::string> unlimitedProbes_;

 public:
  // The application and the telemetry module add middleware and routes to it before
  // SetupRoutes runs.
  std::unique_ptr<http::Router> Router;
  // Not started here: the application starts it and shuts it down.
  std::unique_ptr<http::Server> Server;

 private:
  void handleHealth(http::Exchange& c) const;
  void handleReady(http::Exchange& c) const;
  // With a reviewer role set: whether the caller holds it; otherwise the caller was
  // answered 403 and the refusal logged.
  bool holdsReviewerRole(http::Exchange& c) const;

  // Catalogue.
  void publishServer(http::Exchange& c) const;
  void createServer(http::Exchange& c) const;
  void listServers(http::Exchange& c) const;
  void serverByID(http::Exchange& c) const;
  void updateServer(http::Exchange& c) const;
  void deleteServer(http::Exchange& c) const;

  // Review workflow.
  void handleServerApprovalAction(http::Exchange& c) const;
  void redeployServer(http::Exchange& c) const;

  void listAvailableGroups(http::Exchange& c) const;
  void proxyRegistrySearch(http::Exchange& c) const;

  // The shared body of publishServer and createServer.
  void storeNewServer(http::Exchange& c, bool publish) const;
  // Stores the body's secret template for a newly created entry; a failure is only logged.
  void storeSecretTemplate(const ctx::Context& c, const model::UUID& id, const vault::SecretTemplate& body) const;
};

// Builds the handler: router mode, the global middleware chain (CORS, SecurityHeaders,
// Recovery, the rate limiter, RequestLogger, ErrorHandler), the secret-template
// endpoints and the server record for "host:port" with the read and write timeouts.
std::unique_ptr<Handler> NewHandler(std::shared_ptr<service::RegistryService> service, logger::Logger log,
                                    common::config::Server config, Options opts = {});

// The secret-template endpoints. They answer bare JSON: the template itself, or
// {"error":"..."} on refusal.
class SecretsHandler {
 public:
  SecretsHandler(std::shared_ptr<service::RegistryService> service, logger::Logger log);

  void CreateSecretTemplate(http::Exchange& c) const;
  void GetSecretTemplate(http::Exchange& c) const;
  void DeleteSecretTemplate(http::Exchange& c) const;

 private:
  std::shared_ptr<service::RegistryService> service_;
  logger::Logger logger_;
};

std::unique_ptr<SecretsHandler> NewSecretsHandler(std::shared_ptr<service::RegistryService> service,
                                                  logger::Logger log);

// The "limit" of the outside search: a decimal integer with an optional sign; a text
// that does not parse, 0 or a negative value gives 10. The error is the parse failure.
std::pair<int64_t, std::optional<errors::Error>> parseLimit(std::string_view limitStr);

}  // namespace handler
