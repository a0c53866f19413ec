// The operator files under deploy/ against the registry binary: every metric the dashboard
// and the alerting rules read is one the registry exposes, so that a renamed metric cannot
// leave a panel blank or an alert silent; and the counters behind the newer alerts count.
#include "registry/e2e/e2e.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <yaml-cpp/yaml.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::chrono_literals;
using ::testing::IsEmpty;
using ::testing::IsSupersetOf;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool IdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':'; }
bool IdentChar(char c) { return IdentStart(c) || std::isdigit(static_cast<unsigned char>(c)); }

// The metric names a PromQL expression reads: identifiers outside strings, label
// matchers, ranges and grouping lists that are neither functions nor keywords. Grafana's
// variables ($instance, ${x}, $__rate_interval) are skipped.
std::set<std::string> MetricNames(std::string_view e) {
  static const std::set<std::string, std::less<>> kKeywords = {
      "and", "or", "unless", "bool", "offset", "inf", "nan", "sum", "min", "max", "avg", "group", "stddev",
      "stdvar", "count", "count_values", "bottomk", "topk", "quantile"};
  static const std::set<std::string, std::less<>> kGrouping = {"by", "without", "on", "ignoring", "group_left",
                                                               "group_right"};
  std::set<std::string> out;
  size_t i = 0;
  auto skipString = [&] {
    char q = e[i++];
    while (i < e.size() && e[i] != q) i += e[i] == '\\' && q != '`' ? 2 : 1;
    ++i;
  };
  // From an opening bracket to its closing one, strings inside included.
  auto skipEnclosed = [&](char open, char close) {
    int depth = 0;
    while (i < e.size()) {
      char c = e[i];
      if (c == '"' || c == '\'' || c == '`') {
        skipString();
        continue;
      }
      if (c == open) ++depth;
      if (c == close && --depth == 0) {
        ++i;
        return;
      }
      ++i;
    }
  };
  while (i < e.size()) {
    char c = e[i];
    if (c == '"' || c == '\'' || c == '`') {
      skipString();
    } else if (c == '{') {
      skipEnclosed('{', '}');
    } else if (c == '[') {
      skipEnclosed('[', ']');
    } else if (c == '$') {
      ++i;
      if (i < e.size() && e[i] == '{') {
        skipEnclosed('{', '}');
      } else {
        while (i < e.size() && IdentChar(e[i])) ++i;
      }
    } else if (std::isdigit(static_cast<unsigned char>(c)) || (c == '.' && i + 1 < e.size() && std::isdigit(static_cast<unsigned char>(e[i + 1])))) {
      // Numbers and durations: 0.95, 1e3, 5m, 1h30m.
      while (i < e.size() && (std::isalnum(static_cast<unsigned char>(e[i])) || e[i] == '.')) ++i;
    } else if (IdentStart(c)) {
      size_t start = i;
      while (i < e.size() && IdentChar(e[i])) ++i;
      std::string word(e.substr(start, i - start));
      size_t next = e.find_first_not_of(" \t\r\n", i);
      bool call = next != std::string_view::npos && e[next] == '(';
      if (kGrouping.contains(word)) {
        if (call) {
          i = next;
          skipEnclosed('(', ')');  // label names, not metrics
        }
      } else if (!call && !kKeywords.contains(word)) {
        out.insert(word);
      }
    } else {
      ++i;
    }
  }
  return out;
}

TEST(DeployMetricNames, ReadsOnlyTheMetricsOfAnExpression) {
  struct Case {
    std::string expr;
    std::set<std::string> want;
  } cases[] = {
      {R"(sum by (method, path) (rate(a_total{instance=~"$instance"}[$__rate_interval])))", {"a_total"}},
      {R"(histogram_quantile(0.95, sum by (le, operation) (rate(b_bucket{x="}{ by"}[5m]))))", {"b_bucket"}},
      {"sum(rate(c[5m])) by (le) / on (instance) group_left (job) d offset 1h > bool 0.5", {"c", "d"}},
      {"up{job=\"registry\"} == 0 and max by (instance) (e) > 0 unless ns:f", {"up", "e", "ns:f"}},
      {R"x(label_replace(g, "dst", "$1", "src", "(.*)") * ${factor} + 1e3)x", {"g"}},
      {"count without (le) (h_bucket) - topk(3, i)", {"h_bucket", "i"}},
  };
  for (const auto& c : cases) EXPECT_EQ(MetricNames(c.expr), c.want) << c.expr;
}

// ---- the operator files ----

std::string DeployPath(const std::string& relative) { return testsupport::SourceDir() + "/deploy/" + relative; }

// Every PromQL text of the dashboard: the panels' "expr" and the metric of each
// label_values() variable query.
struct Dashboard {
  std::vector<std::string> exprs;
  std::set<std::string> variableMetrics;
};

void Walk(const json::Value& v, Dashboard& d) {
  static const std::regex labelValues(R"(label_values\(\s*([a-zA-Z_:][a-zA-Z0-9_:]*))");
  if (v.is_object()) {
    for (const auto& [k, child] : v.as_object()) {
      if (k == "expr" && child.is_string()) d.exprs.emplace_back(child.as_string());
      if ((k == "definition" || k == "query") && child.is_string()) {
        std::string q(child.as_string());
        for (std::sregex_iterator it(q.begin(), q.end(), labelValues), end; it != end; ++it) {
          d.variableMetrics.insert((*it)[1].str());
        }
      }
      Walk(child, d);
    }
  } else if (v.is_array()) {
    for (const auto& child : v.as_array()) Walk(child, d);
  }
}

std::optional<Dashboard> LoadDashboard() {
  auto parsed = json::Parse(ReadFile(DeployPath("grafana/registry-dashboard.json")));
  if (!parsed) {
    ADD_FAILURE() << "dashboard: " << parsed.error().message();
    return std::nullopt;
  }
  Dashboard d;
  Walk(*parsed, d);
  return d;
}

std::vector<std::string> AlertExprs() {
  std::vector<std::string> out;
  YAML::Node rules = YAML::LoadFile(DeployPath("prometheus/registry-alerts.yaml"));
  for (const auto& group : rules["groups"]) {
    for (const auto& rule : group["rules"]) out.push_back(rule["expr"].as<std::string>());
  }
  return out;
}

// Grafana's variables as a Prometheus rule file would read them.
std::string Substituted(std::string expr) {
  const std::pair<std::string, std::string> vars[] = {
      {"$__rate_interval", "5m"}, {"$__interval", "1m"}, {"$__range", "1h"}, {"$instance", ".*"}};
  for (const auto& [from, to] : vars) {
    for (size_t at = expr.find(from); at != std::string::npos; at = expr.find(from, at + to.size())) {
      expr.replace(at, from.size(), to);
    }
  }
  return expr;
}

// The dashboard's expressions parse as PromQL: promtool checks them as recording rules.
TEST(DeployDashboard, ExpressionsAreValidPromQL) {
  std::string promtool = testsupport::FindProgram("promtool");
  if (promtool.find('/') == std::string::npos) GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
  auto d = LoadDashboard();
  ASSERT_TRUE(d);
  ASSERT_FALSE(d->exprs.empty());
  YAML::Emitter y;
  y << YAML::BeginMap << YAML::Key << "groups" << YAML::Value << YAML::BeginSeq << YAML::BeginMap << YAML::Key
    << "name" << YAML::Value << "dashboard" << YAML::Key << "rules" << YAML::Value << YAML::BeginSeq;
  for (size_t n = 0; n < d->exprs.size(); ++n) {
    y << YAML::BeginMap << YAML::Key << "record" << YAML::Value << "dashboard:expr_" + std::to_string(n)
      << YAML::Key << "expr" << YAML::Value << YAML::Literal << Substituted(d->exprs[n]) << YAML::EndMap;
  }
  y << YAML::EndSeq << YAML::EndMap << YAML::EndSeq << YAML::EndMap;

  testsupport::TempDir dir;
  std::string file = dir.Write("dashboard-rules.yaml", y.c_str());
  std::string out = dir.path() + "/promtool.out";
  int rc = std::system((promtool + " check rules " + file + " > " + out + " 2>&1").c_str());
  ASSERT_TRUE(WIFEXITED(rc));
  EXPECT_EQ(WEXITSTATUS(rc), 0) << ReadFile(out) << "\n--- rules ---\n" << y.c_str();
}

// Requests of these suites must never meet the rate limiter (60 a minute by default).
e2e::Options Opts(const std::string& name) {
  e2e::Options o;
  o.Name = name;
  o.Settings = {{"server.rate_limit.requests_per_minute", "1000000"}, {"server.rate_limit.burst_size", "1000000"}};
  return o;
}

// Sample names and values of a text exposition ("name{labels}" -> value).
struct Scrape {
  std::set<std::string> names;
  std::map<std::string, double> values;

  std::optional<double> Value(const std::string& series) const {
    auto it = values.find(series);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
};

Scrape ScrapeMetrics(const e2e::Registry& reg) {
  auto a = e2e::Request("GET", reg.Base() + "/metrics");
  EXPECT_EQ(a.status, 200) << a.body;
  Scrape s;
  for (const auto& line : testsupport::Lines(a.body)) {
    if (line.empty() || line.front() == '#') continue;
    size_t nameEnd = line.find_first_of("{ ");
    if (nameEnd == std::string::npos) continue;
    size_t seriesEnd = line[nameEnd] == '{' ? line.rfind('}') + 1 : nameEnd;
    s.names.insert(line.substr(0, nameEnd));
    s.values[line.substr(0, seriesEnd)] = std::strtod(line.c_str() + seriesEnd, nullptr);
  }
  return s;
}

const std::string kUnknownServer = "/v1/servers/5b0f1c1e-8f5a-4c53-9d1e-2d6f3c9a7b11";

// Each metric the dashboard and the alerting rules read is in the registry's exposition,
// once the registry has served the requests that give its labelled families a series.
TEST(DeployE2E, EveryMetricTheDashboardAndAlertsReadIsExposed) {
  e2e::Registry reg(Opts("e2e_deploy"));
  if (!e2e::Started(reg)) return;
  const std::string bearer = reg.Bearer();
  EXPECT_EQ(e2e::Request("GET", reg.Base() + "/v1/servers", {bearer}).status, 200);  // reads the database
  EXPECT_EQ(e2e::Request("GET", reg.Base() + kUnknownServer, {bearer}).status, 404);
  EXPECT_EQ(e2e::Request("GET", reg.Base() + "/no/such/route").status, 404);
  auto scrape = ScrapeMetrics(reg);

  auto d = LoadDashboard();
  ASSERT_TRUE(d);
  std::set<std::string> dashboard = d->variableMetrics;
  for (const auto& e : d->exprs) dashboard.merge(MetricNames(e));
  std::set<std::string> alerts;
  for (const auto& e : AlertExprs()) alerts.merge(MetricNames(e));

  // What the dashboard is for; also shows that names were found at all.
  EXPECT_THAT(dashboard, IsSupersetOf({
                             "korvane_registry_http_requests_total",
                             "korvane_registry_http_request_duration_seconds_bucket",
                             "korvane_registry_http_requests_active",
                             "korvane_registry_http_requests_refused_total",
                             "korvane_registry_outbox_unsent_events",
                             "korvane_registry_outbox_oldest_unsent_seconds",
                             "korvane_registry_database_query_duration_seconds_bucket",
                             "korvane_registry_jwks_download_failures_total",
                         }));
  EXPECT_THAT(alerts, IsSupersetOf({"up", "korvane_registry_http_requests_refused_total",
                                    "korvane_registry_jwks_download_failures_total",
                                    "korvane_registry_outbox_refused_events_total"}));

  // "up" is Prometheus's own series about the scrape, never in an exposition.
  std::vector<std::string> missing;
  for (const auto* names : {&dashboard, &alerts}) {
    for (const auto& name : *names) {
      if (name != "up" && !scrape.names.contains(name)) missing.push_back(name);
    }
  }
  EXPECT_THAT(missing, IsEmpty()) << "read by deploy/ but not exposed by the registry";

  // The catalogue read was timed under its statement's name.
  EXPECT_GE(scrape.Value("korvane_registry_database_query_duration_seconds_count{operation=\"ListServers\"}").value_or(0),
            1.0);
}

// A key-set download that fails is counted: the provider is gone before the registry
// first needed its keys, so the one token checked costs one failed download.
TEST(DeployE2E, FailedKeySetDownloadIsCounted) {
  e2e::Registry reg(Opts("e2e_deploy_keys"));
  if (!e2e::Started(reg)) return;
  const std::string bearer = reg.Bearer();  // minted from the key on disk
  auto before = ScrapeMetrics(reg);
  EXPECT_EQ(before.Value("korvane_registry_jwks_download_failures_total"), 0.0);
  EXPECT_EQ(before.Value("korvane_registry_http_requests_refused_total"), 0.0);

  reg.IdentityProvider()->Signal(SIGKILL);
  reg.IdentityProvider()->Wait(10s);
  EXPECT_EQ(e2e::Request("GET", reg.Base() + "/v1/servers", {bearer}).status, 401);

  auto after = ScrapeMetrics(reg);
  EXPECT_EQ(after.Value("korvane_registry_jwks_download_failures_total"), 1.0);
  EXPECT_EQ(after.Value("korvane_registry_http_requests_refused_total"), 0.0);
}

}  // namespace
