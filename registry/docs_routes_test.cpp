// The API document and the router describe the same API: every route registered under
// the base path is documented, and every documented operation is registered. The
// handler is built without a service: no request is sent.
#include "registry/docs/docs.hpp"
#include "registry/handler/handler.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

TEST(DocsRoutes, DocumentAndRouterAgreeOnTheAPI) {
  common::config::Server cfg;
  cfg.Host = "127.0.0.1";
  auto h = handler::NewHandler(nullptr, logger::Logger::Nop(), cfg);
  h->SetupRoutes(*h->Router, [](http::Exchange&) {}, "/v1");

  std::set<std::string> routed;
  for (const auto& r : h->Router->Routes()) {
    if (r.path.starts_with("/v1/") || r.path == "/v1") routed.insert(r.method + " " + r.path);
  }

  auto documented = docs::DocumentedRoutes();
  ASSERT_TRUE(documented) << documented.error().message();
  std::set<std::string> described;
  for (const auto& d : *documented) {
    if (d.routePattern.starts_with("/v1/") || d.routePattern == "/v1") {
      EXPECT_TRUE(described.insert(d.method + " " + d.routePattern).second) << "documented twice: " << d.path;
    }
  }

  ASSERT_FALSE(routed.empty());
  for (const auto& r : routed) EXPECT_TRUE(described.contains(r)) << "routed but not documented: " << r;
  for (const auto& d : described) EXPECT_TRUE(routed.contains(d)) << "documented but not routed: " << d;
  EXPECT_TRUE(routed.contains("GET /v1/servers/:serverId"));
}

}  // namespace
