// The handler's construction, route table and router behaviour, and the small parsers
// of the endpoints. No database: the service fails every call it gets.
#include "common/errors/apperror.hpp"
#include "common/httpclient/httpclient.hpp"
#include "registry/docs/docs.hpp"
#include "registry/handler/fake_service_test.hpp"
#include "registry/handler/handler.hpp"
#include "registry/handler/internal.hpp"
#include "registry/handler/testutil_test.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <thread>

namespace handler {
namespace {

using testing::ErrorOf;
using testing::OverlayService;
using testing::TestHandler;
using testing::TestServerConfig;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Used only to fill the :serverId segment of the server paths in the router cases below.
constexpr const char* kID = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

// Every call to this service fails. An endpoint that is reached therefore answers 500 with its own
// failure text, which is how the tests below tell that a request got through the chain.
std::shared_ptr<OverlayService> noService() { return std::make_shared<OverlayService>(); }

TEST(Handler, RegistersTheRouteTableInOrderWithAuthenticationOnlyOnTheAPI) {
  TestHandler h(noService());
  std::vector<std::string> got;
  // Routes() lists routes in registration order, and ElementsAreArray compares in order.
  // Reordering a registration, or adding a step to the global chain or the API group, changes this
  // list and every handler count in it.
  for (const auto& r : h.router().Routes()) got.push_back(r.method + " " + r.path + " " + std::to_string(r.handlers));
  // Six global steps, then the authentication step for the API group, then the endpoint.
  EXPECT_THAT(got, ElementsAreArray({
                       "GET /health 7",
                       "GET /ready 7",
                       "GET /swagger/*any 7",
                       "POST /v1/publish 8",
                       "POST /v1/servers 8",
                       "GET /v1/servers 8",
                       "GET /v1/servers/:serverId 8",
                       "PUT /v1/servers/:serverId 8",
                       "DELETE /v1/servers/:serverId 8",
                       "POST /v1/servers/:serverId/approve 8",
                       "POST /v1/servers/:serverId/reject 8",
                       "POST /v1/servers/:serverId/deploy 8",
                       "POST /v1/secrets/templates 8",
                       "GET /v1/secrets/templates/:serverId 8",
                       "DELETE /v1/secrets/templates/:serverId 8",
                       "GET /v1/registry/search 8",
                       "GET /v1/groups 8",
                   }));
}

TEST(Handler, EveryDocumentedOperationIsARoute) {
  TestHandler h(noService());
  std::set<std::string> routes;
  for (const auto& r : h.router().Routes()) routes.insert(r.method + " " + r.path);
  auto documented = docs::DocumentedRoutes();
  ASSERT_TRUE(documented) << documented.error().message();
  // Without this check, an empty documentation list would pass the loop below without testing
  // anything.
  ASSERT_FALSE(documented->empty());
  // The route pattern uses the router's syntax (":serverId"), so it is the pattern that gets
  // matched; the documented path is printed only to name a failure. Only one direction is checked:
  // routes may exist that are not documented.
  for (const auto& d : *documented) EXPECT_TRUE(routes.contains(d.method + " " + d.routePattern)) << d.path;
}

TEST(Handler, HealthAnswersOKAsPlainTextWithoutARequestLogLine) {
  TestHandler h(noService());
  auto r = testing::Serve(h.router(), "GET", "/health");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "OK");
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.header("Content-Security-Policy"), "default-src 'self'");
  // The security headers above are set, but there is no log line and no request id. So "/health"
  // passes through part of the global chain and skips the request-id and logging steps.
  EXPECT_THAT(h.logs.With("Request completed"), IsEmpty());
  EXPECT_EQ(r.header("X-Request-ID"), "");

  // Any other path is logged and gets a request id.
  testing::Serve(h.router(), "GET", "/nowhere");
  // Exactly one line for an ordinary path shows that the capture works, so the empty result for
  // "/health" is not just a silent logger.
  EXPECT_EQ(h.logs.With("Request completed").size(), 1u);
}

// The readiness probe answers the last check as plain text, through the global chain but
// without a request log line, whatever the authentication step would say.
TEST(Handler, ReadyAnswersTheLastCheckAsPlainText) {
  // Start runs one round before returning, and Stop ends the thread at once. Each state is
  // therefore frozen at that first round. The redis error has two lines, and the reason keeps only
  // the first: "dial tcp: refused".
  auto ready = std::make_shared<Readiness>(
      std::vector<Readiness::Dependency>{
          {"database", [](const ctx::Context&) { return errors::Status{}; }},
          {"redis", [](const ctx::Context&) -> errors::Status { return errors::Fail(errors::New("dial tcp: refused\nagain")); }}},
      logger::Logger::Nop());
  ready->Start();
  ready->Stop();
  auto up = std::make_shared<Readiness>(
      std::vector<Readiness::Dependency>{{"database", [](const ctx::Context&) { return errors::Status{}; }}},
      logger::Logger::Nop());
  up->Start();
  up->Stop();

  struct Case {
    std::shared_ptr<Readiness> readiness;
    int status;
    std::string body;
  };
  // With no Readiness at all, the answer is 503 with the same words that an unchecked Readiness
  // holds as its initial state.
  const std::vector<Case> cases = {
      {ready, 503, "redis unavailable: dial tcp: refused"},
      {up, 200, "OK"},
      {nullptr, 503, "readiness not checked yet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto opts = testing::LoopbackSearch();
    // Each case starts from the helper's options and replaces only Readiness, so each handler sees
    // one readiness source.
    opts.Readiness = c.readiness;
    TestHandler h(noService(), TestServerConfig(), opts);
    auto r = testing::Serve(h.router(), "GET", "/ready");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    EXPECT_THAT(h.logs.With("Request completed"), IsEmpty());
  }
}

TEST(Handler, OnlyTheProbesAreServedInline) {
  struct Case {
    std::string method, target;
    bool inline_;
  };
  const std::vector<Case> cases = {
      {"GET", "/health", true},
      {"GET", "/ready", true},
      {"GET", "/swagger/index.html", false},
      {"GET", "/v1/groups", false},
      {"POST", "/v1/publish", false},
  };
  TestHandler h(noService());
  for (const auto& c : cases) {
    http::Request req;
    req.method = c.method;
    req.target = c.target;
    // The exchange carries only a method and a target, so RunsInline decides from those two alone,
    // before any middleware runs.
    EXPECT_EQ(h.router().RunsInline(http::Exchange(std::move(req))), c.inline_) << c.method << " " << c.target;
  }

  // A probe that the rate limiter covers runs as a coroutine: a refusal writes a log line.
  auto cfg = TestServerConfig();
  // Only "/health" is exempt from the limiter here, so "/ready" falls under it and loses its
  // inline path, while "/health" keeps it.
  cfg.RateLimit.SkipPaths = {"/health"};
  TestHandler limited(noService(), cfg);
  for (const auto& [target, inline_] : {std::pair{"/health", true}, std::pair{"/ready", false}}) {
    http::Request req;
    req.method = "GET";
    req.target = target;
    EXPECT_EQ(limited.router().RunsInline(http::Exchange(std::move(req))), inline_) << target;
  }
}

TEST(Handler, RouterAnswersTheWayClientsRelyOn) {
  TestHandler h(noService());
  std::string server = std::string("/v1/servers/") + kID;

  struct Case {
    std::string method, target;
    int status;
    std::string location;  // expected Location, for redirects
  };
  // Trailing-slash redirects use 301 for GET but 307 for DELETE and POST, which keeps the method
  // and body on the retry. An unknown method on a known path is an ordinary 404.
  const std::vector<Case> cases = {
      {"GET", "/v1/servers/", 301, "/v1/servers"},
      {"DELETE", server + "/", 307, server},
      {"POST", "/v1/publish/", 307, "/v1/publish"},
      {"PATCH", server, 404, ""},
      {"GET", "/v1/publish", 404, ""},  // known path, other method: 404, never 405
      {"GET", "/v2/servers", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = h.Do(c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    // A 404 is produced after the global chain, so security headers and a request id are present.
    // A redirect is produced before it, so neither is present.
    if (c.status == 404) {
      EXPECT_EQ(r.body, "404 page not found");
      EXPECT_THAT(r.header("Content-Type"), ::testing::StartsWith("text/plain"));
      // The global chain still ran.
      EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
      EXPECT_NE(r.header("X-Request-ID"), "");
    } else {
      EXPECT_EQ(r.header("Location"), c.location);
      // Redirected before any middleware ran.
      EXPECT_EQ(r.header("X-Content-Type-Options"), "");
    }
  }
}

TEST(Handler, BasePathMovesOnlyTheAPI) {
  TestHandler h(noService(), TestServerConfig("/api/v2"));
  EXPECT_EQ(h.Do("GET", "/api/v2/groups").status, 500);  // reached the endpoint (the service fails)
  // The same request is sent a second time, and it fails again, because the service fails on every
  // call.
  EXPECT_EQ(ErrorOf(h.Do("GET", "/api/v2/groups")).at("message"), "Failed to fetch existing groups");
  EXPECT_EQ(h.Do("GET", "/v1/groups").status, 404);
  // Trailing-slash redirects follow the base path as well.
  EXPECT_EQ(h.Do("GET", "/api/v2/servers/").status, 301);
  EXPECT_EQ(h.Do("GET", "/health").body, "OK");
  auto ui = h.Do("GET", "/swagger/index.html", "", {});
  EXPECT_EQ(ui.status, 200);
  EXPECT_THAT(ui.header("Content-Type"), HasSubstr("text/html"));
}

TEST(Handler, AuthenticationStepGuardsTheAPIOnly) {
  auto svc = noService();
  // NewHandler is used directly instead of TestHandler so that this test can supply its own
  // authentication step. Routes exist only once SetupRoutes has run.
  auto h = NewHandler(svc, logger::Logger::Nop(), TestServerConfig());
  int calls = 0;
  h->SetupRoutes(*h->Router,
                 [&calls](http::Exchange& c) {
                   ++calls;
                   // Aborting stops the chain, so the endpoint never runs and the service is never
                   // called.
                   c.AbortWithStatusJSON(401, R"({"error":"authentication required","success":false})");
                 },
                 "/v1");
  auto r = testing::Serve(*h->Router, "GET", "/v1/servers");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(testing::Serve(*h->Router, "GET", "/swagger/index.html").status, 200);
  EXPECT_EQ(testing::Serve(*h->Router, "GET", "/health").status, 200);
  // The count is still one after swagger and health, which shows that those routes sit outside the
  // authenticated group.
  EXPECT_EQ(calls, 1);

  // Without an authentication step the API is closed, not open.
  auto bare = NewHandler(svc, logger::Logger::Nop(), TestServerConfig());
  bare->SetupRoutes(*bare->Router, nullptr, "/v1");
  auto refused = testing::Serve(*bare->Router, "GET", "/v1/groups");
  // A missing step is refused as a server fault (500), not as 401, and no request reaches an
  // endpoint.
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, R"({"error":"authentication service not configured","success":false})");
}

TEST(Handler, GlobalChainUsesTheConfiguredSettings) {
  auto cfg = TestServerConfig();
  cfg.Cors.AllowOrigins = {"https://ui.example"};
  cfg.Cors.ExposeHeaders = {"X-Only-In-Config"};  // not handed to the CORS step
  cfg.Cors.MaxAge = 600;
  cfg.RateLimit.RequestsPerMinute = 1;
  cfg.RateLimit.BurstSize = 2;
  TestHandler h(noService(), cfg);

  http::HeaderList fromUI = {{"Origin", "https://ui.example"}, {"X-Test-User", "user-1"}};
  auto pre = testing::Serve(h.router(), "OPTIONS", "/v1/servers", "", fromUI);
  EXPECT_EQ(pre.status, 200);
  EXPECT_EQ(pre.body, "");
  EXPECT_EQ(pre.header("Access-Control-Allow-Origin"), "https://ui.example");
  EXPECT_EQ(pre.header("Access-Control-Max-Age"), "600");
  // The exposed headers form a fixed list, whatever cfg.Cors.ExposeHeaders holds.
  EXPECT_EQ(pre.header("Access-Control-Expose-Headers"),
            "Content-Length, Content-Type, WWW-Authenticate, mcp-Session-Id");
  EXPECT_EQ(pre.header("X-Content-Type-Options"), "");  // answered by CORS alone

  // Burst of 2 from the configuration; "/health" is never limited.
  EXPECT_EQ(h.Do("GET", "/v1/groups").status, 500);
  EXPECT_EQ(h.Do("GET", "/v1/groups").status, 500);
  // The burst is 2, so the first two requests pass the limiter and reach the failing endpoint
  // (500). The third finds the bucket empty, and at 1 request per minute no token comes back
  // within the test.
  auto limited = h.Do("GET", "/v1/groups");
  EXPECT_EQ(limited.status, 429);
  EXPECT_THAT(limited.body, HasSubstr(R"("error":"rate limit exceeded")"));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(h.Do("GET", "/health").status, 200);
}

TEST(Handler, ExceptionInALaterHandlerIsAnsweredByTheErrorHandler) {
  auto h = NewHandler(noService(), logger::Logger::Nop(), TestServerConfig());
  // This route is registered before SetupRoutes and outside the API group, so no authentication
  // step runs for it.
  h->Router->GET("/boom", [](http::Exchange&) { throw std::runtime_error("kaboom"); });
  h->SetupRoutes(*h->Router, testing::TestAuth(), "/v1");
  auto r = testing::Serve(*h->Router, "GET", "/boom");
  EXPECT_EQ(r.status, 500);
  auto v = r.json();
  ASSERT_TRUE(v.is_object()) << r.body;
  EXPECT_EQ(v.at("error").at("type"), "internal_error");
  // The envelope has type "internal_error", and its message appends the exception's what().
  EXPECT_EQ(v.at("error").at("message"), "An unexpected error occurred: kaboom");
  // The router keeps serving after a handler has thrown.
  EXPECT_EQ(testing::Serve(*h->Router, "GET", "/health").status, 200);
}

TEST(Handler, ServerRecordListensOnHostColonPortAndServesTheRouter) {
  auto cfg = TestServerConfig();
  cfg.Host = "0.0.0.0";
  cfg.Port = 9090;
  EXPECT_EQ(NewHandler(noService(), logger::Logger::Nop(), cfg)->Server->Addr(), "0.0.0.0:9090");
  cfg.Host = "localhost";
  cfg.Port = 8080;
  EXPECT_EQ(NewHandler(noService(), logger::Logger::Nop(), cfg)->Server->Addr(), "localhost:8080");

  // Over a real loopback connection.
  cfg = TestServerConfig();
  cfg.ReadTimeout = std::chrono::seconds(5);
  cfg.WriteTimeout = std::chrono::seconds(5);
  auto h = NewHandler(noService(), logger::Logger::Nop(), cfg);
  h->SetupRoutes(*h->Router, testing::TestAuth(), "/v1");
  // Listening before the thread starts means the socket is open before the client connects, so the
  // request cannot race the bind.
  ASSERT_TRUE(h->Server->Listen());
  std::thread serving([&] { h->Server->Serve(); });
  httpclient::Client client({.Timeout = std::chrono::seconds(5)});
  auto resp = client.Get(ctx::Context::Background(), "http://127.0.0.1:" + std::to_string(h->Server->Port()) + "/health");
  auto [stopCtx, cancel] = ctx::WithTimeout(ctx::Context::Background(), std::chrono::seconds(5));
  // Serve returns only after Shutdown, so the join below depends on this call. The assertions on
  // resp come after the join: an ASSERT that returns early with the thread still joinable would
  // make std::thread's destructor terminate the process.
  EXPECT_TRUE(h->Server->Shutdown(stopCtx));
  cancel();
  serving.join();
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->Status, 200);
  EXPECT_EQ(resp->Body, "OK");
}

TEST(ParseLimit, FallsBackToTenForAnythingButAPositiveInteger) {
  struct Case {
    std::string in;
    int64_t want;
    bool parseError;
  };
  // Zero and negative numbers parse cleanly but are replaced by 10 without an error. Text that is
  // not a whole int64 falls back to 10 with an error. That covers letters, a leading space, a lone
  // sign, and anything past 9223372036854775807, such as the 20-digit case.
  const std::vector<Case> cases = {
      {"10", 10, false},   {"500", 500, false}, {"1", 1, false},     {"+7", 7, false},
      {"0", 10, false},    {"-5", 10, false},   {"abc", 10, true},   {"", 10, true},
      {"12x", 10, true},   {" 5", 10, true},    {"-", 10, true},     {"99999999999999999999", 10, true},
      {"9223372036854775807", 9223372036854775807, false},
  };
  for (const auto& c : cases) {
    auto [limit, err] = parseLimit(c.in);
    EXPECT_EQ(limit, c.want) << c.in;
    EXPECT_EQ(err.has_value(), c.parseError) << c.in;
  }
}

TEST(RegistrySearchURL, KeepsSchemeHostAndPathAndBuildsASortedFormQuery) {
  struct Case {
    std::string base, search;
    int64_t limit;
    std::string want;
  };
  // Query keys come out sorted (limit before search), and an empty search is left out. Spaces
  // become '+', and '&', '=', '/' and non-ASCII UTF-8 bytes are percent-encoded. A trailing '/' on
  // the base path is not doubled. User info, query and fragment are dropped. The scheme is
  // lowercased while the host keeps its case, IPv6 brackets stay, and any scheme is accepted.
  const std::vector<Case> cases = {
      {"https://reg.example.com", "fs", 10, "https://reg.example.com/servers?limit=10&search=fs"},
      {"http://127.0.0.1:8080/v0", "", 5, "http://127.0.0.1:8080/v0/servers?limit=5"},
      {"http://h/api/", "a b&c=d/é", 10, "http://h/api/servers?limit=10&search=a+b%26c%3Dd%2F%C3%A9"},
      {"http://user:secret@h:81/x?x=1#frag", "", 10, "http://h:81/x/servers?limit=10"},
      {"HTTPS://Reg.Example", "", 3, "https://Reg.Example/servers?limit=3"},
      {"http://[::1]:9000", "", 1, "http://[::1]:9000/servers?limit=1"},
      {"ftp://files.example/pub", "", 10, "ftp://files.example/pub/servers?limit=10"},
  };
  for (const auto& c : cases) {
    auto got = detail::buildRegistrySearchURL(c.base, c.search, c.limit, logger::Logger::Nop());
    ASSERT_TRUE(got) << c.base << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.base;
  }
}

TEST(RegistrySearchURL, RefusesMissingUnparsableAndSchemeOrHostlessURLs) {
  const std::string schemeHost = "Registry URL must include scheme and host (e.g., https://registry.example.com)";
  struct Case {
    std::string base;
    std::string message;
    bool logged;
  };
  // Inputs that parse but lack a scheme or host are refused with the example message and not
  // logged. Inputs the parser rejects get "Invalid registry URL format" and one log line each.
  const std::vector<Case> cases = {
      {"", "registry_url is required", false},
      {"registry.example.com", schemeHost, false},
      {"localhost:8080", schemeHost, false},
      {"/just/a/path", schemeHost, false},
      {"http:///nohost", schemeHost, false},
      {"http://[::1", "Invalid registry URL format", true},
      {"%zz", "Invalid registry URL format", true},
      {"http://a b", "Invalid registry URL format", true},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case keeps log counts from accumulating across cases.
    testing::LogCapture logs;
    auto got = detail::buildRegistrySearchURL(c.base, "", 10, logs.log);
    ASSERT_FALSE(got) << c.base;
    // Every refusal must be an AppError of validation type, because callers answer it as it
    // stands.
    const auto* app = errors::As<errors::AppError>(got.error());
    ASSERT_NE(app, nullptr) << c.base;
    EXPECT_EQ(app->Type, errors::ErrorTypeValidation) << c.base;
    EXPECT_EQ(app->Message, c.message) << c.base;
    EXPECT_EQ(logs.With("error while parsing registry url").size(), c.logged ? 1u : 0u) << c.base;
  }
}

TEST(DecodeFirstValue, ReadsOnlyTheFirstValue) {
  // Whatever follows the first complete value is ignored, even text that is not JSON.
  auto v = detail::decodeFirstValue(R"({"name":"a"} {"name":"b"} trailing)");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->at("name"), "a");

  // Empty or whitespace-only input, a truncated value, and single-quoted keys all fail.
  for (std::string_view bad : {"", "   ", "{", R"({"a":)", "nonsense", "{'a':1}"}) {
    EXPECT_FALSE(detail::decodeFirstValue(bad)) << bad;
  }
  std::string deep(200, '[');
  // Two hundred nested arrays are well-formed but deeper than kMaxJSONDepth (64), so they are
  // refused.
  EXPECT_FALSE(detail::decodeFirstValue(deep + std::string(200, ']')));
}

}  // namespace
}  // namespace handler
