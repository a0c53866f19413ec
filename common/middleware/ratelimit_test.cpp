/*
 * Tests the token bucket arithmetic at fixed instants, so nothing sleeps. They also check the
 * limiter's defaults and retry_after text, and run the middleware through a router on a fake clock
 * to check responses and log records. Further cases cover skip paths, emptying the client table at
 * its limit, and concurrent first requests from one client.
 */
#include "common/middleware/ratelimit.hpp"

#include "common/http/router.hpp"
#include "common/middleware/testutil_test.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace {

using namespace std::chrono_literals;
using middleware::TokenBucket;
using middleware::testing::FieldKeys;
using middleware::testing::LogCapture;
using middleware::testing::Req;
using middleware::testing::Str;

TEST(RateLimiter, Defaults) {
  // An empty config takes the defaults: 60 per minute becomes a limit of 1.0 tokens a second.
  auto rl = middleware::NewRateLimiter({}, logger::Logger::Nop());
  EXPECT_DOUBLE_EQ(rl->Limit(), 1.0);
  EXPECT_EQ(rl->Burst(), 15);
  EXPECT_EQ(rl->MaxIPs(), 1000u);
  EXPECT_EQ(rl->SkipPaths(), (std::unordered_set<std::string>{"/health", "/ready"}));

  auto custom = middleware::NewRateLimiter(
      {.Enabled = false, .RequestsPerMinute = 120, .BurstSize = 30, .SkipPaths = {"/metrics"}}, logger::Logger::Nop());
  EXPECT_DOUBLE_EQ(custom->Limit(), 2.0);
  EXPECT_EQ(custom->Burst(), 30);
  EXPECT_EQ(custom->SkipPaths(), (std::unordered_set<std::string>{"/metrics"}));
}

TEST(TokenBucket, BurstThenRefill) {
  auto t0 = TokenBucket::Clock::time_point{} + 1000s;
  TokenBucket b(1.0, 15, t0);
  for (int i = 0; i < 15; ++i) EXPECT_TRUE(b.Allow(t0)) << i;
  EXPECT_FALSE(b.Allow(t0));
  // 999 ms at 1 token a second refills only 0.999 tokens, which is not enough.
  EXPECT_FALSE(b.Allow(t0 + 999ms));
  EXPECT_TRUE(b.Allow(t0 + 1s));
  EXPECT_FALSE(b.Allow(t0 + 1s));
  // Refill stops at the burst size.
  EXPECT_DOUBLE_EQ(b.Tokens(t0 + 1h), 15.0);
  // A clock that steps back does not add tokens.
  EXPECT_DOUBLE_EQ(b.Tokens(t0), 0.0);
}

TEST(TokenBucket, ReserveAndCancelLeaveTheBucketAsItWas) {
  auto t0 = TokenBucket::Clock::time_point{} + 1000s;
  // With burst 2 and both tokens spent at t0, the bucket holds 0.25 tokens at t0 + 250 ms.
  // Reserving makes it -0.75 with a 750 ms wait, and Cancel must restore the 0.25.
  TokenBucket b(1.0, 2, t0);
  ASSERT_TRUE(b.Allow(t0));
  ASSERT_TRUE(b.Allow(t0));
  auto at = t0 + 250ms;
  double before = b.Tokens(at);
  auto r = b.Reserve(at);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.wait, 750ms);
  EXPECT_LT(b.Tokens(at), 0.0);
  b.Cancel(r, at);
  EXPECT_DOUBLE_EQ(b.Tokens(at), before);
  // 0.25 restored plus 0.75 refilled by t0 + 1 s makes exactly one token.
  EXPECT_TRUE(b.Allow(t0 + 1s));  // the token comes at the time it would have without the reservation
}

TEST(RateLimiter, RetryAfterRounding) {
  struct Case {
    int perMinute;
    std::chrono::nanoseconds after;  // time since the bucket was emptied
    const char* want;
  };
  // With burst 1 and an empty bucket, the wait is (1 - elapsed × rate) / rate. At 24 per minute
  // (0.4 a second) and no elapsed time that is 2.5 s, printed as "2".
  const Case cases[] = {
      {60, 0s, "1"},         // wait 1 s
      {60, 400ms, "1"},      // 0.6 s rounds up
      {60, 500ms, "0"},      // 0.5 s: a half rounds to even
      {60, 600ms, "0"},      // 0.4 s
      {24, 0s, "2"},         // 2.5 s: a half rounds to even
      {30, 250ms, "2"},      // 1.875 s
      {-60, 0s, "9223372037"},  // no refill: the longest wait there is
  };
  for (const auto& tc : cases) {
    utils::FakeClock clock;
    const auto t0 = clock.Now();
    auto rl = middleware::NewRateLimiter({.RequestsPerMinute = tc.perMinute, .BurstSize = 1}, logger::Logger::Nop(),
                                         &clock);
    auto b = rl->getLimiter("10.0.0.1");
    ASSERT_TRUE(b->Allow(t0));
    clock.Advance(tc.after);
    const auto now = t0 + tc.after;
    double before = b->Tokens(now);
    EXPECT_EQ(rl->calculateRetryAfter(*b), tc.want) << tc.perMinute << " " << tc.after.count();
    // Computing retry_after must not spend a token.
    EXPECT_DOUBLE_EQ(b->Tokens(now), before);
  }
}

// A router with the limiter alone in front of two routes, on a clock the test moves.
struct Limited {
  LogCapture logs;
  utils::FakeClock clock;
  std::shared_ptr<middleware::RateLimiter> limiter;
  std::unique_ptr<http::Router> router;

  explicit Limited(middleware::RateLimiterConfig cfg = {}) {
    limiter = middleware::NewRateLimiter(cfg, logs.log, &clock);
    http::SetDebugMode(false);
    router = std::make_unique<http::Router>();
    // The limiter is installed before the routes, so it runs ahead of each handler.
    router->Use(limiter->Middleware());
    router->GET("/health", [](http::Exchange& x) { x.String(200, "OK"); });
    router->GET("/ready", [](http::Exchange& x) { x.String(200, "OK"); });
    router->GET("/v1/servers", [](http::Exchange& x) { x.String(200, "list"); });
  }
  // Builds a request from the given remote address, runs it through the router and returns the
  // status. It copies the body and headers out only when asked.
  int Get(std::string path, std::string remote = "192.0.2.1:1000", std::string* body = nullptr,
          http::HeaderList* headers = nullptr) {
    http::Exchange x(Req("GET", std::move(path), {}, std::move(remote)));
    router->ServeHTTP(x);
    if (body) *body = x.ResponseBody();
    if (headers) headers->assign(x.ResponseHeaders().begin(), x.ResponseHeaders().end());
    return x.ResponseStatus();
  }
};

TEST(RateLimiter, SixteenthRequestOfABurstIsRefused) {
  Limited l;
  for (int i = 0; i < 15; ++i) ASSERT_EQ(l.Get("/v1/servers"), 200) << i;
  std::string body;
  http::HeaderList headers;
  // ClientIP drops the port, so this request shares the first address's empty bucket.
  EXPECT_EQ(l.Get("/v1/servers", "192.0.2.1:2000", &body, &headers), 429);  // same address, other port
  EXPECT_EQ(body, R"({"error":"rate limit exceeded","retry_after":"1","success":false})");
  // The wait is reported only in the JSON body, never in a Retry-After header.
  for (const auto& h : headers) EXPECT_FALSE(http::HeaderNameEquals(h.name, "Retry-After"));

  auto warn = l.logs.With("Rate limit exceeded");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(Str(warn[0], "level"), "warn");
  EXPECT_EQ(FieldKeys(warn[0]), (std::vector<std::string>{"client_ip", "path"}));
  EXPECT_EQ(Str(warn[0], "client_ip"), "192.0.2.1");
  EXPECT_EQ(Str(warn[0], "path"), "/v1/servers");

  // Another client is not affected; one second later one more request gets through.
  EXPECT_EQ(l.Get("/v1/servers", "192.0.2.2:1000"), 200);
  // One second at 1 token a second gives exactly one more request.
  l.clock.Advance(1s);
  EXPECT_EQ(l.Get("/v1/servers"), 200);
  EXPECT_EQ(l.Get("/v1/servers"), 429);
}

TEST(RateLimiter, SkipPaths) {
  {
    Limited l;  // default skip list: the probes are never limited
    for (int i = 0; i < 40; ++i) ASSERT_EQ(l.Get("/health"), 200);
    for (int i = 0; i < 40; ++i) ASSERT_EQ(l.Get("/ready"), 200);
    // Probe paths are skipped before any bucket is made.
    EXPECT_EQ(l.limiter->Size(), 0u);
  }
  {
    Limited l({.SkipPaths = {"/metrics"}});  // the default applies only to an empty list
    for (int i = 0; i < 15; ++i) ASSERT_EQ(l.Get("/health"), 200);
    // Both probes now draw on the same client bucket, so after 15 requests /health and /ready are
    // both refused.
    EXPECT_EQ(l.Get("/health"), 429);
    EXPECT_EQ(l.Get("/ready"), 429);
  }
}

TEST(RateLimiter, TableIsEmptiedAtTheLimit) {
  LogCapture logs;
  auto rl = middleware::NewRateLimiter({}, logs.log);
  auto first = rl->getLimiter("10.0.0.0");
  ASSERT_TRUE(first->Allow(TokenBucket::Clock::now()));
  // i / 256 and i % 256 give 999 distinct keys, filling the table to exactly 1000.
  for (int i = 1; i < 1000; ++i) rl->getLimiter("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256));
  EXPECT_EQ(rl->Size(), 1000u);
  // A known key is found before the size check, so it never triggers a clear.
  EXPECT_EQ(rl->getLimiter("10.0.0.0"), first);  // a known client does not clear the table
  EXPECT_TRUE(logs.With("Rate limiter map cleared due to size limit").empty());

  // A new key with 1000 entries present empties the table and then inserts itself, leaving one
  // entry.
  rl->getLimiter("10.9.9.9");  // the 1001st client
  EXPECT_EQ(rl->Size(), 1u);
  auto cleared = logs.With("Rate limiter map cleared due to size limit");
  ASSERT_EQ(cleared.size(), 1u);
  EXPECT_EQ(Str(cleared[0], "level"), "warn");
  EXPECT_EQ(cleared[0].obj.at("max_ips").to_number<int>(), 1000);

  auto again = rl->getLimiter("10.0.0.0");  // starts again with a full bucket
  EXPECT_NE(again, first);
  // The old bucket is gone, so the same client starts again with all 15 tokens.
  EXPECT_DOUBLE_EQ(again->Tokens(TokenBucket::Clock::now()), 15.0);
}

TEST(RateLimiter, ConcurrentFirstRequestsShareOneBucket) {
  auto rl = middleware::NewRateLimiter({}, logger::Logger::Nop());
  std::vector<std::shared_ptr<TokenBucket>> got(8);
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < got.size(); ++i) threads.emplace_back([&, i] { got[i] = rl->getLimiter("203.0.113.5"); });
  }
  // The second lookup under the exclusive lock makes every racing thread receive the first bucket
  // created.
  for (const auto& b : got) EXPECT_EQ(b, got[0]);
  EXPECT_EQ(rl->Size(), 1u);
}

}  // namespace
