// Service metrics: the process-wide Prometheus registry, labelled metric vectors, the
// metric families of the platform's services and the HTTP request middleware.
//
// Every metric is named korvane_<subsystem>_<name>. The default registry refuses a
// second metric of the same full name, so each family is built once per process (at
// start-up). The New*Metrics constructors treat a refusal as a programming error and end
// the process; the New*MetricsIn forms return it as an error instead.
//
// Label lookups on the request path go through a per-thread cache of child metrics, so
// the common case takes no lock shared between requests; only the first use of a label
// combination on a thread reaches the registry's family lock.
#pragma once

#include "common/errors/errors.hpp"
#include "common/http/exchange.hpp"
#include "common/logger/logger.hpp"
#include "common/utils/clock.hpp"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace telemetry {

inline constexpr std::string_view MetricsNamespace = "korvane";

// The process-wide registry (refuses duplicate names).
prometheus::Registry& DefaultRegistry();

// The text exposition format (version 0.0.4) of everything in registry.
std::string Exposition(const prometheus::Registry& registry);
inline constexpr std::string_view ExpositionContentType = "text/plain; version=0.0.4; charset=utf-8";

// A label value safe for the exposition: invalid UTF-8 sequences become U+FFFD.
std::string ValidLabelValue(std::string_view v);

// A family of metrics told apart by label values given in the declared label order.
template <class M>
class MetricVec {
 public:
  MetricVec() = default;
  MetricVec(prometheus::Family<M>* family, std::vector<std::string> labelNames, std::vector<double> buckets = {});

  // The child for these label values, created on first use. A wrong number of values
  // is a programming error that ends the process.
  M& WithLabelValues(std::span<const std::string_view> values) const;
  M& WithLabelValues(std::initializer_list<std::string_view> values) const {
    return WithLabelValues(std::span<const std::string_view>(values.begin(), values.size()));
  }

  prometheus::Family<M>* family() const { return family_; }
  const std::vector<std::string>& LabelNames() const { return labelNames_; }
  const std::vector<double>& Buckets() const { return buckets_; }

 private:
  M& create(std::span<const std::string_view> values) const;

  prometheus::Family<M>* family_ = nullptr;
  std::vector<std::string> labelNames_;
  std::vector<double> buckets_;
  uint64_t id_ = 0;  // never reused: keys the per-thread cache
};

using CounterVec = MetricVec<prometheus::Counter>;
using GaugeVec = MetricVec<prometheus::Gauge>;
using HistogramVec = MetricVec<prometheus::Histogram>;

// The base family every service gets.
class ServiceMetrics : public std::enable_shared_from_this<ServiceMetrics> {
 public:
  CounterVec RequestsTotal;           // http_requests_total{method,path,status}
  HistogramVec RequestDuration;       // http_request_duration_seconds{method,path}
  prometheus::Gauge* RequestsActive = nullptr;  // http_requests_active
  CounterVec ErrorsTotal;             // errors_total{type,method,path}
  std::string namespace_;             // "korvane"
  std::string subsystem;
  logger::Logger logger;

  // The request middleware: counts and times every request except the probes ("/health",
  // "/ready") and "/metrics".
  // A request that matched a route is labelled with the route's pattern; one that matched
  // none with its raw path, but only for the first MaxUnmatchedPaths distinct paths: any
  // caller can make up paths, and each would add series that are never freed. Later ones
  // share the label UnmatchedPathLabel. Methods outside the standard set share "OTHER".
  http::Handler HTTPMiddleware() const;
  // Set before the middleware serves requests.
  std::size_t MaxUnmatchedPaths = 100;
  static constexpr std::string_view UnmatchedPathLabel = "/unmatched";
  static constexpr std::string_view OtherMethodLabel = "OTHER";
  // The label for a path that matched no route (admitting it while there is room).
  std::string_view UnmatchedPath(std::string_view path) const;
  // errors_total{type=errorType, method="internal", path=operation} += 1
  void RecordError(std::string_view errorType, std::string_view operation) const;

  // The clock the middleware measures with; tests give it a utils::FakeClock.
  utils::Clock* clock = &utils::RealClock();

 private:
  mutable std::mutex unmatchedMu_;  // guards unmatched_
  mutable std::set<std::string, std::less<>> unmatched_;
};

class RegistryMetrics {
 public:
  std::shared_ptr<ServiceMetrics> Base;
  prometheus::Gauge* ServersTotal = nullptr;             // mcp_servers_total
  prometheus::Gauge* ServersActive = nullptr;            // mcp_servers_active
  CounterVec ServerOperations;                 // server_operations_total{action,status}
  prometheus::Histogram* ApprovalDuration = nullptr;     // approval_duration_seconds
  HistogramVec DatabaseQueries;                // database_query_duration_seconds{operation}
  CounterVec EventsPublished;                  // events_published_total{stream}
  // Requests the server refused 503 "server is busy" without running them (so they are
  // in none of the base family's request metrics).
  prometheus::Counter* RequestsRefused = nullptr;        // http_requests_refused_total
  // Failed downloads of the identity provider's key set.
  prometheus::Counter* KeySetDownloadFailures = nullptr;  // jwks_download_failures_total
  // Stalls of an I/O thread's event loop found by the server's stall detector.
  prometheus::Counter* EventLoopStalls = nullptr;  // event_loop_stalls_total

  http::Handler HTTPMiddleware() const { return Base->HTTPMiddleware(); }
  void RecordError(std::string_view errorType, std::string_view operation) const {
    Base->RecordError(errorType, operation);
  }
};

class ProxyMetrics {
 public:
  std::shared_ptr<ServiceMetrics> Base;
  CounterVec MCPRequests;            // mcp_requests_total{method,status}
  HistogramVec MCPRequestDuration;   // mcp_request_duration_seconds{method}
  CounterVec ToolExecutions;         // tool_executions_total{tool,status}
  HistogramVec ToolDuration;         // tool_execution_duration_seconds{tool}
  prometheus::Gauge* SessionsActive = nullptr;  // sessions_active
  CounterVec SessionsCreated;        // sessions_created_total{source}
  CounterVec CacheOperations;        // cache_operations_total{operation,result}
  GaugeVec CacheSize;                // cache_items{type}
  CounterVec ProtocolVersions;       // protocol_versions_total{version}

  http::Handler HTTPMiddleware() const { return Base->HTTPMiddleware(); }
  void RecordError(std::string_view errorType, std::string_view operation) const {
    Base->RecordError(errorType, operation);
  }
};

class ExecutionMetrics {
 public:
  std::shared_ptr<ServiceMetrics> Base;
  prometheus::Gauge* ServersRunning = nullptr;        // mcp_servers_running
  CounterVec InstanceOperations;            // instance_operations_total{operation,status}
  HistogramVec InstanceDuration;            // instance_operation_duration_seconds{operation}
  prometheus::Histogram* StartupDuration = nullptr;   // instance_startup_duration_seconds
  CounterVec HealthChecks;                  // health_checks_total{status}
  HistogramVec HealthCheckDuration;         // health_check_duration_seconds{instance}
  GaugeVec ResourceUsage;                   // resource_usage{resource,instance}

  http::Handler HTTPMiddleware() const { return Base->HTTPMiddleware(); }
  void RecordError(std::string_view errorType, std::string_view operation) const {
    Base->RecordError(errorType, operation);
  }
};

// Families in the default registry; a refused registration ends the process.
std::shared_ptr<ServiceMetrics> NewServiceMetrics(std::string_view serviceName, const logger::Logger& log);
std::shared_ptr<RegistryMetrics> NewRegistryMetrics(const logger::Logger& log);
std::shared_ptr<ProxyMetrics> NewProxyMetrics(const logger::Logger& log);
std::shared_ptr<ExecutionMetrics> NewExecutionMetrics(const logger::Logger& log);

// Families in the given registry, which must outlive them; a refused registration
// (duplicate or invalid name) is returned.
errors::Result<std::shared_ptr<ServiceMetrics>> NewServiceMetricsIn(prometheus::Registry& reg,
                                                                    std::string_view serviceName,
                                                                    const logger::Logger& log);
errors::Result<std::shared_ptr<RegistryMetrics>> NewRegistryMetricsIn(prometheus::Registry& reg,
                                                                      const logger::Logger& log);
errors::Result<std::shared_ptr<ProxyMetrics>> NewProxyMetricsIn(prometheus::Registry& reg, const logger::Logger& log);
errors::Result<std::shared_ptr<ExecutionMetrics>> NewExecutionMetricsIn(prometheus::Registry& reg,
                                                                        const logger::Logger& log);

// Builders for a service's own metrics (name without namespace and subsystem).
errors::Result<CounterVec> NewCounterVec(prometheus::Registry& reg, std::string_view subsystem, std::string_view name,
                                         std::string_view help, std::vector<std::string> labels);
errors::Result<GaugeVec> NewGaugeVec(prometheus::Registry& reg, std::string_view subsystem, std::string_view name,
                                     std::string_view help, std::vector<std::string> labels);
errors::Result<HistogramVec> NewHistogramVec(prometheus::Registry& reg, std::string_view subsystem,
                                             std::string_view name, std::string_view help,
                                             std::vector<std::string> labels, std::vector<double> buckets);

}  // namespace telemetry
