// The coroutine runtime: the per-thread stack cache and Coroutine's waits.
#include "common/http/coroutine.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <sys/mman.h>

#include <memory>
#include <new>
#include <vector>

namespace http::detail {

namespace {

// A request's stack holds the handler, the service, libpq and OpenSSL frames; sanitizers
// need several times more.
#if defined(BOOST_USE_ASAN) || defined(BOOST_USE_TSAN)
constexpr size_t kStackSize = 1 << 20;
#else
constexpr size_t kStackSize = 256 << 10;
#endif
constexpr size_t kCachedStacks = 64;  // per I/O thread: enough for the usual concurrency

class StackCache {
 public:
  ~StackCache() {
    for (void* p : free_) munmap(p, kStackSize);
  }
  void* take() {
    if (!free_.empty()) {
      void* p = free_.back();
      free_.pop_back();
      return p;
    }
    void* p = mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    (void)mprotect(p, 4096, PROT_NONE);
    return p;
  }
  void give(void* p) {
    if (free_.size() < kCachedStacks) {
      free_.push_back(p);
    } else {
      munmap(p, kStackSize);
    }
  }
  static StackCache& local() {
    thread_local StackCache cache;
    return cache;
  }

 private:
  std::vector<void*> free_;
};

}  // namespace

boost::context::stack_context CachedStack::allocate() {
  boost::context::stack_context sc;
  void* p = StackCache::local().take();
  sc.size = kStackSize;
  sc.sp = static_cast<char*>(p) + kStackSize;
  return sc;
}

void CachedStack::deallocate(boost::context::stack_context& sc) {
  StackCache::local().give(static_cast<char*>(sc.sp) - sc.size);
}

void Coroutine::Suspend(const ctx::Context& c, std::optional<ctx::Clock::time_point> until,
                        const std::function<void(Resume)>& arm) {
  auto timer = std::make_shared<Timer>(ex_);
  timer->expires_at(until ? *until : ctx::Clock::time_point::max());
  Resume resume = wakeTimer(timer);
  ctx::Registration reg = c.OnDone(resume);
  if (arm) arm(resume);
  error_code ec;
  ctx::SuspendScope away(nullptr);
  timer->async_wait(yield_[ec]);
}

std::expected<bool, std::error_code> Coroutine::WaitFd(const ctx::Context& c, int fd, bool read, bool write,
                                                       std::optional<ctx::Clock::time_point> until) {
  struct FdWait {
    explicit FdWait(Executor ex) : d(ex) {}
    Descriptor d;
    bool ready = false;
    error_code failed;  // the event loop could not watch fd
  };
  // Registration failures come two ways: assign reports what epoll_ctl refused, except
  // EPERM (a regular file and the like), which Asio accepts and then fails every wait on
  // with "operation not supported". Either is final: reporting it as "ready" or "not yet"
  // would send the caller straight back here, in a loop that never suspends.
  auto w = std::make_shared<FdWait>(ex_);
  error_code ec;
  w->d.assign(fd, ec);
  if (ec) return std::unexpected(std::error_code(ec.value(), std::system_category()));
  Suspend(c, until, [&](Resume resume) {
    auto done = [w, resume](error_code e) {
      if (!e) {
        w->ready = true;
      } else if (e != net::error::operation_aborted && !w->failed) {
        w->failed = e;
      }
      resume();
    };
    if (read) w->d.async_wait(Descriptor::wait_read, done);
    if (write) w->d.async_wait(Descriptor::wait_write, done);
  });
  (void)w->d.release();  // stops what is still pending; fd stays open for its owner
  if (w->ready) return true;
  if (w->failed) return std::unexpected(std::error_code(w->failed.value(), std::system_category()));
  return false;
}

void Coroutine::Spawn(std::function<void()> fn) {
  net::spawn(
      ex_, std::allocator_arg, CachedStack{},
      [fn = std::move(fn)](net::basic_yield_context<Executor> y) {
        Coroutine co(y);
        ctx::SuspendScope in(&co);
        fn();
      },
      net::detached);
}

Coroutine::Resume Coroutine::wakeTimer(const std::shared_ptr<Timer>& timer) {
  return [weak = std::weak_ptr<Timer>(timer), ex = ex_] {
    net::post(ex, [weak] {
      if (auto t = weak.lock()) t->cancel();
    });
  };
}

}  // namespace http::detail
