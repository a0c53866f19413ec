// What the telemetry middleware adds to one request: the router and a small JSON answer
// alone, then with the metrics middleware, the server span, and both.
//
//   build/<dir>/common/telemetry/common_telemetry_bench --benchmark_min_time=1
#include "common/http/router.hpp"
#include "common/telemetry/metrics.hpp"
#include "common/telemetry/telemetry.hpp"
#include "common/telemetry/trace/processor.hpp"

#include <benchmark/benchmark.h>

namespace {

// Accepts every batch and drops it: measures the SDK, not a network.
class Discard : public trace::SpanExporter {
 public:
  errors::Status Export(const ctx::Context&, const trace::SpanBatch&) override { return {}; }
  errors::Status Shutdown(const ctx::Context&) override { return {}; }
};

// One router, registry and provider shared by all threads of a run. The Throw insert behaviour
// makes a duplicate family throw rather than be reused.
struct Setup {
  prometheus::Registry reg{prometheus::Registry::InsertBehavior::Throw};
  std::shared_ptr<telemetry::RegistryMetrics> metrics;
  std::shared_ptr<trace::TracerProvider> provider;
  std::unique_ptr<http::Router> router;

  Setup(bool withMetrics, bool withTracing) {
    http::SetDebugMode(false);
    router = std::make_unique<http::Router>();
    http::Handler inner;
    if (withMetrics) {
      metrics = *telemetry::NewRegistryMetricsIn(reg, logger::Logger::Nop());
      inner = metrics->HTTPMiddleware();
    }
    if (withTracing) {
      provider = std::make_shared<trace::TracerProvider>();
      // Default batch options. Spans are queued and batched as in production, then dropped by
      // Discard.
      provider->RegisterSpanProcessor(std::make_shared<trace::BatchSpanProcessor>(std::make_shared<Discard>()));
      // Metrics go in as inner so they run inside the span, as Service::HTTPMiddleware arranges
      // them.
      router->Use(telemetry::TracingMiddleware(provider->GetTracer("bench"), trace::NewTraceContext(), inner));
    } else if (inner) {
      router->Use(inner);
    }
    router->GET("/v1/servers/:serverId", [](http::Exchange& x) {
      x.JSON(200, R"({"success":true,"data":{"id":"7b0e4c2a-1f3d-4a5b-9c8d-0e1f2a3b4c5d","name":"io.example/server"}})");
    });
  }
  ~Setup() {
    // Shutdown drains the queued spans into Discard before the provider is destroyed.
    if (provider) (void)provider->Shutdown(ctx::Context::Background());
  }
};

void run(benchmark::State& state, bool withMetrics, bool withTracing) {
  // A static pointer shared by the benchmark threads. Thread 0 creates it before the timing loop
  // and deletes it after; the library starts and stops all threads' loops together.
  static Setup* setup = nullptr;
  if (state.thread_index() == 0) setup = new Setup(withMetrics, withTracing);
  for (auto _ : state) {
    http::Request req;
    req.method = "GET";
    req.target = "/v1/servers/7b0e4c2a-1f3d-4a5b-9c8d-0e1f2a3b4c5d";
    req.remoteAddr = "127.0.0.1:40000";
    http::Exchange x(std::move(req));
    setup->router->ServeHTTP(x);
    benchmark::DoNotOptimize(x.ResponseStatus());
  }
  if (state.thread_index() == 0) {
    delete setup;
    setup = nullptr;
  }
}

void BM_Plain(benchmark::State& s) { run(s, false, false); }
void BM_Metrics(benchmark::State& s) { run(s, true, false); }
void BM_Tracing(benchmark::State& s) { run(s, false, true); }
void BM_MetricsAndTracing(benchmark::State& s) { run(s, true, true); }

// Each benchmark is registered twice, once with one thread and once with two.
BENCHMARK(BM_Plain)->Threads(1)->Threads(2);
BENCHMARK(BM_Metrics)->Threads(1)->Threads(2);
BENCHMARK(BM_Tracing)->Threads(1)->Threads(2);
BENCHMARK(BM_MetricsAndTracing)->Threads(1)->Threads(2);

}  // namespace

BENCHMARK_MAIN();
