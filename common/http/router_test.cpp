/*
 * Drives Router::ServeHTTP synchronously on Exchanges built from bare Requests and checks the
 * answer each records. The router tests cover route priority and backtracking, trailing-slash
 * redirects, unmatched requests, middleware order, when chains are fixed, debug printing, start-up
 * aborts and inline marking. The fixture turns debug mode off so registration prints nothing, and
 * restores the default afterwards. The last three tests use Exchange alone: request accessors,
 * reuse of answer header lists, and the key store, error list and first-write-wins answer.
 */
#include "common/http/router.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ::testing::ElementsAre;

// The Exchange is returned on the heap so its recorded status, headers and body can be read after
// ServeHTTP; remoteAddr gives ClientIP a peer to parse.
std::unique_ptr<http::Exchange> serve(const http::Router& r, std::string method, std::string target) {
  http::Request req;
  req.method = std::move(method);
  req.target = std::move(target);
  req.remoteAddr = "10.1.2.3:5555";
  auto x = std::make_unique<http::Exchange>(std::move(req));
  r.ServeHTTP(*x);
  return x;
}

// Answers with the route template and the parameters it saw.
http::Handler echo(std::string name) {
  // The body lists parameters in binding order, e.g. "version serverId=new version=2", so one
  // string checks both which route ran and what it bound.
  return [name](http::Exchange& x) {
    std::string body = name;
    for (const auto& p : x.Params()) body += " " + p.key + "=" + p.value;
    x.String(200, body);
  };
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override { http::SetDebugMode(false); }
  // Restores debug mode, the process default, so later tests see the usual setting.
  void TearDown() override { http::SetDebugMode(true); }
};

TEST_F(RouterTest, RoutingTable) {
  http::Router r;
  r.GET("/health", echo("health"));
  r.GET("/swagger/*any", echo("swagger"));
  auto v1 = r.Group("/v1");
  v1.POST("/publish", echo("publish"));
  auto servers = v1.Group("/servers");
  // An empty relative path registers the group's own path, "/v1/servers"; "/new" and "/:serverId"
  // then sit at the same position, static beside parameter.
  servers.GET("", echo("list"));
  servers.GET("/new", echo("new"));
  servers.GET("/:serverId", echo("get"));
  servers.DELETE("/:serverId", echo("delete"));
  servers.POST("/:serverId/approve", echo("approve"));
  servers.GET("/:serverId/versions/:version", echo("version"));
  servers.GET("/new/:x/deep", echo("newdeep"));
  r.GET("/", echo("root"));

  struct Case {
    std::string method, target;
    int status;
    std::string body;
    std::string fullPath;
  };
  // Unmatched cases expect an empty FullPath, because the router installs no template for a miss.
  std::vector<Case> cases = {
      {"GET", "/", 200, "root", "/"},
      {"GET", "/health", 200, "health", "/health"},
      {"GET", "/v1/servers", 200, "list", "/v1/servers"},
      {"GET", "/v1/servers/abc", 200, "get serverId=abc", "/v1/servers/:serverId"},
      // Static beats a parameter at the same position...
      {"GET", "/v1/servers/new", 200, "new", "/v1/servers/new"},
      // ...but matching falls back to the parameter when the static branch dead-ends.
      {"GET", "/v1/servers/new/versions/2", 200, "version serverId=new version=2",
       "/v1/servers/:serverId/versions/:version"},
      {"GET", "/v1/servers/new/7/deep", 200, "newdeep x=7", "/v1/servers/new/:x/deep"},
      {"DELETE", "/v1/servers/abc", 200, "delete serverId=abc", "/v1/servers/:serverId"},
      {"POST", "/v1/servers/a-1/approve", 200, "approve serverId=a-1", "/v1/servers/:serverId/approve"},
      {"POST", "/v1/publish", 200, "publish", "/v1/publish"},
      // Parameters come from the decoded path.
      {"GET", "/v1/servers/a%20b%3Fc", 200, "get serverId=a b?c", "/v1/servers/:serverId"},
      {"GET", "/swagger/index.html", 200, "swagger any=/index.html", "/swagger/*any"},
      {"GET", "/swagger/", 200, "swagger any=/", "/swagger/*any"},
      {"GET", "/swagger/a/b/c.js?x=1", 200, "swagger any=/a/b/c.js", "/swagger/*any"},
      // A parameter is exactly one non-empty segment.
      {"GET", "/v1/servers/a/b", 404, "404 page not found", ""},
      {"POST", "/v1/servers//approve", 404, "404 page not found", ""},
      // Unknown path, and known path under another method: 404, never 405.
      {"GET", "/nope", 404, "404 page not found", ""},
      {"PATCH", "/v1/servers/abc", 404, "404 page not found", ""},
      {"PUT", "/health", 404, "404 page not found", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto x = serve(r, c.method, c.target);
    EXPECT_EQ(x->ResponseStatus(), c.status);
    EXPECT_EQ(x->ResponseBody(), c.body);
    EXPECT_EQ(x->FullPath(), c.fullPath);
    if (c.status == 404) {
      EXPECT_EQ(x->ResponseHeader("content-type"), "text/plain");
    }
  }
}

// ran counts runs of the global middleware. A redirect is decided before any chain is installed,
// so ran must stay 0 for every redirect case.
TEST_F(RouterTest, TrailingSlashRedirectsBeforeAnyMiddleware) {
  http::Router r;
  int ran = 0;
  r.Use([&](http::Exchange& x) {
    ++ran;
    x.Next();
  });
  r.GET("/v1/servers", echo("list"));
  r.DELETE("/v1/servers/:serverId", echo("delete"));
  r.GET("/swagger/*any", echo("swagger"));
  r.POST("/v1/dir/", echo("dir"));

  struct Case {
    std::string method, target;
    int status;
    std::string location;
  };
  // "/swagger" redirects to "/swagger/" because the catch-all binds "/" for the empty final
  // segment; 307 applies to every method but GET, POST included.
  std::vector<Case> cases = {
      {"GET", "/v1/servers/", 301, "/v1/servers"},
      {"GET", "/v1/servers/?page=2&limit=5", 301, "/v1/servers?page=2&limit=5"},
      {"DELETE", "/v1/servers/abc/", 307, "/v1/servers/abc"},
      {"GET", "/swagger", 301, "/swagger/"},
      {"POST", "/v1/dir", 307, "/v1/dir/"},
      // The decoded path is re-encoded for Location.
      {"DELETE", "/v1/servers/a%20b/", 307, "/v1/servers/a%20b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto x = serve(r, c.method, c.target);
    EXPECT_EQ(x->ResponseStatus(), c.status);
    EXPECT_EQ(x->ResponseHeader("Location"), c.location);
  }
  EXPECT_EQ(ran, 0);

  // Only routes of the same method count: PATCH has none, so 404 through the chain.
  auto x = serve(r, "PATCH", "/v1/servers/abc/");
  EXPECT_EQ(x->ResponseStatus(), 404);
  EXPECT_EQ(ran, 1);
  // A redirect target that would read as another host is never produced.
  r.GET("//evil.example", echo("odd"));
  auto y = serve(r, "GET", "//evil.example/");
  EXPECT_EQ(y->ResponseStatus(), 404);
  EXPECT_EQ(y->ResponseHeader("Location"), "");
}

TEST_F(RouterTest, UnmatchedRunsGlobalChainThen404) {
  http::Router r;
  std::vector<std::string> seen;
  // Records what the chain sees before and after Next; the X-Frame-Options header set here must
  // survive into the default 404.
  r.Use([&](http::Exchange& x) {
    seen.push_back("global:" + x.FullPath());
    x.Header("X-Frame-Options", "DENY");
    x.Next();
    seen.push_back("after:" + std::to_string(x.ResponseStatus()) + ":" + std::to_string(x.Written()));
  });
  auto api = r.Group("/v1");
  // Group middleware lives only in the chains of routes registered under the group, so a miss
  // under "/v1" cannot reach it.
  api.Use([&](http::Exchange& x) {
    seen.push_back("auth");
    x.Next();
  });
  api.GET("/servers", echo("list"));

  auto x = serve(r, "GET", "/v1/nothing");
  EXPECT_EQ(x->ResponseStatus(), 404);
  EXPECT_EQ(x->ResponseBody(), "404 page not found");
  EXPECT_EQ(x->ResponseHeader("X-Frame-Options"), "DENY");
  // The group's middleware does not run for an unmatched path; the status is 404
  // already while the chain runs, and nothing is written until it returns.
  EXPECT_THAT(seen, ElementsAre("global:", "after:404:0"));

  // A middleware that answers itself keeps its answer.
  http::Router r2;
  // Writing the answer marks the exchange written, so the router keeps the 429 and adds no 404
  // body.
  r2.Use([](http::Exchange& x) { x.AbortWithStatusJSON(429, R"({"error":"rate limit exceeded"})"); });
  auto y = serve(r2, "GET", "/nothing");
  EXPECT_EQ(y->ResponseStatus(), 429);
  EXPECT_EQ(y->ResponseBody(), R"({"error":"rate limit exceeded"})");
  // One that only changes the status gets an empty answer with that status.
  http::Router r3;
  // No Next and no write: the router finds status 418 rather than 404, so it writes only the head.
  r3.Use([](http::Exchange& x) { x.Status(418); });
  auto z = serve(r3, "GET", "/nothing");
  EXPECT_EQ(z->ResponseStatus(), 418);
  EXPECT_EQ(z->ResponseBody(), "");
  EXPECT_TRUE(z->Written());
}

TEST_F(RouterTest, MiddlewareOrderWithNextAndAbort) {
  std::vector<std::string> trace;
  // Each middleware records entry, calls Next, then records exit, so the trace shows the nesting:
  // outer middleware unwinds after inner handlers finish.
  auto mw = [&](std::string name) {
    return [&trace, name](http::Exchange& x) {
      trace.push_back(name + ">");
      x.Next();
      trace.push_back("<" + name);
    };
  };
  http::Router r;
  r.Use(mw("a"));
  r.Use(mw("b"));
  // Middleware c comes from the Group argument and follows the router's a and b in every route of
  // the group.
  auto g = r.Group("/g", {mw("c")});
  g.GET("/ok", [&](http::Exchange& x) {
    trace.push_back("handler");
    x.String(200, "ok");
  });
  // AbortWithStatus stops the handlers after the guard, but middleware already inside Next still
  // unwinds, as the expected trace shows; no body is written (size 0).
  g.GET("/stop",
        [&](http::Exchange& x) {
          trace.push_back("guard");
          x.AbortWithStatus(401);
          EXPECT_TRUE(x.IsAborted());
        },
        [&](http::Exchange&) { trace.push_back("never"); });
  // A middleware that does not call Next still lets the chain continue after it returns.
  g.GET("/implicit", [&](http::Exchange&) { trace.push_back("pre"); },
        [&](http::Exchange& x) {
          trace.push_back("handler");
          x.String(200, "ok");
        });

  serve(r, "GET", "/g/ok");
  EXPECT_THAT(trace, ElementsAre("a>", "b>", "c>", "handler", "<c", "<b", "<a"));

  trace.clear();
  auto x = serve(r, "GET", "/g/stop");
  EXPECT_THAT(trace, ElementsAre("a>", "b>", "c>", "guard", "<c", "<b", "<a"));
  EXPECT_EQ(x->ResponseStatus(), 401);
  EXPECT_EQ(x->ResponseSize(), 0);

  trace.clear();
  serve(r, "GET", "/g/implicit");
  EXPECT_THAT(trace, ElementsAre("a>", "b>", "c>", "pre", "handler", "<c", "<b", "<a"));
}

// A route gets the middleware present when it is registered, while a miss uses the router's chain
// as it stands when the request is served.
TEST_F(RouterTest, ChainIsFixedWhenTheRouteIsRegistered) {
  std::vector<std::string> trace;
  auto mark = [&](std::string name) {
    return [&trace, name](http::Exchange& x) {
      trace.push_back(name);
      x.Next();
    };
  };
  http::Router r;
  r.Use(mark("global"));
  r.GET("/early", mark("early"));
  r.Use(mark("telemetry"));  // appended before the remaining routes, as start-up does
  r.GET("/metrics", mark("metrics"));
  auto api = r.Group("/v1");
  api.Use(mark("auth"));
  api.GET("/servers", mark("servers"));

  serve(r, "GET", "/early");
  EXPECT_THAT(trace, ElementsAre("global", "early"));
  trace.clear();
  serve(r, "GET", "/metrics");
  EXPECT_THAT(trace, ElementsAre("global", "telemetry", "metrics"));
  trace.clear();
  serve(r, "GET", "/v1/servers");
  EXPECT_THAT(trace, ElementsAre("global", "telemetry", "auth", "servers"));
  trace.clear();
  // "telemetry" was added after "/early" was registered, yet a miss still runs it, because
  // unmatched requests read the router's current chain.
  serve(r, "GET", "/missing");
  EXPECT_THAT(trace, ElementsAre("global", "telemetry"));
}

TEST_F(RouterTest, DebugModePrintsRoutesReleaseIsQuiet) {
  // Set before the Router is made, since each Router reads the mode in its constructor.
  http::SetDebugMode(true);
  ::testing::internal::CaptureStdout();
  {
    http::Router r;
    r.Use([](http::Exchange& x) { x.Next(); });
    r.Group("/v1/servers").GET("/:serverId", echo("get"));
  }
  // "2 handlers" counts the global middleware plus the route's handler; the line is printed when
  // the route is registered.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[ROUTE] GET /v1/servers/:serverId (2 handlers)\n");

  http::SetDebugMode(false);
  ::testing::internal::CaptureStdout();
  {
    http::Router r;
    r.GET("/health", echo("health"));
    // Routes still lists registrations in release mode; only the printing stops.
    ASSERT_EQ(r.Routes().size(), 1u);
    EXPECT_EQ(r.Routes()[0].path, "/health");
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST_F(RouterTest, BadRegistrationsAbortAtStartUp) {
  // Each EXPECT_DEATH runs reg in a child process and matches that process's standard error
  // against the given pattern.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each call registers the first route and then the second; the abort comes from the second
  // alone, or from the two clashing.
  auto reg = [](std::string first, std::string second) {
    http::Router r;
    r.GET(first, echo("1"));
    r.GET(second, echo("2"));
  };
  EXPECT_DEATH(reg("/a/:id", "/a/:name"), "conflicts with");
  EXPECT_DEATH(reg("/a", "/a"), "already registered");
  EXPECT_DEATH(reg("/a", "/b/*rest/more"), "catch-all must be the last");
  EXPECT_DEATH(reg("/a", "/b/x:y"), "whole segment");
  EXPECT_DEATH(reg("/a", "/b/:"), "without a name");
}

TEST_F(RouterTest, InlineMarksOnlyTheNamedRoute) {
  http::Router r;
  r.GET("/health", echo("health"));
  r.HEAD("/health", echo("head"));
  auto servers = r.Group("/v1/servers");
  servers.GET("/:serverId", echo("get"));
  servers.GET("/:serverId/versions", echo("versions"));
  // One static template and one with a parameter are marked, so RunsInline exercises both its fast
  // list and its tree lookup.
  r.MarkInline("GET", "/health");
  r.MarkInline("GET", "/v1/servers/:serverId");

  auto runsInline = [&r](std::string method, std::string target) {
    http::Request req;
    req.method = std::move(method);
    req.target = std::move(target);
    return r.RunsInline(http::Exchange(std::move(req)));
  };
  EXPECT_TRUE(runsInline("GET", "/health"));
  EXPECT_TRUE(runsInline("GET", "/health?probe=1"));
  EXPECT_TRUE(runsInline("GET", "/v1/servers/abc"));
  EXPECT_FALSE(runsInline("HEAD", "/health"));               // same path, other method
  EXPECT_FALSE(runsInline("GET", "/health/"));               // answered by a redirect
  EXPECT_FALSE(runsInline("GET", "/v1/servers/abc/versions"));
  EXPECT_FALSE(runsInline("GET", "/nope"));                  // 404 after the global chain

  // Marking changes where a route runs, never what it answers.
  EXPECT_EQ(serve(r, "GET", "/v1/servers/abc")->ResponseBody(), "get serverId=abc");

  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // "/v1/servers/:id" names the same position as ":serverId", but MarkInline compares template
  // text, so the route counts as unknown and the call aborts.
  EXPECT_DEATH(r.MarkInline("POST", "/health"), "no such route");
  EXPECT_DEATH(r.MarkInline("GET", "/v1/servers/:id"), "no such route");
}

// Exchange parses the target itself: '+' and percent escapes decode in query values, and a key
// without '=' reads as empty. Header names compare without regard to case, and ClientIP drops the
// port and brackets. Without trusted proxies, X-Forwarded-For is ignored.
TEST(ExchangeTest, RequestAccessors) {
  http::Request req;
  req.method = "GET";
  req.target = "/v1/servers?name=a+b&tag=x&tag=y%21&bad=%zz&empty=&flag";
  req.headers = {{"x-request-id", "r1"}, {"Accept", "a"}, {"ACCEPT", "b"}};
  req.remoteAddr = "[::1]:4242";
  http::Exchange x(req);
  EXPECT_TRUE(x.ValidTarget());
  EXPECT_EQ(x.Path(), "/v1/servers");
  EXPECT_EQ(x.RawQuery(), "name=a+b&tag=x&tag=y%21&bad=%zz&empty=&flag");
  EXPECT_EQ(x.Query("name"), "a b");
  EXPECT_THAT(x.QueryArray("tag"), ElementsAre("x", "y!"));
  EXPECT_FALSE(x.GetQuery("bad").has_value());  // malformed pair left out
  EXPECT_EQ(x.GetQuery("empty"), std::optional<std::string>(""));
  EXPECT_EQ(x.GetQuery("flag"), std::optional<std::string>(""));
  EXPECT_EQ(x.DefaultQuery("page", "1"), "1");
  EXPECT_EQ(x.GetHeader("X-Request-ID"), "r1");
  EXPECT_THAT(x.HeaderValues("accept"), ElementsAre("a", "b"));
  EXPECT_EQ(x.ClientIP(), "::1");

  http::Request v4;
  v4.remoteAddr = "192.0.2.7:80";
  v4.headers = {{"X-Forwarded-For", "1.2.3.4"}};
  EXPECT_EQ(http::Exchange(v4).ClientIP(), "192.0.2.7");  // forwarded-for is not trusted

  http::Request bad;
  // "%zz" is not a valid escape, so the path cannot be decoded and ValidTarget reports false.
  bad.target = "/v1/%zz";
  EXPECT_FALSE(http::Exchange(bad).ValidTarget());

  EXPECT_EQ(http::CanonicalHeaderKey("x-request-id"), "X-Request-Id");
}

// Answer header lists are reused by the thread's next exchange: order and values must
// come out as set, and nothing of one answer may show in the next.
TEST(ExchangeTest, AnswerHeadersKeepTheirOrderAndNeverReachTheNextExchange) {
  http::Request req;
  req.method = "GET";
  req.target = "/";
  auto names = [](const http::Exchange& x) {
    std::vector<std::string> out;
    for (const auto& h : x.ResponseHeaders()) out.push_back(h.name + "=" + h.value);
    return out;
  };
  {
    http::Exchange a(req);
    // Header drops earlier entries of the name, whatever their case, and appends its own at the
    // end (none for an empty value); AddHeader appends beside any duplicates.
    a.Header("A", "1");
    a.Header("B", "2");
    a.AddHeader("C", "3");
    a.AddHeader("C", "4");
    a.Header("b", "5");  // replaced: goes to the end
    EXPECT_THAT(names(a), ElementsAre("A=1", "C=3", "C=4", "b=5"));
    a.Header("C", "");
    a.AddHeader("D", "a value longer than any short-string buffer");
    EXPECT_THAT(names(a), ElementsAre("A=1", "b=5", "D=a value longer than any short-string buffer"));
    EXPECT_EQ(a.ResponseHeader("d"), "a value longer than any short-string buffer");
    EXPECT_EQ(a.ResponseHeader("C"), "");
  }
  // Three fresh exchanges in a row: each must start with no answer headers. String adds its
  // Content-Type after headers already set, and ResetResponse empties the list again.
  for (int i = 0; i < 3; ++i) {
    http::Exchange b(req);
    EXPECT_TRUE(b.ResponseHeaders().empty());
    EXPECT_EQ(b.ResponseHeader("A"), "");
    b.AddHeader("E", std::to_string(i));
    b.String(200, "ok");
    EXPECT_THAT(names(b), ElementsAre("E=" + std::to_string(i), "Content-Type=text/plain; charset=utf-8"));
    b.ResetResponse();
    EXPECT_TRUE(b.ResponseHeaders().empty());
  }
}

TEST(ExchangeTest, StoreErrorsAndAnswer) {
  http::Exchange x(http::Request{});
  // Set on an existing key replaces its value but keeps its place in Keys, which lists keys in
  // first-insertion order.
  x.Set("request_id", std::string("abc"));
  x.Set("count", 3);
  x.Set("count", 4);
  ASSERT_NE(x.Get<std::string>("request_id"), nullptr);
  EXPECT_EQ(*x.Get<std::string>("request_id"), "abc");
  EXPECT_EQ(*x.Get<int>("count"), 4);
  EXPECT_EQ(x.Get<std::string>("count"), nullptr);  // wrong type
  EXPECT_EQ(x.Get<int>("missing"), nullptr);
  EXPECT_THAT(x.Keys(), ElementsAre("request_id", "count"));

  auto e1 = errors::New("first");
  // Without a kind, AddError records kind 1; ErrorKind::Public records kind 2, as the assertions
  // below check.
  x.AddError(e1);
  x.AddError(errors::New("second"), http::ErrorKind::Public);
  ASSERT_EQ(x.Errors().size(), 2u);
  EXPECT_TRUE(x.Errors()[0].err == e1);
  EXPECT_EQ(x.Errors()[0].kind, 1u);
  EXPECT_EQ(x.Errors()[1].kind, 2u);

  EXPECT_FALSE(x.Written());
  EXPECT_EQ(x.ResponseSize(), -1);
  EXPECT_EQ(x.ResponseStatus(), 200);
  x.Header("X-Thing", "1");
  x.Header("x-thing", "2");  // replaces, whatever the case
  EXPECT_EQ(x.ResponseHeaders().size(), 1u);
  x.Header("X-THING", "");  // removes
  EXPECT_TRUE(x.ResponseHeaders().empty());

  // The first write commits status and body: later Status and JSON calls change nothing, so the
  // size stays 7, the length of {"a":1}.
  x.JSON(201, R"({"a":1})");
  EXPECT_TRUE(x.Written());
  EXPECT_EQ(x.ResponseHeader("Content-Type"), "application/json; charset=utf-8");
  x.Status(500);  // too late: the status is committed
  x.JSON(500, "");
  EXPECT_EQ(x.ResponseStatus(), 201);
  EXPECT_EQ(x.ResponseSize(), 7);

  http::Exchange n(http::Request{});
  // 204 carries no body, so the data is dropped and the size is 0 rather than -1.
  n.Data(204, "text/plain", "dropped");
  EXPECT_EQ(n.ResponseBody(), "");
  EXPECT_EQ(n.ResponseSize(), 0);
}

}  // namespace
