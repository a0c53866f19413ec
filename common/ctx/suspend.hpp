// Waiting without holding a thread.
//
// Requests run as coroutines on the server's I/O threads. Code on their path waits
// through the functions here: inside a coroutine the wait suspends it and the thread
// serves other connections meanwhile; on a plain thread (background work, tests, start-up)
// the same call blocks as before. Which of the two happens is decided by Current(), a
// thread-local pointer that the coroutine runner sets while one of its coroutines runs,
// so no signature on the request path needs to know.
//
// A coroutine must never hold a std::mutex across a suspension: another coroutine on the
// same thread waiting for it would block the thread that has to resume the holder.
#pragma once

#include "common/ctx/ctx.hpp"

#include <condition_variable>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

namespace ctx {

// What a coroutine runner offers the code it runs. Implemented over the I/O thread's
// event loop by the HTTP server.
class Suspender {
 public:
  // Resumes the suspended coroutine; callable from any thread, any number of times, also
  // after the wait has ended (later calls do nothing).
  using Resume = std::function<void()>;

  virtual ~Suspender() = default;

  // Suspends the calling coroutine until arm's resume function is called, c is done or
  // until passes. arm runs before the suspension and may call resume at once.
  virtual void Suspend(const Context& c, std::optional<Clock::time_point> until,
                       const std::function<void(Resume)>& arm) = 0;

  // Suspends until fd is readable (read) or writable (write), has an error or hang-up, or
  // c is done or until passes. Returns true when fd became ready, false otherwise (the
  // caller looks at c and the clock to tell which), or the system's error when fd cannot
  // be waited on at all (the event loop refuses it: a regular file, a closed descriptor).
  // Such an error does not go away by waiting again: the caller gives up on fd.
  virtual std::expected<bool, std::error_code> WaitFd(const Context& c, int fd, bool read, bool write,
                                                      std::optional<Clock::time_point> until) = 0;

  // Starts fn as a coroutine of its own on this coroutine's thread, once the work already
  // queued there has run. Code shared by the coroutines of one thread (a batch of
  // statements sent for several requests) runs this way, outside any one request.
  // fn must not throw.
  virtual void Spawn(std::function<void()> fn) = 0;
};

// The coroutine running on this thread right now, or null on a plain thread.
Suspender* Current();

// Marks the calling thread as one that runs an event loop (an HTTP server's I/O thread) for
// the rest of its life. Code that can do a slow step another way asks OnEventLoopThread()
// and never takes the slow step there: every connection of the thread would wait for it.
void MarkEventLoopThread();
bool OnEventLoopThread();

// Marks the calling thread as running s's coroutine while it lives; the runner takes it
// out around every suspension.
class SuspendScope {
 public:
  explicit SuspendScope(Suspender* s);
  ~SuspendScope();
  SuspendScope(const SuspendScope&) = delete;
  SuspendScope& operator=(const SuspendScope&) = delete;

 private:
  Suspender* prev_;
};

// A condition variable whose waiters may be coroutines or threads. Used like
// std::condition_variable with a std::mutex held; notifications from any thread.
class Cond {
 public:
  // Releases lk, waits until notified, c is done or until passes, and takes lk again.
  // Returns true when it was notified. Waking without a notification for this waiter is
  // possible (callers re-check their condition); a notification that reached a waiter
  // whose context ended first is reported as notified, so the caller can pass it on.
  bool Wait(std::unique_lock<std::mutex>& lk, const Context& c, std::optional<Clock::time_point> until = {});
  void NotifyOne();
  void NotifyAll();

 private:
  struct Waiter;
  static void wake(const std::shared_ptr<Waiter>& w);
  std::mutex mu_;  // guards waiters_
  std::list<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace ctx
