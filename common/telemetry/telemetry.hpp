// telemetry::Service: the one object through which a service switches on its metrics and
// its distributed tracing.
//
//   auto svc = telemetry::Init(ctx, log, cfg.Telemetry);     // warn and go on without it on error
//   router.Use((*svc)->HTTPMiddleware());                    // before the routes
//   (*svc)->SetupMetricsEndpoint(router);                    // GET /metrics (or the configured path)
//   ...
//   (*svc)->Shutdown(deadlineCtx);                           // flushes pending spans
//
// With tracing on, InitTracing installs the process-wide tracer provider (batch export
// over OTLP/gRPC and/or console output) and the W3C Trace Context + Baggage propagators,
// and the middleware gives every request a server span: it continues an incoming
// "traceparent", is named "<METHOD> <route template>" and is put into the request's
// ctx::Context (ctx::SpanKey), where it stays after the span's handler returns, so outer
// middleware logging with WithContext adds its trace_id/span_id.
#pragma once

#include "common/ctx/ctx.hpp"
#include "common/errors/errors.hpp"
#include "common/http/exchange.hpp"
#include "common/http/router.hpp"
#include "common/logger/logger.hpp"
#include "common/telemetry/config.hpp"
#include "common/telemetry/metrics.hpp"
#include "common/telemetry/trace/propagation.hpp"
#include "common/telemetry/trace/trace.hpp"

#include <any>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace telemetry {

// The tracing settings derived from Config. Zero batch settings take the defaults
// (batches of 512, a queue of 2048, at the latest every 5s).
struct TracingConfig {
  std::string ServiceName;
  std::string ServiceVersion;
  std::string Environment;
  std::string OTLPEndpoint;
  bool UseSecure = false;
  bool Enabled = false;
  bool ConsoleOutput = false;
  std::chrono::nanoseconds BatchTimeout{0};
  int MaxExportBatchSize = 0;
  int MaxQueueSize = 0;
  std::map<std::string, std::string> ResourceAttributes;
};

struct TracingComponents {
  std::shared_ptr<trace::TracerProvider> TraceProvider;  // null when tracing is off
  trace::Tracer Tracer;
  std::function<errors::Status(const ctx::Context&)> Shutdown;
};

// Sets up tracing as configured (see the top of this file). Errors: resource detection
// ("invalid OTEL_RESOURCE_ATTRIBUTES: ...", "failed to detect the process owner: ...")
// and exporter creation ("failed to create OTLP trace exporter: ...").
errors::Result<TracingComponents> InitTracing(const ctx::Context& c, const logger::Logger& log,
                                              const TracingConfig& cfg);

// The resource InitTracing reports: service.name, service.version, deployment.environment
// and the configured attributes, then the OTEL_* environment variables, host, operating
// system, process and SDK attributes, a later source winning on equal keys.
errors::Result<trace::Resource> BuildResource(const TracingConfig& cfg);

struct InitOptions {
  // The registry the metric families go into and the endpoint serves; the process-wide
  // default registry when null.
  prometheus::Registry* Registry = nullptr;
};

class Service {
 public:
  std::string ServiceName;
  logger::Logger Logger;
  // One of shared_ptr<ServiceMetrics>, <RegistryMetrics>, <ProxyMetrics>, <ExecutionMetrics>;
  // empty when metrics are off.
  std::any Metrics;
  std::shared_ptr<TracingComponents> Tracing;  // null when tracing is off
  trace::Tracer Tracer;

  // The request middleware: the server span (tracing on) around the metrics middleware
  // of the family (metrics on); a pass-through when both are off.
  http::Handler HTTPMiddleware() const;
  // Registers GET <metrics path> ("/metrics" when empty; a missing leading "/" is added)
  // on the router's root when metrics are on. A path with ':' or '*' is refused with an
  // error record rather than registered as a pattern.
  void SetupMetricsEndpoint(http::Router& router) const;
  // Flushes and stops tracing; returns the tracing shutdown error.
  errors::Status Shutdown(const ctx::Context& c);

  const Config& config() const { return config_; }
  prometheus::Registry& registry() const { return *registry_; }

 private:
  friend errors::Result<std::unique_ptr<Service>> Init(const ctx::Context&, const logger::Logger&, const Config&,
                                                       const InitOptions&);
  Config config_;
  prometheus::Registry* registry_ = nullptr;
};

// Builds the service: tracing when TracingEnabled (failure: "failed to initialize tracing: ..."),
// then the metrics family chosen by the exact service name ("registry", "proxy",
// "execution", else the base family) when MetricsEnabled (failure: "failed to initialize
// metrics: ...", after tracing was shut down again).
errors::Result<std::unique_ptr<Service>> Init(const ctx::Context& c, const logger::Logger& log, const Config& cfg,
                                              const InitOptions& opts = {});

// The server-span middleware alone; inner (may be null) runs inside the span in place of
// the rest of the chain.
http::Handler TracingMiddleware(trace::Tracer tracer, std::shared_ptr<trace::TextMapPropagator> propagator,
                                http::Handler inner = nullptr);

// Reads propagation headers from a request (several fields of one name joined with ",").
class RequestCarrier : public trace::TextMapCarrier {
 public:
  explicit RequestCarrier(const http::Exchange& x) : x_(x) {}
  std::string Get(std::string_view key) const override;
  void Set(std::string_view, std::string_view) override {}

 private:
  const http::Exchange& x_;
};

}  // namespace telemetry
