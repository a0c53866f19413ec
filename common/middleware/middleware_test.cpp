/*
 * These tests check the global middleware through a router. The Chain fixture registers the steps
 * in the registry's order and settings, with a log capture and a clock that never moves. Other
 * tests build a bare router holding only one or two steps, to isolate a behaviour such as recovery
 * without the error handler. Each test drives an Exchange built by Req through ServeHTTP. It then
 * reads the status, headers, body, attached errors and captured log records from that exchange.
 */
#include "common/middleware/middleware.hpp"

#include "common/ctx/span.hpp"
#include "common/errors/apperror.hpp"
#include "common/errors/respond.hpp"
#include "common/http/router.hpp"
#include "common/middleware/ratelimit.hpp"
#include "common/middleware/testutil_test.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <regex>
#include <stdexcept>
#include <system_error>

namespace {

using middleware::testing::FieldKeys;
using middleware::testing::LogCapture;
using middleware::testing::Req;
using middleware::testing::Str;

// The registry's global chain, in its order and with its settings, over a few routes.
struct Chain {
  // The rate limiter, request logger and error handler all write here, so a test sees the lines
  // from every step together.
  LogCapture logs;
  utils::FakeClock clock;  // the limiter's: time stands still
  std::unique_ptr<http::Router> router;

  explicit Chain(bool debug = false, common::config::CORSConfig cors = {}, middleware::RateLimiterConfig rl = {}) {
    http::SetDebugMode(false);
    router = std::make_unique<http::Router>();
    router->Use(middleware::CORS(std::move(cors)));
    router->Use(middleware::SecurityHeaders({.StrictCSP = true, .AllowOAuth = false}));
    router->Use(middleware::Recovery({}));
    // The limiter is given the fixture's clock, so time stands still for every request in the
    // test.
    router->Use(middleware::NewRateLimiter(rl, logs.log, &clock)->Middleware());
    router->Use(middleware::RequestLogger({.SkipPaths = {"/health"}, .Logger = logs.log}));
    router->Use(middleware::ErrorHandler({.Debug = debug, .Logger = logs.log}));

    // "/health" is the chain's skip path, used by the SkipPathsGetNothing test.
    router->GET("/health", [](http::Exchange& x) { x.String(200, "OK"); });
    router->GET("/v1/servers", [](http::Exchange& x) { errors::RespondJSON(x, 200, std::vector<int>{1}); });
    router->GET("/v1/missing", [](http::Exchange& x) { errors::RespondError(x, errors::NewNotFoundError("Server")); });
    router->GET("/boom", [](http::Exchange&) -> void { throw std::runtime_error("kaboom <1>"); });
    // Part of a JSON answer is written, then a std::string (not a std::exception) is thrown, to
    // show that recovery replaces the partial answer.
    router->GET("/boom-after-write", [](http::Exchange& x) -> void {
      x.JSON(200, R"({"partial":)");
      throw std::string("half written");
    });
    // An error is attached without answering, so the error handler is the one that writes the 400
    // answer.
    router->GET("/attach", [](http::Exchange& x) {
      x.AddError(errors::NewValidationError("Validation failed", errors::FieldErrorMap{{"name", "Name is required"}}));
    });
    router->GET("/swagger/*any", [](http::Exchange& x) { x.String(200, "ui"); });
  }

  // The exchange is returned owned, so that a test can inspect it after the router has finished
  // with it.
  std::unique_ptr<http::Exchange> Serve(http::Request r) {
    auto x = std::make_unique<http::Exchange>(std::move(r));
    router->ServeHTTP(*x);
    return x;
  }
  std::unique_ptr<http::Exchange> Get(std::string target, http::HeaderList headers = {}) {
    return Serve(Req("GET", std::move(target), std::move(headers)));
  }
};

// ---- CORS ----

TEST(CORS, PreflightIsAnsweredByCORSAlone) {
  Chain c;
  // Both an existing route and an unknown path get the same preflight answer, because CORS answers
  // before routing matters.
  for (const char* target : {"/v1/servers", "/nowhere/at/all"}) {
    auto x = c.Serve(Req("OPTIONS", target, {{"Origin", "https://app.example"}}));
    EXPECT_EQ(x->ResponseStatus(), 200) << target;
    EXPECT_TRUE(x->Written()) << target;
    EXPECT_EQ(x->ResponseBody(), "") << target;
    EXPECT_EQ(x->ResponseHeader("Access-Control-Allow-Origin"), "*") << target;
    EXPECT_EQ(x->ResponseHeader("Access-Control-Allow-Methods"), "GET, POST, PUT, PATCH, DELETE, HEAD, OPTIONS");
    // The absence of the security and request-id headers shows that CORS stopped the chain before
    // those steps.
    EXPECT_EQ(x->ResponseHeader("X-Content-Type-Options"), "") << target;
    EXPECT_EQ(x->ResponseHeader("X-Request-ID"), "") << target;
  }
  // No line is logged, because the request logger never ran for a preflight.
  EXPECT_TRUE(c.logs.Lines().empty());
}

TEST(CORS, OriginsCredentialsAndPreparedHeaders) {
  struct Case {
    const char* name;
    common::config::CORSConfig cfg;
    std::string origin;
    std::string allowOrigin;  // "" = header absent
    std::string credentials;
    std::string maxAge;
  };
  // Traced cases: "exact match" stores the trimmed, lowered origin and echoes the request's own
  // case. "first entry wins" misses x.example, then reaches "*". "not allowed" gets no header, and
  // its MaxAge of -5 becomes "86400".
  const Case cases[] = {
      {"default wildcard", {}, "https://a.example", "*", "", "86400"},
      {"wildcard with credentials echoes", {.AllowCredentials = true}, "https://A.example", "https://A.example", "true",
       "86400"},
      {"exact match ignores case, echoes as sent", {.AllowOrigins = {" HTTPS://App.Example "}, .MaxAge = 600},
       "https://app.EXAMPLE", "https://app.EXAMPLE", "", "600"},
      {"first entry wins", {.AllowOrigins = {"https://x.example", "*"}}, "https://y.example", "*", "", "86400"},
      {"not allowed", {.AllowOrigins = {"https://x.example"}, .MaxAge = -5}, "https://evil.example", "", "", "86400"},
      {"no origin", {}, "", "", "", "86400"},
  };
  for (const auto& tc : cases) {
    Chain c(false, tc.cfg);
    http::HeaderList h;
    if (!tc.origin.empty()) h.push_back({"Origin", tc.origin});
    auto x = c.Get("/v1/servers", h);
    // An origin that is not allowed only loses the Allow-Origin header. The request is still
    // served with 200.
    EXPECT_EQ(x->ResponseStatus(), 200) << tc.name;  // never refused for its origin
    EXPECT_EQ(x->ResponseHeader("Access-Control-Allow-Origin"), tc.allowOrigin) << tc.name;
    EXPECT_EQ(x->ResponseHeader("Access-Control-Allow-Credentials"), tc.credentials) << tc.name;
    EXPECT_EQ(x->ResponseHeader("Access-Control-Max-Age"), tc.maxAge) << tc.name;
    EXPECT_EQ(x->ResponseHeader("Access-Control-Allow-Headers"),
              "Origin, Content-Type, Accept, Authorization, X-Requested-With, mcp-session-id")
        << tc.name;
    EXPECT_EQ(x->ResponseHeader("Access-Control-Expose-Headers"),
              "Content-Length, Content-Type, WWW-Authenticate, mcp-Session-Id")
        << tc.name;
    // No Vary header is set, even when the origin is echoed.
    EXPECT_EQ(x->ResponseHeader("Vary"), "") << tc.name;
  }

  // A custom list replaces the default list as a whole. It is not merged with it.
  Chain custom(false, {.AllowMethods = {"GET", "POST"}, .AllowHeaders = {"X-A"}, .ExposeHeaders = {"X-B", "X-C"}});
  auto x = custom.Get("/v1/servers");
  EXPECT_EQ(x->ResponseHeader("Access-Control-Allow-Methods"), "GET, POST");
  EXPECT_EQ(x->ResponseHeader("Access-Control-Allow-Headers"), "X-A");
  EXPECT_EQ(x->ResponseHeader("Access-Control-Expose-Headers"), "X-B, X-C");
}

// ---- security headers ----

TEST(SecurityHeaders, OnEveryAnswerWithThePathsPolicy) {
  Chain c;
  // An unmatched path, an attached error, a thrown exception and "/swagger-ui" (which lacks the
  // trailing slash) all carry the same headers with the strict policy.
  for (const char* target : {"/v1/servers", "/v1/missing", "/not/a/route", "/attach", "/boom", "/swagger-ui"}) {
    auto x = c.Get(target);
    EXPECT_EQ(x->ResponseHeader("X-Frame-Options"), "DENY") << target;
    EXPECT_EQ(x->ResponseHeader("X-Content-Type-Options"), "nosniff") << target;
    EXPECT_EQ(x->ResponseHeader("Referrer-Policy"), "strict-origin-when-cross-origin") << target;
    EXPECT_EQ(x->ResponseHeader("Content-Security-Policy"), "default-src 'self'") << target;
  }
  auto ui = c.Get("/swagger/index.html");
  EXPECT_EQ(ui->ResponseHeader("Content-Security-Policy"),
            "default-src 'self'; style-src 'self' 'unsafe-inline' https://fonts.googleapis.com; "
            "font-src 'self' https://fonts.gstatic.com; script-src 'self' 'unsafe-inline'; img-src 'self' data:");
}

TEST(SecurityHeaders, PolicyBySettings) {
  struct Case {
    middleware::SecurityConfig cfg;
    const char* path;
    const char* policy;
  };
  // AllowOAuth matters only under "/.well-known/". Without it, StrictCSP decides. The Swagger
  // prefix wins even with both flags set.
  const Case cases[] = {
      {{.StrictCSP = true, .AllowOAuth = true}, "/.well-known/openid-configuration",
       "default-src 'self'; connect-src 'self' https://*; frame-ancestors 'none'"},
      {{.StrictCSP = true, .AllowOAuth = false}, "/.well-known/openid-configuration", "default-src 'self'"},
      {{.StrictCSP = false, .AllowOAuth = false}, "/v1/servers", "default-src 'self'; img-src 'self' data:"},
      {{.StrictCSP = false, .AllowOAuth = true}, "/swagger/x.css", middleware::SwaggerContentSecurityPolicy.data()},
  };
  for (const auto& tc : cases) {
    http::SetDebugMode(false);
    http::Router r;
    // The router has only this step and no routes, so each request is unmatched, yet the policy
    // header is still set.
    r.Use(middleware::SecurityHeaders(tc.cfg));
    http::Exchange x(Req("GET", tc.path));
    r.ServeHTTP(x);
    EXPECT_EQ(x.ResponseHeader("Content-Security-Policy"), tc.policy) << tc.path;
  }
}

// ---- recovery ----

TEST(Recovery, EscapedExceptionIsAnswered500AndServingGoesOn) {
  Chain c;
  auto x = c.Get("/boom", {{"X-Request-ID", "req-1"}});
  EXPECT_EQ(x->ResponseStatus(), 500);
  EXPECT_EQ(x->ResponseHeader("Content-Type"), "application/json; charset=utf-8");
  // The envelope's keys come in sorted order. The operation and request id are present because the
  // request logger ran earlier in the chain.
  EXPECT_EQ(x->ResponseBody(),
            R"({"success":false,"error":{"message":"An unexpected error occurred: kaboom \u003c1\u003e",)"
            R"("operation":"GET /boom","request_id":"req-1","type":"internal_error"}})");
  // Headers set on the way in stay on the answer.
  EXPECT_EQ(x->ResponseHeader("X-Request-ID"), "req-1");
  EXPECT_EQ(x->ResponseHeader("X-Frame-Options"), "DENY");
  // Exactly one error is attached: the internal error that recovery added for the exception.
  ASSERT_EQ(x->Errors().size(), 1u);
  EXPECT_EQ(errors::GetErrorType(x->Errors()[0].err), "internal_error");

  auto logged = c.logs.With("Request error");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(Str(logged[0], "level"), "error");
  EXPECT_EQ(Str(logged[0], "error"), "An unexpected error occurred: kaboom <1>");

  // A later request on the same chain is served normally after the exception.
  auto next = c.Get("/v1/servers");
  EXPECT_EQ(next->ResponseStatus(), 200);
  EXPECT_EQ(next->ResponseBody(), R"({"data":[1],"success":true})");
}

TEST(Recovery, PartialAnswerIsReplaced) {
  Chain c;
  auto x = c.Get("/boom-after-write");
  EXPECT_EQ(x->ResponseStatus(), 500);
  EXPECT_NE(x->ResponseBody().find(R"("message":"An unexpected error occurred: half written")"), std::string::npos)
      << x->ResponseBody();
  // Nothing of the half-written body "partial" survives in the 500 answer.
  EXPECT_EQ(x->ResponseBody().find("partial"), std::string::npos);
}

TEST(Recovery, FailureTexts) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    const char* text;
  };
  // How each thrown type becomes text: a std::exception gives what(), a string or C string gives
  // itself, an error value gives its message, an int gives its digits, and any other type gives
  // "unknown exception".
  const Case cases[] = {
      {"std::exception", [] { throw std::out_of_range("index 7"); }, "index 7"},
      {"string", [] { throw std::string("plain text"); }, "plain text"},
      {"C string", [] { throw "c text"; }, "c text"},
      {"error value", [] { throw errors::New("an error value"); }, "an error value"},
      {"number", [] { throw 42; }, "42"},
      {"anything else", [] { throw 1.5f; }, "unknown exception"},
  };
  for (const auto& tc : cases) {
    http::SetDebugMode(false);
    http::Router r;
    r.Use(middleware::Recovery({}));
    // There is no request logger here, so the envelope has neither "operation" nor "request_id".
    r.Use(middleware::ErrorHandler({}));
    r.GET("/x", [&](http::Exchange&) { tc.raise(); });
    http::Exchange x(Req("GET", "/x"));
    r.ServeHTTP(x);
    EXPECT_EQ(x.ResponseStatus(), 500) << tc.name;
    EXPECT_EQ(x.ResponseBody(), std::string(R"({"success":false,"error":{"message":"An unexpected error occurred: )") +
                                    tc.text + R"(","type":"internal_error"}})")
        << tc.name;
  }
}

TEST(Recovery, WithoutErrorHandlerStillAnswers) {
  http::SetDebugMode(false);
  http::Router r;
  r.Use(middleware::Recovery({}));
  r.GET("/x", [](http::Exchange&) -> void { throw std::runtime_error("early"); });
  http::Exchange x(Req("GET", "/x"));
  r.ServeHTTP(x);
  EXPECT_EQ(x.ResponseStatus(), 500);
  // Without the error handler, recovery writes the same envelope on its own.
  EXPECT_EQ(x.ResponseBody(),
            R"({"success":false,"error":{"message":"An unexpected error occurred: early","type":"internal_error"}})");
}

TEST(Recovery, CustomHandlerAndBrokenPipe) {
  http::SetDebugMode(false);
  int custom = 0;
  http::Router r;
  // The custom handler is called for all three throws, which makes the count 3. It answers only
  // the logic_error (418, with no error attached). For the other two it returns false, so the
  // broken-pipe handling takes over.
  r.Use(middleware::Recovery({.HandleBrokenPipe = true,
                              .CustomRecoveryHandler = [&](http::Exchange& x, std::exception_ptr p) {
                                ++custom;
                                try {
                                  std::rethrow_exception(p);
                                } catch (const std::logic_error&) {
                                  x.AbortWithStatus(418);
                                  return true;
                                } catch (...) {
                                  return false;
                                }
                              }}));
  r.Use(middleware::ErrorHandler({}));
  r.GET("/custom", [](http::Exchange&) -> void { throw std::logic_error("mine"); });
  r.GET("/pipe", [](http::Exchange&) -> void {
    throw std::system_error(std::make_error_code(std::errc::broken_pipe), "write tcp");
  });
  r.GET("/reset", [](http::Exchange&) -> void {
    throw std::system_error(std::make_error_code(std::errc::connection_reset), "read tcp");
  });

  http::Exchange a(Req("GET", "/custom"));
  r.ServeHTTP(a);
  EXPECT_EQ(a.ResponseStatus(), 418);
  EXPECT_TRUE(a.Errors().empty());

  for (const char* target : {"/pipe", "/reset"}) {
    http::Exchange b(Req("GET", target));
    r.ServeHTTP(b);
    // EPIPE and ECONNRESET are handled alike: nothing is written, and "broken pipe" is attached.
    EXPECT_FALSE(b.Written()) << target;  // the client is gone: nothing is answered
    ASSERT_EQ(b.Errors().size(), 1u) << target;
    EXPECT_EQ(b.Errors()[0].err.message(), "broken pipe") << target;
  }
  EXPECT_EQ(custom, 3);

  // Off (the registry's setting): a broken pipe is an ordinary failure.
  http::Router plain;
  plain.Use(middleware::Recovery({}));
  plain.GET("/pipe", [](http::Exchange&) -> void {
    throw std::system_error(std::make_error_code(std::errc::broken_pipe), "write tcp");
  });
  // With HandleBrokenPipe off, the same EPIPE becomes a 500 answer.
  http::Exchange d(Req("GET", "/pipe"));
  plain.ServeHTTP(d);
  EXPECT_EQ(d.ResponseStatus(), 500);
}

// ---- request log ----

TEST(RequestLogger, RequestIDKeptOrGeneratedAndEchoed) {
  Chain c;
  // The header name is sent in lower case and is still found. The kept id is echoed in the answer
  // and stored for later steps.
  auto kept = c.Get("/v1/missing", {{"x-request-id", "abc-123"}});
  EXPECT_EQ(kept->ResponseHeader("X-Request-ID"), "abc-123");
  EXPECT_EQ(middleware::GetRequestID(*kept), "abc-123");
  auto done = c.logs.With("Request completed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(Str(done[0], "request_id"), "abc-123");

  auto made = c.Get("/v1/servers");
  const std::string id(made->ResponseHeader("X-Request-ID"));
  // A generated id must be a version 4 UUID: the version digit is 4 and the variant digit is one
  // of 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  EXPECT_NE(middleware::NewRequestID(), middleware::NewRequestID());

  // Every line of a request carries its id, the error line too.
  c.Get("/attach", {{"X-Request-ID", "req-err"}});
  auto errLine = c.logs.With("Request error");
  ASSERT_EQ(errLine.size(), 1u);
  EXPECT_EQ(Str(errLine[0], "request_id"), "req-err");
  EXPECT_EQ(Str(c.logs.With("Request completed").back(), "request_id"), "req-err");
}

TEST(RequestLogger, CompletedLineFieldsInOrder) {
  Chain c;
  // The path carries a query, and the remote address is an IPv6 address in brackets with a port.
  auto x = c.Serve(Req("GET", "/v1/missing?page=2&x=%20", {{"User-Agent", "probe/1"}, {"X-Request-ID", "r1"}},
                       "[2001:db8::1]:5000"));
  ASSERT_EQ(x->ResponseStatus(), 404);
  auto done = c.logs.With("Request completed");
  ASSERT_EQ(done.size(), 1u);
  const auto& rec = done[0];
  EXPECT_EQ(Str(rec, "level"), "info");
  // The field order is fixed, and "query" comes last when present.
  EXPECT_EQ(FieldKeys(rec), (std::vector<std::string>{"request_id", "method", "path", "status", "latency",
                                                      "response_size", "remote_addr", "user_agent", "query"}));
  EXPECT_EQ(Str(rec, "method"), "GET");
  EXPECT_EQ(Str(rec, "path"), "/v1/missing");
  EXPECT_EQ(rec.obj.at("status").to_number<int>(), 404);
  EXPECT_EQ(rec.obj.at("response_size").to_number<int64_t>(), static_cast<int64_t>(x->ResponseBody().size()));
  // The brackets and port are stripped from the remote address, and the query is logged raw, with
  // %20 left as it is.
  EXPECT_EQ(Str(rec, "remote_addr"), "2001:db8::1");
  EXPECT_EQ(Str(rec, "user_agent"), "probe/1");
  EXPECT_EQ(Str(rec, "query"), "page=2&x=%20");

  // No query: no "query" field. Nothing written by the chain (unknown path): size -1.
  c.Get("/not/a/route");
  const auto miss = c.logs.With("Request completed").back();
  EXPECT_EQ(miss.obj.if_contains("query"), nullptr);
  EXPECT_EQ(miss.obj.at("status").to_number<int>(), 404);
  EXPECT_EQ(miss.obj.at("response_size").to_number<int64_t>(), -1);
}

TEST(RequestLogger, SkipPathsGetNothing) {
  Chain c;
  // The id sent with the request is neither echoed nor stored, and the whole chain logs nothing
  // for a skip path.
  auto x = c.Get("/health", {{"X-Request-ID", "probe"}});
  EXPECT_EQ(x->ResponseBody(), "OK");
  EXPECT_EQ(x->ResponseHeader("X-Request-ID"), "");
  EXPECT_TRUE(x->Keys().empty() || middleware::GetRequestID(*x).empty());
  EXPECT_EQ(middleware::GetRequestLogger(*x), nullptr);
  EXPECT_TRUE(c.logs.Lines().empty());
}

TEST(RequestLogger, EntriesForLaterSteps) {
  LogCapture logs;
  http::SetDebugMode(false);
  http::Router r;
  // Here RequestLogger runs alone and has no skip paths.
  r.Use(middleware::RequestLogger({.Logger = logs.log}));
  std::string seenID, seenOp;
  bool haveStart = false, haveLogger = false;
  r.POST("/v1/servers/:id", [&](http::Exchange& x) {
    seenID = middleware::GetRequestID(x);
    seenOp = middleware::GetOperation(x);
    haveStart = x.Get<text::Time>(middleware::KeyRequestStartTime) != nullptr;
    if (const auto* l = middleware::GetRequestLogger(x)) {
      haveLogger = true;
      l->Info("inside");
    }
  });
  // The operation is the method, a space and the decoded path, so "a%20b" becomes "a b".
  http::Exchange x(Req("POST", "/v1/servers/a%20b", {{"X-Request-ID", "rid"}}));
  r.ServeHTTP(x);
  EXPECT_EQ(seenID, "rid");
  EXPECT_EQ(seenOp, "POST /v1/servers/a b");
  EXPECT_TRUE(haveStart);
  EXPECT_TRUE(haveLogger);
  ASSERT_EQ(logs.With("inside").size(), 1u);
  EXPECT_EQ(Str(logs.With("inside")[0], "request_id"), "rid");

  // Entries of the wrong type read as absent.
  http::Exchange y(Req("GET", "/"));
  y.Set("request_id", 5);
  y.Set("request_logger", std::string("not a logger"));
  EXPECT_EQ(middleware::GetRequestID(y), "");
  EXPECT_EQ(middleware::GetOperation(y), "");
  EXPECT_EQ(middleware::GetRequestLogger(y), nullptr);
}

// ---- error handler ----

TEST(ErrorHandler, AttachedErrorInProductionAndDebug) {
  {
    Chain prod(false);
    auto x = prod.Get("/attach", {{"X-Request-ID", "r-9"}, {"User-Agent", "ua"}});
    EXPECT_EQ(x->ResponseStatus(), 400);
    // A validation error gives 400 and includes its field errors. The id comes from the request,
    // and the operation from the request logger.
    EXPECT_EQ(x->ResponseBody(),
              R"({"success":false,"error":{"field_errors":{"name":"Name is required"},"message":"Validation failed",)"
              R"("operation":"GET /attach","request_id":"r-9","type":"validation_error"}})");
    auto logged = prod.logs.With("Request error");
    ASSERT_EQ(logged.size(), 1u);
    // "request_id" appears twice: first the one bound to the request logger, then the error
    // handler's own field near the end.
    EXPECT_EQ(FieldKeys(logged[0]),
              (std::vector<std::string>{"request_id", "error_type", "error", "status_code", "method", "path", "operation",
                                        "client_ip", "duration_ms", "user_agent", "request_id", "trace_id"}));
    EXPECT_EQ(Str(logged[0], "error_type"), "validation_error");
    EXPECT_EQ(logged[0].obj.at("status_code").to_number<int>(), 400);
    // No remote address is passed to Req here, so the client IP is Req's default.
    EXPECT_EQ(Str(logged[0], "client_ip"), "192.0.2.10");
  }
  {
    // In debug mode the envelope adds a non-empty call stack.
    Chain debug(true);
    auto x = debug.Get("/attach");
    auto body = json::Parse(x->ResponseBody());
    ASSERT_TRUE(body.has_value());
    const auto& err = body->as_object().at("error").as_object();
    ASSERT_NE(err.if_contains("stack"), nullptr);
    EXPECT_FALSE(err.at("stack").as_string().empty());
  }
}

TEST(ErrorHandler, MessageDetailsAndTrace) {
  // The cause is appended to the message, which gives "Server exists: duplicate key" wherever the
  // full text is shown.
  errors::AppError withDetails{.Type = "conflict", .Message = "Server exists", .Details = json::Value("v1.0"),
                               .Cause = errors::New("duplicate key")};
  const errors::Error err = errors::ToError(withDetails);
  struct Case {
    const char* name;
    middleware::ErrorHandlerConfig cfg;
    const char* message;
    bool details;
    bool stack;
  };
  // DefaultMessage replaces the text only outside debug mode. Debug mode also adds details and the
  // stack.
  const Case cases[] = {
      {"production", {}, "Server exists: duplicate key", false, false},
      {"production with default message", {.DefaultMessage = "Something went wrong"}, "Something went wrong", false,
       false},
      {"debug ignores default message", {.Debug = true, .DefaultMessage = "Something went wrong"},
       "Server exists: duplicate key", true, true},
  };
  // The span is placed in the exchange's context, and the envelope's "trace_id" is read from it.
  ctx::SpanContext span;
  span.traceId = {0x4b, 0xf9, 0x2f, 0x35, 0x77, 0xb3, 0x4d, 0xa6, 0xa3, 0xce, 0x92, 0x9d, 0x0e, 0x0e, 0x47, 0x36};
  span.spanId = {0, 0xf0, 0x67, 0xaa, 0x0b, 0xa9, 0x02, 0xb7};
  for (const auto& tc : cases) {
    http::SetDebugMode(false);
    http::Router r;
    r.Use(middleware::ErrorHandler(tc.cfg));
    // Two errors are attached. Only the first is answered, so the conflict gives 409 and "second"
    // is ignored.
    r.GET("/x", [&](http::Exchange& x) { x.AddError(err); x.AddError(errors::New("second")); });
    http::Exchange x(Req("GET", "/x"), ctx::Context::Background().WithValue<ctx::SpanKey>(span));
    r.ServeHTTP(x);
    EXPECT_EQ(x.ResponseStatus(), 409) << tc.name;
    auto body = json::Parse(x.ResponseBody());
    ASSERT_TRUE(body.has_value()) << tc.name;
    const auto& e = body->as_object().at("error").as_object();
    EXPECT_EQ(e.at("message").as_string(), tc.message) << tc.name;
    EXPECT_EQ(e.at("type").as_string(), "conflict") << tc.name;
    EXPECT_EQ(e.at("trace_id").as_string(), "4bf92f3577b34da6a3ce929d0e0e4736") << tc.name;
    EXPECT_EQ(e.if_contains("details") != nullptr, tc.details) << tc.name;
    EXPECT_EQ(e.if_contains("stack") != nullptr, tc.stack) << tc.name;
    // No request logger runs in this router, so no "request_id" is included.
    EXPECT_EQ(e.if_contains("request_id"), nullptr) << tc.name;  // no request log step here
  }
}

TEST(ErrorHandler, NoErrorWrittenAnswerAndCustomHandler) {
  http::SetDebugMode(false);
  LogCapture logs;
  http::Router r;
  r.Use(middleware::ErrorHandler({.CustomErrorHandler =
                                      [](http::Exchange& x, const errors::Error& err) {
                                        // Only errors with the text "custom" are answered here.
                                        // Any other error returns false and takes the normal path.
                                        if (err.message() != "custom") return false;
                                        x.String(503, "handled");
                                        return true;
                                      },
                                  .Logger = logs.log}));
  r.GET("/ok", [](http::Exchange& x) { errors::RespondError(x, errors::NewNotFoundError("Server")); });
  r.GET("/written", [](http::Exchange& x) {
    x.String(200, "done");
    x.AddError(errors::New("write failed"));
  });
  r.GET("/custom", [](http::Exchange& x) { x.AddError(errors::New("custom")); });

  http::Exchange ok(Req("GET", "/ok"));
  r.ServeHTTP(ok);
  // RespondError writes its own body, in a different key order, and attaches no error, so the
  // error handler has nothing to answer.
  EXPECT_EQ(ok.ResponseStatus(), 404);  // RespondError attaches nothing: answered once
  EXPECT_EQ(ok.ResponseBody(), R"({"error":{"message":"Server not found","type":"not_found"},"success":false})");

  http::Exchange written(Req("GET", "/written"));
  r.ServeHTTP(written);
  // The answer already written stays as it is. The attached error is still logged once.
  EXPECT_EQ(written.ResponseStatus(), 200);
  EXPECT_EQ(written.ResponseBody(), "done");
  EXPECT_EQ(logs.With("Request error").size(), 1u);

  http::Exchange custom(Req("GET", "/custom"));
  r.ServeHTTP(custom);
  EXPECT_EQ(custom.ResponseStatus(), 503);
  EXPECT_EQ(custom.ResponseBody(), "handled");
  // The count stays at 1 because the custom handler answered and no new error line was logged.
  EXPECT_EQ(logs.With("Request error").size(), 1u);  // the custom handler answered and logged nothing
}

}  // namespace
