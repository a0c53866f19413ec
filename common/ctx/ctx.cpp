#include "common/ctx/ctx.hpp"

#include "common/ctx/suspend.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace ctx {

const errors::Error ErrCanceled = errors::New("context canceled");
const errors::Error ErrDeadlineExceeded = errors::New("context deadline exceeded");

class State;

namespace {
// Takes a context's entry out of the deadline thread's queue (see DeadlineTimer).
void forgetDeadline(Clock::time_point when, const State* s);
}  // namespace

class State : public std::enable_shared_from_this<State> {
 public:
  // Immutable after construction.
  std::shared_ptr<State> parent;
  std::optional<Clock::time_point> deadline;
  std::optional<std::type_index> key;
  std::shared_ptr<const std::any> value;
  bool cancellable = false;

  // mu guards done, err, callbacks, nextId, firingId, firingThread.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<errors::Error> err;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t nextId = 1;
  // The callback running right now (0: none), so that unregistering it can wait for it.
  uint64_t firingId = 0;
  std::thread::id firingThread;
  Registration parentReg;  // our registration with the nearest cancellable parent
  // When the deadline thread fires this context; set before the context is registered with
  // its parent, so before another thread can cancel it. Its queue entry is taken out as
  // soon as the context ends or goes away, so that a context cancelled long before its
  // deadline does not hold its memory until then.
  std::optional<Clock::time_point> timerAt;

  ~State() {
    if (timerAt && !done) forgetDeadline(*timerAt, this);
  }

  void cancel(const errors::Error& why) {
    std::unique_lock lk(mu);
    if (done) return;
    done = true;
    err = why;
    cv.notify_all();
    if (timerAt) {
      lk.unlock();
      forgetDeadline(*timerAt, this);
      lk.lock();
    }
    // One callback at a time, each taken out of the table just before it runs: a
    // Registration reset before that removes it, one reset while it runs waits for it.
    while (!callbacks.empty()) {
      auto node = callbacks.extract(callbacks.begin());
      firingId = node.key();
      firingThread = std::this_thread::get_id();
      lk.unlock();
      node.mapped()();
      lk.lock();
      firingId = 0;
      cv.notify_all();
    }
  }

  // The nearest state that can become done (this or an ancestor), or null.
  State* cancelSource() {
    for (State* s = this; s; s = s->parent.get()) {
      if (s->cancellable) return s;
    }
    return nullptr;
  }
};

namespace {

std::atomic<bool> timerGone{false};  // the deadline thread was joined at exit

// Fires deadlines. One thread for the process, started on first use, joined at exit.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static DeadlineTimer t;
    return t;
  }
  void add(Clock::time_point when, const std::shared_ptr<State>& s) {
    {
      std::lock_guard lk(mu_);
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
      queue_.emplace(when, Entry{s.get(), s});
    }
    cv_.notify_one();
  }
  // Nothing to do when the entry has fired already.
  void remove(Clock::time_point when, const State* s) {
    std::lock_guard lk(mu_);
    auto [from, to] = queue_.equal_range(when);
    for (auto it = from; it != to; ++it) {
      if (it->second.raw == s) {
        queue_.erase(it);
        return;
      }
    }
  }
  size_t pending() {
    std::lock_guard lk(mu_);
    return queue_.size();
  }
  ~DeadlineTimer() {
    timerGone.store(true);
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::unique_lock lk(mu_);
    while (!stop_) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = queue_.begin();
      if (const Clock::time_point when = it->first; Clock::now() < when) {
        // A copy: the entry may be taken out while this waits.
        cv_.wait_until(lk, when);
        continue;
      }
      auto weak = std::move(it->second.weak);
      queue_.erase(it);
      lk.unlock();
      if (auto s = weak.lock()) s->cancel(ErrDeadlineExceeded);
      lk.lock();
    }
  }
  // Guards queue_, stop_, thread_ start. Lock order: a context's mu before this one (a
  // child's deadline is queued under its parent's mu), never the reverse: the timer thread
  // lets go of it before it cancels.
  std::mutex mu_;
  std::condition_variable cv_;
  struct Entry {
    const State* raw;  // identifies the entry; valid while the entry is queued
    std::weak_ptr<State> weak;
  };
  std::multimap<Clock::time_point, Entry> queue_;
  bool stop_ = false;
  std::thread thread_;
};

void forgetDeadline(Clock::time_point when, const State* s) {
  // A context that outlives the timer at exit has nothing left to take out.
  if (timerGone.load()) return;
  DeadlineTimer::instance().remove(when, s);
}

}  // namespace

Registration::Registration(Registration&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) { o.id_ = 0; }

Registration& Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void Registration::reset() {
  if (id_ == 0) return;
  if (auto s = state_.lock()) {
    std::unique_lock lk(s->mu);
    if (s->callbacks.erase(id_) == 0 && s->firingThread != std::this_thread::get_id()) {
      // Already taken for running on another thread: the caller may free what it uses.
      uint64_t id = id_;
      s->cv.wait(lk, [&] { return s->firingId != id; });
    }
  }
  id_ = 0;
  state_.reset();
}

Context Context::Background() {
  static const std::shared_ptr<State> bg = std::make_shared<State>();
  return Context(bg);
}

bool Context::Done() const {
  State* s = state_->cancelSource();
  if (!s) return false;
  std::lock_guard lk(s->mu);
  return s->done;
}

std::optional<errors::Error> Context::Err() const {
  State* s = state_->cancelSource();
  if (!s) return std::nullopt;
  std::lock_guard lk(s->mu);
  return s->err;
}

std::optional<Clock::time_point> Context::Deadline() const {
  for (State* s = state_.get(); s; s = s->parent.get()) {
    if (s->deadline) return s->deadline;
  }
  return std::nullopt;
}

bool Context::WaitUntil(Clock::time_point t) const {
  if (Suspender* co = Current()) {
    co->Suspend(*this, t, {});
    return Done();
  }
  State* s = state_->cancelSource();
  if (!s) {
    // Never done: a plain timed wait on a private condition.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lk(m);
    cv.wait_until(lk, t, [] { return false; });
    return false;
  }
  std::unique_lock lk(s->mu);
  return s->cv.wait_until(lk, t, [s] { return s->done; });
}

bool Context::Wait(Clock::duration d) const { return WaitUntil(Clock::now() + d); }

void Context::WaitDone() const {
  if (Suspender* co = Current()) {
    while (!Done()) co->Suspend(*this, std::nullopt, {});
    return;
  }
  State* s = state_->cancelSource();
  if (!s) {
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lk(m);
    cv.wait(lk, [] { return false; });
    return;
  }
  std::unique_lock lk(s->mu);
  s->cv.wait(lk, [s] { return s->done; });
}

Registration Context::OnDone(std::function<void()> fn) const {
  State* s = state_->cancelSource();
  if (!s) return {};
  std::unique_lock lk(s->mu);
  if (s->done) {
    lk.unlock();
    fn();
    return {};
  }
  uint64_t id = s->nextId++;
  s->callbacks.emplace(id, std::move(fn));
  return Registration(s->weak_from_this(), id);
}

Context Context::withValue(std::type_index key, std::shared_ptr<const std::any> v) const {
  auto s = std::make_shared<State>();
  s->parent = state_;
  s->key = key;
  s->value = std::move(v);
  return Context(s);
}

std::shared_ptr<const std::any> Context::value(std::type_index key) const {
  for (State* s = state_.get(); s; s = s->parent.get()) {
    if (s->key && *s->key == key) return s->value;
  }
  return nullptr;
}

namespace {

CancelFunc cancelFor(std::weak_ptr<State> weak) {
  return [weak = std::move(weak)] {
    if (auto me = weak.lock()) {
      me->cancel(ErrCanceled);
      me->parentReg.reset();
    }
  };
}

std::pair<Context, CancelFunc> derive(const Context& parent, std::optional<Clock::time_point> deadline,
                                      bool timed = true) {
  auto s = std::make_shared<State>();
  s->parent = parent.state();
  s->cancellable = true;
  if (auto pd = parent.Deadline(); pd && (!deadline || *pd < *deadline)) deadline = pd;
  s->deadline = deadline;
  std::weak_ptr<State> weak = s;

  if (deadline && Clock::now() >= *deadline) {
    // Done before it starts: nothing to queue and nothing to follow. A parent that has
    // already ended gives its own reason.
    auto why = parent.Err();
    s->cancel(why ? *why : ErrDeadlineExceeded);
    return {Context(s), cancelFor(weak)};
  }
  // The deadline is queued before the child is registered with its parent, and while the
  // parent cannot end: from the registration on the parent may cancel the child on another
  // thread, and that cancellation must find timerAt written and the entry there to take
  // out. A child of a parent that has already ended is done at once and never queued.
  auto queue = [&] {
    if (!deadline || !timed) return;
    s->timerAt = *deadline;
    DeadlineTimer::instance().add(*deadline, s);
  };
  State* src = parent.state()->cancelSource();
  if (!src) {
    queue();
    return {Context(s), cancelFor(weak)};
  }
  // Follow the parent's cancellation.
  std::unique_lock lk(src->mu);
  if (src->done) {
    auto why = *src->err;
    lk.unlock();
    s->cancel(why);
    return {Context(s), cancelFor(weak)};
  }
  queue();
  uint64_t id = src->nextId++;
  src->callbacks.emplace(id, [weak, src] {
    if (auto me = weak.lock()) me->cancel(src->err ? *src->err : ErrCanceled);
  });
  s->parentReg = Registration(src->weak_from_this(), id);
  lk.unlock();
  return {Context(s), cancelFor(weak)};
}

}  // namespace

size_t detail::PendingDeadlines() { return DeadlineTimer::instance().pending(); }

std::pair<Context, CancelFunc> WithCancel(const Context& parent) { return derive(parent, std::nullopt); }

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  return derive(parent, deadline);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  return derive(parent, Clock::now() + timeout);
}

OwnedDeadline WithOwnedDeadline(const Context& parent, Clock::time_point deadline) {
  auto [c, cancel] = derive(parent, deadline, false);
  std::weak_ptr<State> weak = c.state();
  CancelFunc expire = [weak] {
    if (auto me = weak.lock()) {
      me->cancel(ErrDeadlineExceeded);
      me->parentReg.reset();
    }
  };
  return OwnedDeadline{std::move(c), std::move(cancel), std::move(expire)};
}

}  // namespace ctx
