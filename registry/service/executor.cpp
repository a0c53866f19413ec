/*
 * Runs submitted tasks on a fixed set of worker threads fed from one bounded queue, with all
 * shared state guarded by mu_. Submit appends a task and wakes one worker. A worker pops the task
 * and runs it outside the lock with the executor's own context, logs any exception, and signals
 * idle_ once nothing is queued or running. Drain works only on its first call: it closes intake,
 * waits for idle or for its context to end, then takes what is left, cancels running tasks only if
 * some remain, joins the workers and logs the count. The destructor reuses Drain with an
 * already-ended context.
 */
#include "registry/service/executor.hpp"

#include <exception>
#include <tuple>

namespace service {

const errors::Error ErrEventQueueFull = errors::New("event queue is full");
const errors::Error ErrEventsStopped = errors::New("event publication has stopped");

EventExecutor::EventExecutor(logger::Logger log, EventExecutorOptions opts)
    : log_(std::move(log)), capacity_(opts.QueueCapacity), runCtx_(ctx::Context::Background()) {
  std::tie(runCtx_, cancelRun_) = ctx::WithCancel(ctx::Context::Background());
  // A Workers value of zero becomes one, so the queue always has a consumer.
  size_t n = opts.Workers == 0 ? 1 : opts.Workers;
  workers_.reserve(n);
  for (size_t i = 0; i < n; ++i) workers_.emplace_back([this] { work(); });
}

EventExecutor::~EventExecutor() {
  // An already-cancelled context makes Drain give up at once: queued tasks are dropped and running
  // ones cancelled. After an earlier Drain, this call returns 0.
  auto [expired, cancel] = ctx::WithCancel(ctx::Context::Background());
  cancel();
  Drain(expired);
  cancelRun_();
}

errors::Status EventExecutor::Submit(Task task) {
  {
    std::lock_guard lk(mu_);
    if (!accepting_) return errors::Fail(ErrEventsStopped);
    // Capacity counts waiting tasks only: with capacity 2 and one task running, two more are
    // accepted and a third is refused.
    if (queue_.size() >= capacity_) return errors::Fail(ErrEventQueueFull);
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
  return {};
}

size_t EventExecutor::Pending() const {
  std::lock_guard lk(mu_);
  return queue_.size() + running_;
}

void EventExecutor::work() {
  std::unique_lock lk(mu_);
  for (;;) {
    wake_.wait(lk, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;  // Drain has emptied the queue or given up on it
    Task task = std::move(queue_.front());
    queue_.pop_front();
    // Counted before unlocking, so Drain never sees an empty queue and zero running while a popped
    // task is still in flight.
    ++running_;
    lk.unlock();
    try {
      task(runCtx_);
    } catch (const std::exception& e) {
      log_.Error("event publication task failed", {logger::String("error", e.what())});
    } catch (...) {
      log_.Error("event publication task failed", {logger::String("error", "unknown exception")});
    }
    task = nullptr;  // release what the task held outside the lock
    lk.lock();
    --running_;
    if (queue_.empty() && running_ == 0) idle_.notify_all();
  }
}

size_t EventExecutor::Drain(const ctx::Context& c) {
  std::lock_guard drainLock(drainMu_);
  if (drained_) return 0;
  drained_ = true;
  {
    std::lock_guard lk(mu_);
    accepting_ = false;
  }

  // Registered without holding mu_: the callback runs at once when c is already done.
  auto reg = c.OnDone([this] {
    {
      std::lock_guard lk(mu_);
      expired_ = true;
    }
    idle_.notify_all();
  });

  std::deque<Task> dropped;
  size_t cancelled = 0;
  {
    std::unique_lock lk(mu_);
    idle_.wait(lk, [this] { return expired_ || (queue_.empty() && running_ == 0); });
    dropped.swap(queue_);
    cancelled = running_;
    stopping_ = true;
  }
  reg.reset();
  if (cancelled > 0) cancelRun_();  // running tasks end at their next wait
  wake_.notify_all();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }

  size_t n = dropped.size() + cancelled;
  dropped.clear();
  if (n > 0) {
    log_.Warn("Dropped event publications at shutdown", {logger::Int("dropped", static_cast<int64_t>(n)),
                                                         logger::Int("queued", static_cast<int64_t>(n - cancelled)),
                                                         logger::Int("cancelled", static_cast<int64_t>(cancelled))});
  }
  return n;
}

std::shared_ptr<EventExecutor> NewEventExecutor(logger::Logger log, EventExecutorOptions opts) {
  return std::make_shared<EventExecutor>(std::move(log), opts);
}

}  // namespace service
