// The HTTP API of the real registry binary: the catalogue endpoints' refusals and
// failures with their exact envelopes, the router's answers around the middleware chain,
// and what the global middleware adds to every answer.
#include "common/text/text.hpp"
#include "registry/e2e/e2e.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Added by call only when a body is sent.
const std::string kJSON = "Content-Type: application/json";
// Canonical lower-case UUID text; regex_match requires the whole string to match.
const std::regex kUUID("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");

// The doubled braces are fmt's escapes for literal braces. extra, when given, is appended after a
// comma. For example, serverBody("x", R"("a":1)") ends with
// "protocol_version":"2025-06-18","a":1}.
std::string serverBody(const std::string& name, const std::string& extra = "") {
  return fmt::format(R"({{"name":"{}","description":"about {}","version":"1.0.0","protocol_version":"2025-06-18"{}{}}})",
                     name, name, extra.empty() ? "" : ",", extra);
}

// Strings come back unquoted, and any other value is written out as JSON text. This lets objects
// such as field_errors be compared against a literal like missingBoth.
std::string str(const json::Value& v) {
  if (v.is_string()) return std::string(v.as_string());
  json::Writer w;
  w.Any(v);
  return w.str();
}

// The limiter is raised far above what these tests send; the burst test runs its own.
class ApiE2E : public ::testing::Test {
 protected:
  // One registry serves the whole suite. The raised limits keep the many calls here from ever
  // meeting a 429.
  static void SetUpTestSuite() {
    reg = new e2e::Registry({.Name = "e2e_api",
                             .Settings = {{"server.rate_limit.requests_per_minute", "600000"},
                                          {"server.rate_limit.burst_size", "100000"}}});
  }
  static void TearDownTestSuite() {
    delete reg;
    reg = nullptr;
  }
  // Every test in the suite is skipped when the registry binary did not start. Bearer gives the
  // header line that call adds to every request.
  void SetUp() override {
    if (!e2e::Started(*reg)) GTEST_SKIP();
    auth = reg->Bearer();
  }

  // headers is taken by value, so the caller's list is not changed. The JSON content type is sent
  // only with a non-empty body.
  e2e::Answer call(const std::string& method, const std::string& path, const std::string& body = "",
                   e2e::Headers headers = {}) {
    headers.push_back(auth);
    if (!body.empty()) headers.push_back(kJSON);
    return client.Do(method, reg->Base() + path, headers, body);
  }
  // Returns the id as text, or an empty string when the answer is not a JSON object; the status
  // failure is reported either way.
  std::string create(const std::string& name) {
    auto a = call("POST", "/v1/publish", serverBody(name));
    EXPECT_EQ(a.status, 201) << a.body;
    return a.JSON().is_object() ? str(a.JSON().at("id")) : std::string();
  }

  static inline e2e::Registry* reg = nullptr;
  e2e::Client client;
  std::string auth;
};

// Every refusal of the catalogue endpoints: status, "type", "message", "field_errors".
TEST_F(ApiE2E, CatalogueRefusalsAnswerTheirEnvelopes) {
  // The entry that the PUT cases target, and that is read back at the end to show it was not
  // changed.
  const std::string id = create("refusals");
  // A well-formed identifier that is expected to match no entry.
  const std::string unknown = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  // The field_errors object expected for an empty object body, compared through str as JSON text.
  const std::string missingBoth = R"({"name":"Name is required","protocol_version":"Protocol version is required"})";
  struct Case {
    std::string method, path, body;
    int status;
    std::string type, message, fieldErrors;
  };
  const std::vector<Case> cases = {
      // body does not decode
      {"POST", "/v1/publish", "", 400, "validation_error", "Invalid request payload", ""},
      {"POST", "/v1/servers", "not json", 400, "validation_error", "Invalid request payload", ""},
      {"POST", "/v1/servers", R"({"name":"x","protocol_version":"2025-06-18","id":"nope"})", 400, "validation_error",
       "Invalid request payload", ""},
      {"PUT", "/v1/servers/" + id, R"({"name":1})", 400, "validation_error", "Invalid request payload", ""},
      // the record's own checks
      {"POST", "/v1/publish", "{}", 400, "validation_error", "Validation failed", missingBoth},
      {"POST", "/v1/servers", "{}", 400, "validation_error", "Validation failed", missingBoth},
      {"PUT", "/v1/servers/" + id, R"({"name":"x"})", 400, "validation_error", "Validation failed",
       R"({"protocol_version":"Protocol version is required"})"},
      // passes the record's checks, refused by the service's: a failure, not a refusal
      {"POST", "/v1/publish", serverBody(std::string(256, 'n')), 500, "internal_error", "Failed to publish server", ""},
      {"POST", "/v1/servers", R"({"name":"old","protocol_version":"1999-01-01"})", 500, "internal_error",
       "Failed to create server", ""},
      // identifiers
      {"GET", "/v1/servers/" + id.substr(1), "", 400, "validation_error", "Invalid server ID format", ""},
      {"GET", "/v1/servers/not-a-uuid", "", 400, "validation_error", "Invalid server ID format", ""},
      {"GET", "/v1/servers/" + unknown, "", 404, "not_found", "Server not found", ""},
      {"PUT", "/v1/servers/not-a-uuid", serverBody("x"), 400, "validation_error", "Invalid server ID", ""},
      // an unknown entry is 404 before its malformed body is read
      {"PUT", "/v1/servers/" + unknown, "not json", 404, "not_found", "Server not found", ""},
      {"DELETE", "/v1/servers/not-a-uuid", "", 400, "validation_error", "Invalid server ID",
       R"({"serverId":"must be a valid UUID"})"},
      {"DELETE", "/v1/servers/" + unknown, "", 500, "internal_error", "Failed to delete server", ""},
  };
  // Each case checks the status and the JSON content type. It also checks that the body starts
  // with the error object, that success is false, and the type and message. field_errors must be
  // present exactly when the case names it.
  for (const auto& c : cases) {
    // The body is cut to 60 characters so that the 256-character name case keeps the trace
    // readable.
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body.substr(0, 60));
    auto a = call(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.Header("Content-Type"), "application/json; charset=utf-8");
    auto v = a.JSON();
    ASSERT_TRUE(v.is_object() && v.as_object().contains("error")) << a.body;
    EXPECT_THAT(a.body, StartsWith(R"({"error":{)"));
    EXPECT_EQ(v.at("success"), json::Value(false));
    const auto& err = v.at("error").as_object();
    EXPECT_EQ(str(err.at("type")), c.type);
    EXPECT_EQ(str(err.at("message")), c.message);
    if (c.fieldErrors.empty()) EXPECT_FALSE(err.contains("field_errors")) << a.body;
    else EXPECT_EQ(str(err.at("field_errors")), c.fieldErrors);
  }
  // None of the refusals changed the entry.
  auto read = call("GET", "/v1/servers/" + id);
  EXPECT_EQ(read.status, 200);
  // The PUT cases sent other names; the original name still being there shows that each one was
  // refused before any write.
  EXPECT_EQ(str(read.JSON().at("data").at("name")), "refusals");
}

// The two envelope examples, and the success answers, byte for byte.
TEST_F(ApiE2E, EnvelopesAreExactOnTheWire) {
  // Compared as whole strings, so key order and spacing are fixed along with the values.
  auto missing = call("GET", "/v1/servers/6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":{"message":"Server not found","type":"not_found"},"success":false})");
  auto invalid = call("POST", "/v1/publish", R"({"protocol_version":"2025-06-18"})");
  EXPECT_EQ(invalid.status, 400);
  EXPECT_EQ(invalid.body,
            R"({"error":{"field_errors":{"name":"Name is required"},"message":"Validation failed",)"
            R"("type":"validation_error"},"success":false})");

  auto published = call("POST", "/v1/publish", serverBody("wire <&>"));
  ASSERT_EQ(published.status, 201) << published.body;
  std::string id = str(published.JSON().at("id"));
  EXPECT_TRUE(std::regex_match(id, kUUID)) << id;
  EXPECT_EQ(published.body, R"({"id":")" + id + R"(","message":"Server publication successful"})");

  std::string upper = id;
  // An upper-case copy of the id still finds the entry, and the answer carries the lower-case
  // form.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto read = call("GET", "/v1/servers/" + upper);
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_THAT(read.body, StartsWith(R"({"data":{"id":")" + id + R"(","name":"wire \u003c\u0026\u003e")"));
  EXPECT_THAT(read.body, HasSubstr(R"("status":"pending")"));
  EXPECT_THAT(read.body, testing::EndsWith(R"(},"success":true})"));

  // The search must find this entry alone, so total is 1 and has_next is false.
  auto list = call("GET", "/v1/servers?limit=1000&search=wire");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_THAT(list.body, StartsWith(R"({"data":[{"id":")" + id));
  EXPECT_THAT(list.body, testing::EndsWith(R"(],"metadata":{"total":1,"page":1,"limit":1000,"has_next":false},"success":true})"));

  // Upper case with the hyphens removed is also accepted for delete; the answer gives the
  // canonical id.
  std::string bare;
  for (char ch : upper)
    if (ch != '-') bare += ch;
  auto deleted = call("DELETE", "/v1/servers/" + bare);
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(deleted.body, R"({"data":{"id":")" + id + R"(","message":"Server deleted successfully"},"success":true})");
}

TEST_F(ApiE2E, UpdateMergesExactlyFourFields) {
  // The created entry has a description from serverBody, plus groups and packages, so that the
  // update's effect on fields it does not send can be seen.
  auto created = call("POST", "/v1/servers",
                      serverBody("merge-me", R"("groups":["a","b"],"packages":[{"registry_name":"npm","name":"x","version":"1"}])"));
  ASSERT_EQ(created.status, 201) << created.body;
  std::string id = str(created.JSON().at("data").at("id"));
  // The body sends status and version along with name and protocol_version; the read below shows
  // which of them are applied.
  auto updated = call("PUT", "/v1/servers/" + id,
                      R"({"name":"merged","protocol_version":"2025-06-18","status":"approved","version":"9.9.9"})");
  ASSERT_EQ(updated.status, 200) << updated.body;
  auto read = call("GET", "/v1/servers/" + id);
  auto data = read.JSON().at("data").as_object();
  EXPECT_EQ(str(data.at("name")), "merged");
  EXPECT_EQ(str(data.at("status")), "pending");   // ignored
  EXPECT_EQ(str(data.at("version")), "1.0.0");    // ignored
  // The update omitted description, and the field must come back absent or empty.
  EXPECT_FALSE(data.contains("description") && !str(data.at("description")).empty());  // cleared
  // groups must come back absent, as an empty array or as null.
  EXPECT_TRUE(!data.contains("groups") || str(data.at("groups")) == "[]" || str(data.at("groups")) == "null") << read.body;
}

// Redirects come before any middleware; an unknown route or method runs the whole chain.
TEST_F(ApiE2E, RouterAnswersAroundTheChain) {
  // A trailing slash is redirected before any middleware runs, so neither the request identifier
  // nor the security headers are present.
  auto get = call("GET", "/v1/servers/");
  EXPECT_EQ(get.status, 301);
  EXPECT_EQ(get.Header("Location"), "/v1/servers");
  EXPECT_FALSE(get.HasHeader("X-Request-ID"));
  EXPECT_FALSE(get.HasHeader("X-Frame-Options"));
  auto del = call("DELETE", "/v1/servers/6ba7b810-9dad-11d1-80b4-00c04fd430c8/");
  // A DELETE gets 307 rather than 301, so the client repeats the same method on the new location.
  EXPECT_EQ(del.status, 307);
  EXPECT_EQ(del.Header("Location"), "/v1/servers/6ba7b810-9dad-11d1-80b4-00c04fd430c8");

  // A wrong method on a known path, an unknown path and a POST to /health each answer the plain
  // 404. They still carry X-Frame-Options, showing that the whole chain ran.
  for (const auto& [method, path] : {std::pair{"PATCH", "/v1/servers/6ba7b810-9dad-11d1-80b4-00c04fd430c8"},
                                     std::pair{"GET", "/v1/nothing/here"}, std::pair{"POST", "/health"}}) {
    SCOPED_TRACE(std::string(method) + " " + path);
    auto a = call(method, path);
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, "404 page not found");
    EXPECT_THAT(a.Header("Content-Type"), StartsWith("text/plain"));
    EXPECT_EQ(a.Header("X-Frame-Options"), "DENY");
    // "/health" is left out of the request log, which gives the identifier.
    if (std::string(path) != "/health") EXPECT_TRUE(std::regex_match(a.Header("X-Request-ID"), kUUID));
  }
}

TEST_F(ApiE2E, PreflightIsAnsweredByCORSAlone) {
  // The preflight succeeds even for a path with no route, and carries neither nosniff nor a
  // request identifier. This shows CORS answered it before the rest of the chain.
  for (const std::string path : {"/v1/servers", "/v1/no/such/route", "/health"}) {
    SCOPED_TRACE(path);
    auto a = client.Do("OPTIONS", reg->Base() + path,
                       {"Origin: https://app.example", "Access-Control-Request-Method: POST"});
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.Header("Access-Control-Allow-Origin"), "*");
    EXPECT_FALSE(a.Header("Access-Control-Allow-Methods").empty());
    EXPECT_FALSE(a.Header("Access-Control-Allow-Headers").empty());
    // 86400 seconds, that is one day of preflight caching.
    EXPECT_EQ(a.Header("Access-Control-Max-Age"), "86400");
    EXPECT_FALSE(a.HasHeader("X-Content-Type-Options"));
    EXPECT_FALSE(a.HasHeader("X-Request-ID"));
    // A preflight must leave no "Request completed" line for its path.
    for (const auto& rec : reg->Logs("Request completed")) EXPECT_NE(str(rec.at("path")), path) << "logged a preflight";
  }
}

TEST_F(ApiE2E, SecurityHeadersOnEveryAnswer) {
  const std::string id = create("headers");
  struct Case {
    std::string method, path;
    bool withToken;
    int status;
  } cases[] = {
      {"GET", "/health", false, 200},          {"GET", "/v1/servers", true, 200},
      {"GET", "/v1/servers/" + id, true, 200}, {"GET", "/v1/servers", false, 401},
      {"GET", "/v1/servers/x", true, 400},     {"GET", "/nowhere", false, 404},
      {"GET", "/swagger/index.html", false, 200},
  };
  // Every answer must carry the two fixed headers, whatever its status and whether or not it sent
  // a token. Swagger paths get a policy that starts with default-src 'self' and adds a style-src
  // directive; all other paths get default-src 'self' alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // Only cases marked withToken go through call, which adds the bearer header; the others are
    // sent bare.
    auto a = c.withToken ? call(c.method, c.path) : client.Do(c.method, reg->Base() + c.path);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.Header("X-Frame-Options"), "DENY");
    EXPECT_EQ(a.Header("X-Content-Type-Options"), "nosniff");
    if (c.path.starts_with("/swagger/")) {
      EXPECT_THAT(a.Header("Content-Security-Policy"), StartsWith("default-src 'self'; style-src"));
    } else {
      EXPECT_EQ(a.Header("Content-Security-Policy"), "default-src 'self'");
    }
  }
}

TEST_F(ApiE2E, RequestIDIsEchoedAndCarriedByTheRequestsLogLines) {
  // A request identifier supplied by the client is echoed unchanged, even on a 400 answer.
  auto given = call("GET", "/v1/servers/not-a-uuid", "", {"X-Request-ID: e2e-request-42"});
  EXPECT_EQ(given.Header("X-Request-ID"), "e2e-request-42");
  auto fresh = call("GET", "/v1/servers");
  EXPECT_TRUE(std::regex_match(fresh.Header("X-Request-ID"), kUUID)) << fresh.Header("X-Request-ID");
  // /health is left out of the request log, so it gets no identifier.
  EXPECT_FALSE(client.Do("GET", reg->Base() + "/health").HasHeader("X-Request-ID"));

  // The log is written after the answer; give the line a moment to land.
  std::vector<json::Object> lines;
  // Polls up to 100 times at 20ms, about two seconds, because the log line is written after the
  // answer.
  for (int i = 0; i < 100; ++i) {
    lines.clear();
    for (const auto& rec : reg->Logs()) {
      if (rec.contains("request_id") && str(rec.at("request_id")) == "e2e-request-42") lines.push_back(rec);
    }
    if (!lines.empty()) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(lines.empty()) << reg->Output();
  bool completed = false;
  // Only the "Request completed" line is checked for the path, the status and the loopback address
  // of the local client.
  for (const auto& rec : lines) {
    if (str(rec.at("msg")) != "Request completed") continue;
    completed = true;
    EXPECT_EQ(str(rec.at("path")), "/v1/servers/not-a-uuid");
    EXPECT_EQ(rec.at("status").to_number<int>(), 400);
    EXPECT_EQ(str(rec.at("remote_addr")), "127.0.0.1");
  }
  EXPECT_TRUE(completed);
  for (const auto& rec : reg->Logs("Request completed")) EXPECT_NE(str(rec.at("path")), "/health");
}

// With the default limits a client may send 15 at once, then one a second.
TEST(ApiE2EOwnRegistry, SixteenthRequestOfABurstIsToldToWaitASecond) {
  // Runs with the default limits. The requests carry no token, so each one that passes the limiter
  // answers 401.
  e2e::Registry reg({.Name = "e2e_burst"});
  if (!e2e::Started(reg)) return;
  e2e::Client client;
  std::vector<int> statuses;
  e2e::Answer last;
  for (int i = 0; i < 16; ++i) {
    last = client.Do("GET", reg.Base() + "/v1/servers");
    statuses.push_back(last.status);
  }
  // 15 of the 16 pass, and the last one is refused with the exact rate-limit envelope.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 401), 15) << ::testing::PrintToString(statuses);
  EXPECT_EQ(statuses.back(), 429);
  EXPECT_EQ(last.body, R"({"error":"rate limit exceeded","retry_after":"1","success":false})");
  EXPECT_EQ(last.Header("X-Frame-Options"), "DENY");
  // The refusal carries the security headers but no request identifier, so the limiter sits after
  // those headers and before the request log.
  EXPECT_FALSE(last.HasHeader("X-Request-ID"));  // stopped before the request log
  // Probes are never limited.
  EXPECT_EQ(client.Do("GET", reg.Base() + "/health").status, 200);

  // After 1.1 seconds one token has come back: one request passes, and the next is refused again.
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(client.Do("GET", reg.Base() + "/v1/servers").status, 401);
  EXPECT_EQ(client.Do("GET", reg.Base() + "/v1/servers").status, 429);
  EXPECT_FALSE(reg.Logs("Rate limit exceeded").empty());
}

// Behind a trusted proxy the forwarded client is the rate-limit key and the logged
// address; from any other peer the header changes nothing.
TEST(ApiE2EOwnRegistry, ForwardedClientCountsOnlyFromATrustedProxy) {
  e2e::Registry reg({.Name = "e2e_proxy", .Settings = {{"server.trusted_proxies", "[127.0.0.0/8]"}}});
  if (!e2e::Started(reg)) return;
  e2e::Client client;
  auto from = [&](const std::string& client_ip) {
    return client.Do("GET", reg.Base() + "/v1/servers", {"X-Forwarded-For: " + client_ip}).status;
  };
  for (int i = 0; i < 15; ++i) EXPECT_EQ(from("198.51.100.1"), 401);
  EXPECT_EQ(from("198.51.100.1"), 429);
  // A different forwarded client has its own bucket and still passes.
  EXPECT_EQ(from("198.51.100.2"), 401);  // another client behind the same proxy
  // A forged left part does not make another client.
  EXPECT_EQ(from("203.0.113.50, 198.51.100.1"), 429);

  std::set<std::string> seen;
  for (const auto& rec : reg.Logs("Rate limit exceeded")) seen.insert(str(rec.at("client_ip")));
  EXPECT_EQ(seen, (std::set<std::string>{"198.51.100.1"}));
  // Waits for the 16 requests that passed (15 from .1, one from .2); the refused ones are never
  // logged as completed.
  for (int i = 0; i < 100 && reg.Logs("Request completed").size() < 16; ++i) std::this_thread::sleep_for(20ms);
  std::set<std::string> logged;
  for (const auto& rec : reg.Logs("Request completed")) logged.insert(str(rec.at("remote_addr")));
  // The logged address is the forwarded client, never the proxy's loopback address.
  EXPECT_EQ(logged, (std::set<std::string>{"198.51.100.1", "198.51.100.2"}));
}

// Without trusted proxies, the sixteen distinct forwarded addresses all count as the loopback peer
// and share one bucket.
TEST(ApiE2EOwnRegistry, ForwardedForIsIgnoredWithoutTrustedProxies) {
  e2e::Registry reg({.Name = "e2e_noproxy"});
  if (!e2e::Started(reg)) return;
  e2e::Client client;
  std::vector<int> statuses;
  for (int i = 0; i < 16; ++i) {
    statuses.push_back(client.Do("GET", reg.Base() + "/v1/servers", {"X-Forwarded-For: 198.51.100." + std::to_string(i)}).status);
  }
  EXPECT_EQ(statuses.back(), 429) << ::testing::PrintToString(statuses);
  for (const auto& rec : reg.Logs("Rate limit exceeded")) EXPECT_EQ(str(rec.at("client_ip")), "127.0.0.1");
}

// A handler that throws is answered through the error handler and the process keeps
// serving; bodies over the configured limit are refused unread.
TEST(ApiE2EOwnRegistry, EscapingExceptionIsAnswered500AndServingGoesOn) {
  // The faults binary adds the /faults routes, and the 1024-byte limit is set low for the
  // oversized-body check below.
  e2e::Registry reg({.Name = "e2e_faults",
                     .Settings = {{"server.max_body_bytes", "1024"}},
                     .Binary = "registry/e2e/registry-faults"});
  if (!e2e::Started(reg)) return;
  e2e::Client client;
  // Two rounds show the process keeps answering after the first escaped exception.
  for (int round = 0; round < 2; ++round) {
    auto a = client.Do("GET", reg.Base() + "/faults/throw", {"X-Request-ID: fault-" + std::to_string(round)});
    EXPECT_EQ(a.status, 500);
    auto v = a.JSON();
    ASSERT_TRUE(v.is_object()) << a.body;
    // 27 characters is exactly {"success":false,"error":{"; this envelope puts success first,
    // unlike the catalogue's.
    EXPECT_EQ(a.body.substr(0, 27), R"({"success":false,"error":{")");
    const auto& err = v.at("error").as_object();
    EXPECT_EQ(str(err.at("type")), "internal_error");
    EXPECT_EQ(str(err.at("message")), "An unexpected error occurred: injected failure <test>");
    // The exception text reaches the body with '<' and '>' escaped.
    EXPECT_THAT(a.body, HasSubstr("injected failure \\u003ctest\\u003e"));
    // The error carries the request identifier sent in that round and the method with the route.
    EXPECT_EQ(str(err.at("request_id")), "fault-" + std::to_string(round));
    EXPECT_EQ(str(err.at("operation")), "GET /faults/throw");
    EXPECT_FALSE(err.contains("stack"));  // production mode
    EXPECT_EQ(a.Header("X-Frame-Options"), "DENY");

    auto next = client.Do("GET", reg.Base() + "/v1/servers", {reg.Bearer()});
    EXPECT_EQ(next.status, 200) << next.body;
  }
  // One "Request error" line per round, so exactly two.
  EXPECT_EQ(reg.Logs("Request error").size(), 2u) << reg.Output();

  // A 2000-character name makes a body over the 1024-byte limit, which answers 413 with its own
  // envelope.
  auto big = client.Do("POST", reg.Base() + "/v1/publish", {reg.Bearer(), kJSON}, serverBody(std::string(2000, 'b')));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, R"({"success":false,"error":{"type":"validation_error","message":"request body too large"}})");
  auto small = e2e::Request("POST", reg.Base() + "/v1/publish", {reg.Bearer(), kJSON}, serverBody("small"));
  EXPECT_EQ(small.status, 201) << small.body;
  EXPECT_TRUE(reg.Running());
  // After all of this the process is still running and exits with status 0 when stopped.
  EXPECT_EQ(reg.Stop(), 0) << reg.Output();
}

// A handler that blocks its I/O thread for a second is found by the stall detector: one
// warning naming the thread, how long so far and the stack that held it, one record when
// it ends, one count on /metrics; the registry serves on.
TEST(ApiE2EOwnRegistry, BlockedIOThreadIsReportedAsAStall) {
  // Its own threshold, well below the second the route blocks for, whatever the suites use.
  const auto threshold = 250ms;
  e2e::Registry reg({.Name = "e2e_stall",
                     .Settings = {{"server.stall_threshold", "250ms"}},
                     .Binary = "registry/e2e/registry-faults",
                     .ExpectStalls = true});
  if (!e2e::Started(reg)) return;
  // Returns the value of the stall counter line on /metrics, or "absent" when the line is missing.
  auto stalls = [&] {
    auto m = e2e::Request("GET", reg.Base() + "/metrics");
    for (const auto& line : testsupport::Lines(m.body)) {
      if (line.starts_with("korvane_registry_event_loop_stalls_total ")) return line.substr(line.find(' ') + 1);
    }
    return std::string("absent");
  };
  // The counter must read 0 before the blocking request.
  EXPECT_EQ(stalls(), "0");

  auto blocked = e2e::Request("GET", reg.Base() + "/faults/block");
  EXPECT_EQ(blocked.status, 200) << blocked.body;
  // Polls up to 500 times at 20ms, about ten seconds, for the end record.
  for (int i = 0; i < 500 && reg.Logs("Event loop stall ended").empty(); ++i) std::this_thread::sleep_for(20ms);

  auto found = reg.Logs("Event loop stalled");
  ASSERT_EQ(found.size(), 1u) << reg.Output();
  const auto& w = found[0];
  EXPECT_EQ(str(w.at("level")), "warn");
  // The warning names an I/O thread of the form io-N.
  EXPECT_TRUE(std::regex_match(str(w.at("thread")), std::regex("io-[0-9]+"))) << str(w.at("thread"));
  auto soFar = text::ParseDuration(str(w.at("stalled_for")));
  ASSERT_TRUE(soFar) << str(w.at("stalled_for"));
  // The warning is raised while the thread is still blocked, so its reported duration exceeds the
  // threshold but need not reach the full second.
  EXPECT_GT(*soFar, threshold);
  const std::string stack = str(w.at("stack"));
#if !defined(__SANITIZE_THREAD__)  // ThreadSanitizer may hold the signal until the sleep ends
  // Interrupted in the sleep; frames as "function+0x.. (module+0x..)" or "module+0x..".
  EXPECT_THAT(stack.substr(0, stack.find('\n')), HasSubstr("nanosleep+0x")) << stack;
  // The stack must include a frame in the faults binary itself.
  EXPECT_THAT(stack, HasSubstr("registry-faults+0x")) << stack;
#endif

  auto ended = reg.Logs("Event loop stall ended");
  ASSERT_EQ(ended.size(), 1u) << reg.Output();
  EXPECT_EQ(str(ended[0].at("thread")), str(w.at("thread")));
  auto total = text::ParseDuration(str(ended[0].at("stalled_for")));
  ASSERT_TRUE(total) << str(ended[0].at("stalled_for"));
  // The total covers the whole block, so it is at least one second and no less than the warning's
  // figure.
  EXPECT_GE(*total, 1s);
  EXPECT_GE(*total, *soFar);

  // Exactly one stall was counted, and /health still answers afterwards.
  EXPECT_EQ(stalls(), "1");
  EXPECT_EQ(e2e::Request("GET", reg.Base() + "/health").status, 200);
}

// Store failures through the real database: the list fails, a read fails as a missing
// entry, an update that the database refuses fails.
TEST(ApiE2EOwnRegistry, StoreFailuresAreAnsweredAsTheTableSays) {
  e2e::Registry reg({.Name = "e2e_store"});
  if (!e2e::Started(reg)) return;
  e2e::Client client;
  const std::string auth = reg.Bearer();
  // The entry is created before any failure is injected, so the reads below can look for it.
  auto created = client.Do("POST", reg.Base() + "/v1/publish", {auth, kJSON}, serverBody("fragile"));
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = str(created.JSON().at("id"));

  // The trigger makes the database raise on every update of servers, so the PUT fails with an
  // internal error.
  reg.SQL(
      "CREATE FUNCTION refuse_update() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'refused'; END $$;"
      "CREATE TRIGGER refuse_update BEFORE UPDATE ON servers FOR EACH ROW EXECUTE FUNCTION refuse_update();");
  auto update = client.Do("PUT", reg.Base() + "/v1/servers/" + id, {auth, kJSON}, serverBody("fragile-2"));
  EXPECT_EQ(update.status, 500);
  EXPECT_EQ(update.body, R"({"error":{"message":"Failed to update server","type":"internal_error"},"success":false})");
  reg.SQL("DROP TRIGGER refuse_update ON servers; DROP FUNCTION refuse_update();");

  // With the table renamed away, the list, the read, the publish and the create must each answer
  // 500 with their own message.
  reg.SQL("ALTER TABLE servers RENAME TO servers_away;");
  auto list = client.Do("GET", reg.Base() + "/v1/servers", {auth});
  EXPECT_EQ(list.status, 500);
  EXPECT_EQ(list.body, R"({"error":{"message":"Failed to list servers","type":"internal_error"},"success":false})");
  // A store failure is not a missing entry.
  auto read = client.Do("GET", reg.Base() + "/v1/servers/" + id, {auth});
  // The read answers 500, not 404, so a store failure is never reported as a missing entry.
  EXPECT_EQ(read.status, 500);
  EXPECT_EQ(read.body, R"({"error":{"message":"Failed to get server","type":"internal_error"},"success":false})");
  auto publish = client.Do("POST", reg.Base() + "/v1/publish", {auth, kJSON}, serverBody("nowhere"));
  EXPECT_EQ(publish.status, 500);
  EXPECT_EQ(publish.body, R"({"error":{"message":"Failed to publish server","type":"internal_error"},"success":false})");
  auto create = client.Do("POST", reg.Base() + "/v1/servers", {auth, kJSON}, serverBody("nowhere"));
  EXPECT_EQ(create.status, 500);
  EXPECT_EQ(create.body, R"({"error":{"message":"Failed to create server","type":"internal_error"},"success":false})");
  // The table is restored before the final read, which finds the original name because the update
  // was refused.
  reg.SQL("ALTER TABLE servers_away RENAME TO servers;");

  // The service's failures are logged by the service; the registry serves on.
  auto again = client.Do("GET", reg.Base() + "/v1/servers/" + id, {auth});
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(str(again.JSON().at("data").at("name")), "fragile");
}

}  // namespace
