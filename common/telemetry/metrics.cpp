/*
 * Builds Prometheus metric families, bundles them per service and times HTTP requests. The New*Vec
 * builders check label and metric names, register a family named korvane_<subsystem>_<name> and
 * wrap it in a MetricVec with a fresh id. WithLabelValues looks children up in a thread-local
 * cache keyed by that id and the raw values, and only on a miss adds a child with sanitised values
 * to the family. The New*MetricsIn functions chain these builders through Builder, which keeps the
 * first failure, and ServiceMetrics' middleware labels counters, durations and errors from the
 * finished exchange.
 */
#include "common/telemetry/metrics.hpp"

#include <fmt/format.h>
#include <prometheus/check_names.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

namespace telemetry {

namespace {

using Seconds = std::vector<double>;
// Histogram upper bounds in seconds, one set per family; a 3s request falls into the 5 and 10
// buckets of the request histogram.
const Seconds kRequestBuckets{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
const Seconds kApprovalBuckets{0.1, 0.5, 1, 2, 5};
const Seconds kQueryBuckets{0.001, 0.005, 0.01, 0.05, 0.1, 0.5, 1};
const Seconds kMCPBuckets{0.01, 0.05, 0.1, 0.5, 1, 2, 5};
const Seconds kToolBuckets{0.1, 0.5, 1, 2, 5, 10, 30};
const Seconds kInstanceBuckets{0.5, 1, 2, 5, 10, 30, 60};
const Seconds kStartupBuckets{1, 2, 5, 10, 20, 30, 60};
const Seconds kHealthBuckets{0.01, 0.05, 0.1, 0.5, 1, 2};

// Any label longer than this many bytes, routed or not, is recorded as "/long-path".
constexpr size_t kMaxPathLabel = 100;
// Requests slower than this are also logged at debug level.
constexpr auto kSlowRequest = std::chrono::seconds(1);
// Bounds each thread's cache; past it the cache starts over (children stay registered).
constexpr size_t kMaxCachedChildren = 4096;

// Starts at 1, so no registered vector shares id 0 with a default-constructed MetricVec.
std::atomic<uint64_t> nextVecID{1};

// Per-thread map from (vector id, label values) to the child metric. Children are never
// removed from their family, so a cached pointer stays valid as long as the family lives.
struct ChildCache {
  // Values are Counter, Gauge or Histogram pointers stored as void*; the vector id in the key
  // decides which type WithLabelValues casts back to.
  std::unordered_map<std::string, void*> children;
  std::string key;  // reused to build lookup keys without allocating
};
// thread_local, so lookups and inserts take no lock; each thread fills its own copy.
thread_local ChildCache childCache;

// The key is the id's raw bytes, then each value as a 4-byte length and its bytes. The length
// prefix keeps ("ab","c") and ("a","bc") apart; native byte order is enough because keys never
// leave the process.
void buildKey(std::string& key, uint64_t id, std::span<const std::string_view> values) {
  key.clear();
  key.append(reinterpret_cast<const char*>(&id), sizeof(id));
  for (auto v : values) {
    auto n = static_cast<uint32_t>(v.size());
    key.append(reinterpret_cast<const char*>(&n), sizeof(n));
    key.append(v);
  }
}

// Subsystem "proxy" and name "cache_items" give "korvane_proxy_cache_items".
std::string fullName(std::string_view subsystem, std::string_view name) {
  return fmt::format("{}_{}_{}", MetricsNamespace, subsystem, name);
}

// Runs before registration, so a bad label name leaves nothing in the registry; only the first bad
// name is reported.
errors::Status checkLabels(const std::string& metric, const std::vector<std::string>& labels) {
  for (const auto& l : labels) {
    if (!prometheus::CheckLabelName(l)) {
      return errors::Fail(errors::New(fmt::format("failed to register metric {}: invalid label name \"{}\"", metric, l)));
    }
  }
  return {};
}

// Returns a pointer to the family the registry owns. The name is checked first; a refusal by
// Register, such as a duplicate in a registry built with InsertBehavior::Throw, throws and comes
// back as an error.
template <class Builder>
auto registerFamily(Builder builder, prometheus::Registry& reg, const std::string& name, std::string_view help)
    -> errors::Result<decltype(&builder.Register(reg))> {
  if (!prometheus::CheckMetricName(name)) {
    return errors::Fail(errors::New(fmt::format("failed to register metric {}: invalid metric name", name)));
  }
  try {
    return &builder.Name(name).Help(std::string(help)).Register(reg);
  } catch (const std::exception& e) {
    return errors::Fail(errors::New(fmt::format("failed to register metric {}: {}", name, e.what())));
  }
}

}  // namespace

prometheus::Registry& DefaultRegistry() {
  // Never destroyed: request threads may still touch metrics while the process exits.
  static auto* reg = new prometheus::Registry(prometheus::Registry::InsertBehavior::Throw);
  return *reg;
}

std::string Exposition(const prometheus::Registry& registry) {
  try {
    // A failed collection still yields a text body, one comment line, so the scrape gets an answer
    // instead of an exception.
    return prometheus::TextSerializer().Serialize(registry.Collect());
  } catch (const std::exception& e) {
    return fmt::format("# failed to collect metrics: {}\n", e.what());
  }
}

// Walks the input one UTF-8 sequence at a time: a valid sequence is copied whole, while a byte
// that does not start one is replaced and only that byte is skipped, so scanning picks up again at
// the next byte.
std::string ValidLabelValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  size_t i = 0;
  while (i < v.size()) {
    auto c = static_cast<unsigned char>(v[i]);
    // Length from the lead byte: 0xxxxxxx gives 1, 110xxxxx 2, 1110xxxx 3, 11110xxx 4;
    // continuation bytes 10xxxxxx and 0xF8 and above give 0, which marks the byte invalid.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    // A sequence cut short by the end of the input is invalid too.
    bool ok = len > 0 && i + len <= v.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(v[i + k]) & 0xc0) == 0x80;
    if (ok && len > 1) {
      // Reject overlong forms, surrogates and values past U+10FFFF.
      uint32_t cp = c & (0xff >> (len + 1));
      // The mask keeps the lead byte's payload bits (0x1f, 0x0f, 0x07 for 2, 3, 4 bytes). For 0xC3
      // 0xA9, cp = (0x03 << 6) | 0x29 = 0xE9, at least 0x80, so it is kept; 0xC0 0x80 gives 0,
      // below the two-byte minimum, so both bytes are replaced.
      for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(v[i + k]) & 0x3f);
      static constexpr uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= minimum[len] && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff);
    }
    if (ok) {
      out.append(v.substr(i, len));
      i += len;
    } else {
      out.append("\xef\xbf\xbd");
      ++i;
    }
  }
  return out;
}

// ---- vectors ----

template <class M>
MetricVec<M>::MetricVec(prometheus::Family<M>* family, std::vector<std::string> labelNames, std::vector<double> buckets)
    : family_(family), labelNames_(std::move(labelNames)), buckets_(std::move(buckets)), id_(nextVecID.fetch_add(1)) {}

template <class M>
M& MetricVec<M>::WithLabelValues(std::span<const std::string_view> values) const {
  // Checked on every call: a default-constructed vector or a wrong number of values prints the
  // metric and both counts, then aborts.
  if (family_ == nullptr || values.size() != labelNames_.size()) {
    std::fprintf(stderr, "metrics: %s: %zu label values for %zu labels\n",
                 family_ ? family_->GetName().c_str() : "unregistered metric", values.size(), labelNames_.size());
    std::abort();
  }
  ChildCache& cache = childCache;
  buildKey(cache.key, id_, values);
  // Hit: no lock, and no allocation beyond the reused key buffer.
  if (auto it = cache.children.find(cache.key); it != cache.children.end()) return *static_cast<M*>(it->second);
  // Miss: create goes to the family and its lock.
  M& child = create(values);
  // A full cache is cleared outright rather than evicting one entry; the children stay in their
  // families, so a dropped combination simply goes through create again on next use.
  if (cache.children.size() >= kMaxCachedChildren) cache.children.clear();
  cache.children.emplace(cache.key, &child);
  return child;
}

template <class M>
M& MetricVec<M>::create(std::span<const std::string_view> values) const {
  prometheus::Labels labels;
  // Names and values pair up by position; only values are sanitised, since names were checked at
  // registration.
  for (size_t i = 0; i < values.size(); ++i) labels.emplace(labelNames_[i], ValidLabelValue(values[i]));
  // Histogram children each need the bucket bounds; counters and gauges take labels alone.
  if constexpr (std::is_same_v<M, prometheus::Histogram>) {
    return family_->Add(labels, buckets_);
  } else {
    return family_->Add(labels);
  }
}

// The member definitions exist only in this file, so these three are the only M the header's
// MetricVec can be used with.
template class MetricVec<prometheus::Counter>;
template class MetricVec<prometheus::Gauge>;
template class MetricVec<prometheus::Histogram>;

errors::Result<CounterVec> NewCounterVec(prometheus::Registry& reg, std::string_view subsystem, std::string_view name,
                                         std::string_view help, std::vector<std::string> labels) {
  // All three builders follow the same steps: full name, label check, registration, wrap; the
  // labels move into the vector only after both checks pass.
  std::string full = fullName(subsystem, name);
  if (auto st = checkLabels(full, labels); !st) return errors::Fail(st.error());
  auto fam = registerFamily(prometheus::BuildCounter(), reg, full, help);
  if (!fam) return errors::Fail(fam.error());
  return CounterVec(*fam, std::move(labels));
}

errors::Result<GaugeVec> NewGaugeVec(prometheus::Registry& reg, std::string_view subsystem, std::string_view name,
                                     std::string_view help, std::vector<std::string> labels) {
  std::string full = fullName(subsystem, name);
  if (auto st = checkLabels(full, labels); !st) return errors::Fail(st.error());
  auto fam = registerFamily(prometheus::BuildGauge(), reg, full, help);
  if (!fam) return errors::Fail(fam.error());
  return GaugeVec(*fam, std::move(labels));
}

errors::Result<HistogramVec> NewHistogramVec(prometheus::Registry& reg, std::string_view subsystem,
                                             std::string_view name, std::string_view help,
                                             std::vector<std::string> labels, std::vector<double> buckets) {
  std::string full = fullName(subsystem, name);
  if (auto st = checkLabels(full, labels); !st) return errors::Fail(st.error());
  auto fam = registerFamily(prometheus::BuildHistogram(), reg, full, help);
  if (!fam) return errors::Fail(fam.error());
  // The buckets are stored in the vector and passed to each child as it is created.
  return HistogramVec(*fam, std::move(labels), std::move(buckets));
}

// ---- families ----

namespace {

// Collects the first registration failure so the builders below read as one list.
struct Builder {
  prometheus::Registry& reg;
  std::string subsystem;
  // Set by the first failure; later calls then do nothing and their outputs keep their defaults.
  std::optional<errors::Error> err;

  template <class V>
  void set(V& out, errors::Result<V> r) {
    // Once an error is held, any later result, success or failure, is dropped.
    if (err) return;
    if (!r) {
      err = r.error();
      return;
    }
    out = std::move(*r);
  }
  void counter(CounterVec& out, std::string_view name, std::string_view help, std::vector<std::string> labels) {
    if (!err) set(out, NewCounterVec(reg, subsystem, name, help, std::move(labels)));
  }
  void gaugeVec(GaugeVec& out, std::string_view name, std::string_view help, std::vector<std::string> labels) {
    if (!err) set(out, NewGaugeVec(reg, subsystem, name, help, std::move(labels)));
  }
  void histogramVec(HistogramVec& out, std::string_view name, std::string_view help, std::vector<std::string> labels,
                    const Seconds& buckets) {
    if (!err) set(out, NewHistogramVec(reg, subsystem, name, help, std::move(labels), buckets));
  }
  // Metrics without labels have their one series from the start, so they show 0.
  void gauge(prometheus::Gauge*& out, std::string_view name, std::string_view help) {
    // The vector is a temporary; only the child pointer is kept, and the family that owns it stays
    // in reg.
    GaugeVec v;
    gaugeVec(v, name, help, {});
    // An empty span matches the empty label list and gives the single series, created now so it
    // shows as 0 before first use.
    if (!err) out = &v.WithLabelValues(std::span<const std::string_view>());
  }
  void counter(prometheus::Counter*& out, std::string_view name, std::string_view help) {
    CounterVec v;
    counter(v, name, help, {});
    if (!err) out = &v.WithLabelValues(std::span<const std::string_view>());
  }
  void histogram(prometheus::Histogram*& out, std::string_view name, std::string_view help, const Seconds& buckets) {
    HistogramVec v;
    histogramVec(v, name, help, {}, buckets);
    if (!err) out = &v.WithLabelValues(std::span<const std::string_view>());
  }
};

template <class T>
std::shared_ptr<T> orDie(errors::Result<std::shared_ptr<T>> r) {
  if (!r) {
    std::fprintf(stderr, "metrics: %s\n", r.error().message().c_str());
    // Only the default-registry constructors use this, turning a refused registration into a
    // message on stderr and an abort.
    std::abort();
  }
  return std::move(*r);
}

bool standardMethod(std::string_view m) {
  static constexpr std::array<std::string_view, 9> kMethods{"GET",     "HEAD",    "POST",  "PUT",  "DELETE",
                                                            "CONNECT", "OPTIONS", "TRACE", "PATCH"};
  // Any other method string, including lower-case "get", is labelled OTHER, so callers cannot add
  // method series.
  return std::find(kMethods.begin(), kMethods.end(), m) != kMethods.end();
}

void serveMetrics(const ServiceMetrics& m, http::Exchange& x) {
  const std::string& route = x.FullPath();
  // Before routing the route can be empty, so the raw path decides whether this is a probe or
  // /metrics, which pass straight on uncounted.
  std::string_view path = route.empty() ? std::string_view(x.Path()) : std::string_view(route);
  if (path == "/health" || path == "/ready" || path == "/metrics") {
    x.Next();
    return;
  }

  auto start = m.clock->Now();
  m.RequestsActive->Increment();
  // Captures by reference; it runs before serveMetrics returns, either after Next or in the catch.
  auto finish = [&](int status) {
    auto elapsed = m.clock->Now() - start;
    m.RequestsActive->Decrement();
    // The route is read again: it is known only once the router has run.
    const std::string& matched = x.FullPath();
    std::string_view label = matched.empty() ? std::string_view(x.Path()) : std::string_view(matched);
    // The length check comes first, so a long unrouted path becomes "/long-path" and takes none of
    // the MaxUnmatchedPaths places.
    if (label.size() > kMaxPathLabel) label = "/long-path";
    else if (matched.empty()) label = m.UnmatchedPath(label);
    std::string statusText = std::to_string(status);
    std::string_view method = standardMethod(x.Method()) ? std::string_view(x.Method()) : ServiceMetrics::OtherMethodLabel;
    m.RequestsTotal.WithLabelValues({method, label, statusText}).Increment();
    m.RequestDuration.WithLabelValues({method, label}).Observe(std::chrono::duration<double>(elapsed).count());
    // One increment per error on the exchange, labelled with its numeric kind; a request without
    // errors adds nothing here.
    for (const auto& e : x.Errors()) {
      std::string kind = std::to_string(e.kind);
      m.ErrorsTotal.WithLabelValues({kind, method, label}).Increment();
    }
    // Strictly more than one second, so a request of exactly 1s is not logged.
    if (elapsed > kSlowRequest) {
      m.logger.Debug("Slow request detected",
                     {logger::String("method", method), logger::String("path", label),
                      logger::Duration("duration", std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)),
                      logger::Int("status", status)});
    }
  };
  try {
    x.Next();
  } catch (...) {
    // The recovery step further out answers 500; account for the request as that
    // instead of leaving it active forever.
    finish(500);
    // Rethrown unchanged so the outer recovery step still handles it.
    throw;
  }
  // Read after the chain has run, so it is the status the handlers set.
  finish(x.ResponseStatus());
}

}  // namespace

// Returns a view into the set's own string, which std::set never moves, so the label stays valid
// while the ServiceMetrics lives. Admitted paths keep their label after the limit: with
// MaxUnmatchedPaths 2, "/a" and "/b" are admitted, "/c" gets "/unmatched", and "/a" again still
// gets "/a".
std::string_view ServiceMetrics::UnmatchedPath(std::string_view path) const {
  // Shared by all request threads, unlike the child cache.
  std::lock_guard lk(unmatchedMu_);
  auto it = unmatched_.find(path);
  if (it != unmatched_.end()) return *it;
  if (unmatched_.size() >= MaxUnmatchedPaths) return UnmatchedPathLabel;
  return *unmatched_.emplace(path).first;
}

http::Handler ServiceMetrics::HTTPMiddleware() const {
  // shared_from_this needs the object to be owned by a shared_ptr, as the constructors below
  // arrange; the handler holds that pointer and keeps the metrics alive.
  auto self = shared_from_this();
  return [self](http::Exchange& x) { serveMetrics(*self, x); };
}

void ServiceMetrics::RecordError(std::string_view errorType, std::string_view operation) const {
  // Reuses errors_total, with the method label fixed to "internal" and the operation in the path
  // label.
  ErrorsTotal.WithLabelValues({errorType, "internal", operation}).Increment();
}

errors::Result<std::shared_ptr<ServiceMetrics>> NewServiceMetricsIn(prometheus::Registry& reg,
                                                                    std::string_view serviceName,
                                                                    const logger::Logger& log) {
  log.Info("Initializing service metrics",
           {logger::String("namespace", MetricsNamespace), logger::String("subsystem", serviceName)});
  auto m = std::make_shared<ServiceMetrics>();
  m->namespace_ = std::string(MetricsNamespace);
  m->subsystem = std::string(serviceName);
  m->logger = log;
  // Families register in the order below; on a failure, those already registered stay in reg.
  Builder b{reg, m->subsystem, std::nullopt};
  b.counter(m->RequestsTotal, "http_requests_total", "Total number of HTTP requests received",
            {"method", "path", "status"});
  b.histogramVec(m->RequestDuration, "http_request_duration_seconds", "HTTP request duration in seconds",
                 {"method", "path"}, kRequestBuckets);
  b.gauge(m->RequestsActive, "http_requests_active", "Number of active HTTP requests");
  b.counter(m->ErrorsTotal, "errors_total", "Total number of errors by type", {"type", "method", "path"});
  // Only the first failure is returned; the fields after it are left unset.
  if (b.err) return errors::Fail(*b.err);
  return m;
}

errors::Result<std::shared_ptr<RegistryMetrics>> NewRegistryMetricsIn(prometheus::Registry& reg,
                                                                      const logger::Logger& log) {
  // The base family registers under subsystem "registry" first, so the names below share its
  // prefix and must differ from the base's four.
  auto base = NewServiceMetricsIn(reg, "registry", log);
  if (!base) return errors::Fail(base.error());
  auto m = std::make_shared<RegistryMetrics>();
  m->Base = *base;
  Builder b{reg, "registry", std::nullopt};
  b.gauge(m->ServersTotal, "mcp_servers_total", "Total number of registered MCP servers");
  b.gauge(m->ServersActive, "mcp_servers_active", "Number of active MCP servers");
  b.counter(m->ServerOperations, "server_operations_total", "Server operations by action and status",
            {"action", "status"});
  b.histogram(m->ApprovalDuration, "approval_duration_seconds", "Server approval duration in seconds",
              kApprovalBuckets);
  b.histogramVec(m->DatabaseQueries, "database_query_duration_seconds", "Database query duration by operation",
                 {"operation"}, kQueryBuckets);
  b.counter(m->EventsPublished, "events_published_total", "Events published by stream", {"stream"});
  b.counter(m->RequestsRefused, "http_requests_refused_total",
            "HTTP requests refused with 503 because the server was busy");
  b.counter(m->KeySetDownloadFailures, "jwks_download_failures_total",
            "Failed downloads of the identity provider's signing key set");
  b.counter(m->EventLoopStalls, "event_loop_stalls_total",
            "Times an HTTP I/O thread's event loop did not turn within server.stall_threshold");
  if (b.err) return errors::Fail(*b.err);
  return m;
}

errors::Result<std::shared_ptr<ProxyMetrics>> NewProxyMetricsIn(prometheus::Registry& reg, const logger::Logger& log) {
  auto base = NewServiceMetricsIn(reg, "proxy", log);
  if (!base) return errors::Fail(base.error());
  auto m = std::make_shared<ProxyMetrics>();
  m->Base = *base;
  Builder b{reg, "proxy", std::nullopt};
  b.counter(m->MCPRequests, "mcp_requests_total", "Total MCP requests by method and status", {"method", "status"});
  b.histogramVec(m->MCPRequestDuration, "mcp_request_duration_seconds", "MCP request duration in seconds",
                 {"method"}, kMCPBuckets);
  b.counter(m->ToolExecutions, "tool_executions_total", "Total tool executions by tool and status",
            {"tool", "status"});
  b.histogramVec(m->ToolDuration, "tool_execution_duration_seconds", "Tool execution duration in seconds", {"tool"},
                 kToolBuckets);
  b.gauge(m->SessionsActive, "sessions_active", "Number of active user sessions");
  b.counter(m->SessionsCreated, "sessions_created_total", "Total sessions created", {"source"});
  b.counter(m->CacheOperations, "cache_operations_total", "Cache operations by type and result",
            {"operation", "result"});
  b.gaugeVec(m->CacheSize, "cache_items", "Number of items in cache by type", {"type"});
  b.counter(m->ProtocolVersions, "protocol_versions_total", "MCP protocol versions used", {"version"});
  if (b.err) return errors::Fail(*b.err);
  return m;
}

errors::Result<std::shared_ptr<ExecutionMetrics>> NewExecutionMetricsIn(prometheus::Registry& reg,
                                                                        const logger::Logger& log) {
  auto base = NewServiceMetricsIn(reg, "execution", log);
  if (!base) return errors::Fail(base.error());
  auto m = std::make_shared<ExecutionMetrics>();
  m->Base = *base;
  Builder b{reg, "execution", std::nullopt};
  b.gauge(m->ServersRunning, "mcp_servers_running", "Number of running MCP server instances");
  b.counter(m->InstanceOperations, "instance_operations_total", "Instance operations by operation and status",
            {"operation", "status"});
  b.histogramVec(m->InstanceDuration, "instance_operation_duration_seconds", "Instance operation duration in seconds",
                 {"operation"}, kInstanceBuckets);
  b.histogram(m->StartupDuration, "instance_startup_duration_seconds", "Instance startup duration in seconds",
              kStartupBuckets);
  b.counter(m->HealthChecks, "health_checks_total", "Health checks by status", {"status"});
  b.histogramVec(m->HealthCheckDuration, "health_check_duration_seconds", "Health check duration in seconds",
                 {"instance"}, kHealthBuckets);
  b.gaugeVec(m->ResourceUsage, "resource_usage", "Resource usage by instance", {"resource", "instance"});
  if (b.err) return errors::Fail(*b.err);
  return m;
}

std::shared_ptr<ServiceMetrics> NewServiceMetrics(std::string_view serviceName, const logger::Logger& log) {
  // Calling any of these twice registers the same names again in DefaultRegistry, which throws and
  // so ends the process.
  return orDie(NewServiceMetricsIn(DefaultRegistry(), serviceName, log));
}
std::shared_ptr<RegistryMetrics> NewRegistryMetrics(const logger::Logger& log) {
  return orDie(NewRegistryMetricsIn(DefaultRegistry(), log));
}
std::shared_ptr<ProxyMetrics> NewProxyMetrics(const logger::Logger& log) {
  return orDie(NewProxyMetricsIn(DefaultRegistry(), log));
}
std::shared_ptr<ExecutionMetrics> NewExecutionMetrics(const logger::Logger& log) {
  return orDie(NewExecutionMetricsIn(DefaultRegistry(), log));
}

}  // namespace telemetry
