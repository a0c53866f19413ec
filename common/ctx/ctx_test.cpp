#include "common/ctx/ctx.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

struct UserKey {};

TEST(Context, CancelPropagatesToChildrenAndCallbacks) {
  auto [parent, cancel] = ctx::WithCancel(ctx::Context::Background());
  auto [child, cancelChild] = ctx::WithCancel(parent);
  std::atomic<int> calls{0};
  auto reg = child.OnDone([&] { ++calls; });
  EXPECT_FALSE(child.Done());
  cancel();
  EXPECT_TRUE(parent.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(errors::Is(*child.Err(), ctx::ErrCanceled));
  cancel();  // idempotent
  EXPECT_EQ(calls.load(), 1);
}

TEST(Context, DeadlineFiresAndWakesWaiters) {
  auto [c, cancel] = ctx::WithTimeout(ctx::Context::Background(), 30ms);
  auto start = ctx::Clock::now();
  EXPECT_TRUE(c.Wait(10s));
  EXPECT_LT(ctx::Clock::now() - start, 5s);
  EXPECT_EQ(c.Err()->message(), "context deadline exceeded");
  cancel();
  EXPECT_EQ(c.Err()->message(), "context deadline exceeded");
}

// A context that ends or goes away before its deadline leaves nothing queued behind it:
// otherwise every request's timed context would hold its memory until the deadline.
TEST(Context, EndingBeforeTheDeadlineReleasesItsTimerEntry) {
  const size_t before = ctx::detail::PendingDeadlines();
  {
    std::vector<ctx::CancelFunc> cancels;
    std::vector<ctx::Context> kept;
    for (int i = 0; i < 100; ++i) {
      auto [c, cancel] = ctx::WithTimeout(ctx::Context::Background(), 1h);
      kept.push_back(c);
      cancels.push_back(cancel);
    }
    EXPECT_EQ(ctx::detail::PendingDeadlines(), before + 100);
    for (int i = 0; i < 50; ++i) cancels[i]();  // cancelled
    EXPECT_EQ(ctx::detail::PendingDeadlines(), before + 50);
    auto [parent, cancelParent] = ctx::WithCancel(ctx::Context::Background());
    auto [child, cancelChild] = ctx::WithTimeout(parent, 1h);
    EXPECT_EQ(ctx::detail::PendingDeadlines(), before + 51);
    cancelParent();  // ended through its parent
    EXPECT_TRUE(child.Done());
    EXPECT_EQ(ctx::detail::PendingDeadlines(), before + 50);
  }  // the other 50 dropped without being cancelled
  EXPECT_EQ(ctx::detail::PendingDeadlines(), before);

  // A deadline that fires still fires.
  auto [c, cancel] = ctx::WithTimeout(ctx::Context::Background(), 20ms);
  EXPECT_TRUE(c.Wait(10s));
  EXPECT_EQ(ctx::detail::PendingDeadlines(), before);
  cancel();
}

// A timed child of a parent that has already ended is done from the start: it never waits
// for its deadline, so it must leave nothing in the deadline queue, whether it is kept or
// dropped.
TEST(Context, TimedChildOfAnEndedParentTakesNoTimerEntry) {
  const size_t before = ctx::detail::PendingDeadlines();
  auto [parent, cancelParent] = ctx::WithCancel(ctx::Context::Background());
  cancelParent();
  std::vector<ctx::Context> kept;
  for (int i = 0; i < 10; ++i) {
    auto [child, cancelChild] = ctx::WithTimeout(parent, 1h);
    EXPECT_TRUE(child.Done());
    EXPECT_TRUE(errors::Is(*child.Err(), ctx::ErrCanceled));
    kept.push_back(child);
  }
  EXPECT_EQ(ctx::detail::PendingDeadlines(), before);
}

// A parent cancelled on another thread while children are being derived from it: each child
// ends (none is left running under a cancelled parent), and none leaves an entry in the
// deadline queue. The race is between the child's set-up and the parent's cancellation; the
// ThreadSanitizer build reports the data race it had.
TEST(Context, ParentCancelledWhileChildrenAreDerived) {
  const size_t before = ctx::detail::PendingDeadlines();
  for (int round = 0; round < 300; ++round) {
    auto [parent, cancelParent] = ctx::WithCancel(ctx::Context::Background());
    std::atomic<bool> go{false};
    std::thread canceller([&go, cancel = cancelParent] {
      while (!go.load()) std::this_thread::yield();
      cancel();
    });
    std::vector<ctx::Context> children;
    for (int i = 0; i < 40; ++i) {
      if (i == 2) go = true;
      auto [child, cancelChild] = ctx::WithTimeout(parent, 1h);
      children.push_back(child);
    }
    canceller.join();
    for (const auto& c : children) ASSERT_TRUE(c.Done()) << "round " << round;
    ASSERT_EQ(ctx::detail::PendingDeadlines(), before) << "round " << round;
  }
}

TEST(Context, ChildKeepsEarlierParentDeadline) {
  auto [p, cp] = ctx::WithTimeout(ctx::Context::Background(), 1s);
  auto [c, cc] = ctx::WithTimeout(p, 1h);
  EXPECT_EQ(c.Deadline(), p.Deadline());
  cc();
  cp();
}

TEST(Context, CancelFromOtherThreadWakesWait) {
  auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  EXPECT_TRUE(c.Wait(10s));
  t.join();
}

TEST(Context, ValuesThroughDerivation) {
  auto base = ctx::Context::Background().WithValue<UserKey>(std::string("alice"));
  auto [c, cancel] = ctx::WithCancel(base);
  const std::string* user = c.Value<UserKey, std::string>();
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(*user, "alice");
  const std::string* none = ctx::Context::Background().Value<UserKey, std::string>();
  EXPECT_EQ(none, nullptr);
  EXPECT_FALSE(base.Done());
  EXPECT_FALSE(base.Wait(1ms));
  cancel();
}

TEST(Context, DerivedFromDoneParentIsDone) {
  auto [p, cancel] = ctx::WithCancel(ctx::Context::Background());
  cancel();
  auto [c, cc] = ctx::WithCancel(p);
  EXPECT_TRUE(c.Done());
  bool called = false;
  auto reg = c.OnDone([&] { called = true; });
  EXPECT_TRUE(called);
}

}  // namespace

namespace {

// Unregistering must not return while the callback still runs on the cancelling thread,
// or the callback could use what the caller frees right after.
TEST(Context, ResetWaitsForARunningCallback) {
  auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
  std::atomic<bool> entered{false}, finished{false};
  auto reg = c.OnDone([&] {
    entered = true;
    std::this_thread::sleep_for(100ms);
    finished = true;
  });
  std::thread canceller([cancel = cancel] { cancel(); });
  while (!entered) std::this_thread::yield();
  reg.reset();
  EXPECT_TRUE(finished.load());
  canceller.join();
}

TEST(Context, CallbackMayResetItsOwnRegistration) {
  auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
  ctx::Registration reg;
  reg = c.OnDone([&] { reg.reset(); });
  cancel();  // must not deadlock
  SUCCEED();
}

}  // namespace
