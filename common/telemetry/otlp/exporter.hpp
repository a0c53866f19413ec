// The OTLP trace exporter over gRPC: sends finished spans to a collector's TraceService.
//
// Endpoint forms accepted (the configured value usually carries an http scheme):
//   "collector:4317", "http://collector:4317", "https://collector:4317/"
//     -> gRPC target "collector:4317"; the scheme and a trailing "/" are dropped, and a
//        missing port becomes 4317. The scheme does not choose TLS: Insecure does.
//   "dns:///collector:4317", "unix:///run/otel.sock", "ipv4:127.0.0.1:4317"
//     -> handed to gRPC unchanged.
// An http(s) endpoint with a path ("http://collector:4318/v1/traces" is the HTTP
// protocol's form) is refused: gRPC has no use for a path.
//
// Creating the exporter does not connect; the channel connects on the first export.
// An export is retried on transient failures (unavailable, resource exhausted, aborted,
// deadline exceeded) with backoff from 100ms to 2s, all within Timeout and the caller's
// context; then the batch is given up.
#pragma once

#include "common/errors/errors.hpp"
#include "common/telemetry/trace/processor.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace otlp {

inline constexpr int DefaultPort = 4317;

struct ExporterOptions {
  std::string Endpoint;
  // Plaintext when true; otherwise TLS with the system's trusted roots.
  bool Insecure = true;
  // Bounds one export, retries included.
  std::chrono::nanoseconds Timeout = std::chrono::seconds(10);
  // Extra gRPC metadata sent with every export.
  std::vector<std::pair<std::string, std::string>> Headers;
};

// The gRPC target for an endpoint (see the top of this file).
errors::Result<std::string> Target(std::string_view endpoint);

errors::Result<std::shared_ptr<trace::SpanExporter>> NewExporter(ExporterOptions opts);

}  // namespace otlp
