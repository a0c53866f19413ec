// The coroutine runtime of the server (internal to common/http): the stacks requests run
// on and what a running request's code sees of its coroutine (ctx::Suspender).
//
// Coroutines are stackful (Boost.Context through Asio's spawn): handler, service and
// query code keep their shape, and a wait deep inside the database or HTTP client layer
// suspends the whole stack through ctx::Suspender. Stacks come from a small per-thread
// cache, so a request costs no mmap and touches pages that are already resident.
#pragma once

#include "common/ctx/suspend.hpp"
#include "common/http/io.hpp"

#include <boost/asio/spawn.hpp>

#include <functional>
#include <optional>

namespace http::detail {

// The stack allocator that spawn takes: mmap'd stacks with a guard page below (an
// overflow faults instead of corrupting the heap), kept for reuse by the thread that
// freed them. Every coroutine starts and ends on one thread.
struct CachedStack {
  boost::context::stack_context allocate();
  void deallocate(boost::context::stack_context& sc);
};

// A running request's coroutine as the code it runs sees it (ctx::Suspender).
// Every suspension is a wait on the I/O thread's event loop; resume functions post to
// that loop, so they are safe from any thread and after the wait has ended.
class Coroutine final : public ctx::Suspender {
 public:
  explicit Coroutine(net::basic_yield_context<Executor>& y) : yield_(y), ex_(y.get_executor()) {}

  void Suspend(const ctx::Context& c, std::optional<ctx::Clock::time_point> until,
               const std::function<void(Resume)>& arm) override;
  std::expected<bool, std::error_code> WaitFd(const ctx::Context& c, int fd, bool read, bool write,
                                              std::optional<ctx::Clock::time_point> until) override;
  void Spawn(std::function<void()> fn) override;

 private:
  Resume wakeTimer(const std::shared_ptr<Timer>& timer);

  net::basic_yield_context<Executor>& yield_;
  Executor ex_;
};

}  // namespace http::detail
