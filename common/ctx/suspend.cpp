/*
 * Thread-local markers record whether a coroutine runs on this thread and whether it is an
 * event-loop thread, and Cond builds on them. Each Wait lists a fresh Waiter, then either suspends
 * through the current Suspender, storing its resume function on the waiter, or blocks on the
 * waiter's own condition variable while a context callback marks it ended. Notifiers unlist
 * waiters under mu_ and wake them outside it, so a slow resume never holds the list lock.
 */
#include "common/ctx/suspend.hpp"

namespace ctx {

namespace {
thread_local Suspender* tCurrent = nullptr;
}  // namespace

Suspender* Current() { return tCurrent; }

namespace {
thread_local bool tEventLoop = false;
}  // namespace

void MarkEventLoopThread() { tEventLoop = true; }
bool OnEventLoopThread() { return tEventLoop; }

// Saving the previous pointer lets nested scopes restore the outer runner when they end.
SuspendScope::SuspendScope(Suspender* s) : prev_(tCurrent) { tCurrent = s; }
SuspendScope::~SuspendScope() { tCurrent = prev_; }

struct Cond::Waiter {
  std::mutex mu;  // guards notified, ended, resume
  std::condition_variable cv;
  bool notified = false;
  bool ended = false;  // a thread's context is done
  Suspender::Resume resume;
  bool listed = true;  // guarded by the Cond's mu_
};

void Cond::wake(const std::shared_ptr<Waiter>& w) {
  std::lock_guard lk(w->mu);
  w->notified = true;
  if (w->resume) w->resume();
  w->cv.notify_all();
}

bool Cond::Wait(std::unique_lock<std::mutex>& lk, const Context& c, std::optional<Clock::time_point> until) {
  auto w = std::make_shared<Waiter>();
  std::list<std::shared_ptr<Waiter>>::iterator pos;
  {
    std::lock_guard g(mu_);
    pos = waiters_.insert(waiters_.end(), w);
  }
  lk.unlock();
  if (Suspender* s = Current()) {
    // A notification that arrived between listing and arming resumes at once; otherwise the stored
    // resume lets wake end the suspension later.
    s->Suspend(c, until, [&w](Suspender::Resume r) {
      std::lock_guard g(w->mu);
      if (w->notified) {
        r();
      } else {
        w->resume = std::move(r);
      }
    });
    std::lock_guard g(w->mu);
    w->resume = nullptr;
  } else {
    Registration reg = c.OnDone([w] {
      std::lock_guard g(w->mu);
      w->ended = true;
      w->cv.notify_all();
    });
    std::unique_lock g(w->mu);
    auto ready = [&] { return w->notified || w->ended; };
    if (until) {
      w->cv.wait_until(g, *until, ready);
    } else {
      w->cv.wait(g, ready);
    }
    // g is released before reg: a firing callback takes w->mu and reg waits for it.
  }
  {
    std::lock_guard g(mu_);
    // A notifier that already took the waiter out cleared listed, and pos no longer points into
    // waiters_, so it must not be erased.
    if (w->listed) waiters_.erase(pos);
    w->listed = false;
  }
  bool notified;
  {
    std::lock_guard g(w->mu);
    notified = w->notified;
  }
  lk.lock();
  return notified;
}

void Cond::NotifyOne() {
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard g(mu_);
    if (waiters_.empty()) return;
    w = std::move(waiters_.front());
    waiters_.pop_front();
    w->listed = false;
  }
  wake(w);
}

void Cond::NotifyAll() {
  std::list<std::shared_ptr<Waiter>> all;
  {
    std::lock_guard g(mu_);
    all.swap(waiters_);
    for (auto& w : all) w->listed = false;
  }
  for (auto& w : all) wake(w);
}

}  // namespace ctx
