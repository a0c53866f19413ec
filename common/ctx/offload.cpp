/*
 * Worker threads fed by a mutex-guarded queue: Post queues work and starts a thread when queued
 * items outnumber idle threads, and each loop runs items with the lock released until stop_ is set
 * and the queue is empty.
 */
#include "common/ctx/offload.hpp"

namespace ctx {

Offload::~Offload() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

bool Offload::Post(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  if (queue_.size() >= maxPending_) return false;
  queue_.push_back(std::move(fn));
  // With three items queued and two idle threads, a new thread starts unless maxThreads_ are
  // already running.
  if (queue_.size() > static_cast<size_t>(idle_) && threads_.size() < static_cast<size_t>(maxThreads_)) {
    threads_.emplace_back([this] { loop(); });
  } else {
    cv_.notify_one();
  }
  return true;
}

void Offload::loop() {
  std::unique_lock lk(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping, nothing left
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    fn();
    fn = nullptr;  // what it owns goes before the lock is taken again
    lk.lock();
  }
}

}  // namespace ctx
