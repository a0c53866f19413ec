// The clock that tests fake, for waits they want to run without waiting and for the
// calendar time that token checks read: the real clock, or a fake one that jumps
// forward whenever the code under test waits and whose calendar time a test sets.
#pragma once

#include "common/ctx/ctx.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace utils {

using TimePoint = ctx::Clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  // The calendar time (what "exp" and "nbf" of a token are checked against).
  virtual std::chrono::system_clock::time_point WallNow() = 0;
  // A context derived from parent that ends when this clock reaches deadline.
  virtual std::pair<ctx::Context, ctx::CancelFunc> WithDeadline(const ctx::Context& parent, TimePoint deadline) = 0;
  // Waits until this clock reaches t or c is done; true when c is done.
  virtual bool WaitUntil(const ctx::Context& c, TimePoint t) = 0;
};

// The steady clock, with the contexts' own deadlines and waits.
Clock& RealClock();

// Time that moves only when asked: a wait jumps straight to its end, firing on the way
// every deadline made by WithDeadline (in time order). Such a deadline ends its context
// with ctx::ErrCanceled, since a context's deadline error belongs to real time.
// Meant for one thread driving the code under test.
class FakeClock final : public Clock {
 public:
  FakeClock();
  TimePoint Now() override;
  // The calendar time when the clock was made (or last set) plus the time moved since.
  std::chrono::system_clock::time_point WallNow() override;
  std::pair<ctx::Context, ctx::CancelFunc> WithDeadline(const ctx::Context& parent, TimePoint deadline) override;
  bool WaitUntil(const ctx::Context& c, TimePoint t) override;

  // Moves time forward by d (a probe "taking" d), firing the deadlines met.
  void Advance(std::chrono::nanoseconds d);
  // Sets the calendar time, forwards or backwards; waits and deadlines are not moved.
  void SetWall(std::chrono::system_clock::time_point t);
  // Time since the clock was made.
  std::chrono::nanoseconds Elapsed();
  // The length of every wait asked for, in order.
  std::vector<std::chrono::nanoseconds> Waits();

 private:
  // Fires the deadlines up to t, stopping early when c (if given) ends; then now = t.
  void advanceTo(TimePoint t, const ctx::Context* c);

  std::mutex mu_;  // guards now_, wallAtStart_, timers_, waits_
  const TimePoint start_;
  TimePoint now_;
  std::chrono::system_clock::time_point wallAtStart_;  // WallNow() is this plus now_ - start_
  std::multimap<TimePoint, ctx::CancelFunc> timers_;
  std::vector<std::chrono::nanoseconds> waits_;
};

}  // namespace utils
