// Metrics and tracing of the registry binary: the exposition it serves, what the request
// middleware counts, and the spans it delivers to an OTLP collector.
#include "common/telemetry/otlp/collector.hpp"
#include "registry/e2e/e2e.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Requests of these suites must never meet the rate limiter (60 a minute by default).
const std::map<std::string, std::string> kNoRateLimit = {
    {"server.rate_limit.requests_per_minute", "1000000"},
    {"server.rate_limit.burst_size", "1000000"},
};

// Options for a registry of these suites: its database name prefix, settings over the
// defaults (and over kNoRateLimit), extra environment.
e2e::Options Opts(const std::string& name, const std::map<std::string, std::string>& settings = {},
                  std::map<std::string, std::string> env = {}) {
  e2e::Options o;
  o.Name = name;
  o.Settings = kNoRateLimit;
  for (const auto& [k, v] : settings) o.Settings[k] = v;
  o.Env = std::move(env);
  return o;
}

// ---- Prometheus text exposition ----

struct Sample {
  std::string name;
  std::map<std::string, std::string> labels;
  std::string value;
};

struct Exposition {
  std::vector<Sample> samples;
  std::map<std::string, std::string> types;  // family -> counter, gauge, histogram...
  std::map<std::string, std::string> help;

  // The value of the one sample with exactly these labels; nullopt when there is none.
  std::optional<double> Value(const std::string& name, const std::map<std::string, std::string>& labels = {}) const {
    for (const auto& s : samples) {
      if (s.name == name && s.labels == labels) return std::strtod(s.value.c_str(), nullptr);
    }
    return std::nullopt;
  }
  // Samples of a metric name, whatever their labels.
  std::vector<Sample> Of(const std::string& name) const {
    std::vector<Sample> out;
    for (const auto& s : samples) {
      if (s.name == name) out.push_back(s);
    }
    return out;
  }
  // "name{k="v",...}" -> value, for comparing two scrapes.
  std::map<std::string, std::string> Flat() const {
    std::map<std::string, std::string> out;
    for (const auto& s : samples) {
      std::string key = s.name + "{";
      for (const auto& [k, v] : s.labels) key += k + "=\"" + v + "\",";
      out[key + "}"] = s.value;
    }
    return out;
  }
};

// Parses the text format; a line it cannot read fails the test.
Exposition Parse(const std::string& text) {
  Exposition e;
  for (const auto& line : testsupport::Lines(text)) {
    if (line.empty()) continue;
    if (line.starts_with("# TYPE ") || line.starts_with("# HELP ")) {
      std::string rest = line.substr(7);
      auto sp = rest.find(' ');
      std::string name = rest.substr(0, sp);
      std::string what = sp == std::string::npos ? "" : rest.substr(sp + 1);
      (line[2] == 'T' ? e.types : e.help)[name] = what;
      continue;
    }
    if (line.front() == '#') continue;
    Sample s;
    size_t i = line.find_first_of("{ ");
    s.name = line.substr(0, i);
    if (i != std::string::npos && line[i] == '{') {
      ++i;
      while (i < line.size() && line[i] != '}') {
        size_t eq = line.find('=', i);
        if (eq == std::string::npos || eq + 1 >= line.size() || line[eq + 1] != '"') {
          ADD_FAILURE() << "unreadable sample line: " << line;
          return e;
        }
        std::string key = line.substr(i, eq - i);
        std::string value;
        size_t j = eq + 2;
        for (; j < line.size() && line[j] != '"'; ++j) {
          if (line[j] == '\\' && j + 1 < line.size()) {
            ++j;
            value += line[j] == 'n' ? '\n' : line[j];
          } else {
            value += line[j];
          }
        }
        s.labels[key] = value;
        i = j + 1;
        if (i < line.size() && line[i] == ',') ++i;
      }
      ++i;  // '}'
    }
    while (i < line.size() && line[i] == ' ') ++i;
    std::string rest = line.substr(i);
    s.value = rest.substr(0, rest.find(' '));  // a timestamp may follow
    e.samples.push_back(std::move(s));
  }
  return e;
}

// Families the process may add on its own (process and runtime statistics): left out of
// the before/after comparisons.
bool RuntimeFamily(const std::string& name) {
  return name.starts_with("process_") || name.starts_with("go_");
}

const std::string kServerRoute = "/v1/servers/:serverId";
const std::string kTotal = "korvane_registry_http_requests_total";
const std::string kDuration = "korvane_registry_http_request_duration_seconds";
const std::string kActive = "korvane_registry_http_requests_active";
const std::string kErrors = "korvane_registry_errors_total";

// ---- metrics: one registry with the default telemetry settings ----

class TelemetryMetricsE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    reg_ = new e2e::Registry(Opts("e2e_metrics"));
    // Taken before any test sends a request: only the fixture's /health polls came first.
    if (reg_->Ok()) fresh_ = new e2e::Answer(e2e::Request("GET", reg_->Base() + "/metrics"));
  }
  static void TearDownTestSuite() {
    delete fresh_;
    fresh_ = nullptr;
    delete reg_;
    reg_ = nullptr;
  }
  void SetUp() override {
    if (!e2e::Started(*reg_)) GTEST_SKIP();
  }

  static Exposition Scrape() {
    auto a = e2e::Request("GET", reg_->Base() + "/metrics");
    EXPECT_EQ(a.status, 200) << a.body;
    return Parse(a.body);
  }

  static e2e::Registry* reg_;
  static e2e::Answer* fresh_;
};

e2e::Registry* TelemetryMetricsE2E::reg_ = nullptr;
e2e::Answer* TelemetryMetricsE2E::fresh_ = nullptr;

TEST_F(TelemetryMetricsE2E, FreshStartExposesTheRegistryFamilyAtZeroAndCountsNoHealthPolls) {
  ASSERT_EQ(fresh_->status, 200) << fresh_->body;
  EXPECT_THAT(fresh_->Header("Content-Type"), HasSubstr("text/plain"));
  EXPECT_THAT(fresh_->Header("Content-Type"), HasSubstr("version=0.0.4"));
  auto e = Parse(fresh_->body);

  // The metrics without labels are there at zero, with their type and help text.
  struct Family {
    std::string name, type, help;
  };
  const std::vector<Family> plain = {
      {kActive, "gauge", "Number of active HTTP requests"},
      {"korvane_registry_mcp_servers_total", "gauge", "Total number of registered MCP servers"},
      {"korvane_registry_mcp_servers_active", "gauge", "Number of active MCP servers"},
      {"korvane_registry_approval_duration_seconds", "histogram", "Server approval duration in seconds"},
      {"korvane_registry_http_requests_refused_total", "counter",
       "HTTP requests refused with 503 because the server was busy"},
      {"korvane_registry_jwks_download_failures_total", "counter",
       "Failed downloads of the identity provider's signing key set"},
      {"korvane_registry_event_loop_stalls_total", "counter",
       "Times an HTTP I/O thread's event loop did not turn within server.stall_threshold"},
  };
  for (const auto& f : plain) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(e.types[f.name], f.type);
    EXPECT_EQ(e.help[f.name], f.help);
  }
  EXPECT_EQ(e.Value("korvane_registry_mcp_servers_total"), 0.0);
  EXPECT_EQ(e.Value("korvane_registry_mcp_servers_active"), 0.0);
  EXPECT_EQ(e.Value(kActive), 0.0);
  EXPECT_EQ(e.Value("korvane_registry_http_requests_refused_total"), 0.0);
  EXPECT_EQ(e.Value("korvane_registry_jwks_download_failures_total"), 0.0);
  EXPECT_EQ(e.Value("korvane_registry_event_loop_stalls_total"), 0.0);
  EXPECT_EQ(e.Value("korvane_registry_approval_duration_seconds_count"), 0.0);
  EXPECT_EQ(e.Value("korvane_registry_approval_duration_seconds_sum"), 0.0);
  EXPECT_EQ(e.Value("korvane_registry_approval_duration_seconds_bucket", {{"le", "+Inf"}}), 0.0);
  // The labelled vectors have no series yet (the text format then leaves the family out).
  // Query times may have some already: the event relay reads the outbox from the start.
  for (const auto& vec : {kTotal, kErrors, "korvane_registry_server_operations_total"s,
                          "korvane_registry_events_published_total"s, kDuration + "_count"}) {
    EXPECT_THAT(e.Of(vec), IsEmpty()) << vec << " has series, although the fixture only polled /health";
  }
}

TEST_F(TelemetryMetricsE2E, RequestsAreCountedByRouteTemplateMethodAndStatus) {
  auto before = Scrape();
  auto count = [](const Exposition& e, const std::string& method, const std::string& path, const std::string& status) {
    return e.Value(kTotal, {{"method", method}, {"path", path}, {"status", status}}).value_or(0);
  };
  auto observed = [](const Exposition& e, const std::string& method, const std::string& path) {
    return e.Value(kDuration + "_count", {{"method", method}, {"path", path}}).value_or(0);
  };

  const std::string id1 = "5b0f1c1e-8f5a-4c53-9d1e-2d6f3c9a7b11", id2 = "0d7e6a43-2c1b-4f8e-a9d0-5e4b3c2a1f00";
  const std::string long101 = "/" + std::string(100, 'x'), long100 = "/" + std::string(99, 'y');
  struct Call {
    std::string method, path;
    bool auth;
    int status;
  };
  const std::vector<Call> calls = {
      {"GET", "/v1/servers/" + id1, true, 404},     // two identifiers, one series
      {"GET", "/v1/servers/" + id2, true, 404},
      {"GET", "/v1/servers/not-a-uuid", true, 400},
      {"GET", "/v1/servers/" + id1, false, 401},    // refused by authentication, still counted
      {"DELETE", "/v1/servers/" + id1, true, 500},  // a missing entry fails the delete
      {"GET", "/v1/servers", true, 200},
      {"GET", "/no/such/route", false, 404},
      {"GET", long101, false, 404},
      {"GET", long100, false, 404},
  };
  for (const auto& c : calls) {
    e2e::Headers h;
    if (c.auth) h.push_back(reg_->Bearer());
    auto a = e2e::Request(c.method, reg_->Base() + c.path, h);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << ": " << a.body;
  }
  auto after = Scrape();

  struct Want {
    std::string method, path, status;
    double n;
  };
  const std::vector<Want> wants = {
      {"GET", kServerRoute, "404", 2},
      {"GET", kServerRoute, "400", 1},
      {"GET", kServerRoute, "401", 1},
      {"DELETE", kServerRoute, "500", 1},
      {"GET", "/v1/servers", "200", 1},
      {"GET", "/no/such/route", "404", 1},  // no route: the raw path
      {"GET", "/long-path", "404", 1},      // 101 bytes collapse
      {"GET", long100, "404", 1},           // 100 bytes stay
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.method + " " + w.path + " " + w.status);
    EXPECT_EQ(count(after, w.method, w.path, w.status) - count(before, w.method, w.path, w.status), w.n);
  }
  EXPECT_EQ(observed(after, "GET", kServerRoute) - observed(before, "GET", kServerRoute), 4);
  EXPECT_EQ(observed(after, "DELETE", kServerRoute) - observed(before, "DELETE", kServerRoute), 1);

  // Neither identifiers nor the long path became series of their own.
  for (const auto& s : after.Of(kTotal)) {
    const auto& path = s.labels.at("path");
    EXPECT_THAT(path, Not(HasSubstr(id1)));
    EXPECT_NE(path, long101);
    EXPECT_LE(path.size(), 100u);
  }
  EXPECT_EQ(after.types[kTotal], "counter");
  EXPECT_EQ(after.help[kTotal], "Total number of HTTP requests received");
  EXPECT_EQ(after.types[kDuration], "histogram");
  EXPECT_EQ(after.help[kDuration], "HTTP request duration in seconds");
  EXPECT_EQ(after.Value(kActive), 0.0);
  // Of its own family the registry updates only the query times and the two counters.
  EXPECT_EQ(after.Value("korvane_registry_mcp_servers_total"), 0.0);
  EXPECT_THAT(after.Of("korvane_registry_server_operations_total"), IsEmpty());
}

TEST_F(TelemetryMetricsE2E, ScrapesOfHealthAndMetricsChangeNothing) {
  // Some traffic first, so that the families compared have series.
  ASSERT_EQ(e2e::Request("GET", reg_->Base() + "/v1/servers", {reg_->Bearer()}).status, 200);
  // Query times are left out too: the event relay's rounds run statements in between.
  auto comparable = [](const Exposition& e) {
    auto flat = e.Flat();
    std::erase_if(flat, [](const auto& kv) {
      return RuntimeFamily(kv.first) || kv.first.starts_with("korvane_registry_database_query_duration_seconds");
    });
    return flat;
  };
  auto before = comparable(Scrape());
  ASSERT_THAT(before, Contains(::testing::Key(HasSubstr(kTotal))));
  e2e::Client c;  // one connection, as a scraper keeps it
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(c.Do("GET", reg_->Base() + "/health").status, 200);
    EXPECT_EQ(c.Do("GET", reg_->Base() + "/health?probe=" + std::to_string(i)).status, 200);
    EXPECT_EQ(c.Do("GET", reg_->Base() + "/metrics").status, 200);
    EXPECT_EQ(c.Do("GET", reg_->Base() + "/metrics?name[]=x").status, 200);
  }
  // Other methods on those paths have no route, and are still not counted.
  EXPECT_EQ(c.Do("POST", reg_->Base() + "/metrics", {}, "{}").status / 100, 4);
  EXPECT_EQ(c.Do("DELETE", reg_->Base() + "/health").status / 100, 4);
  auto after = comparable(Scrape());
  EXPECT_EQ(before, after);
}

TEST_F(TelemetryMetricsE2E, ExpositionPassesPromtool) {
  std::string promtool = testsupport::FindProgram("promtool");
  if (promtool.find('/') == std::string::npos) GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
  // Series in every kind of family: counters, histograms, the gauge.
  ASSERT_EQ(e2e::Request("GET", reg_->Base() + "/v1/servers", {reg_->Bearer()}).status, 200);
  ASSERT_EQ(e2e::Request("GET", reg_->Base() + "/v1/servers/" + std::string(36, 'z'), {reg_->Bearer()}).status, 400);
  auto a = e2e::Request("GET", reg_->Base() + "/metrics");
  ASSERT_EQ(a.status, 200);
  ASSERT_THAT(a.body, HasSubstr(kDuration + "_bucket{"));

  testsupport::TempDir dir;
  std::string file = dir.Write("exposition.txt", a.body);
  std::string out = dir.path() + "/promtool.out";
  std::string cmd = promtool + " check metrics < " + file + " > " + out + " 2>&1";
  int rc = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(rc)) << cmd;
  std::ifstream in(out);
  std::stringstream said;
  said << in.rdbuf();
  // Exit status 1 is a format error; 3 means lint problems only. The one lint problem
  // accepted is that of the gauge whose name is fixed as mcp_servers_total.
  const std::string accepted = "korvane_registry_mcp_servers_total non-counter metrics should not have \"_total\" suffix";
  std::vector<std::string> problems;
  for (const auto& line : testsupport::Lines(said.str())) {
    if (!line.empty() && line != accepted) problems.push_back(line);
  }
  EXPECT_THAT(WEXITSTATUS(rc), ::testing::AnyOf(0, 3)) << said.str() << "\n--- exposition ---\n" << a.body;
  EXPECT_THAT(problems, IsEmpty()) << "--- exposition ---\n" << a.body;
}

// A configured metrics path is served instead of /metrics and, unlike /metrics, counted.
TEST(TelemetryMetricsPathE2E, OtherPathIsServedAndCounted) {
  e2e::Registry reg(Opts("e2e_metrics_path", {{"telemetry.metrics_path", "/prom"}}));
  if (!e2e::Started(reg)) return;
  auto none = e2e::Request("GET", reg.Base() + "/metrics");
  EXPECT_EQ(none.status, 404);
  ASSERT_EQ(e2e::Request("GET", reg.Base() + "/prom").status, 200);
  auto second = e2e::Request("GET", reg.Base() + "/prom");
  ASSERT_EQ(second.status, 200);
  auto e = Parse(second.body);
  // The first scrape is counted; the second, still running while it serialises, is not yet.
  EXPECT_EQ(e.Value(kTotal, {{"method", "GET"}, {"path", "/prom"}, {"status", "200"}}), 1.0) << second.body;
  // The unrouted /metrics is still one of the two paths the middleware never counts.
  for (const auto& s : e.Of(kTotal)) EXPECT_NE(s.labels.at("path"), "/metrics");
  EXPECT_EQ(e.Value(kActive), 1.0) << "the scrape in flight";
}

TEST(TelemetryMetricsOffE2E, NoRouteAndNoMiddleware) {
  e2e::Registry reg(Opts("e2e_metrics_off", {{"telemetry.metrics_enabled", "false"}, {"telemetry.metrics_path", "/prom"}}));
  if (!e2e::Started(reg)) return;
  auto notFound = e2e::Request("GET", reg.Base() + "/no/such/route");
  ASSERT_EQ(notFound.status, 404);
  EXPECT_EQ(e2e::Request("GET", reg.Base() + "/v1/servers", {reg.Bearer()}).status, 200);
  for (const std::string path : {"/metrics", "/prom"}) {
    SCOPED_TRACE(path);
    auto a = e2e::Request("GET", reg.Base() + path);
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, notFound.body) << "the router's own not-found answer";
    EXPECT_THAT(a.body, Not(HasSubstr("korvane_")));
  }
  // No metric family was ever built, so no middleware could have counted anything.
  auto init = reg.Logs("Initializing telemetry");
  ASSERT_EQ(init.size(), 1u) << reg.Output();
  EXPECT_EQ(init[0].at("metrics_enabled"), json::Value(false));
  EXPECT_THAT(reg.Logs("Initializing service metrics"), IsEmpty());
  EXPECT_THAT(reg.Logs("Setting up metrics endpoint"), IsEmpty());
  EXPECT_THAT(reg.Logs("Unknown metrics type, using no-op middleware"), IsEmpty());
  EXPECT_THAT(reg.Output(), Not(HasSubstr("korvane_")));
}

// ---- tracing ----

// A W3C traceparent and its parts.
struct Parent {
  std::string traceID, spanID;
  bool sampled = true;
  std::string Header() const { return "traceparent: 00-" + traceID + "-" + spanID + (sampled ? "-01" : "-00"); }
};

template <class Pred>
std::vector<otlp::ReceivedSpan> Matching(const otlp::TestCollector& col, Pred pred) {
  std::vector<otlp::ReceivedSpan> out;
  for (auto& s : col.Spans()) {
    if (pred(s)) out.push_back(std::move(s));
  }
  return out;
}

std::vector<otlp::ReceivedSpan> OfTrace(const otlp::TestCollector& col, const std::string& traceID) {
  return Matching(col, [&](const otlp::ReceivedSpan& s) { return s.TraceID() == traceID; });
}

// Waits until a matching span arrived (batches go out at the latest every 5s) and returns
// the matching ones; empty when none came within 20s.
template <class Pred>
std::vector<otlp::ReceivedSpan> Await(const otlp::TestCollector& col, Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    size_t have = col.Spans().size();
    if (auto got = Matching(col, pred); !got.empty()) return got;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms || !col.WaitForSpans(have + 1, left)) return Matching(col, pred);
  }
}

std::vector<otlp::ReceivedSpan> AwaitTrace(const otlp::TestCollector& col, const std::string& traceID) {
  return Await(col, [&](const otlp::ReceivedSpan& s) { return s.TraceID() == traceID; });
}

e2e::Options Traced(const std::string& name, const std::string& endpoint, std::map<std::string, std::string> env = {}) {
  return Opts(name,
              {{"telemetry.tracing_enabled", "true"},
               {"telemetry.otlp_endpoint", "\"" + endpoint + "\""},
               {"telemetry.service_version", "\"2.3.4-e2e\""}},
              std::move(env));
}

std::string HostName() {
  char name[256] = {};
  gethostname(name, sizeof(name) - 1);
  return name;
}

std::string UserName() {
  struct passwd* pw = getpwuid(getuid());
  return pw ? pw->pw_name : "";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class TelemetryTracingE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    col_ = new otlp::TestCollector();
    if (auto st = col_->Start(); !st) {
      startError_ = st.error().message();
      return;
    }
    // The endpoint in the form the configuration documents, with its http scheme.
    reg_ = new e2e::Registry(
        Traced("e2e_tracing", "http://" + col_->Endpoint(), {{"OTEL_RESOURCE_ATTRIBUTES", "team=catalogue,tier=e2e%20one"}}));
  }
  static void TearDownTestSuite() {
    delete reg_;
    reg_ = nullptr;
    delete col_;
    col_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(startError_.empty()) << "test collector: " << startError_;
    if (!e2e::Started(*reg_)) GTEST_SKIP();
  }

  static otlp::TestCollector* col_;
  static e2e::Registry* reg_;
  static std::string startError_;
};

otlp::TestCollector* TelemetryTracingE2E::col_ = nullptr;
e2e::Registry* TelemetryTracingE2E::reg_ = nullptr;
std::string TelemetryTracingE2E::startError_;

TEST_F(TelemetryTracingE2E, SpansCarryTheServiceResource) {
  Parent p{"4bf92f3577b34da6a3ce929d0e0e4736", "00f067aa0ba902b7"};
  ASSERT_EQ(e2e::Request("GET", reg_->Base() + "/v1/servers", {reg_->Bearer(), p.Header()}).status, 200);
  auto spans = AwaitTrace(*col_, p.traceID);
  ASSERT_EQ(spans.size(), 1u) << "spans received: " << col_->Spans().size();
  const auto& r = spans[0].resource;
  auto at = [&](const std::string& k) { return r.count(k) ? r.at(k) : "<absent>"; };

  EXPECT_EQ(at("service.name"), "registry");
  EXPECT_EQ(at("service.version"), "2.3.4-e2e");
  EXPECT_EQ(at("deployment.environment"), "production");
  // From OTEL_RESOURCE_ATTRIBUTES, percent-decoded.
  EXPECT_EQ(at("team"), "catalogue");
  EXPECT_EQ(at("tier"), "e2e one");
  EXPECT_EQ(at("host.name"), HostName());
  EXPECT_EQ(at("os.type"), "linux");
  EXPECT_THAT(at("os.description"), HasSubstr("Linux"));
  EXPECT_EQ(at("process.owner"), UserName());
  EXPECT_EQ(at("process.executable.name"), "registry");
  char real[4096] = {};
  ASSERT_NE(realpath(testsupport::BuildPath("registry/registry").c_str(), real), nullptr);
  EXPECT_EQ(at("process.executable.path"), real);
  // The pid and arguments are those of the registry under test.
  std::string configPath = reg_->Dir() + "/registry.yaml";
  EXPECT_THAT(at("process.command_args"), HasSubstr("-config " + configPath));
  std::string cmdline = ReadFile("/proc/" + at("process.pid") + "/cmdline");
  EXPECT_THAT(cmdline, HasSubstr(configPath)) << "process.pid " << at("process.pid");
  for (const std::string k : {"process.runtime.name", "process.runtime.version", "process.runtime.description",
                              "telemetry.sdk.name", "telemetry.sdk.language", "telemetry.sdk.version"}) {
    EXPECT_FALSE(r.count(k) == 0 || r.at(k).empty()) << k;
  }
  // Nothing beyond those sources.
  std::set<std::string> keys;
  for (const auto& kv : r) keys.insert(kv.first);
  EXPECT_EQ(keys, (std::set<std::string>{"service.name", "service.version", "deployment.environment", "team", "tier",
                                         "host.name", "os.type", "os.description", "process.pid",
                                         "process.executable.name", "process.executable.path", "process.command_args",
                                         "process.owner", "process.runtime.name", "process.runtime.version",
                                         "process.runtime.description", "telemetry.sdk.name", "telemetry.sdk.language",
                                         "telemetry.sdk.version"}));
  EXPECT_EQ(spans[0].scope, "registry") << "the tracer is named after the service";
}

TEST_F(TelemetryTracingE2E, IncomingTraceparentIsContinuedAndItsSamplingDecisionFollowed) {
  Parent sampled{"0af7651916cd43dd8448eb211c80319c", "b7ad6b7169203331"};
  Parent unsampled{"11111111111111111111111111111111", "2222222222222222", false};
  const std::string id = "9a3c2e1f-6b5d-4a7c-8e9f-0a1b2c3d4e5f";
  // The unsampled one first: had it been recorded, it would arrive no later than the other.
  ASSERT_EQ(e2e::Request("GET", reg_->Base() + "/v1/servers/" + id, {reg_->Bearer(), unsampled.Header()}).status, 404);
  ASSERT_EQ(e2e::Request("GET", reg_->Base() + "/v1/servers/" + id, {reg_->Bearer(), sampled.Header()}).status, 404);
  // And one without a caller, told apart by its path: a new trace of its own.
  const std::string own = "/v1/servers/3f2e1d0c-b9a8-4765-8432-10fedcba9876";
  ASSERT_EQ(e2e::Request("GET", reg_->Base() + own, {reg_->Bearer()}).status, 404);

  auto spans = AwaitTrace(*col_, sampled.traceID);
  ASSERT_EQ(spans.size(), 1u);
  const auto& s = spans[0];
  EXPECT_EQ(s.span.kind(), opentelemetry::proto::trace::v1::Span::SPAN_KIND_SERVER);
  EXPECT_EQ(s.ParentSpanID(), sampled.spanID);
  EXPECT_NE(s.SpanID(), sampled.spanID);
  EXPECT_NE(s.SpanID(), std::string(16, '0'));
  EXPECT_EQ(s.span.name(), "GET " + kServerRoute);
  EXPECT_EQ(s.Attribute("http.route"), kServerRoute);
  EXPECT_EQ(s.Attribute("http.response.status_code"), "404");
  EXPECT_EQ(s.Attribute("url.path"), "/v1/servers/" + id);
  EXPECT_GE(s.span.end_time_unix_nano(), s.span.start_time_unix_nano());

  EXPECT_THAT(OfTrace(*col_, unsampled.traceID), IsEmpty()) << "the caller did not sample this trace";

  // The caller-less request: a root span in a trace no caller named.
  auto roots = Await(*col_, [&](const otlp::ReceivedSpan& r) { return r.Attribute("url.path") == own; });
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_TRUE(roots[0].ParentSpanID().empty()) << roots[0].ParentSpanID();
  EXPECT_NE(roots[0].TraceID(), sampled.traceID);
  EXPECT_NE(roots[0].TraceID(), std::string(32, '0'));
  EXPECT_EQ(roots[0].TraceID().size(), 32u);
}

// Shutdown delivers what is still queued. Batches go out every 5s: the request is sent
// right after one arrived, so its span waits for the next when SIGTERM comes.
TEST(TelemetryTracingShutdownE2E, PendingSpansAreDeliveredBeforeExit) {
  otlp::TestCollector col;
  ASSERT_TRUE(col.Start());
  e2e::Registry reg(Traced("e2e_tracing_stop", col.Endpoint()));
  if (!e2e::Started(reg)) return;
  std::string token = reg.Bearer();

  std::optional<Parent> pending;
  size_t exports = 0;
  for (int attempt = 0; attempt < 3 && !pending; ++attempt) {
    // A marker span, then wait for the batch that carries it.
    Parent marker{fmt::format("{:032x}", 0xa11ce000 + attempt), "00000000000000aa"};
    ASSERT_EQ(e2e::Request("GET", reg.Base() + "/v1/groups", {marker.Header()}).status, 401);
    ASSERT_FALSE(AwaitTrace(col, marker.traceID).empty()) << reg.Output();
    exports = col.Exports();
    Parent p{fmt::format("{:032x}", 0xb0b000 + attempt), "cf1d2e3f4a5b6c7d"};
    ASSERT_EQ(e2e::Request("GET", reg.Base() + "/v1/servers", {token, p.Header()}).status, 200);
    // Still queued, unless a batch went out in between (then try again).
    if (col.Exports() == exports && OfTrace(col, p.traceID).empty()) pending = p;
  }
  ASSERT_TRUE(pending) << "every attempt was overtaken by a batch";

  EXPECT_EQ(reg.Stop(), 0) << reg.Output();
  // Delivered (and acknowledged) before the process ended: no waiting here.
  auto spans = OfTrace(col, pending->traceID);
  ASSERT_EQ(spans.size(), 1u) << reg.Output();
  EXPECT_EQ(spans[0].ParentSpanID(), pending->spanID);
  EXPECT_EQ(col.Exports(), exports + 1);
  EXPECT_EQ(reg.Logs("Service telemetry shutdown completed").size(), 1u) << reg.Output();
  EXPECT_THAT(reg.Logs("Error shutting down telemetry"), IsEmpty());
}

// A collector that cannot be reached changes no answer: the same requests get the same
// status and body as from a registry with tracing off, before and while exports fail.
TEST(TelemetryTracingUnreachableE2E, AnswersAreThoseOfARegistryWithoutTracing) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(testsupport::FreePort());
  e2e::Registry traced(Traced("e2e_tracing_down", closed));
  if (!e2e::Started(traced)) return;
  auto started = std::chrono::steady_clock::now();
  e2e::Registry plain(Opts("e2e_tracing_none"));
  if (!e2e::Started(plain)) return;
  EXPECT_FALSE(traced.Logs("OTLP trace exporter configured").empty()) << traced.Output();
  EXPECT_TRUE(plain.Logs("OTLP trace exporter configured").empty());

  struct Call {
    std::string method, path;
    bool auth;
    std::string body;
  };
  const std::vector<Call> calls = {
      {"GET", "/health", false, ""},
      {"GET", "/v1/servers", true, ""},
      {"GET", "/v1/servers", false, ""},
      {"GET", "/v1/servers/0b8a1f36-8f0e-4a3c-9a43-6f1d2c3b4a59", true, ""},
      {"GET", "/v1/servers/not-a-uuid", true, ""},
      {"DELETE", "/v1/servers/0b8a1f36-8f0e-4a3c-9a43-6f1d2c3b4a59", true, ""},
      {"POST", "/v1/servers", true, "{"},
      {"GET", "/v1/groups", true, ""},
      {"GET", "/no/such/route", false, ""},
  };
  const Parent p{"5f1e2d3c4b5a69788796a5b4c3d2e1f0", "1a2b3c4d5e6f7a8b"};
  // Rounds until the tracing SDK reports a failed export (the first batch goes out 5s
  // after start and is retried until its time-out), so that requests overlap the attempts.
  auto exportFailed = [&] { return traced.Output().find("failed to export") != std::string::npos; };
  int rounds = 0;
  bool failed = false;
  while (!failed && std::chrono::steady_clock::now() - started < 60s && !::testing::Test::HasFatalFailure()) {
    for (const auto& c : calls) {
      SCOPED_TRACE(c.method + " " + c.path + " round " + std::to_string(rounds));
      e2e::Headers th = {p.Header()}, ph = {p.Header()};
      if (c.auth) {
        th.push_back(traced.Bearer());
        ph.push_back(plain.Bearer());
      }
      // Both within the client's ordinary time-out (20s).
      auto a = e2e::Request(c.method, traced.Base() + c.path, th, c.body);
      auto b = e2e::Request(c.method, plain.Base() + c.path, ph, c.body);
      ASSERT_NE(a.status, 0) << a.body << "\n" << traced.Output();
      ASSERT_NE(b.status, 0) << b.body << "\n" << plain.Output();
      EXPECT_EQ(a.status, b.status);
      EXPECT_EQ(a.body, b.body);
      EXPECT_EQ(a.Header("Content-Type"), b.Header("Content-Type"));
    }
    ++rounds;
    failed = exportFailed();
  }
  EXPECT_TRUE(failed) << "no failed export reported:\n" << traced.Output();
  EXPECT_GE(rounds, 2);
  EXPECT_TRUE(traced.Running());
  // Shutting down with undeliverable spans ends, within its grace period, whatever it reports.
  EXPECT_NE(traced.Stop(), -1) << traced.Output();
  EXPECT_FALSE(traced.Logs("Shutting down service telemetry").empty());
}

}  // namespace
