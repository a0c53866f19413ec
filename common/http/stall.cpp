#include "common/http/stall.hpp"

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace http {

namespace {

using Clock = std::chrono::steady_clock;
using Timer = boost::asio::basic_waitable_timer<Clock>;

int64_t nowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// ---- taking a stack from another thread ----

constexpr int kMaxFrames = 64;
// How long the watchdog waits for the stalled thread to run the signal handler.
constexpr auto kCaptureWait = std::chrono::milliseconds(250);

// One request for a stack, on the watchdog's own stack. The handler claims it by swapping
// gCapture to null (so a late signal finds nothing to write into), fills it and sets done.
struct Capture {
  pthread_t target{};
  std::array<void*, kMaxFrames> frames{};
  int count = 0;
  uintptr_t pc = 0;  // where the thread was interrupted, when the platform says
  std::atomic<bool> done{false};
};

std::atomic<Capture*> gCapture{nullptr};
// Serialises requests across watchdogs (several servers in one process): gCapture holds one.
std::mutex gCaptureMu;
int gSignal = 0;  // the signal in use; 0: none found, stacks are not taken

extern "C" void onStackSignal(int, siginfo_t*, void* context) {
  const int saved = errno;
  Capture* c = gCapture.load(std::memory_order_acquire);
  if (c != nullptr && pthread_equal(c->target, pthread_self()) &&
      gCapture.compare_exchange_strong(c, nullptr, std::memory_order_acq_rel)) {
#if defined(__x86_64__)
    c->pc = static_cast<uintptr_t>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
#else
    (void)context;
#endif
    c->count = backtrace(c->frames.data(), kMaxFrames);
    c->done.store(true, std::memory_order_release);
  }
  errno = saved;
}

// Installs the handler once per process on the first real-time signal nobody else handles.
// It stays installed: a signal delivered late must find it, not the default action (which
// ends the process).
void installHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Loads the unwinder now, not inside the handler.
    void* warm[2];
    (void)backtrace(warm, 2);
    for (int sig = SIGRTMIN + 3; sig <= SIGRTMAX - 1; ++sig) {
      struct sigaction old {};
      if (sigaction(sig, nullptr, &old) != 0) continue;
      if ((old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL) continue;
      struct sigaction sa {};
      sa.sa_sigaction = onStackSignal;
      sigemptyset(&sa.sa_mask);
      // Interrupted reads and writes of the stalled thread carry on where they were.
      sa.sa_flags = SA_SIGINFO | SA_RESTART;
      if (sigaction(sig, &sa, nullptr) == 0) {
        gSignal = sig;
        return;
      }
    }
  });
}

// The raw frames of thread t, innermost first; empty when the thread did not answer in
// time. atPc: the first frame is the interrupted instruction (the handler's own frames and
// the signal trampoline dropped); false where the platform does not say where that was.
std::vector<void*> captureStack(pthread_t t, bool& atPc) {
  atPc = false;
  if (gSignal == 0) return {};
  std::lock_guard l(gCaptureMu);
  Capture c;
  c.target = t;
  gCapture.store(&c, std::memory_order_release);
  if (pthread_kill(t, gSignal) != 0) {
    gCapture.store(nullptr, std::memory_order_release);
    return {};
  }
  const auto until = Clock::now() + kCaptureWait;
  while (!c.done.load(std::memory_order_acquire)) {
    if (Clock::now() >= until) {
      Capture* mine = &c;
      if (gCapture.compare_exchange_strong(mine, nullptr, std::memory_order_acq_rel)) return {};  // never ran
      // The handler has claimed it and is writing: it cannot block, so this is short.
      while (!c.done.load(std::memory_order_acquire)) std::this_thread::yield();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::vector<void*> frames(c.frames.begin(), c.frames.begin() + std::max(c.count, 0));
  if (c.pc != 0) {
    for (size_t i = 0; i < frames.size(); ++i) {
      if (reinterpret_cast<uintptr_t>(frames[i]) == c.pc) {
        frames.erase(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(i));
        atPc = true;
        break;
      }
    }
  }
  return frames;
}

const std::string& selfPath() {
  static const std::string path = [] {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("?");
  }();
  return path;
}

// "function+0xoff (module+0xoff)", or "module+0xoff" without a dynamic symbol. Every frame
// but the interrupted one is a return address: it is looked up one byte back, inside the
// call, so that a call at a function's very end is not named after the next function.
std::string describe(void* frame, bool returnAddress) {
  const auto addr = reinterpret_cast<uintptr_t>(frame);
  const uintptr_t lookup = returnAddress && addr > 0 ? addr - 1 : addr;
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(lookup), &info) == 0) return fmt::format("0x{:x}", addr);
  // The main program comes back under the name it was started by, which may be relative.
  std::string module = info.dli_fname != nullptr && info.dli_fname[0] == '/' ? info.dli_fname : selfPath();
  const auto base = reinterpret_cast<uintptr_t>(info.dli_fbase);
  std::string where = fmt::format("{}+0x{:x}", module, addr - base);
  if (info.dli_sname == nullptr) return where;
  int status = 0;
  char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : info.dli_sname;
  std::free(demangled);
  return fmt::format("{}+0x{:x} ({})", name, addr - reinterpret_cast<uintptr_t>(info.dli_saddr), where);
}

}  // namespace

// ---- the heartbeat ----

class StallWatchdog::Heartbeat {
 public:
  Heartbeat(StallWatchdog& dog, boost::asio::io_context& ioc, std::string name)
      : dog_(dog), ioc_(ioc), timer_(ioc), name_(std::move(name)), thread_(pthread_self()) {
    lastBeat_.store(nowNs(), std::memory_order_relaxed);
  }
  ~Heartbeat() { dog_.remove(this); }

  // On the watched thread.
  void arm() {
    timer_.expires_after(dog_.period_);
    timer_.async_wait([this](boost::system::error_code ec) {
      if (ec || stopped_.load(std::memory_order_acquire)) return;
      lastBeat_.store(nowNs(), std::memory_order_release);
      arm();
    });
  }

  // Any thread, under the watchdog's lock: the timer is cancelled on its own loop (which
  // runs the posted cancel before it can run out of work).
  void stop() {
    stopped_.store(true, std::memory_order_release);
    boost::asio::post(ioc_, [this] { timer_.cancel(); });
  }

  StallWatchdog& dog_;
  boost::asio::io_context& ioc_;
  Timer timer_;  // the watched thread's only
  const std::string name_;
  const pthread_t thread_;
  std::atomic<int64_t> lastBeat_{0};  // steady-clock ns of the last turn
  std::atomic<bool> stopped_{false};

  // The watchdog's view, under its lock.
  bool stalled_ = false;
  int64_t stallBeat_ = 0;  // lastBeat_ when the stall was found
};

// ---- the watchdog ----

StallWatchdog::StallWatchdog(std::chrono::nanoseconds threshold, std::function<void(const StallReport&)> onStall)
    : threshold_(threshold),
      period_(std::max<std::chrono::nanoseconds>(threshold / 4, std::chrono::milliseconds(1))),
      onStall_(std::move(onStall)) {
  installHandler();
  thread_ = std::thread([this] { run(); });
}

StallWatchdog::~StallWatchdog() {
  {
    std::lock_guard l(wakeMu_);
    quit_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void StallWatchdog::HeartbeatDeleter::operator()(Heartbeat* h) const { delete h; }

StallWatchdog::HeartbeatPtr StallWatchdog::Watch(boost::asio::io_context& ioc, std::string name) {
  HeartbeatPtr h(new Heartbeat(*this, ioc, std::move(name)));
  {
    std::lock_guard l(mu_);
    heartbeats_.push_back(h.get());
    if (stopping_) {
      h->stopped_.store(true, std::memory_order_release);
      return h;
    }
  }
  h->arm();
  return h;
}

void StallWatchdog::Stop() {
  std::lock_guard l(mu_);
  if (stopping_) return;
  stopping_ = true;
  for (Heartbeat* h : heartbeats_) h->stop();
}

void StallWatchdog::remove(Heartbeat* h) {
  std::lock_guard l(mu_);
  std::erase(heartbeats_, h);
}

void StallWatchdog::run() {
  std::vector<StallReport> reports;
  std::unique_lock wl(wakeMu_);
  while (!wake_.wait_for(wl, period_, [this] { return quit_; })) {
    wl.unlock();
    check(reports);
    // Outside every lock: the callback logs.
    for (const auto& r : reports) {
      if (onStall_) onStall_(r);
    }
    reports.clear();
    wl.lock();
  }
}

void StallWatchdog::check(std::vector<StallReport>& out) {
  std::lock_guard l(mu_);
  if (stopping_) return;
  for (Heartbeat* h : heartbeats_) {
    const int64_t last = h->lastBeat_.load(std::memory_order_acquire);
    if (h->stalled_) {
      if (last != h->stallBeat_) {
        h->stalled_ = false;
        out.push_back({h->name_, std::chrono::nanoseconds(last - h->stallBeat_), true, {}});
      }
      continue;
    }
    const int64_t age = nowNs() - last;
    if (age <= threshold_.count()) continue;
    h->stalled_ = true;
    h->stallBeat_ = last;
    StallReport r{h->name_, std::chrono::nanoseconds(age), false, {}};
    bool atPc = false;
    auto frames = captureStack(h->thread_, atPc);
    // A loop that turned meanwhile was interrupted somewhere else: that stack is not the stall's.
    if (h->lastBeat_.load(std::memory_order_acquire) == last) {
      for (size_t i = 0; i < frames.size(); ++i) {
        r.Stack.push_back(describe(frames[i], !(i == 0 && atPc)));
      }
    }
    out.push_back(std::move(r));
  }
}

}  // namespace http
