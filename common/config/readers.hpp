// Section readers: fill a section record from the store's keys. They never fail; a
// missing key or a value that does not convert leaves the field's zero value, and the
// service applies its own defaults afterwards.
#pragma once

#include "common/auth/config.hpp"
#include "common/config/config.hpp"
#include "common/config/sections.hpp"
#include "common/messaging/config.hpp"
#include "common/telemetry/config.hpp"

#include <string>

namespace common::config {

// "server.*": host, port, timeouts, base path, "server.cors.*", "server.rate_limit.*".
Server ServerConfig(const Config& store);

// "redis.*": address, password, database, max_stream_length, pool_size and timeouts;
// "redis.tls.*" (enabled, ca_file, cert_file, key_file, insecure_skip_verify) give TLS,
// which stays null unless enabled is true.
messaging::RedisConfig RedisConfig(const Config& store);

// "auth.*": provider, issuer, audience, cache_ttl, server_url, client_id, client_secret.
auth::IDP IDPConfig(const Config& store);

// "telemetry.*" and "environment"; ServiceName is serviceName.
telemetry::Config TelemetryConfig(const Config& store, const std::string& serviceName);

}  // namespace common::config
