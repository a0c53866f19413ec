/*
 * Builds a service's telemetry. Init may first run InitTracing, which detects the resource, wires
 * a batch OTLP processor and/or a console processor into a tracer provider, and installs that
 * provider and the Trace Context plus Baggage propagators process-wide. Init then picks a metrics
 * family by service name and creates it in the chosen registry. HTTPMiddleware later reads the
 * stored family and tracing components to build the request chain, with the server span outermost
 * when a provider exists. Shutdown flushes tracing through the closure InitTracing returned. If
 * metrics fail, Init shuts tracing down again and clears the global provider if it is still its
 * own.
 */
#include "common/telemetry/telemetry.hpp"

#include "common/telemetry/otlp/exporter.hpp"
#include "common/telemetry/trace/console.hpp"
#include "common/telemetry/trace/processor.hpp"
#include "common/telemetry/trace/resource.hpp"

namespace telemetry {

namespace {

// InitTracing substitutes these for non-positive batch settings. The TracingConfig comment in the
// header quotes the same numbers, so change both together.
constexpr size_t kDefaultBatchSize = 512;
constexpr size_t kDefaultQueueSize = 2048;
constexpr auto kDefaultBatchTimeout = std::chrono::seconds(5);

// Shutdown for the disabled case: nothing was started, so it reports success.
errors::Status noShutdown(const ctx::Context&) { return {}; }

}  // namespace

// ---- tracing ----

errors::Result<trace::Resource> BuildResource(const TracingConfig& cfg) {
  // Configured ResourceAttributes are upserted over these three, so a configured "service.name"
  // replaces the one taken from ServiceName.
  trace::Attributes base{trace::Attr("service.name", cfg.ServiceName),
                         trace::Attr("service.version", cfg.ServiceVersion),
                         trace::Attr("deployment.environment", cfg.Environment)};
  for (const auto& [k, v] : cfg.ResourceAttributes) trace::Upsert(base, trace::Attr(k, v));
  // The detectors are listed in order. Per the BuildResource declaration, a later source wins on
  // equal keys, so environment, host, OS, process and SDK attributes sit above the static ones.
  return trace::Detect({trace::StaticDetector(std::move(base)), trace::EnvDetector(), trace::HostDetector(),
                        trace::OSDetector(), trace::ProcessDetector(), trace::SDKDetector()});
}

errors::Result<TracingComponents> InitTracing(const ctx::Context& c, const logger::Logger& log,
                                              const TracingConfig& cfgIn) {
  // The disabled result has a null provider and a default Tracer, which the tests expect to be a
  // no-op. Its Shutdown is noShutdown.
  if (!cfgIn.Enabled) {
    log.Info("OpenTelemetry tracing disabled");
    return TracingComponents{nullptr, trace::Tracer(), noShutdown};
  }
  log.Info("Initializing OpenTelemetry tracing",
           {logger::String("service", cfgIn.ServiceName), logger::String("version", cfgIn.ServiceVersion),
            logger::String("environment", cfgIn.Environment), logger::String("otlp_endpoint", cfgIn.OTLPEndpoint)});

  // A local copy, so defaults can be filled in without changing the caller's config.
  TracingConfig cfg = cfgIn;
  // Non-positive values fall back, including the zero defaults of TracingConfig. For example, a
  // MaxQueueSize of -1 becomes 2048.
  if (cfg.MaxExportBatchSize <= 0) cfg.MaxExportBatchSize = kDefaultBatchSize;
  if (cfg.MaxQueueSize <= 0) cfg.MaxQueueSize = kDefaultQueueSize;
  if (cfg.BatchTimeout <= std::chrono::nanoseconds::zero()) cfg.BatchTimeout = kDefaultBatchTimeout;

  // Resource detection runs before any processor or global state is created. A detection failure
  // therefore leaves the installed provider and propagators untouched.
  auto res = BuildResource(cfg);
  if (!res) return errors::Fail(res.error());

  std::vector<std::shared_ptr<trace::SpanProcessor>> processors;
  // With no endpoint there is no batch processor. If console output is also off, the provider ends
  // up with zero processors but is still installed.
  if (!cfg.OTLPEndpoint.empty()) {
    otlp::ExporterOptions eo;
    eo.Endpoint = cfg.OTLPEndpoint;
    eo.Insecure = !cfg.UseSecure;
    // Creating the exporter does not connect. Per the tests, an unreachable collector only shows
    // up at export or shutdown.
    auto exp = otlp::NewExporter(std::move(eo));
    if (!exp) return errors::Fail(exp.error());
    trace::BatchOptions bo;
    // After the defaults above, both ints are positive, so the casts keep their values.
    bo.MaxQueueSize = static_cast<size_t>(cfg.MaxQueueSize);
    bo.MaxExportBatchSize = static_cast<size_t>(cfg.MaxExportBatchSize);
    bo.BatchTimeout = cfg.BatchTimeout;
    processors.push_back(std::make_shared<trace::BatchSpanProcessor>(*exp, bo));
    log.Info("OTLP trace exporter configured");
  }
  if (cfg.ConsoleOutput) {
    // The simple processor exports each span synchronously as it ends, so console output appears
    // before the request returns.
    processors.push_back(std::make_shared<trace::SimpleSpanProcessor>(std::make_shared<trace::ConsoleExporter>()));
    log.Info("Console trace exporter configured");
  }

  // The environment's resource underneath, the detected one on top.
  auto resource = std::make_shared<const trace::Resource>(trace::EnvironmentResource().Merge(*res));
  // ParentBased with a ratio of 1.0 samples every root span. A span with an incoming parent
  // follows that parent's sampled flag.
  auto provider = std::make_shared<trace::TracerProvider>(
      trace::ProviderOptions{.resource = resource, .sampler = trace::ParentBased(trace::TraceIDRatioBased(1.0))});
  for (auto& p : processors) provider->RegisterSpanProcessor(std::move(p));

  // Replaces any provider already installed process-wide. Init later compares the global against
  // this pointer before clearing it.
  trace::SetTracerProvider(provider);
  trace::SetTextMapPropagator(trace::NewCompositePropagator({trace::NewTraceContext(), trace::NewBaggage()}));
  // The tracer's scope is named after the service.
  trace::Tracer tracer = trace::GetTracer(cfg.ServiceName);

  log.Info("OpenTelemetry tracing initialized successfully");
  (void)c;
  // The closure holds a shared_ptr, which keeps the provider alive as long as the
  // TracingComponents does.
  return TracingComponents{provider, tracer,
                           [provider](const ctx::Context& sc) { return provider->Shutdown(sc); }};
}

// ---- server span ----

std::string RequestCarrier::Get(std::string_view key) const {
  // Several fields of one name are joined with ','. For example, baggage fields "a=1" and "b=2"
  // give "a=1,b=2". No field gives an empty string.
  auto values = x_.HeaderValues(key);
  std::string out;
  for (auto v : values) {
    if (!out.empty()) out += ',';
    out.append(v);
  }
  return out;
}

http::Handler TracingMiddleware(trace::Tracer tracer, std::shared_ptr<trace::TextMapPropagator> propagator,
                                http::Handler inner) {
  // A null propagator becomes an empty composite that extracts nothing, so every request starts a
  // new trace.
  if (!propagator) propagator = trace::NewCompositePropagator({});
  return [tracer = std::move(tracer), propagator = std::move(propagator), inner = std::move(inner)](http::Exchange& x) {
    // The parent comes from the incoming headers. Without a traceparent, the span is the root of a
    // new trace.
    ctx::Context parent = propagator->Extract(x.Context(), RequestCarrier(x));
    // The route template, e.g. "/v1/servers/:serverId", not the concrete path. When it is empty,
    // the span name is the method alone.
    const std::string& route = x.FullPath();
    std::string name;
    name.reserve(x.Method().size() + 1 + route.size());
    name.append(x.Method());
    if (!route.empty()) name.append(" ").append(route);

    trace::StartOptions opts;
    opts.kind = trace::SpanKind::Server;
    opts.attributes.reserve(8);
    opts.attributes = {trace::Attr("http.request.method", x.Method()), trace::Attr("url.path", x.Path()),
                       trace::Attr("url.scheme", "http"),
                       trace::Attr("network.protocol.version", x.Version() == 10 ? "1.0" : "1.1"),
                       trace::Attr("client.address", x.ClientIP())};
    if (!route.empty()) opts.attributes.push_back(trace::Attr("http.route", route));
    if (auto ua = x.UserAgent(); !ua.empty()) opts.attributes.push_back(trace::Attr("user_agent.original", ua));
    // Returns a context carrying the new span, plus the span handle that finish ends.
    auto [c, span] = tracer.Start(parent, std::move(name), std::move(opts));
    // Left in place after the span ends: the request logger and error handler further out
    // read the ids from here.
    x.SetContext(c);

    // Captures the span by reference. Each path below calls it exactly once: in a catch block
    // before rethrowing, or after the chain returns.
    auto finish = [&span](int status) {
      span.SetAttribute(trace::Attr("http.response.status_code", status));
      // For a server, 4xx answers are the client's failure, not the span's.
      if (status >= 500) span.SetStatus(trace::StatusCode::Error);
      span.End();
    };
    try {
      // When set, inner runs in place of x.Next(), e.g. the metrics middleware passed by
      // Service::HTTPMiddleware. The rest of the chain then runs only if inner continues it.
      if (inner) {
        inner(x);
      } else {
        x.Next();
      }
    } catch (const std::exception& e) {
      span.AddEvent("exception", {trace::Attr("exception.message", e.what())});
      finish(500);
      throw;
    } catch (...) {
      finish(500);
      throw;
    }
    // Errors attached to the exchange are recorded only when the chain returned normally.
    for (const auto& e : x.Errors()) span.RecordError(e.err);
    // The status is read after the chain, so it is the one actually written. A 503 marks the span
    // as an error; a 404 leaves its status unset.
    finish(x.ResponseStatus());
  };
}

// ---- service ----

http::Handler Service::HTTPMiddleware() const {
  // Stays empty when metrics are off or the stored type is unknown.
  http::Handler metrics;
  if (config_.MetricsEnabled) {
    // A pointer any_cast returns null on a type mismatch, so exactly one branch matches a known
    // family.
    if (const auto* m = std::any_cast<std::shared_ptr<ServiceMetrics>>(&Metrics)) {
      metrics = (*m)->HTTPMiddleware();
    } else if (const auto* r = std::any_cast<std::shared_ptr<RegistryMetrics>>(&Metrics)) {
      metrics = (*r)->HTTPMiddleware();
    } else if (const auto* p = std::any_cast<std::shared_ptr<ProxyMetrics>>(&Metrics)) {
      metrics = (*p)->HTTPMiddleware();
    } else if (const auto* e = std::any_cast<std::shared_ptr<ExecutionMetrics>>(&Metrics)) {
      metrics = (*e)->HTTPMiddleware();
    } else {
      // Logged on every call to HTTPMiddleware, not once.
      Logger.Warn("Unknown metrics type, using no-op middleware");
    }
  }
  // With tracing, the metrics handler runs inside the span as inner. If metrics is empty,
  // TracingMiddleware calls x.Next() itself.
  if (Tracing && Tracing->TraceProvider) {
    // Uses the global propagator InitTracing installed, so tracing honours traceparent and
    // baggage.
    return TracingMiddleware(Tracer, trace::GetTextMapPropagator(), std::move(metrics));
  }
  if (!metrics) return [](http::Exchange& x) { x.Next(); };
  return metrics;
}

void Service::SetupMetricsEndpoint(http::Router& router) const {
  if (!config_.MetricsEnabled) return;
  // An empty setting gives "/metrics". The step below turns "prom" into "/prom".
  std::string path = config_.MetricsPath.empty() ? std::string("/metrics") : config_.MetricsPath;
  if (!path.starts_with('/')) {
    std::string rooted = "/";
    rooted += path;
    path = std::move(rooted);
  }
  // A configured path is a fixed route: ':' or '*' would turn it into a pattern.
  if (path.find_first_of(":*") != std::string::npos) {
    Logger.Error("Invalid metrics path, metrics endpoint not registered", {logger::String("path", path)});
    return;
  }
  Logger.Info("Setting up metrics endpoint", {logger::String("path", path)});
  // Only the raw pointer is captured, so the registry must outlive the router's route.
  prometheus::Registry* reg = registry_;
  // The exposition is rendered afresh on every scrape.
  router.GET(path, [reg](http::Exchange& x) { x.Data(200, ExpositionContentType, Exposition(*reg)); });
}

errors::Status Service::Shutdown(const ctx::Context& c) {
  Logger.Info("Shutting down service telemetry", {logger::String("service", ServiceName)});
  if (Tracing && Tracing->Shutdown) {
    auto st = Tracing->Shutdown(c);
    // The error is returned without the completion record, which callers and tests use to tell a
    // failed shutdown.
    if (!st) {
      Logger.Error("Failed to shutdown tracing", {logger::String("service", ServiceName), logger::Err(st.error())});
      return st;
    }
  }
  Logger.Info("Service telemetry shutdown completed", {logger::String("service", ServiceName)});
  return {};
}

errors::Result<std::unique_ptr<Service>> Init(const ctx::Context& c, const logger::Logger& log, const Config& cfg,
                                              const InitOptions& opts) {
  log.Info("Initializing telemetry",
           {logger::String("service", cfg.ServiceName), logger::Bool("metrics_enabled", cfg.MetricsEnabled),
            logger::Bool("tracing_enabled", cfg.TracingEnabled)});
  auto svc = std::make_unique<Service>();
  svc->ServiceName = cfg.ServiceName;
  svc->Logger = log;
  svc->config_ = cfg;
  // With no registry given, families go into the process-wide default. There, a second Init of the
  // same family fails on the duplicate names.
  svc->registry_ = opts.Registry ? opts.Registry : &DefaultRegistry();

  if (cfg.TracingEnabled) {
    // The batch settings are left at zero, so InitTracing applies its defaults.
    TracingConfig tc;
    tc.ServiceName = cfg.ServiceName;
    tc.ServiceVersion = cfg.ServiceVersion;
    tc.Environment = cfg.Environment;
    tc.OTLPEndpoint = cfg.OTLPEndpoint;
    tc.UseSecure = cfg.TracingSecure;
    tc.Enabled = true;
    tc.ConsoleOutput = cfg.TracingConsole;
    tc.ResourceAttributes = cfg.ResourceAttributes;
    auto comps = InitTracing(c, log, tc);
    if (!comps) return errors::Fail(errors::Errorf("failed to initialize tracing: {}", comps.error()));
    // Kept behind a shared_ptr. The tracer is also copied to Service::Tracer.
    svc->Tracing = std::make_shared<TracingComponents>(std::move(*comps));
    svc->Tracer = svc->Tracing->Tracer;
  }

  if (cfg.MetricsEnabled) {
    prometheus::Registry& reg = *svc->registry_;
    std::optional<errors::Error> err;
    // Generic, because each constructor returns a different Result type. It stores either the
    // family's shared_ptr in the std::any or the error.
    auto keep = [&](auto r) {
      if (r) {
        svc->Metrics = std::move(*r);
      } else {
        err = r.error();
      }
    };
    // The comparison is exact and case-sensitive: "Registry" or "gateway" get the base family,
    // with the name as subsystem.
    if (cfg.ServiceName == "proxy") {
      keep(NewProxyMetricsIn(reg, log));
    } else if (cfg.ServiceName == "registry") {
      keep(NewRegistryMetricsIn(reg, log));
    } else if (cfg.ServiceName == "execution") {
      keep(NewExecutionMetricsIn(reg, log));
    } else {
      keep(NewServiceMetricsIn(reg, cfg.ServiceName, log));
    }
    // The limit is applied only when configured. Only the any_cast for the stored type succeeds,
    // and the derived families keep the limit on their Base.
    if (!err && cfg.MaxUnmatchedPaths) {
      if (auto* m = std::any_cast<std::shared_ptr<ServiceMetrics>>(&svc->Metrics)) (*m)->MaxUnmatchedPaths = *cfg.MaxUnmatchedPaths;
      if (auto* r = std::any_cast<std::shared_ptr<RegistryMetrics>>(&svc->Metrics)) (*r)->Base->MaxUnmatchedPaths = *cfg.MaxUnmatchedPaths;
      if (auto* p = std::any_cast<std::shared_ptr<ProxyMetrics>>(&svc->Metrics)) (*p)->Base->MaxUnmatchedPaths = *cfg.MaxUnmatchedPaths;
      if (auto* e = std::any_cast<std::shared_ptr<ExecutionMetrics>>(&svc->Metrics)) (*e)->Base->MaxUnmatchedPaths = *cfg.MaxUnmatchedPaths;
    }
    if (err) {
      // Undo tracing so a failed Init leaves no exporter thread behind.
      if (svc->Tracing && svc->Tracing->Shutdown) {
        (void)svc->Tracing->Shutdown(c);
        // The global is cleared only if it is still this provider, so a provider installed by
        // someone else is not removed.
        if (trace::GetTracerProvider() == svc->Tracing->TraceProvider) trace::SetTracerProvider(nullptr);
      }
      return errors::Fail(errors::Errorf("failed to initialize metrics: {}", *err));
    }
  }

  log.Info("Service telemetry initialized successfully", {logger::String("service", cfg.ServiceName)});
  return svc;
}

}  // namespace telemetry
