// The registry's configuration: one typed record assembled from the configuration store
// (file plus "MCP_" environment variables), with the defaults that live in code.
#pragma once

#include "common/auth/config.hpp"
#include "common/config/config.hpp"
#include "common/config/sections.hpp"
#include "common/errors/errors.hpp"
#include "common/logger/logger.hpp"
#include "common/messaging/config.hpp"
#include "common/telemetry/config.hpp"
#include "registry/database/config.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace registry::config {

// Trace collector used when "telemetry.otlp_endpoint" is not set.
inline constexpr const char* kDefaultOTLPEndpoint = "http://otel-collector:4317";

// The defaults of the HTTP limits. They live here, where the settings are read (LoadConfig
// applies them when a key is absent or 0); the handler and the server take the values
// they are given.
inline constexpr int64_t kDefaultMaxBodyBytes = int64_t{4} << 20;
inline constexpr std::chrono::nanoseconds kDefaultRegistrySearchTimeout = std::chrono::seconds(30);
inline constexpr int64_t kDefaultRegistrySearchMaxBodyBytes = int64_t{16} << 20;
// Request bodies held at once: sixteen of the largest default body, a fraction of a small
// machine's memory (the server's own default, see common/http/server.hpp).
inline constexpr int64_t kDefaultMaxBufferedBodyBytes = int64_t{64} << 20;

// Limits of the HTTP side that the platform's shared server section does not carry.
struct Limits {
  int64_t MaxBodyBytes = 0;                        // "server.max_body_bytes", kDefaultMaxBodyBytes
  std::chrono::nanoseconds HeaderTimeout{0};        // "server.header_timeout", default 10s
  int64_t MaxConnections = 0;                       // "server.max_connections", default 10000
  // "server.request_timeout": the longest a request may run once read; default: the
  // write timeout.
  std::chrono::nanoseconds RequestTimeout{0};
  int64_t MaxInFlight = 0;  // "server.max_in_flight": requests in progress before 503, default 1024
  // "server.max_buffered_body_bytes": request bodies held at once before 503; at least
  // MaxBodyBytes; default kDefaultMaxBufferedBodyBytes, or MaxBodyBytes when larger.
  int64_t MaxBufferedBodyBytes = 0;
  // "server.stall_threshold": an I/O thread whose event loop has not turned for this long
  // is reported ("Event loop stalled"); default 500ms, 0 turns the detector off.
  std::chrono::nanoseconds StallThreshold{0};
  std::chrono::nanoseconds RegistrySearchTimeout{0};  // "server.registry_search.timeout", kDefaultRegistrySearchTimeout
  int64_t RegistrySearchMaxBodyBytes = 0;  // "server.registry_search.max_body_bytes", kDefaultRegistrySearchMaxBodyBytes
  // "server.registry_search.allowed_hosts": host names, addresses or networks the search
  // may reach; empty (default): any public destination.
  std::vector<std::string> RegistrySearchAllowedHosts;
  // "server.registry_search.allow_private_networks": also reach loopback and private
  // addresses; false by default.
  bool RegistrySearchAllowPrivate = false;
  // "server.registry_search.forward_authorization_to": origins (scheme://host[:port]) that
  // receive the caller's Authorization header; empty (default): never forwarded.
  std::vector<std::string> RegistrySearchForwardAuthorizationTo;
  // "server.trusted_proxies": addresses or networks of reverse proxies whose
  // X-Forwarded-For names the client; empty by default (the peer is the client).
  std::vector<std::string> TrustedProxies;
};

// Who may do what beyond being authenticated.
struct AccessRules {
  // "auth.reviewer_role": the role approve, reject, redeploy and delete require; empty
  // (default): any authenticated caller.
  std::string ReviewerRole;
};

// The change-event outbox.
struct EventSettings {
  std::chrono::nanoseconds OutboxRetention{0};  // "events.outbox_retention", default 24h; sent rows kept this long
  // "events.relay_failover_timeout", default 30s, above zero: the longest an instance cut
  // off from PostgreSQL keeps the relay role (its session's lock_timeout,
  // idle_in_transaction_session_timeout and TCP user time-out), and so the longest the
  // other instances' relays wait for it.
  std::chrono::nanoseconds RelayFailoverTimeout{0};
};

struct Config {
  std::string Environment;
  common::config::Server Server;
  database::Config Database;
  logger::Config Logger;
  messaging::RedisConfig Redis;
  database::MigrationConfig Migration;
  auth::IDP IDP;
  telemetry::Config Telemetry;
  Limits HTTPLimits;
  AccessRules Access;
  EventSettings Events;
};

// Loads the configuration for the service "registry" from path (falling back to
// docker/registry.example.yaml), applies the defaults and validates the result.
// log receives the loader's messages.
errors::Result<std::shared_ptr<Config>> LoadConfig(const logger::Logger& log, const std::string& path);

// Reads the settings that bound waits on failing dependencies and keep change events:
// "database.connect_timeout" (default 5s), "database.acquire_timeout" (default 5s),
// "database.statement_timeout" (default 30s, 0 for none), "events.outbox_retention"
// (default 24h), "events.relay_failover_timeout" (default 30s, above zero),
// "auth.key_grace" (default 1h, 0 for none).
errors::Status readResilience(const common::config::Config& store, Config& cfg);

// The settings without which the registry cannot start: the server port, the Redis
// address and password, the database address and credentials (checked in that order).
errors::Status validateConfig(const Config& cfg);

}  // namespace registry::config
