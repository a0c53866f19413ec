// Context: cancellation, an optional deadline and typed values for one unit of work.
//
// Contexts form a tree: cancelling a parent cancels every context derived from it.
// A deadline cancels the context when it passes (a process-wide timer thread fires it).
// Everything that waits takes a Context and wakes when it is done: use Wait/WaitUntil
// instead of sleeping, and OnDone to interrupt blocking I/O (cancel a query, close a socket).
#pragma once

#include "common/errors/errors.hpp"

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <typeindex>

namespace ctx {

using Clock = std::chrono::steady_clock;

// The two reasons a context ends.
extern const errors::Error ErrCanceled;          // "context canceled"
extern const errors::Error ErrDeadlineExceeded;  // "context deadline exceeded"

class State;

// Unregisters a done-callback when destroyed (or on reset()).
class Registration {
 public:
  Registration() = default;
  Registration(std::weak_ptr<State> s, uint64_t id) : state_(std::move(s)), id_(id) {}
  Registration(Registration&& o) noexcept;
  Registration& operator=(Registration&& o) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { reset(); }
  void reset();

 private:
  std::weak_ptr<State> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // A context that is never cancelled and has no deadline or values.
  static Context Background();

  // True once cancelled or past its deadline.
  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once done; empty while running.
  std::optional<errors::Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Waits until the context is done or d has elapsed; true when the context is done.
  // Inside a request's coroutine the wait suspends it (see suspend.hpp); elsewhere it blocks.
  bool Wait(Clock::duration d) const;
  bool WaitUntil(Clock::time_point t) const;
  // Waits until done.
  void WaitDone() const;

  // Calls fn once when the context becomes done (at once, on this thread, if it already is).
  // fn runs on the cancelling thread and must not block. The callback is removed when the
  // returned Registration is destroyed.
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  // Typed values: Key is a tag type; values are looked up through the parents.
  template <class Key, class T>
  Context WithValue(T value) const {
    return withValue(std::type_index(typeid(Key)), std::make_shared<const std::any>(std::move(value)));
  }
  template <class Key, class T>
  const T* Value() const {
    auto v = value(std::type_index(typeid(Key)));
    return v ? std::any_cast<T>(v.get()) : nullptr;
  }

  const std::shared_ptr<State>& state() const { return state_; }
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}

 private:
  Context withValue(std::type_index key, std::shared_ptr<const std::any> v) const;
  std::shared_ptr<const std::any> value(std::type_index key) const;
  std::shared_ptr<State> state_;
};

// Cancels the context it was made with; calling it again does nothing.
using CancelFunc = std::function<void()>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);

// A deadline that its owner fires (an owner with a timer of its own, such as the HTTP
// server's per-connection timer): the context reports the deadline, and ends with
// ErrDeadlineExceeded when Expire is called, so no process-wide timer entry is made.
struct OwnedDeadline {
  Context Ctx;
  CancelFunc Cancel;
  CancelFunc Expire;
};
OwnedDeadline WithOwnedDeadline(const Context& parent, Clock::time_point deadline);

// Cancels a context on destruction: `ctx::ScopedCancel guard(cancel);`
class ScopedCancel {
 public:
  explicit ScopedCancel(CancelFunc f) : f_(std::move(f)) {}
  ~ScopedCancel() {
    if (f_) f_();
  }
  ScopedCancel(const ScopedCancel&) = delete;
  ScopedCancel& operator=(const ScopedCancel&) = delete;

 private:
  CancelFunc f_;
};

namespace detail {
// Deadlines waiting to fire (contexts made with a deadline that have not ended yet).
size_t PendingDeadlines();
}  // namespace detail

}  // namespace ctx
