// The readiness state behind GET /ready: checks run on their own thread at most once a
// period whatever the probes do, a probe never waits on a check, and the reason names
// each failing dependency. The checks here stand in for PostgreSQL and Redis, whose own
// answers the end-to-end fault tests cover.
#include "registry/handler/readiness.hpp"
#include "registry/handler/testutil_test.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace handler {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;

using Check = std::function<errors::Status(const ctx::Context&)>;

// Polls until Current() satisfies want, or gives up after 10s.
template <class Want>
Readiness::State waitFor(const Readiness& r, Want want) {
  auto until = std::chrono::steady_clock::now() + 10s;
  auto s = r.Current();
  while (!want(s) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
    s = r.Current();
  }
  return s;
}

TEST(Readiness, ProbesCostNoChecksAndChecksRunOncePerPeriod) {
  std::atomic<int> checks{0};
  Check counted = [&](const ctx::Context&) -> errors::Status {
    ++checks;
    return {};
  };
  Readiness r({{"database", counted}, {"redis", counted}}, logger::Logger::Nop(), {.Period = 100ms, .Timeout = 1s});
  EXPECT_FALSE(r.Current().Ready);
  EXPECT_EQ(r.Current().Reason, "readiness not checked yet");

  auto start = std::chrono::steady_clock::now();
  r.Start();
  EXPECT_EQ(checks, 2) << "the first round runs before Start returns";
  // A burst of probes from several threads for a while.
  std::atomic<int> notReady{0};
  std::vector<std::thread> probes;
  for (int t = 0; t < 4; ++t) {
    probes.emplace_back([&] {
      while (std::chrono::steady_clock::now() - start < 450ms) {
        if (!r.Current().Ready) ++notReady;
      }
    });
  }
  for (auto& p : probes) p.join();
  r.Stop();
  auto elapsed = std::chrono::steady_clock::now() - start;
  const int rounds = checks / 2;
  EXPECT_EQ(notReady, 0);
  EXPECT_GE(rounds, 1);
  // At most one round per started period.
  EXPECT_LE(rounds, 1 + static_cast<int>(elapsed / 100ms)) << rounds << " rounds in " << (elapsed / 1ms) << "ms";

  // Stopped: no more rounds, the last state stays.
  const int after = checks;
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(checks, after);
  EXPECT_TRUE(r.Current().Ready);
}

TEST(Readiness, ReasonNamesEachFailingDependencyAndChangesAreLoggedOnce) {
  std::atomic<bool> dbDown{false}, redisDown{false};
  auto failing = [](std::atomic<bool>& down, std::string why) -> Check {
    return [&down, why](const ctx::Context&) -> errors::Status {
      if (down) return errors::Fail(errors::New(why));
      return {};
    };
  };
  LogCapture logs;
  Readiness r({{"database", failing(dbDown, "failed to connect: connection refused\n\tIs the server running?")},
               {"redis", failing(redisDown, "redis: connection refused")}},
              logs.log, {.Period = 10ms, .Timeout = 1s});
  r.Start();
  ASSERT_TRUE(r.Current().Ready);
  EXPECT_EQ(r.Current().Reason, "");

  struct Step {
    bool db, redis;
    std::string reason;
  };
  const std::vector<Step> steps = {
      {true, false, "database unavailable: failed to connect: connection refused"},
      {true, true, "database unavailable: failed to connect: connection refused; redis unavailable: redis: connection refused"},
      {false, true, "redis unavailable: redis: connection refused"},
      {false, false, ""},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.reason);
    dbDown = s.db;
    redisDown = s.redis;
    auto got = waitFor(r, [&](const Readiness::State& st) { return st.Reason == s.reason; });
    EXPECT_EQ(got.Reason, s.reason);
    EXPECT_EQ(got.Ready, s.reason.empty());
  }
  // Let a few more rounds pass in the final state: nothing more is logged.
  std::this_thread::sleep_for(50ms);
  r.Stop();

  auto deps = [&](const std::string& msg) {
    std::vector<std::string> out;
    for (const auto& rec : logs.With(msg)) out.push_back(testing::Str(rec.at("dependency")));
    return out;
  };
  EXPECT_THAT(deps("Readiness check failed"), ::testing::ElementsAre("database", "redis"));
  EXPECT_THAT(deps("Readiness check passed again"), ::testing::ElementsAre("database", "redis"));
  auto failed = logs.With("Readiness check failed");
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(testing::Str(failed[0].at("error")), "failed to connect: connection refused\n\tIs the server running?");
}

// A dependency that hangs: probes keep their answer meanwhile, the check gives up at its
// timeout and the state says so, and Stop cuts a hanging check short.
TEST(Readiness, HangingCheckNeverHoldsAProbe) {
  std::atomic<bool> hang{false};
  std::atomic<int> inCheck{0};
  Check check = [&](const ctx::Context& c) -> errors::Status {
    if (!hang) return {};
    ++inCheck;
    c.WaitDone();
    return errors::Fail(*c.Err());
  };
  {
    Readiness r({{"database", check}}, logger::Logger::Nop(), {.Period = 10ms, .Timeout = 300ms});
    r.Start();
    hang = true;
    // While the check hangs, the probe answers the previous state at once.
    while (inCheck == 0) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(r.Current().Ready);
    auto got = waitFor(r, [](const Readiness::State& s) { return !s.Ready; });
    EXPECT_EQ(got.Reason, "database unavailable: context deadline exceeded");
  }
  {
    Readiness r({{"database", check}}, logger::Logger::Nop(), {.Period = 10ms, .Timeout = 1h});
    hang = false;
    r.Start();
    hang = true;
    inCheck = 0;
    while (inCheck == 0) std::this_thread::sleep_for(1ms);
    r.Stop();  // returns although the check would wait an hour
    EXPECT_TRUE(r.Current().Ready) << "a check cut short by Stop says nothing about the dependency";
  }
}

TEST(Readiness, ShortReasonKeepsTheFirstLineUpTo200Bytes) {
  EXPECT_EQ(Readiness::ShortReason("one\ntwo"), "one");
  EXPECT_EQ(Readiness::ShortReason("one\r\ntwo"), "one");
  EXPECT_EQ(Readiness::ShortReason(std::string(300, 'x')), std::string(200, 'x'));
  // Never half a character: "é" is two bytes, the cut falls inside the 100th.
  std::string accents;
  for (int i = 0; i < 150; ++i) accents += "\xc3\xa9";
  std::string cut = Readiness::ShortReason("x" + accents);
  EXPECT_EQ(cut, "x" + accents.substr(0, 198));
}

}  // namespace
}  // namespace handler
