// Runs work that outlives the request that asked for it (approval and redeploy
// announcements) on a few owned threads with a bounded queue.
//
//   auto events = service::NewEventExecutor(log);
//   auto svc = service::NewRegistryService(queries, pool, bus, log, events);
//   ...
//   events->Drain(shutdownCtx);   // before the bus closes
//
// Tasks get the executor's own context: a request that ends does not cancel them; only
// Drain (when its deadline passes) and destruction do.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/ctx/ctx.hpp"
#include "common/errors/errors.hpp"
#include "common/logger/logger.hpp"

namespace service {

extern const errors::Error ErrEventQueueFull;  // "event queue is full"
extern const errors::Error ErrEventsStopped;   // "event publication has stopped"

struct EventExecutorOptions {
  // Threads running tasks. With more than one, tasks may finish out of submission order.
  size_t Workers = 2;
  // Tasks waiting for a thread; Submit refuses more.
  size_t QueueCapacity = 1024;
};

class EventExecutor {
 public:
  using Task = std::function<void(const ctx::Context&)>;

  explicit EventExecutor(logger::Logger log, EventExecutorOptions opts = {});
  // Without a prior Drain: abandons what is queued, cancels what runs, joins (and logs
  // what was dropped).
  ~EventExecutor();
  EventExecutor(const EventExecutor&) = delete;
  EventExecutor& operator=(const EventExecutor&) = delete;

  // Queues a task. Fails with ErrEventQueueFull when the queue is at capacity and with
  // ErrEventsStopped once Drain has begun; the task is then not run.
  errors::Status Submit(Task task);

  // Stops taking tasks and waits, until c ends, for the queued and running ones to finish.
  // When c ends first, the queued tasks are dropped, the running ones see their context
  // cancelled, and one warning line "Dropped event publications at shutdown" names how
  // many ("dropped"). Joins the threads before returning and returns that number. Later
  // calls return 0 at once.
  size_t Drain(const ctx::Context& c);

  // Tasks queued or running.
  size_t Pending() const;

 private:
  void work();

  const logger::Logger log_;
  const size_t capacity_;

  // The tasks' context; cancelled when Drain gives up on them.
  ctx::Context runCtx_;
  ctx::CancelFunc cancelRun_;

  // mu_ guards queue_, running_, accepting_, stopping_ and expired_.
  mutable std::mutex mu_;
  std::condition_variable wake_;  // workers: a task was queued, or stopping_
  std::condition_variable idle_;  // Drain: nothing queued or running, or expired_
  std::deque<Task> queue_;
  size_t running_ = 0;
  bool accepting_ = true;
  bool stopping_ = false;
  bool expired_ = false;  // the Drain context ended

  // drainMu_ serialises Drain calls (the threads are joined once); taken before mu_.
  std::mutex drainMu_;
  bool drained_ = false;
  std::vector<std::thread> workers_;
};

std::shared_ptr<EventExecutor> NewEventExecutor(logger::Logger log, EventExecutorOptions opts = {});

}  // namespace service
