/*
 * Tests the telemetry pieces. They check the metric families' names, help, labels and buckets, and
 * the text exposition, optionally through promtool. They drive the metrics middleware through a
 * router on a fake clock, check Init's family choice and endpoint setup, and follow tracing from
 * disabled, through console output, to export into an in-process OTLP collector. serve runs one
 * request and returns its status, body, content type and final context. sample reads a series back
 * from a registry, and TestLog keeps log records in memory for assertions. Some tests touch
 * process-wide state (tracer provider, propagators, diagnostics handler, default registry,
 * environment variables) and set or restore what they rely on.
 */
#include "common/telemetry/telemetry.hpp"

#include "common/http/router.hpp"
#include "common/telemetry/otlp/collector.hpp"
#include "common/telemetry/trace/processor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <thread>

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// ---- helpers ----

struct TestLog {
  std::shared_ptr<logger::MemorySink> sink = std::make_shared<logger::MemorySink>();
  logger::Logger log;
  TestLog() {
    logger::Config cfg;
    cfg.Level = "debug";
    auto l = logger::NewLoggerTo(false, cfg, sink);
    // EXPECT rather than ASSERT because this is a constructor. On failure the Nop logger keeps the
    // fixture usable, and the record assertions then fail instead.
    EXPECT_TRUE(l);
    log = l ? *l : logger::Logger::Nop();
  }
  // Records with this message.
  std::vector<json::Object> With(std::string_view msg) const {
    std::vector<json::Object> out;
    for (const auto& r : sink->Records()) {
      // Matches records whose "msg" equals the given text exactly.
      if (r.is_object() && r.as_object().contains("msg") && r.at("msg").as_string() == msg) {
        out.push_back(r.as_object());
      }
    }
    return out;
  }
};

// Renders string, bool and int64 values as text so expectations compare strings. "<missing>" and
// "<other>" make an absent key or another type visible in the failure output.
std::string str(const json::Object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) return "<missing>";
  if (it->value().is_string()) return std::string(it->value().as_string());
  if (it->value().is_bool()) return it->value().as_bool() ? "true" : "false";
  if (it->value().is_int64()) return std::to_string(it->value().as_int64());
  return "<other>";
}

struct Served {
  int status;
  std::string body;
  std::string contentType;
  ctx::Context context;
};

// Every request comes from the same fixed remote address. The returned context is taken after the
// whole chain has run, so it holds whatever the middleware left in it.
Served serve(const http::Router& r, std::string method, std::string target, http::HeaderList headers = {}) {
  http::Request req;
  req.method = std::move(method);
  req.target = std::move(target);
  req.headers = std::move(headers);
  req.remoteAddr = "127.0.0.1:40000";
  http::Exchange x(std::move(req));
  r.ServeHTTP(x);
  return Served{x.ResponseStatus(), x.ResponseBody(), std::string(x.ResponseHeader("Content-Type")), x.Context()};
}

// A sample's value: counters and gauges their value, histograms their count; -1 when absent.
double sample(const prometheus::Registry& reg, std::string_view name, const prometheus::Labels& labels = {}) {
  // The labels must match exactly, so an empty set matches only the unlabelled series. A histogram
  // observed twice gives 2, and a matching series of any other type gives -2.
  for (const auto& fam : reg.Collect()) {
    if (fam.name != name) continue;
    for (const auto& m : fam.metric) {
      prometheus::Labels got;
      for (const auto& l : m.label) got[l.name] = l.value;
      if (got != labels) continue;
      switch (fam.type) {
        case prometheus::MetricType::Counter: return m.counter.value;
        case prometheus::MetricType::Gauge: return m.gauge.value;
        case prometheus::MetricType::Histogram: return static_cast<double>(m.histogram.sample_count);
        default: return -2;
      }
    }
  }
  return -1;
}

// Binds port 0 so the kernel picks a free loopback port, then closes the socket so nothing listens
// there.
int deadPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A deadline context. The caller must call the returned cancel.
ctx::Context within(std::chrono::milliseconds d, ctx::CancelFunc& cancel) {
  auto [c, f] = ctx::WithTimeout(ctx::Context::Background(), d);
  cancel = f;
  return c;
}

// Debug mode is switched off before the router is built.
std::unique_ptr<http::Router> quietRouter() {
  http::SetDebugMode(false);
  return std::make_unique<http::Router>();
}

// ---- families ----

struct Want {
  std::string name;
  prometheus::MetricType type;
  std::string help;
  std::vector<std::string> labels;
  std::vector<double> buckets;
};

template <class V>
void touch(const V& v) {
  // One child with every label set to "x", so a labelled family appears in Collect. A vector
  // without children is left out, as the exposition test shows.
  std::vector<std::string_view> values(v.LabelNames().size(), "x");
  v.WithLabelValues(values);
}

void expectFamilies(const prometheus::Registry& reg, const std::vector<Want>& want) {
  auto fams = reg.Collect();
  // The total count is checked too, so an unexpected extra family fails.
  ASSERT_EQ(fams.size(), want.size());
  for (const auto& w : want) {
    SCOPED_TRACE(w.name);
    auto it = std::find_if(fams.begin(), fams.end(), [&](const auto& f) { return f.name == w.name; });
    ASSERT_NE(it, fams.end());
    EXPECT_EQ(it->help, w.help);
    EXPECT_EQ(it->type, w.type);
    ASSERT_EQ(it->metric.size(), 1u);
    std::vector<std::string> labels;
    for (const auto& l : it->metric[0].label) labels.push_back(l.name);
    // The collected label names come out sorted, so the expected ones are sorted before comparing.
    auto sorted = w.labels;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(labels, sorted);
    if (w.type == prometheus::MetricType::Histogram) {
      std::vector<double> bounds;
      for (const auto& b : it->metric[0].histogram.bucket) {
        // The +Inf bucket is always present and is left out of the comparison.
        if (!std::isinf(b.upper_bound)) bounds.push_back(b.upper_bound);
      }
      EXPECT_EQ(bounds, w.buckets);
    }
  }
}

using MT = prometheus::MetricType;
const std::vector<double> kRequestBuckets{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

// The four families every service family starts with, under the given subsystem.
std::vector<Want> baseWants(const std::string& sub) {
  std::string p = "korvane_" + sub + "_";
  return {
      {p + "http_requests_total", MT::Counter, "Total number of HTTP requests received", {"method", "path", "status"}, {}},
      {p + "http_request_duration_seconds", MT::Histogram, "HTTP request duration in seconds", {"method", "path"},
       kRequestBuckets},
      {p + "http_requests_active", MT::Gauge, "Number of active HTTP requests", {}, {}},
      {p + "errors_total", MT::Counter, "Total number of errors by type", {"type", "method", "path"}, {}},
  };
}

// The active-requests gauge has no labels and already exists, so only the vectors are touched.
void touchBase(const telemetry::ServiceMetrics& m) {
  touch(m.RequestsTotal);
  touch(m.RequestDuration);
  touch(m.ErrorsTotal);
}

TEST(MetricFamilies, RegistryNamesHelpLabelsBuckets) {
  prometheus::Registry reg(prometheus::Registry::InsertBehavior::Throw);
  TestLog tl;
  auto m = telemetry::NewRegistryMetricsIn(reg, tl.log);
  ASSERT_TRUE(m) << m.error().message();
  auto& r = **m;
  EXPECT_EQ(r.Base->namespace_, "korvane");
  EXPECT_EQ(r.Base->subsystem, "registry");
  touchBase(*r.Base);
  touch(r.ServerOperations);
  touch(r.DatabaseQueries);
  touch(r.EventsPublished);
  auto want = baseWants("registry");
  std::string p = "korvane_registry_";
  want.insert(want.end(), {
      {p + "mcp_servers_total", MT::Gauge, "Total number of registered MCP servers", {}, {}},
      {p + "mcp_servers_active", MT::Gauge, "Number of active MCP servers", {}, {}},
      {p + "server_operations_total", MT::Counter, "Server operations by action and status", {"action", "status"}, {}},
      {p + "approval_duration_seconds", MT::Histogram, "Server approval duration in seconds", {}, {0.1, 0.5, 1, 2, 5}},
      {p + "database_query_duration_seconds", MT::Histogram, "Database query duration by operation", {"operation"},
       {0.001, 0.005, 0.01, 0.05, 0.1, 0.5, 1}},
      {p + "events_published_total", MT::Counter, "Events published by stream", {"stream"}, {}},
      {p + "http_requests_refused_total", MT::Counter, "HTTP requests refused with 503 because the server was busy",
       {}, {}},
      {p + "jwks_download_failures_total", MT::Counter, "Failed downloads of the identity provider's signing key set",
       {}, {}},
      {p + "event_loop_stalls_total", MT::Counter,
       "Times an HTTP I/O thread's event loop did not turn within server.stall_threshold", {}, {}},
  });
  expectFamilies(reg, want);
  // Label values are taken in declaration order.
  EXPECT_EQ(r.ServerOperations.LabelNames(), (std::vector<std::string>{"action", "status"}));
  // Exactly one construction record, carrying namespace and subsystem.
  auto logs = tl.With("Initializing service metrics");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(str(logs[0], "namespace"), "korvane");
  EXPECT_EQ(str(logs[0], "subsystem"), "registry");
}

TEST(MetricFamilies, ProxyNamesHelpLabelsBuckets) {
  prometheus::Registry reg(prometheus::Registry::InsertBehavior::Throw);
  auto m = telemetry::NewProxyMetricsIn(reg, logger::Logger::Nop());
  ASSERT_TRUE(m) << m.error().message();
  auto& r = **m;
  touchBase(*r.Base);
  touch(r.MCPRequests);
  touch(r.MCPRequestDuration);
  touch(r.ToolExecutions);
  touch(r.ToolDuration);
  touch(r.SessionsCreated);
  touch(r.CacheOperations);
  touch(r.CacheSize);
  touch(r.ProtocolVersions);
  auto want = baseWants("proxy");
  std::string p = "korvane_proxy_";
  want.insert(want.end(), {
      {p + "mcp_requests_total", MT::Counter, "Total MCP requests by method and status", {"method", "status"}, {}},
      {p + "mcp_request_duration_seconds", MT::Histogram, "MCP request duration in seconds", {"method"},
       {0.01, 0.05, 0.1, 0.5, 1, 2, 5}},
      {p + "tool_executions_total", MT::Counter, "Total tool executions by tool and status", {"tool", "status"}, {}},
      {p + "tool_execution_duration_seconds", MT::Histogram, "Tool execution duration in seconds", {"tool"},
       {0.1, 0.5, 1, 2, 5, 10, 30}},
      {p + "sessions_active", MT::Gauge, "Number of active user sessions", {}, {}},
      {p + "sessions_created_total", MT::Counter, "Total sessions created", {"source"}, {}},
      {p + "cache_operations_total", MT::Counter, "Cache operations by type and result", {"operation", "result"}, {}},
      {p + "cache_items", MT::Gauge, "Number of items in cache by type", {"type"}, {}},
      {p + "protocol_versions_total", MT::Counter, "MCP protocol versions used", {"version"}, {}},
  });
  expectFamilies(reg, want);
}

TEST(MetricFamilies, ExecutionNamesHelpLabelsBuckets) {
  prometheus::Registry reg(prometheus::Registry::InsertBehavior::Throw);
  auto m = telemetry::NewExecutionMetricsIn(reg, logger::Logger::Nop());
  ASSERT_TRUE(m) << m.error().message();
  auto& r = **m;
  touchBase(*r.Base);
  touch(r.InstanceOperations);
  touch(r.InstanceDuration);
  touch(r.HealthChecks);
  touch(r.HealthCheckDuration);
  touch(r.ResourceUsage);
  auto want = baseWants("execution");
  std::string p = "korvane_execution_";
  want.insert(want.end(), {
      {p + "mcp_servers_running", MT::Gauge, "Number of running MCP server instances", {}, {}},
      {p + "instance_operations_total", MT::Counter, "Instance operations by operation and status",
       {"operation", "status"}, {}},
      {p + "instance_operation_duration_seconds", MT::Histogram, "Instance operation duration in seconds",
       {"operation"}, {0.5, 1, 2, 5, 10, 30, 60}},
      {p + "instance_startup_duration_seconds", MT::Histogram, "Instance startup duration in seconds", {},
       {1, 2, 5, 10, 20, 30, 60}},
      {p + "health_checks_total", MT::Counter, "Health checks by status", {"status"}, {}},
      {p + "health_check_duration_seconds", MT::Histogram, "Health check duration in seconds", {"instance"},
       {0.01, 0.05, 0.1, 0.5, 1, 2}},
      {p + "resource_usage", MT::Gauge, "Resource usage by instance", {"resource", "instance"}, {}},
  });
  expectFamilies(reg, want);
  EXPECT_EQ(r.ResourceUsage.LabelNames(), (std::vector<std::string>{"resource", "instance"}));
}

TEST(MetricFamilies, DuplicateAndInvalidNamesRefused) {
  prometheus::Registry reg(prometheus::Registry::InsertBehavior::Throw);
  ASSERT_TRUE(telemetry::NewRegistryMetricsIn(reg, logger::Logger::Nop()));
  auto again = telemetry::NewRegistryMetricsIn(reg, logger::Logger::Nop());
  // Registering the same family again fails, and the error names the first clashing family.
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().message(), HasSubstr("korvane_registry_http_requests_total"));
  // The same full name as another type is refused too.
  auto gauge = telemetry::NewGaugeVec(reg, "registry", "errors_total", "x", {});
  EXPECT_FALSE(gauge);

  // A hyphen is not allowed in a metric name, and "bad-label" is refused as a label name.
  auto bad = telemetry::NewServiceMetricsIn(reg, "my-service", logger::Logger::Nop());
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("invalid metric name"));
  EXPECT_FALSE(telemetry::NewCounterVec(reg, "svc", "c_total", "x", {"bad-label"}));
}

TEST(MetricFamiliesDeathTest, SecondFamilyInDefaultRegistryEndsProcess) {
  // The threadsafe style re-runs the test binary for the death statement. The second registration
  // in the default registry ends the process with a message naming the family.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        telemetry::NewServiceMetrics("twice", logger::Logger::Nop());
        telemetry::NewServiceMetrics("twice", logger::Logger::Nop());
      },
      "korvane_twice_http_requests_total");
}

// ---- exposition ----

TEST(Exposition, RegistryFamilyShowsZeroesAndNoEmptyVectors) {
  prometheus::Registry reg(prometheus::Registry::InsertBehavior::Throw);
  ASSERT_TRUE(telemetry::NewRegistryMetricsIn(reg, logger::Logger::Nop()));
  std::string text = telemetry::Exposition(reg);
  EXPECT_THAT(text, HasSubstr("# HELP korvane_registry_mcp_servers_total Total number of registered MCP servers\n"
                              "# TYPE korvane_registry_mcp_servers_total gauge\n"
                              "korvane_registry_mcp_servers_total 0\n"));
  // Unlabelled families are exposed with 0 before any event, while the labelled vectors below have
  // no children yet and are absent.
  EXPECT_THAT(text, HasSubstr("korvane_registry_http_requests_active 0\n"));
  // Counters without labels too, so that a rate over them exists before the first event.
  EXPECT_THAT(text, HasSubstr("korvane_registry_http_requests_refused_total 0\n"));
  EXPECT_THAT(text, HasSubstr("korvane_registry_jwks_download_failures_total 0\n"));
  EXPECT_THAT(text, HasSubstr("korvane_registry_event_loop_stalls_total 0\n"));
  EXPECT_THAT(text, HasSubstr("korvane_registry_approval_duration_seconds_bucket{le=\"0.1\"} 0\n"));
  EXPECT_THAT(text, Not(HasSubstr("korvane_registry_http_requests_total")));
  EXPECT_THAT(text, Not(HasSubstr("korvane_registry_events_published_total")));
}

TEST(Exposition, PromtoolAcceptsIt) {
  // Skipped when promtool is not on the PATH.
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) GTEST_SKIP() << "promtool not installed";
  prometheus::Registry reg(prometheus::Registry::InsertBehavior::Throw);
  auto m = telemetry::NewRegistryMetricsIn(reg, logger::Logger::Nop());
  ASSERT_TRUE(m);
  auto router = quietRouter();
  router->Use((*m)->HTTPMiddleware());
  router->GET("/v1/servers/:serverId", [](http::Exchange& x) { x.String(200, "ok"); });
  serve(*router, "GET", "/v1/servers/1");
  // A quote, a backslash and an invalid percent-escape in an unrouted path exercise label
  // escaping.
  serve(*router, "GET", "/v1/quote\"and\\slash%FF");  // unrouted: the raw path becomes a label
  (*m)->RecordError("db", "create_server");
  (*m)->EventsPublished.WithLabelValues({"registry.server.updated"}).Increment();

  char path[] = "/tmp/telemetry-exposition-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string text = telemetry::Exposition(reg);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
  std::string cmd = std::string("promtool check metrics < ") + path + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof(buf), p)) out.append(buf, n);
  // pclose returns the wait status, which WIFEXITED and WEXITSTATUS decode below.
  int rc = ::pclose(p);
  ::unlink(path);
  // Exit 1 is a parse error; 3 lists naming advice. The one piece of advice allowed is
  // about a gauge whose fixed, published name ends in "_total".
  ASSERT_TRUE(WIFEXITED(rc));
  int code = WEXITSTATUS(rc);
  ASSERT_TRUE(code == 0 || code == 3) << out << "\n" << text;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    // Every non-empty line of output must be that single allowed advice.
    EXPECT_EQ(line, "korvane_registry_mcp_servers_total non-counter metrics should not have \"_total\" suffix");
  }
}

// ---- request middleware ----

class MetricsMiddleware : public ::testing::Test {
 protected:
  void SetUp() override {
    auto mm = telemetry::NewRegistryMetricsIn(reg, tl.log);
    ASSERT_TRUE(mm);
    m = *mm;
    // The fake clock is installed before any request, so durations come only from clock.Advance.
    m->Base->clock = &clock;
    router = quietRouter();
    router->Use(m->HTTPMiddleware());
    router->GET("/health", [](http::Exchange& x) { x.String(200, "OK"); });
    router->GET("/ready", [](http::Exchange& x) { x.String(503, "redis unavailable"); });
    router->GET("/metrics", [](http::Exchange& x) { x.String(200, "metrics"); });
    router->GET("/prom", [](http::Exchange& x) { x.String(200, "metrics"); });
    router->GET("/v1/servers/:serverId", [](http::Exchange& x) { x.String(200, "server"); });
    router->POST("/v1/fail", [](http::Exchange& x) {
      x.AddError(errors::New("private"));
      x.AddError(errors::New("public"), http::ErrorKind::Public);
      x.AddError(errors::New("bind"), http::ErrorKind::Bind);
      x.String(500, "failed");
    });
    // The slow handler advances the fake clock by slowBy, so the recorded duration equals slowBy.
    router->GET("/v1/slow", [this](http::Exchange& x) {
      clock.Advance(slowBy);
      x.String(200, "slow");
    });
    router->GET("/v1/throw", [](http::Exchange&) { throw std::runtime_error("handler bug"); });
  }

  // Reads the request counter for one method, path and status; -1 when that series does not exist.
  double requests(const std::string& method, const std::string& path, const std::string& status) {
    return sample(reg, "korvane_registry_http_requests_total", {{"method", method}, {"path", path}, {"status", status}});
  }

  prometheus::Registry reg{prometheus::Registry::InsertBehavior::Throw};
  TestLog tl;
  std::shared_ptr<telemetry::RegistryMetrics> m;
  std::unique_ptr<http::Router> router;
  utils::FakeClock clock;
  std::chrono::steady_clock::duration slowBy{};
};

// Two ids under one route template add up to one series with count 2.
TEST_F(MetricsMiddleware, CountsByRouteTemplate) {
  EXPECT_EQ(serve(*router, "GET", "/v1/servers/abc").status, 200);
  serve(*router, "GET", "/v1/servers/def");
  EXPECT_EQ(requests("GET", "/v1/servers/:serverId", "200"), 2);
  EXPECT_EQ(sample(reg, "korvane_registry_http_request_duration_seconds",
                   {{"method", "GET"}, {"path", "/v1/servers/:serverId"}}),
            2);
  EXPECT_EQ(requests("GET", "/v1/servers/abc", "200"), -1);  // ids never become labels
  EXPECT_EQ(sample(reg, "korvane_registry_http_requests_active"), 0);
}

// The probes and the /metrics path leave the exposition byte-for-byte unchanged, even for a 503
// answer.
TEST_F(MetricsMiddleware, ProbesAndMetricsLeaveEverythingUnchanged) {
  std::string before = telemetry::Exposition(reg);
  EXPECT_EQ(serve(*router, "GET", "/health").status, 200);
  EXPECT_EQ(serve(*router, "GET", "/ready").status, 503);
  EXPECT_EQ(serve(*router, "GET", "/metrics").status, 200);
  EXPECT_EQ(telemetry::Exposition(reg), before);
  // A metrics endpoint at another path is an ordinary request.
  serve(*router, "GET", "/prom");
  EXPECT_EQ(requests("GET", "/prom", "200"), 1);
}

// "/" plus 99 characters is 100 bytes and keeps its raw path. At 101 bytes the label becomes
// "/long-path".
TEST_F(MetricsMiddleware, UnroutedPathsKeepRawPathUpTo100Bytes) {
  std::string hundred = "/" + std::string(99, 'a');
  std::string hundredOne = "/" + std::string(100, 'b');
  EXPECT_EQ(serve(*router, "GET", hundred).status, 404);
  EXPECT_EQ(serve(*router, "GET", hundredOne).status, 404);
  EXPECT_EQ(requests("GET", hundred, "404"), 1);
  EXPECT_EQ(requests("GET", "/long-path", "404"), 1);
  // A known path under another method is still unrouted and keeps its raw path.
  serve(*router, "PATCH", "/v1/servers/abc");  // a known path under another method
  EXPECT_EQ(requests("PATCH", "/v1/servers/abc", "404"), 1);
}

TEST_F(MetricsMiddleware, UnroutedPathsShareOneLabelPastTheBoundAndOddMethodsShareOne) {
  // With a bound of 3, "/nowhere/0" to "/nowhere/2" are admitted. The other seven requests are
  // counted under "/unmatched".
  m->Base->MaxUnmatchedPaths = 3;
  for (int i = 0; i < 10; ++i) serve(*router, "GET", "/nowhere/" + std::to_string(i));
  serve(*router, "GET", "/nowhere/1");  // admitted earlier: keeps its own label
  EXPECT_EQ(requests("GET", "/nowhere/0", "404"), 1);
  EXPECT_EQ(requests("GET", "/nowhere/1", "404"), 2);
  EXPECT_EQ(requests("GET", "/nowhere/2", "404"), 1);
  EXPECT_EQ(requests("GET", "/nowhere/3", "404"), -1);
  EXPECT_EQ(requests("GET", "/unmatched", "404"), 7);
  // Routed requests are never counted against the bound.
  serve(*router, "GET", "/v1/servers/abc");
  EXPECT_EQ(requests("GET", "/v1/servers/:serverId", "200"), 1);
  // Non-standard methods share the label "OTHER", so "BREW" never reaches the exposition.
  serve(*router, "BREW", "/v1/servers/abc");
  serve(*router, "PROPFIND", "/nowhere/1");
  EXPECT_EQ(requests("OTHER", "/nowhere/1", "404"), 1);
  EXPECT_EQ(telemetry::Exposition(reg).find("BREW"), std::string::npos);
}

TEST_F(MetricsMiddleware, AttachedErrorsCountedByKind) {
  EXPECT_EQ(serve(*router, "POST", "/v1/fail").status, 500);
  // The three attached errors are counted separately, one per kind, each labelled with the kind's
  // number.
  auto errs = [&](const std::string& type) {
    return sample(reg, "korvane_registry_errors_total", {{"type", type}, {"method", "POST"}, {"path", "/v1/fail"}});
  };
  EXPECT_EQ(errs("1"), 1);
  EXPECT_EQ(errs("2"), 1);
  EXPECT_EQ(errs("9223372036854775808"), 1);
  EXPECT_EQ(requests("POST", "/v1/fail", "500"), 1);

  // RecordError labels the method "internal" and puts the operation in the path label.
  m->RecordError("database", "create_server");
  EXPECT_EQ(sample(reg, "korvane_registry_errors_total",
                   {{"type", "database"}, {"method", "internal"}, {"path", "create_server"}}),
            1);
}

TEST_F(MetricsMiddleware, SlowRequestLoggedAboveOneSecond) {
  // Exactly one second is not logged; 1.2 s is. The threshold is strictly above one second.
  slowBy = 1s;
  serve(*router, "GET", "/v1/slow");
  EXPECT_TRUE(tl.With("Slow request detected").empty());
  slowBy = 1200ms;
  serve(*router, "GET", "/v1/slow");
  auto recs = tl.With("Slow request detected");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(str(recs[0], "level"), "debug");
  EXPECT_EQ(str(recs[0], "method"), "GET");
  EXPECT_EQ(str(recs[0], "path"), "/v1/slow");
  EXPECT_EQ(str(recs[0], "duration"), "1.2s");
  EXPECT_EQ(str(recs[0], "status"), "200");
}

TEST_F(MetricsMiddleware, ActiveGaugeFollowsRequestsInFlight) {
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  bool release = false;
  router->GET("/v1/block", [&](http::Exchange& x) {
    std::unique_lock lk(mu);
    ++inside;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
    x.String(200, "done");
  });
  std::vector<std::thread> clients;
  // Three client threads block inside the handler until release is set.
  for (int i = 0; i < 3; ++i) clients.emplace_back([&] { serve(*router, "GET", "/v1/block"); });
  {
    std::unique_lock lk(mu);
    // Waits up to ten seconds for all three to be inside, so the gauge is read while they are in
    // flight.
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return inside == 3; }));
  }
  EXPECT_EQ(sample(reg, "korvane_registry_http_requests_active"), 3);
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& t : clients) t.join();
  EXPECT_EQ(sample(reg, "korvane_registry_http_requests_active"), 0);
  EXPECT_EQ(requests("GET", "/v1/block", "200"), 3);
}

TEST_F(MetricsMiddleware, ThrowingChainStillSettlesTheRequest) {
  // The exception escapes serve, yet the gauge returns to zero and the request is counted as 500.
  EXPECT_THROW(serve(*router, "GET", "/v1/throw"), std::runtime_error);
  EXPECT_EQ(sample(reg, "korvane_registry_http_requests_active"), 0);
  EXPECT_EQ(requests("GET", "/v1/throw", "500"), 1);
}

TEST_F(MetricsMiddleware, InvalidUTF8PathIsMadeValid) {
  serve(*router, "GET", "/bad%FFpath");
  // %FF decodes to a byte that is not valid UTF-8, and the label shows it replaced by U+FFFD.
  EXPECT_EQ(requests("GET", "/bad\xef\xbf\xbdpath", "404"), 1);
}

// ---- telemetry service ----

telemetry::Config config(std::string name, bool metrics, bool tracing) {
  // The endpoint, console output and batch settings stay unset unless a test sets them.
  telemetry::Config c;
  c.ServiceName = std::move(name);
  c.ServiceVersion = "1.2.3";
  c.Environment = "test";
  c.MetricsEnabled = metrics;
  c.MetricsPath = "/metrics";
  c.TracingEnabled = tracing;
  return c;
}

TEST(TelemetryInit, ChoosesFamilyByExactServiceName) {
  struct Case {
    std::string name;
    std::string family;
  };
  // Only exact lower-case names pick a dedicated family. "Registry" and "gateway" get the base
  // family with the name as subsystem.
  for (const auto& c : std::vector<Case>{{"registry", "registry"},
                                         {"proxy", "proxy"},
                                         {"execution", "execution"},
                                         {"Registry", "base"},
                                         {"gateway", "base"}}) {
    SCOPED_TRACE(c.name);
    prometheus::Registry reg(prometheus::Registry::InsertBehavior::Throw);
    auto svc = telemetry::Init(ctx::Context::Background(), logger::Logger::Nop(), config(c.name, true, false),
                               {.Registry = &reg});
    ASSERT_TRUE(svc) << svc.error().message();
    const std::any& m = (*svc)->Metrics;
    if (c.family == "registry") {
      EXPECT_NE(std::any_cast<std::shared_ptr<telemetry::RegistryMetrics>>(&m), nullptr);
    }
    if (c.family == "proxy") {
      EXPECT_NE(std::any_cast<std::shared_ptr<telemetry::ProxyMetrics>>(&m), nullptr);
    }
    if (c.family == "execution") {
      EXPECT_NE(std::any_cast<std::shared_ptr<telemetry::ExecutionMetrics>>(&m), nullptr);
    }
    if (c.family == "base") {
      auto* base = std::any_cast<std::shared_ptr<telemetry::ServiceMetrics>>(&m);
      ASSERT_NE(base, nullptr);
      EXPECT_EQ((*base)->subsystem, c.name);
      EXPECT_EQ(sample(reg, "korvane_" + c.name + "_http_requests_active"), 0);
    }
  }
}

TEST(TelemetryInit, TracingOffMetricsOn) {
  // Cleared first because earlier tests may have installed a provider, which would make the final
  // check meaningless.
  trace::SetTracerProvider(nullptr);
  prometheus::Registry reg(prometheus::Registry::InsertBehavior::Throw);
  TestLog tl;
  auto svc = telemetry::Init(ctx::Context::Background(), tl.log, config("registry", true, false), {.Registry = &reg});
  ASSERT_TRUE(svc);
  EXPECT_EQ((*svc)->Tracing, nullptr);
  EXPECT_TRUE((*svc)->Tracer.IsNoop());
  EXPECT_EQ(trace::GetTracerProvider(), nullptr);
  auto init = tl.With("Initializing telemetry");
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(str(init[0], "service"), "registry");
  EXPECT_EQ(str(init[0], "metrics_enabled"), "true");
  EXPECT_EQ(str(init[0], "tracing_enabled"), "false");
  EXPECT_EQ(tl.With("Service telemetry initialized successfully").size(), 1u);

  ASSERT_TRUE((*svc)->Shutdown(ctx::Context::Background()));
  ASSERT_EQ(tl.With("Shutting down service telemetry").size(), 1u);
  auto done = tl.With("Service telemetry shutdown completed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(str(done[0], "service"), "registry");
}

TEST(TelemetryInit, MetricsOffMeansPassThroughAndNoRoute) {
  prometheus::Registry reg(prometheus::Registry::InsertBehavior::Throw);
  TestLog tl;
  auto svc = telemetry::Init(ctx::Context::Background(), tl.log, config("registry", false, false), {.Registry = &reg});
  ASSERT_TRUE(svc);
  EXPECT_FALSE((*svc)->Metrics.has_value());
  auto router = quietRouter();
  router->Use((*svc)->HTTPMiddleware());
  (*svc)->SetupMetricsEndpoint(*router);
  router->GET("/v1/servers", [](http::Exchange& x) { x.String(200, "list"); });
  EXPECT_EQ(serve(*router, "GET", "/v1/servers").body, "list");
  // With metrics off no route is registered, so /metrics falls to the router's default 404 body.
  auto notFound = serve(*router, "GET", "/metrics");
  EXPECT_EQ(notFound.status, 404);
  EXPECT_EQ(notFound.body, "404 page not found");
  EXPECT_TRUE(tl.With("Unknown metrics type, using no-op middleware").empty());
  EXPECT_TRUE(tl.With("Setting up metrics endpoint").empty());
  EXPECT_TRUE(reg.Collect().empty());
}

TEST(TelemetryInit, MetricsEndpointAtConfiguredPathIsCounted) {
  prometheus::Registry reg(prometheus::Registry::InsertBehavior::Throw);
  TestLog tl;
  auto cfg = config("gateway", true, false);
  cfg.MetricsPath = "/prom";
  auto svc = telemetry::Init(ctx::Context::Background(), tl.log, cfg, {.Registry = &reg});
  ASSERT_TRUE(svc);
  auto router = quietRouter();
  router->Use((*svc)->HTTPMiddleware());
  (*svc)->SetupMetricsEndpoint(*router);
  auto first = serve(*router, "GET", "/prom");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.contentType, "text/plain; version=0.0.4; charset=utf-8");
  // The first scrape sees itself as active, because the exposition is rendered inside the request.
  // The second sees the first counted under "/prom".
  EXPECT_THAT(first.body, HasSubstr("korvane_gateway_http_requests_active 1\n"));  // the scrape itself
  auto second = serve(*router, "GET", "/prom");
  EXPECT_THAT(second.body, HasSubstr("korvane_gateway_http_requests_total{method=\"GET\",path=\"/prom\",status=\"200\"} 1\n"));
  EXPECT_EQ(serve(*router, "GET", "/metrics").status, 404);
  auto setup = tl.With("Setting up metrics endpoint");
  ASSERT_EQ(setup.size(), 1u);
  EXPECT_EQ(str(setup[0], "path"), "/prom");
}

TEST(TelemetryInit, MetricsPathIsAFixedRoute) {
  struct Case {
    std::string configured;
    std::string served;  // empty: nothing registered
  };
  // Cases: an empty path becomes "/metrics", a missing "/" is added, and paths with ':' or '*' are
  // refused.
  for (const auto& c : std::vector<Case>{{"", "/metrics"}, {"prom", "/prom"}, {"/m/:id", ""}, {"/m/*all", ""}}) {
    SCOPED_TRACE(c.configured);
    prometheus::Registry reg(prometheus::Registry::InsertBehavior::Throw);
    TestLog tl;
    auto cfg = config("gateway", true, false);
    cfg.MetricsPath = c.configured;
    auto svc = telemetry::Init(ctx::Context::Background(), tl.log, cfg, {.Registry = &reg});
    ASSERT_TRUE(svc);
    auto router = quietRouter();
    (*svc)->SetupMetricsEndpoint(*router);
    if (c.served.empty()) {
      EXPECT_TRUE(router->Routes().empty());
      EXPECT_EQ(tl.With("Invalid metrics path, metrics endpoint not registered").size(), 1u);
    } else {
      ASSERT_EQ(router->Routes().size(), 1u);
      EXPECT_EQ(router->Routes()[0].path, c.served);
      EXPECT_EQ(router->Routes()[0].method, "GET");
    }
  }
}

TEST(TelemetryInit, UnknownMetricsTypeWarnsAndPassesThrough) {
  prometheus::Registry reg(prometheus::Registry::InsertBehavior::Throw);
  TestLog tl;
  auto svc = telemetry::Init(ctx::Context::Background(), tl.log, config("registry", true, false), {.Registry = &reg});
  ASSERT_TRUE(svc);
  (*svc)->Metrics = std::any(42);
  auto router = quietRouter();
  router->Use((*svc)->HTTPMiddleware());
  router->GET("/v1/x", [](http::Exchange& x) { x.String(200, "x"); });
  EXPECT_EQ(serve(*router, "GET", "/v1/x").body, "x");
  auto warn = tl.With("Unknown metrics type, using no-op middleware");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(str(warn[0], "level"), "warn");
}

TEST(TelemetryInit, SecondRegistryFamilyInDefaultRegistryFailsInit) {
  // Uses the default registry, so this service's families stay registered for the rest of the
  // process.
  auto first = telemetry::Init(ctx::Context::Background(), logger::Logger::Nop(), config("registry", true, false));
  ASSERT_TRUE(first);
  auto page = telemetry::Exposition(telemetry::DefaultRegistry());
  EXPECT_THAT(page, HasSubstr("korvane_registry_mcp_servers_total 0\n"));
  auto second = telemetry::Init(ctx::Context::Background(), logger::Logger::Nop(), config("registry", true, false));
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error().message(), HasSubstr("failed to initialize metrics: "));
}

TEST(TelemetryTracing, DisabledGivesNoProvider) {
  TestLog tl;
  // A default TracingConfig has Enabled false.
  telemetry::TracingConfig tc;
  tc.ServiceName = "registry";
  auto comps = telemetry::InitTracing(ctx::Context::Background(), tl.log, tc);
  ASSERT_TRUE(comps);
  EXPECT_EQ(comps->TraceProvider, nullptr);
  EXPECT_TRUE(comps->Tracer.IsNoop());
  EXPECT_TRUE(comps->Shutdown(ctx::Context::Background()));
  EXPECT_EQ(tl.With("OpenTelemetry tracing disabled").size(), 1u);
}

TEST(TelemetryTracing, EmptyEndpointAndNoConsoleMeansNoProcessor) {
  prometheus::Registry reg(prometheus::Registry::InsertBehavior::Throw);
  TestLog tl;
  auto cfg = config("registry", true, true);
  // Tracing on with no endpoint and no console still installs a provider, with zero processors.
  auto svc = telemetry::Init(ctx::Context::Background(), tl.log, cfg, {.Registry = &reg});
  ASSERT_TRUE(svc) << svc.error().message();
  ASSERT_NE((*svc)->Tracing, nullptr);
  auto provider = (*svc)->Tracing->TraceProvider;
  ASSERT_NE(provider, nullptr);
  EXPECT_EQ(provider->ProcessorCount(), 0u);
  EXPECT_EQ(trace::GetTracerProvider(), provider);
  // The ratio of 1.0 shows up as an always-on root sampler.
  EXPECT_THAT(provider->sampler().Description(), HasSubstr("ParentBased{root:AlwaysOnSampler"));
  EXPECT_FALSE((*svc)->Tracer.IsNoop());
  EXPECT_EQ((*svc)->Tracer.scope().name, "registry");

  auto rec = tl.With("Initializing OpenTelemetry tracing");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(str(rec[0], "service"), "registry");
  EXPECT_EQ(str(rec[0], "version"), "1.2.3");
  EXPECT_EQ(str(rec[0], "environment"), "test");
  EXPECT_EQ(str(rec[0], "otlp_endpoint"), "");
  EXPECT_EQ(tl.With("OpenTelemetry tracing initialized successfully").size(), 1u);
  EXPECT_TRUE(tl.With("OTLP trace exporter configured").empty());

  // The propagators are installed process-wide.
  EXPECT_EQ(trace::GetTextMapPropagator()->Fields(),
            (std::vector<std::string>{"traceparent", "tracestate", "baggage"}));
  ASSERT_TRUE((*svc)->Shutdown(ctx::Context::Background()));
  EXPECT_TRUE(provider->IsShutdown());
}

TEST(TelemetryTracing, ResourceDetectorFailureFailsInit) {
  prometheus::Registry reg(prometheus::Registry::InsertBehavior::Throw);
  ::setenv("OTEL_RESOURCE_ATTRIBUTES", "broken", 1);
  auto svc = telemetry::Init(ctx::Context::Background(), logger::Logger::Nop(), config("registry", true, true),
                             {.Registry = &reg});
  ::unsetenv("OTEL_RESOURCE_ATTRIBUTES");
  ASSERT_FALSE(svc);
  EXPECT_EQ(svc.error().message(),
            "failed to initialize tracing: invalid OTEL_RESOURCE_ATTRIBUTES: missing value: \"broken\"");
  // Tracing fails before metrics are created, so the registry stays empty.
  EXPECT_TRUE(reg.Collect().empty());  // no metrics either
}

TEST(TelemetryTracing, ConsoleOutputPrintsServerSpans) {
  prometheus::Registry reg(prometheus::Registry::InsertBehavior::Throw);
  TestLog tl;
  std::vector<std::string> diag;
  // Catches the SDK warning given when the simple processor is registered, then removes the
  // handler again.
  trace::SetDiagHandler([&](trace::DiagLevel, std::string_view m) { diag.emplace_back(m); });
  auto cfg = config("registry", false, true);
  cfg.TracingConsole = true;
  auto svc = telemetry::Init(ctx::Context::Background(), tl.log, cfg, {.Registry = &reg});
  trace::SetDiagHandler(nullptr);
  ASSERT_TRUE(svc) << svc.error().message();
  EXPECT_EQ(tl.With("Console trace exporter configured").size(), 1u);
  ASSERT_EQ(diag.size(), 1u);
  EXPECT_THAT(diag[0], HasSubstr("SimpleSpanProcessor is not recommended for production use"));

  auto router = quietRouter();
  router->Use((*svc)->HTTPMiddleware());
  router->GET("/v1/servers/:serverId", [](http::Exchange& x) { x.String(200, "s"); });
  ::testing::internal::CaptureStdout();
  serve(*router, "GET", "/v1/servers/42");
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("\"Name\": \"GET /v1/servers/:serverId\""));
  EXPECT_THAT(out, HasSubstr("\"SpanKind\": \"server\""));
  ASSERT_TRUE((*svc)->Shutdown(ctx::Context::Background()));
}

TEST(TelemetryTracing, TracedRequestsReachTheCollector) {
  otlp::TestCollector col;
  ASSERT_TRUE(col.Start());
  prometheus::Registry reg(prometheus::Registry::InsertBehavior::Throw);
  TestLog tl;
  auto cfg = config("registry", true, true);
  cfg.OTLPEndpoint = "http://" + col.Endpoint();
  cfg.ResourceAttributes = {{"team", "platform"}};
  auto svc = telemetry::Init(ctx::Context::Background(), tl.log, cfg, {.Registry = &reg});
  ASSERT_TRUE(svc) << svc.error().message();
  EXPECT_EQ(tl.With("OTLP trace exporter configured").size(), 1u);

  // An outer middleware, like the request logger, sees the span after the chain returns.
  std::optional<ctx::Context> seen;
  auto router = quietRouter();
  // Reads the context after Next returns, like the request logger does.
  router->Use([&](http::Exchange& x) {
    x.Next();
    seen = x.Context();
  });
  router->Use((*svc)->HTTPMiddleware());
  router->GET("/v1/servers/:serverId", [](http::Exchange& x) { x.String(200, "s"); });
  router->GET("/v1/boom", [](http::Exchange& x) { x.String(503, "down"); });

  const std::string incomingTrace = "4bf92f3577b34da6a3ce929d0e0e4736";
  const std::string incomingSpan = "00f067aa0ba902b7";
  // Carries a sampled traceparent, so the server span joins that trace and keeps the incoming span
  // as its parent.
  auto r1 = serve(*router, "GET", "/v1/servers/abc",
                  {{"traceparent", "00-" + incomingTrace + "-" + incomingSpan + "-01"}, {"User-Agent", "curl/8"}});
  EXPECT_EQ(r1.status, 200);
  ASSERT_TRUE(seen);
  auto sc = trace::SpanContextFromContext(*seen);
  EXPECT_EQ(trace::HexTraceID(sc.traceId), incomingTrace);
  // The context holds the local server span, not the remote parent that was extracted.
  EXPECT_FALSE(sc.remote);
  tl.log.WithContext(*seen).Info("Request completed");
  auto logged = tl.With("Request completed");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(str(logged[0], "trace_id"), incomingTrace);
  EXPECT_EQ(str(logged[0], "span_id"), trace::HexSpanID(sc.spanId));

  EXPECT_EQ(serve(*router, "GET", "/v1/boom").status, 503);
  EXPECT_EQ(sample(reg, "korvane_registry_http_requests_total",
                   {{"method", "GET"}, {"path", "/v1/boom"}, {"status", "503"}}),
            1);

  ctx::CancelFunc cancel;
  // Shutdown flushes the batch to the collector. The collector lists spans in the order they
  // ended.
  ASSERT_TRUE((*svc)->Shutdown(within(10s, cancel)));
  cancel();
  auto spans = col.Spans();
  ASSERT_EQ(spans.size(), 2u);

  const auto& s = spans[0];
  EXPECT_EQ(s.span.name(), "GET /v1/servers/:serverId");
  EXPECT_EQ(s.TraceID(), incomingTrace);
  EXPECT_EQ(s.ParentSpanID(), incomingSpan);
  EXPECT_EQ(s.SpanID(), trace::HexSpanID(sc.spanId));
  EXPECT_EQ(s.span.kind(), opentelemetry::proto::trace::v1::Span::SPAN_KIND_SERVER);
  EXPECT_EQ(s.Attribute("http.request.method"), "GET");
  EXPECT_EQ(s.Attribute("http.route"), "/v1/servers/:serverId");
  EXPECT_EQ(s.Attribute("url.path"), "/v1/servers/abc");
  EXPECT_EQ(s.Attribute("http.response.status_code"), "200");
  EXPECT_EQ(s.Attribute("user_agent.original"), "curl/8");
  EXPECT_EQ(s.span.status().code(), opentelemetry::proto::trace::v1::Status::STATUS_CODE_UNSET);
  EXPECT_EQ(s.scope, "registry");

  EXPECT_EQ(s.resource.at("service.name"), "registry");
  EXPECT_EQ(s.resource.at("service.version"), "1.2.3");
  EXPECT_EQ(s.resource.at("deployment.environment"), "test");
  EXPECT_EQ(s.resource.at("team"), "platform");
  EXPECT_EQ(s.resource.at("os.type"), "linux");
  EXPECT_EQ(s.resource.at("process.pid"), std::to_string(::getpid()));
  EXPECT_EQ(s.resource.at("telemetry.sdk.language"), "cpp");
  for (const char* key : {"host.name", "os.description", "process.executable.name", "process.executable.path",
                          "process.command_args", "process.owner", "process.runtime.name",
                          "process.runtime.version", "process.runtime.description", "telemetry.sdk.name",
                          "telemetry.sdk.version"}) {
    EXPECT_TRUE(s.resource.contains(key)) << key;
  }

  const auto& boom = spans[1];
  EXPECT_EQ(boom.span.name(), "GET /v1/boom");
  // /v1/boom carries no traceparent, so it starts a new trace. Its 503 sets the error status.
  EXPECT_EQ(boom.ParentSpanID(), "");  // a new trace
  EXPECT_NE(boom.TraceID(), incomingTrace);
  EXPECT_EQ(boom.span.status().code(), opentelemetry::proto::trace::v1::Status::STATUS_CODE_ERROR);
}

TEST(TelemetryTracing, UnreachableCollectorChangesNoAnswer) {
  prometheus::Registry reg(prometheus::Registry::InsertBehavior::Throw);
  TestLog tl;
  auto cfg = config("registry", true, true);
  // A port nobody listens on. Init still succeeds because the exporter does not connect until it
  // exports.
  cfg.OTLPEndpoint = "http://127.0.0.1:" + std::to_string(deadPort());
  auto svc = telemetry::Init(ctx::Context::Background(), tl.log, cfg, {.Registry = &reg});
  ASSERT_TRUE(svc) << svc.error().message();  // creating the exporter does not connect
  auto router = quietRouter();
  router->Use((*svc)->HTTPMiddleware());
  router->GET("/v1/servers/:serverId", [](http::Exchange& x) { x.String(200, "s"); });
  // Silences the SDK's export-failure diagnostics while the requests run.
  trace::SetDiagHandler([](trace::DiagLevel, std::string_view) {});
  for (int i = 0; i < 5; ++i) EXPECT_EQ(serve(*router, "GET", "/v1/servers/1").body, "s");

  // The pending spans cannot be delivered: shutdown gives up at its deadline and says so.
  ctx::CancelFunc cancel;
  // The queued spans cannot be sent, so shutdown stops at 300 ms and reports the deadline error.
  auto st = (*svc)->Shutdown(within(300ms, cancel));
  cancel();
  trace::SetDiagHandler(nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ctx::ErrDeadlineExceeded));
  auto failed = tl.With("Failed to shutdown tracing");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(str(failed[0], "service"), "registry");
  EXPECT_EQ(str(failed[0], "error"), "context deadline exceeded");
  EXPECT_TRUE(tl.With("Service telemetry shutdown completed").empty());
}

}  // namespace
