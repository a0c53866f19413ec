/*
 * Tests RetryWithBackoff, mostly on a FakeClock, so the exact probe times and wait lengths can be
 * asserted without sleeping. A Recorder turns a scripted answer function into a Check that logs
 * the fake elapsed time at each probe, and clock.Waits() gives the requested wait lengths. The
 * expected vectors follow the default options: a 3 minute budget, a 10 second attempt timeout, and
 * waits of 2s doubling up to 30s. Two cases use the real clock with small budgets to show that
 * real deadlines and caller cancellation end the loop promptly.
 */
#include "common/utils/retry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// A sentinel error, so tests can check with errors::Is that the probe's error stays in the
// returned chain.
const errors::Error ErrRefused = errors::New("connection refused");

// Records when (on the fake clock) each probe ran; answers with ready(attempt start).
struct Recorder {
  // Held by reference: it must outlive the Recorder and be the same clock passed in the options.
  utils::FakeClock& clock;
  std::function<errors::Status(const ctx::Context&, nanoseconds)> answer;
  std::vector<nanoseconds> attempts;

  utils::Check check() {
    return [this](const ctx::Context& c) {
      // Read at the start of the probe, before answer can advance the clock.
      attempts.push_back(clock.Elapsed());
      return answer(c, clock.Elapsed());
    };
  }
};

// Defaults apart from the clock, so the standard budget and delays apply.
utils::RetryOptions fakeOptions(utils::FakeClock& clock) {
  utils::RetryOptions o;
  o.clock = &clock;
  return o;
}

TEST(RetryWithBackoff, FirstProbeSucceedsWithoutWaiting) {
  utils::FakeClock clock;
  Recorder r{clock, [](const ctx::Context&, nanoseconds) { return errors::Status{}; }, {}};
  auto st = utils::RetryWithBackoff(ctx::Context::Background(), "Redis", r.check(), fakeOptions(clock));
  ASSERT_TRUE(st) << st.error().message();
  // A single probe at time zero, and no wait is recorded.
  EXPECT_EQ(r.attempts, std::vector<nanoseconds>{0s});
  EXPECT_TRUE(clock.Waits().empty());
}

TEST(RetryWithBackoff, ReadyAfterFiveSecondsSucceedsOnTheThirdAttempt) {
  utils::FakeClock clock;
  Recorder r{clock,
             [](const ctx::Context&, nanoseconds at) -> errors::Status {
               if (at < 5s) return errors::Fail(ErrRefused);
               return {};
             },
             {}};
  auto st = utils::RetryWithBackoff(ctx::Context::Background(), "PostgreSQL", r.check(), fakeOptions(clock));
  ASSERT_TRUE(st) << st.error().message();
  // The probes at 0s and 2s fail because they are before 5s. The one at 6s, after waits of 2s and
  // 4s, succeeds.
  EXPECT_EQ(r.attempts, (std::vector<nanoseconds>{0s, 2s, 6s}));
  EXPECT_EQ(clock.Waits(), (std::vector<nanoseconds>{2s, 4s}));
}

TEST(RetryWithBackoff, NeverReadyGivesUpAfterThreeMinutesWithTheLastError) {
  utils::FakeClock clock;
  int n = 0;
  errors::Error last = ErrRefused;
  Recorder r{clock,
             [&](const ctx::Context&, nanoseconds) -> errors::Status {
               last = errors::Errorf("failed to connect: attempt {}: {}", ++n, ErrRefused);
               return errors::Fail(last);
             },
             {}};
  auto st = utils::RetryWithBackoff(ctx::Context::Background(), "Redis", r.check(), fakeOptions(clock));
  ASSERT_FALSE(st);
  // 0, +2 = 2, +4 = 6, +8 = 14, +16 = 30, then +30 each time up to 150. The ninth wait is recorded
  // as 30s but ends with the budget at 180s.
  EXPECT_EQ(r.attempts, (std::vector<nanoseconds>{0s, 2s, 6s, 14s, 30s, 60s, 90s, 120s, 150s}));
  EXPECT_EQ(clock.Waits(), (std::vector<nanoseconds>{2s, 4s, 8s, 16s, 30s, 30s, 30s, 30s, 30s}));
  // The 180s elapsed time prints as "3m0s", and the last error's full text is kept.
  EXPECT_EQ(st.error().message(),
            "Redis not available after 3m0s (last error: failed to connect: attempt 9: connection refused)");
  // Both the wrapped error and its underlying cause stay reachable.
  EXPECT_TRUE(errors::Is(st.error(), last));
  EXPECT_TRUE(errors::Is(st.error(), ErrRefused));
}

TEST(RetryWithBackoff, WaitsStartWhenTheProbeEnds) {
  // Each probe takes 3s: attempts at 0, 3+2, 8+4, 15+8 ... and the budget still holds.
  utils::FakeClock clock;
  Recorder r{clock,
             [&](const ctx::Context&, nanoseconds) -> errors::Status {
               // Advancing inside the probe models a probe that takes 3s, so each wait starts only
               // after it ends.
               clock.Advance(3s);
               return errors::Fail(ErrRefused);
             },
             {}};
  auto st = utils::RetryWithBackoff(ctx::Context::Background(), "Redis", r.check(), fakeOptions(clock));
  ASSERT_FALSE(st);
  // 0, 3+2 = 5, 8+4 = 12, 15+8 = 23, 26+16 = 42, 45+30 = 75, 108, 141, 174. The wait after 177s is
  // cut by the budget at 180s.
  EXPECT_EQ(r.attempts, (std::vector<nanoseconds>{0s, 5s, 12s, 23s, 42s, 75s, 108s, 141s, 174s}));
  EXPECT_EQ(st.error().message(), "Redis not available after 3m0s (last error: connection refused)");
}

// A failure that no wait can cure ends the loop at the probe that met it, whether that is
// the first probe or a later one; the caller still sees the probe's own text and error.
TEST(RetryWithBackoff, PermanentFailureEndsTheWaitAtOnce) {
  const errors::Error untrusted = errors::New("SSL error: certificate verify failed");
  struct Case {
    int permanentFrom;  // the attempt (0-based) whose failure is permanent
    std::vector<nanoseconds> attempts, waits;
    std::string message;
  };
  const std::vector<Case> cases = {
      {0, {0s}, {}, "PostgreSQL not available after 0s (last error: failed to connect: SSL error: certificate verify failed)"},
      {2, {0s, 2s, 6s}, {2s, 4s}, "PostgreSQL not available after 6s (last error: failed to connect: SSL error: certificate verify failed)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.permanentFrom);
    utils::FakeClock clock;
    int n = 0;
    Recorder r{clock,
               [&](const ctx::Context&, nanoseconds) -> errors::Status {
                 // n counts calls, and probes before permanentFrom fail with a retryable error.
                 if (n++ < tc.permanentFrom) return errors::Fail(ErrRefused);
                 return errors::Fail(utils::Permanent(errors::Errorf("failed to connect: {}", untrusted)));
               },
               {}};
    auto st = utils::RetryWithBackoff(ctx::Context::Background(), "PostgreSQL", r.check(), fakeOptions(clock));
    ASSERT_FALSE(st);
    EXPECT_EQ(r.attempts, tc.attempts);
    // No wait follows the permanent failure.
    EXPECT_EQ(clock.Waits(), tc.waits);
    EXPECT_EQ(st.error().message(), tc.message);
    EXPECT_TRUE(errors::Is(st.error(), untrusted));
    // The returned error still carries the permanent mark as well as the certificate error.
    EXPECT_TRUE(errors::Is(st.error(), utils::ErrPermanent));
  }
}

TEST(RetryWithBackoff, HangingProbeIsCutOffByItsAttemptDeadline) {
  utils::FakeClock clock;
  std::vector<bool> sawDone;
  Recorder r{clock,
             [&](const ctx::Context& c, nanoseconds at) -> errors::Status {
               // Only the first probe hangs; every later one succeeds.
               if (at > 0s) return {};
               // Hangs until its context ends.
               sawDone.push_back(clock.WaitUntil(c, clock.Now() + 1h));
               // c.Err is only dereferenced after the context has ended, so it holds a value.
               return errors::Fail(errors::Errorf("failed to connect: {}", *c.Err()));
             },
             {}};
  auto st = utils::RetryWithBackoff(ctx::Context::Background(), "PostgreSQL", r.check(), fakeOptions(clock));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(sawDone, std::vector<bool>{true});
  // Cut at 10s, then the first wait of 2s.
  EXPECT_EQ(r.attempts, (std::vector<nanoseconds>{0s, 12s}));
}

TEST(RetryWithBackoff, HangingProbeOnTheRealClock) {
  // The same with real time and a small budget: every probe ends at its own deadline.
  utils::RetryOptions o;
  // 400ms budget, 50ms per probe, and waits of 20ms and then 40ms at the cap.
  o.MaxElapsed = 400ms;
  o.AttemptTimeout = 50ms;
  o.InitialDelay = 10ms;
  o.MaxDelay = 40ms;
  int probes = 0;
  auto start = std::chrono::steady_clock::now();
  auto st = utils::RetryWithBackoff(
      ctx::Context::Background(), "Redis",
      [&](const ctx::Context& c) -> errors::Status {
        ++probes;
        // Blocks until the attempt deadline or the budget ends the context.
        c.WaitDone();
        return errors::Fail(errors::Errorf("failed to connect: {}", *c.Err()));
      },
      o);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st);
  // Every context here ends by a real deadline, so the probe error wraps ErrDeadlineExceeded.
  EXPECT_TRUE(errors::Is(st.error(), ctx::ErrDeadlineExceeded)) << st.error().message();
  EXPECT_EQ(st.error().message().rfind("Redis not available after ", 0), 0u);
  EXPECT_NE(st.error().message().find("(last error: failed to connect: context deadline exceeded)"),
            std::string::npos)
      << st.error().message();
  // Loose bounds, since real scheduling adds delays.
  EXPECT_GE(probes, 3);
  // Probes never succeed, so the loop cannot end before the budget.
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 2s);
}

TEST(RetryWithBackoff, DelayCapAndBudgetAreInjectable) {
  utils::FakeClock clock;
  auto o = fakeOptions(clock);
  // Waits are 200ms, 300ms and 300ms, so probes run at 0, 200, 500 and 800ms; the next wait, to
  // 1.1s, is cut by the 1s budget.
  o.MaxElapsed = 1s;
  o.InitialDelay = 100ms;
  o.MaxDelay = 300ms;
  Recorder r{clock, [](const ctx::Context&, nanoseconds) { return errors::Status(errors::Fail(ErrRefused)); }, {}};
  auto st = utils::RetryWithBackoff(ctx::Context::Background(), "Redis", r.check(), o);
  ASSERT_FALSE(st);
  EXPECT_EQ(r.attempts, (std::vector<nanoseconds>{0ms, 200ms, 500ms, 800ms}));
  EXPECT_EQ(st.error().message(), "Redis not available after 1s (last error: connection refused)");
}

TEST(RetryWithBackoff, CancelledCallerContext) {
  {
    // Done before the start: no probe and no last error.
    utils::FakeClock clock;
    auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
    // Cancelled before the call, so the loop condition fails at once: no probe runs, and the error
    // has no cause.
    cancel();
    Recorder r{clock, [](const ctx::Context&, nanoseconds) { return errors::Status{}; }, {}};
    auto st = utils::RetryWithBackoff(c, "PostgreSQL", r.check(), fakeOptions(clock));
    ASSERT_FALSE(st);
    EXPECT_TRUE(r.attempts.empty());
    EXPECT_EQ(st.error().message(), "PostgreSQL not available after 0s");
    EXPECT_TRUE(st.error().causes().empty());
  }
  {
    // Cancelled during the second probe: the wait after it ends at once, with that error.
    utils::FakeClock clock;
    auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
    Recorder r{clock,
               [&, cancel = cancel](const ctx::Context&, nanoseconds at) -> errors::Status {
                 if (at > 0s) cancel();
                 return errors::Fail(ErrRefused);
               },
               {}};
    auto st = utils::RetryWithBackoff(c, "Redis", r.check(), fakeOptions(clock));
    ASSERT_FALSE(st);
    EXPECT_EQ(r.attempts, (std::vector<nanoseconds>{0s, 2s}));
    // Only the first 2s wait passed before the cancel.
    EXPECT_EQ(st.error().message(), "Redis not available after 2s (last error: connection refused)");
  }
  {
    // Real clock: a caller that gives up mid-wait is answered promptly.
    auto [c, cancel] = ctx::WithTimeout(ctx::Context::Background(), 100ms);
    ctx::ScopedCancel guard(cancel);
    auto start = std::chrono::steady_clock::now();
    auto st = utils::RetryWithBackoff(c, "Redis", [](const ctx::Context&) { return errors::Status(errors::Fail(ErrRefused)); });
    ASSERT_FALSE(st);
    // Under 1s shows that the 2s wait did not run to its end.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_TRUE(errors::Is(st.error(), ErrRefused));
  }
}

}  // namespace
