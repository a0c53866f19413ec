// Helpers shared by this module's tests: a handler over a given service with a test
// authentication step, in-process requests through the router, and captured log lines.
#pragma once

#include "common/http/exchange.hpp"
#include "common/json/json.hpp"
#include "common/logger/logger.hpp"
#include "common/middleware/auth.hpp"
#include "registry/handler/handler.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace handler::testing {

// A JSON logger at debug level whose records stay in memory.
struct LogCapture {
  std::shared_ptr<logger::MemorySink> sink = std::make_shared<logger::MemorySink>();
  logger::Logger log;

  LogCapture() {
    logger::Config cfg;
    cfg.Level = "debug";
    cfg.Environment = "test";
    auto l = logger::NewLoggerTo(false, cfg, sink);
    EXPECT_TRUE(l.has_value());
    if (l) log = *l;
  }

  // The records with this message, in order.
  std::vector<json::Object> With(std::string_view msg) const {
    std::vector<json::Object> out;
    for (const auto& rec : sink->Records()) {
      if (!rec.is_object()) continue;
      const auto* m = rec.as_object().if_contains("msg");
      if (m && m->is_string() && m->as_string() == msg) out.push_back(rec.as_object());
    }
    return out;
  }
  std::vector<std::string> Lines() const { return sink->Lines(); }
};

// The header that the test authentication step reads the caller's user id from.
inline constexpr std::string_view kTestUserHeader = "X-Test-User";

// Stands in for the authentication middleware: a request with X-Test-User gets a user
// with that id in its context, the way the real step puts one there; a request without
// it reaches the endpoint with no user.
inline http::Handler TestAuth() {
  return [](http::Exchange& c) {
    if (std::string_view id = c.GetHeader(kTestUserHeader); !id.empty()) {
      middleware::User u;
      u.ID = std::string(id);
      u.Username = "tester";
      c.SetContext(middleware::WithUser(c.Context(), u));
    }
    c.Next();
  };
}

// Server settings for tests: release mode, limits high enough that no test is throttled.
inline common::config::Server TestServerConfig(std::string basePath = "/v1") {
  common::config::Server cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = 0;
  cfg.BasePath = std::move(basePath);
  cfg.RateLimit.RequestsPerMinute = 6'000'000;
  cfg.RateLimit.BurstSize = 100'000;
  return cfg;
}

struct Response {
  int status = 0;
  std::string body;
  http::HeaderList headers;
  bool written = false;

  std::string header(std::string_view name) const {
    for (const auto& h : headers) {
      if (http::HeaderNameEquals(h.name, name)) return h.value;
    }
    return {};
  }
  // The body parsed as JSON (null when it does not parse).
  json::Value json() const {
    auto v = json::Parse(body);
    return v ? *v : json::Value();
  }
};

// One request through the router, in-process.
inline Response Serve(const http::Router& router, std::string method, std::string target, std::string body = {},
                      http::HeaderList headers = {}, ctx::Context c = ctx::Context::Background()) {
  http::Request req;
  req.method = std::move(method);
  req.target = std::move(target);
  req.body = std::move(body);
  req.headers = std::move(headers);
  req.remoteAddr = "127.0.0.1:40000";
  http::Exchange x(std::move(req), std::move(c));
  router.ServeHTTP(x);
  auto answered = x.ResponseHeaders();
  return Response{x.ResponseStatus(), x.ResponseBody(), http::HeaderList(answered.begin(), answered.end()),
                  x.Written()};
}

// The limits the registry's configuration gives the handler by default.
inline Options TestOptions() {
  Options o;
  o.MaxBodyBytes = std::size_t{4} << 20;
  o.RegistrySearch.Timeout = std::chrono::seconds(30);
  o.RegistrySearch.MaxBodyBytes = std::size_t{16} << 20;
  return o;
}

// Options whose outside search may reach loopback (where the tests' fake registries
// listen), forwarding the caller's Authorization to the given origins.
inline Options LoopbackSearch(std::vector<std::string> forwardTo = {}, Options o = TestOptions()) {
  o.RegistrySearch.Destinations = *httpclient::DestinationPolicy::Make({}, /*allowPrivate=*/true);
  for (const auto& origin : forwardTo) o.RegistrySearch.ForwardAuthorizationTo.push_back(*httpclient::ParseOrigin(origin));
  return o;
}

// The handler with its routes over svc, behind TestAuth.
struct TestHandler {
  LogCapture logs;
  std::unique_ptr<Handler> handler;

  explicit TestHandler(std::shared_ptr<service::RegistryService> svc, common::config::Server cfg = TestServerConfig(),
                       Options opts = LoopbackSearch()) {
    std::string base = cfg.BasePath;
    handler = NewHandler(std::move(svc), logs.log, std::move(cfg), opts);
    handler->SetupRoutes(*handler->Router, TestAuth(), base);
  }

  const http::Router& router() const { return *handler->Router; }

  // A request as an authenticated caller ("user-1") unless headers say otherwise.
  Response Do(std::string method, std::string target, std::string body = {},
              http::HeaderList headers = {{std::string(kTestUserHeader), "user-1"}}) const {
    return Serve(router(), std::move(method), std::move(target), std::move(body), std::move(headers));
  }
};

// A JSON string's text; other values in their JSON form.
inline std::string Str(const json::Value& v) {
  if (v.is_string()) return std::string(v.as_string());
  json::Writer w;
  w.Any(v);
  return w.str();
}

// The "error" object of an error envelope {"error":{...},"success":false}.
inline json::Object ErrorOf(const Response& r) {
  auto v = r.json();
  if (!v.is_object() || !v.as_object().contains("error") || !v.as_object().at("error").is_object()) {
    ADD_FAILURE() << "not an error envelope: " << r.body;
    return {};
  }
  EXPECT_EQ(v.as_object().at("success"), json::Value(false)) << r.body;
  return v.as_object().at("error").as_object();
}

}  // namespace handler::testing
