/*
 * Builds the service section records from the configuration store by reading fixed dotted keys.
 * Each field goes through a small helper that calls the store's typed getter and replaces an
 * absent result with the zero value for that type. Nothing here fails or checks ranges; the
 * records leave this file holding whatever the store converted, or zeros.
 */
#include "common/config/readers.hpp"

namespace common::config {

namespace {

// Absent results become "", 0, false, a zero duration or an empty list respectively.
std::string str(const Config& c, std::string_view key) { return c.String(key).value_or(std::string()); }
int integer(const Config& c, std::string_view key) { return c.Int(key).value_or(0); }
int64_t integer64(const Config& c, std::string_view key) { return c.Int64(key).value_or(0); }
bool boolean(const Config& c, std::string_view key) { return c.Bool(key).value_or(false); }
std::chrono::nanoseconds duration(const Config& c, std::string_view key) {
  return c.Duration(key).value_or(std::chrono::nanoseconds(0));
}
std::vector<std::string> list(const Config& c, std::string_view key) {
  return c.StringSlice(key).value_or(std::vector<std::string>{});
}

}  // namespace

Server ServerConfig(const Config& c) {
  // Debug is not read here, so it keeps its default of false.
  Server s;
  s.Host = str(c, "server.host");
  s.Port = integer(c, "server.port");
  s.ReadTimeout = duration(c, "server.read_timeout");
  s.WriteTimeout = duration(c, "server.write_timeout");
  s.ShutdownGrace = duration(c, "server.shutdown_grace");
  s.BasePath = str(c, "server.base_path");
  s.Cors.AllowOrigins = list(c, "server.cors.allow_origins");
  s.Cors.AllowMethods = list(c, "server.cors.allow_methods");
  s.Cors.AllowHeaders = list(c, "server.cors.allow_headers");
  s.Cors.ExposeHeaders = list(c, "server.cors.expose_headers");
  s.Cors.AllowCredentials = boolean(c, "server.cors.allow_credentials");
  s.Cors.MaxAge = integer(c, "server.cors.max_age");
  s.RateLimit.Enabled = boolean(c, "server.rate_limit.enabled");
  s.RateLimit.RequestsPerMinute = integer(c, "server.rate_limit.requests_per_minute");
  s.RateLimit.BurstSize = integer(c, "server.rate_limit.burst_size");
  s.RateLimit.SkipPaths = list(c, "server.rate_limit.skip_paths");
  return s;
}

messaging::RedisConfig RedisConfig(const Config& c) {
  messaging::RedisConfig r;
  r.Address = str(c, "redis.address");
  r.Password = str(c, "redis.password");
  r.Database = integer(c, "redis.database");
  r.MaxStreamLength = integer64(c, "redis.max_stream_length");
  r.DialTimeout = duration(c, "redis.dial_timeout");
  r.ReadTimeout = duration(c, "redis.read_timeout");
  r.WriteTimeout = duration(c, "redis.write_timeout");
  r.PoolSize = integer(c, "redis.pool_size");
  r.IdleTimeout = duration(c, "redis.idle_timeout");
  // The TLS record is allocated only when enabled is true. Otherwise the other redis.tls keys are
  // ignored and TLS stays null.
  if (boolean(c, "redis.tls.enabled")) {
    auto tls = std::make_shared<messaging::TLSConfig>();
    tls->Enabled = true;
    tls->CAFile = str(c, "redis.tls.ca_file");
    tls->CertFile = str(c, "redis.tls.cert_file");
    tls->KeyFile = str(c, "redis.tls.key_file");
    tls->InsecureSkipVerify = boolean(c, "redis.tls.insecure_skip_verify");
    r.TLS = std::move(tls);
  }
  return r;
}

auth::IDP IDPConfig(const Config& c) {
  auth::IDP idp;
  idp.Name = str(c, "auth.provider");
  idp.Issuer = str(c, "auth.issuer");
  idp.Audience = list(c, "auth.audience");
  idp.CacheTTL = duration(c, "auth.cache_ttl");
  idp.ServerURL = str(c, "auth.server_url");
  idp.ClientID = str(c, "auth.client_id");
  idp.ClientSecret = str(c, "auth.client_secret");
  return idp;
}

telemetry::Config TelemetryConfig(const Config& c, const std::string& serviceName) {
  telemetry::Config t;
  // The service name comes from the caller, not from the store.
  t.ServiceName = serviceName;
  t.ServiceVersion = str(c, "telemetry.service_version");
  // "environment" is a top-level key, not one under "telemetry".
  t.Environment = str(c, "environment");
  t.MetricsEnabled = boolean(c, "telemetry.metrics_enabled");
  t.MetricsPath = str(c, "telemetry.metrics_path");
  t.TracingEnabled = boolean(c, "telemetry.tracing_enabled");
  t.OTLPEndpoint = str(c, "telemetry.otlp_endpoint");
  return t;
}

}  // namespace common::config
