// Blocking work kept off the event-loop threads.
//
// Some steps can only be done by holding a thread: a library call with no way to wait
// without one, or a burst of CPU work inside one (libpq's SCRAM exchange and TLS handshake
// run inside PQconnectPoll). On an I/O thread such a step holds every connection of that
// thread, so it runs on an Offload's threads instead while the caller waits with its
// context (a coroutine is suspended, a plain thread blocks). When the caller's context
// ends first the caller returns at once; the work runs to its own end, owning what it
// needs, and its result is dropped.
#pragma once

#include "common/ctx/ctx.hpp"
#include "common/ctx/suspend.hpp"
#include "common/errors/errors.hpp"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace ctx {

class Offload {
 public:
  // Threads are started on demand, up to maxThreads; at most maxPending items wait.
  Offload(int maxThreads, size_t maxPending) : maxThreads_(maxThreads), maxPending_(maxPending) {}
  // Runs what is queued, then joins the threads.
  ~Offload();
  Offload(const Offload&) = delete;
  Offload& operator=(const Offload&) = delete;

  // Queues fn; false (fn dropped) when maxPending items already wait.
  bool Post(std::function<void()> fn);

 private:
  void loop();
  const int maxThreads_;
  const size_t maxPending_;
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  int idle_ = 0;
  bool stop_ = false;
};

// Runs fn on pool and waits for its result with c: fn's result, c's error when c ends
// first, or an error when the pool's queue is full.
template <class T>
errors::Result<T> RunOn(Offload& pool, const Context& c, std::function<errors::Result<T>()> fn) {
  struct Slot {
    std::mutex mu;  // guards result
    Cond done;
    std::optional<errors::Result<T>> result;
  };
  if (auto e = c.Err()) return errors::Fail(*e);
  auto slot = std::make_shared<Slot>();
  bool queued = pool.Post([slot, fn = std::move(fn)] {
    auto r = fn();
    {
      std::lock_guard lk(slot->mu);
      slot->result.emplace(std::move(r));
    }
    slot->done.NotifyAll();
  });
  if (!queued) return errors::Fail(errors::New("too much blocking work queued"));
  std::unique_lock lk(slot->mu);
  while (!slot->result) {
    slot->done.Wait(lk, c);
    if (slot->result) break;
    if (auto e = c.Err()) return errors::Fail(*e);
  }
  return std::move(*slot->result);
}

}  // namespace ctx
