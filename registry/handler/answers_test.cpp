// The helpers shared by the endpoints.
#include "registry/handler/internal.hpp"
#include "registry/handler/testutil_test.hpp"

#include <gtest/gtest.h>

namespace handler {
namespace {

constexpr const char* kID = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

TEST(ServerIDParam, ParsesThePathParameterAndTellsAMissingOneApart) {
  struct Case {
    std::string target;
    std::string want;  // the canonical id, or the error's text
    bool ok, missing;
  };
  const std::vector<Case> cases = {
      {"/s/6BA7B810-9DAD-11D1-80B4-00C04FD430C8", kID, true, false},
      {"/s/{6ba7b810-9dad-11d1-80b4-00c04fd430c8}", kID, true, false},
      {"/s/abc", "invalid UUID length: 3", false, false},
      {"/s", "invalid UUID length: 0", false, true},  // no parameter at all
  };
  http::Router router;
  std::optional<errors::Result<model::UUID>> got;
  auto record = [&got](http::Exchange& x) { got = detail::serverIDParam(x); };
  router.GET("/s/:serverId", record);
  router.GET("/s", record);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    got.reset();
    testing::Serve(router, "GET", c.target);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ((*got)->String(), c.want);
      continue;
    }
    EXPECT_EQ(got->error().message(), c.want);
    EXPECT_EQ(errors::Is(got->error(), detail::ErrServerIDMissing), c.missing);
  }
}

}  // namespace
}  // namespace handler
