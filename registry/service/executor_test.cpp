// The background executor: tasks run after Submit returns, Drain finishes what it can in
// time and drops (and logs) the rest, nothing is left running afterwards.
#include "registry/service/executor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Routes the executor's log to an in-memory sink, so tests can count the records it writes.
class ExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink = std::make_shared<logger::MemorySink>();
    auto l = logger::NewLoggerTo(false, logger::Config{}, sink);
    ASSERT_TRUE(l) << l.error().message();
    log = *l;
  }

  // The records with this message.
  std::vector<json::Value> records(std::string_view msg) const {
    std::vector<json::Value> out;
    for (const auto& rec : sink->Records()) {
      // Keeps only object records whose msg field equals msg.
      if (rec.is_object() && rec.at("msg").as_string() == msg) out.push_back(rec);
    }
    return out;
  }

  // Blocks the executor's only worker until release() or until its context is cancelled.
  struct Gate {
    // started tells the test that the worker is busy; released unblocks the task and is set by the
    // test or by cancellation.
    std::promise<void> started, released;
    std::shared_future<void> release = released.get_future().share();
    std::atomic<bool> sawCancel{false};

    service::EventExecutor::Task task() {
      return [this](const ctx::Context& c) {
        started.set_value();
        // When the task's context ends, this fulfils released, so cancellation unblocks the task
        // just as the test can.
        auto reg = c.OnDone([this] { released.set_value(); });
        release.wait();
        // Records whether the task returned because its context was cancelled.
        sawCancel = c.Err().has_value() && *c.Err() == ctx::ErrCanceled;
      };
    }
  };

  // Hands the cancel function back so the test can wrap it in a ScopedCancel.
  static ctx::Context timeout(std::chrono::milliseconds d, ctx::CancelFunc& cancel) {
    auto [c, f] = ctx::WithTimeout(ctx::Context::Background(), d);
    cancel = f;
    return c;
  }

  std::shared_ptr<logger::MemorySink> sink;
  logger::Logger log;
};

TEST_F(ExecutorTest, DrainWaitsForQueuedTasksAndThenRefusesNewOnes) {
  service::EventExecutor ex(log, {.Workers = 1, .QueueCapacity = 1024});
  Gate gate;
  std::atomic<int> ran{0};
  ASSERT_TRUE(ex.Submit(gate.task()));
  // With the one worker held by the gate, everything submitted next stays queued.
  gate.started.get_future().wait();
  ASSERT_TRUE(ex.Submit([](const ctx::Context&) { throw std::runtime_error("boom"); }));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(ex.Submit([&](const ctx::Context&) { ++ran; }));
  // Seven: the running gate, the throwing task and the five counters.
  EXPECT_EQ(ex.Pending(), 7u);

  ctx::CancelFunc cancel;
  auto deadline = timeout(30s, cancel);
  ctx::ScopedCancel guard(cancel);
  auto drained = std::async(std::launch::async, [&] { return ex.Drain(deadline); });
  // Drain has begun once Submit is refused; the tasks are all still queued then.
  for (int i = 0; i < 500 && ex.Submit([](const ctx::Context&) {}); ++i) std::this_thread::sleep_for(10ms);
  auto refused = ex.Submit([](const ctx::Context&) {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error() == service::ErrEventsStopped);
  // Nothing queued has run yet, since the gate still holds the only worker.
  EXPECT_EQ(ran.load(), 0);

  gate.released.set_value();
  // Everything finished before the 30 s deadline, so nothing was dropped.
  EXPECT_EQ(drained.get(), 0u);
  EXPECT_EQ(ran.load(), 5);  // the throwing task did not take the worker down
  // Drain never gave up, so the running task's context stayed live.
  EXPECT_FALSE(gate.sawCancel);
  EXPECT_EQ(ex.Pending(), 0u);
  EXPECT_THAT(records("Dropped event publications at shutdown"), ::testing::IsEmpty());
  ASSERT_EQ(records("event publication task failed").size(), 1u);
  EXPECT_EQ(records("event publication task failed")[0].at("error").as_string(), "boom");
  EXPECT_EQ(ex.Drain(deadline), 0u);  // a second Drain does nothing
}

TEST_F(ExecutorTest, DrainPastItsDeadlineDropsQueuedTasksCancelsRunningOnesAndLogsHowMany) {
  service::EventExecutor ex(log, {.Workers = 1, .QueueCapacity = 16});
  Gate gate;
  std::atomic<int> ran{0};
  ASSERT_TRUE(ex.Submit(gate.task()));
  gate.started.get_future().wait();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ex.Submit([&](const ctx::Context&) { ++ran; }));

  ctx::CancelFunc cancel;
  // The 100 ms deadline passes while the gate still holds the worker.
  auto deadline = timeout(100ms, cancel);
  ctx::ScopedCancel guard(cancel);
  // Three queued tasks dropped plus the one running task cancelled gives 4.
  EXPECT_EQ(ex.Drain(deadline), 4u);
  EXPECT_TRUE(gate.sawCancel);  // the running task saw its context end and returned
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(ex.Pending(), 0u);

  auto dropped = records("Dropped event publications at shutdown");
  ASSERT_EQ(dropped.size(), 1u);
  // The drop summary is a warning that carries the total and how it splits.
  EXPECT_EQ(dropped[0].at("level").as_string(), "warn");
  EXPECT_EQ(dropped[0].at("dropped").to_number<int64_t>(), 4);
  EXPECT_EQ(dropped[0].at("queued").to_number<int64_t>(), 3);
  EXPECT_EQ(dropped[0].at("cancelled").to_number<int64_t>(), 1);
}

TEST_F(ExecutorTest, AFullQueueRefusesAndDestructionWithoutDrainAbandonsTheRest) {
  Gate gate;
  std::atomic<int> ran{0};
  {
    // Capacity 2 counts waiting tasks only; the running gate is not one of them.
    service::EventExecutor ex(log, {.Workers = 1, .QueueCapacity = 2});
    ASSERT_TRUE(ex.Submit(gate.task()));
    gate.started.get_future().wait();
    ASSERT_TRUE(ex.Submit([&](const ctx::Context&) { ++ran; }));
    ASSERT_TRUE(ex.Submit([&](const ctx::Context&) { ++ran; }));
    // A third waiting task would exceed the capacity.
    auto full = ex.Submit([&](const ctx::Context&) { ++ran; });
    ASSERT_FALSE(full);
    EXPECT_TRUE(full.error() == service::ErrEventQueueFull);
  }
  // Leaving the scope ran the destructor, which cancelled the gate without an explicit Drain.
  EXPECT_TRUE(gate.sawCancel);
  EXPECT_EQ(ran.load(), 0);
  auto dropped = records("Dropped event publications at shutdown");
  ASSERT_EQ(dropped.size(), 1u);
  // Two queued tasks plus one running task.
  EXPECT_EQ(dropped[0].at("dropped").to_number<int64_t>(), 3);
}

TEST_F(ExecutorTest, SeveralWorkersRunTasksConcurrently) {
  service::EventExecutor ex(log, {.Workers = 2, .QueueCapacity = 4});
  // Each task waits for the other: with one worker they would never meet.
  std::promise<void> a, b;
  auto fa = a.get_future();
  auto fb = b.get_future();
  std::atomic<int> met{0};
  // Each task fulfils its own promise and waits up to 10 s for the other's, so they meet only if
  // both run at once.
  ASSERT_TRUE(ex.Submit([&](const ctx::Context&) {
    a.set_value();
    if (fb.wait_for(10s) == std::future_status::ready) ++met;
  }));
  ASSERT_TRUE(ex.Submit([&](const ctx::Context&) {
    b.set_value();
    if (fa.wait_for(10s) == std::future_status::ready) ++met;
  }));
  ctx::CancelFunc cancel;
  auto deadline = timeout(30s, cancel);
  ctx::ScopedCancel guard(cancel);
  // Both tasks ended in time, so nothing was dropped.
  EXPECT_EQ(ex.Drain(deadline), 0u);
  // A count of two means each task saw the other's promise while it was still running.
  EXPECT_EQ(met.load(), 2);
}

}  // namespace
