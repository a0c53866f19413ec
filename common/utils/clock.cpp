/*
 * Implements the two Clock variants. RealClock hands out one shared instance that forwards to the
 * steady clock and the context library's own deadlines and waits. FakeClock keeps a virtual time
 * guarded by one mutex and stores the deadlines from WithDeadline as cancel functions in a
 * time-ordered multimap. WaitUntil and Advance both go through advanceTo, which moves virtual time
 * forward and fires those cancels in time order, releasing the lock before each one.
 */
#include "common/utils/clock.hpp"

namespace utils {

namespace {

class SteadyClock final : public Clock {
 public:
  TimePoint Now() override { return ctx::Clock::now(); }
  std::chrono::system_clock::time_point WallNow() override { return std::chrono::system_clock::now(); }
  std::pair<ctx::Context, ctx::CancelFunc> WithDeadline(const ctx::Context& parent, TimePoint deadline) override {
    return ctx::WithDeadline(parent, deadline);
  }
  bool WaitUntil(const ctx::Context& c, TimePoint t) override { return c.WaitUntil(t); }
};

}  // namespace

Clock& RealClock() {
  // A function-local static is built on the first call, and every caller shares this one object.
  static SteadyClock clock;
  return clock;
}

// An arbitrary start well away from the epoch, so that "start + d" never underflows.
FakeClock::FakeClock()
    : start_(TimePoint{} + std::chrono::hours(24)), now_(start_), wallAtStart_(std::chrono::system_clock::now()) {}

std::chrono::system_clock::time_point FakeClock::WallNow() {
  std::lock_guard lk(mu_);
  // Wall time follows virtual time: if wallAtStart_ is T and the clock has moved 5s, this returns
  // T+5s.
  return wallAtStart_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(now_ - start_);
}

void FakeClock::SetWall(std::chrono::system_clock::time_point t) {
  std::lock_guard lk(mu_);
  // Solves for wallAtStart_ so that WallNow returns t right now and keeps moving with later
  // advances.
  wallAtStart_ = t - std::chrono::duration_cast<std::chrono::system_clock::duration>(now_ - start_);
}

TimePoint FakeClock::Now() {
  std::lock_guard lk(mu_);
  return now_;
}

std::chrono::nanoseconds FakeClock::Elapsed() {
  std::lock_guard lk(mu_);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now_ - start_);
}

std::vector<std::chrono::nanoseconds> FakeClock::Waits() {
  std::lock_guard lk(mu_);
  return waits_;
}

std::pair<ctx::Context, ctx::CancelFunc> FakeClock::WithDeadline(const ctx::Context& parent, TimePoint deadline) {
  auto [c, cancel] = ctx::WithCancel(parent);
  std::unique_lock lk(mu_);
  // A deadline that has already been reached cancels at once. The lock is released first, since
  // the cancel may run code that calls back into this clock.
  if (deadline <= now_) {
    lk.unlock();
    cancel();
  } else {
    // Equal deadlines are kept in the multimap in insertion order and fire in that order.
    timers_.emplace(deadline, cancel);
  }
  return {c, cancel};
}

void FakeClock::advanceTo(TimePoint t, const ctx::Context* c) {
  for (;;) {
    // Checked before each timer, so a wait stops as soon as a fired cancel has ended its own
    // context.
    if (c != nullptr && c->Done()) return;
    std::unique_lock lk(mu_);
    auto it = timers_.begin();
    if (it == timers_.end() || it->first > t) {
      if (t > now_) now_ = t;
      return;
    }
    // Time jumps to each deadline as it fires and never moves backwards.
    if (it->first > now_) now_ = it->first;
    auto fire = std::move(it->second);
    timers_.erase(it);
    // The mutex is not recursive, and the cancel may re-enter the clock, so it must be unlocked
    // first.
    lk.unlock();
    fire();
  }
}

bool FakeClock::WaitUntil(const ctx::Context& c, TimePoint t) {
  {
    std::lock_guard lk(mu_);
    // The requested length is recorded before advancing, measured from the current virtual time.
    waits_.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(t - now_));
  }
  advanceTo(t, &c);
  return c.Done();
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  advanceTo(Now() + std::chrono::duration_cast<ctx::Clock::duration>(d), nullptr);
}

}  // namespace utils
