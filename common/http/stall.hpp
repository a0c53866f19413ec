// http::StallWatchdog: notices an event loop that has not turned for longer than a
// threshold (a handler that blocked its I/O thread) and reports it with the thread's stack.
//
//   http::StallWatchdog dog(500ms, [&](const http::StallReport& r) { ... });
//   // on the I/O thread, before running its loop:
//   auto beat = dog.Watch(ioc, "io-1");
//   ioc.run();
//   // from any thread, once the loop is to wind down:
//   dog.Stop();
//
// How: each watched io_context runs a timer every threshold/4 that stores the time into
// the thread's slot (a turn of the loop in all but name: the timer's handler runs only when
// the loop gets round to it). One watchdog thread looks at the slots every threshold/4; a
// slot older than the threshold is a stall. It is reported once when found (Ended false,
// the time since the last turn so far, the stack) and once when the loop turns again
// (Ended true, the whole time without a turn). Both durations count from the last turn
// seen, so they may exceed the real blocking by up to threshold/4.
//
// The stack: the watchdog sends the stalled thread a real-time signal whose handler copies
// backtrace()'s raw addresses into a buffer the watchdog prepared; the watchdog thread then
// names each frame with dladdr (module and offset, plus the function where the dynamic
// symbol table has it, e.g. "nanosleep+0x17 (/lib/x86_64-linux-gnu/libc.so.6+0xd0a63)").
// Frames of the main executable usually show only module+offset: `addr2line -Cfe <binary>
// <offset>` names them offline. No line tables are loaded and the handler takes no lock;
// backtrace() is called once at construction so that its lazy loading of the unwinder
// never happens inside the handler. A thread that does not run the handler within 250ms
// (ThreadSanitizer defers signals to a thread's next intercepted call, and a thread that
// spins in plain code makes none) is reported without a stack; the same where no free
// real-time signal is found.
//
// Thread-safety: Watch is called on the watched thread; Stop and the destructor from any
// thread. OnStall is called on the watchdog thread, never two at once: it may log, but
// must not wait on the I/O threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace http {

struct StallReport {
  std::string Thread;                  // the name given to Watch, e.g. "io-1"
  std::chrono::nanoseconds Duration{0};  // without a turn: so far (found), in all (ended)
  bool Ended = false;                  // false: just found; true: the loop turned again
  // The stalled thread's frames, innermost first, when found; empty when it could not be
  // taken, and always empty once Ended.
  std::vector<std::string> Stack;
};

class StallWatchdog {
 public:
  class Heartbeat;
  // Unregisters and frees a heartbeat (defined where Heartbeat is, keeping Asio out of here).
  struct HeartbeatDeleter {
    void operator()(Heartbeat* h) const;
  };
  using HeartbeatPtr = std::unique_ptr<Heartbeat, HeartbeatDeleter>;

  // Starts the watchdog thread; threshold must be positive (callers skip the watchdog
  // altogether for 0, which means "off").
  StallWatchdog(std::chrono::nanoseconds threshold, std::function<void(const StallReport&)> onStall);
  // Stops and joins the watchdog thread. Every Heartbeat must be gone by then.
  ~StallWatchdog();
  StallWatchdog(const StallWatchdog&) = delete;
  StallWatchdog& operator=(const StallWatchdog&) = delete;

  // Registers the calling thread under name and arms the heartbeat timer on ioc, which the
  // calling thread runs. The timer is work for ioc: it keeps ioc.run() from returning
  // until Stop. Destroy the result on the same thread after its loop has returned.
  HeartbeatPtr Watch(boost::asio::io_context& ioc, std::string name);

  // Stops watching: every heartbeat timer is cancelled (on its own loop) and no longer
  // re-armed, so the loops can run out of work; heartbeats registered later never arm.
  void Stop();

  std::chrono::nanoseconds Threshold() const { return threshold_; }

 private:
  void run();
  void check(std::vector<StallReport>& out);
  void remove(Heartbeat* h);

  const std::chrono::nanoseconds threshold_;
  const std::chrono::nanoseconds period_;
  const std::function<void(const StallReport&)> onStall_;

  // Guards heartbeats_, stopping_ and the watchdog's per-slot state in each Heartbeat.
  // Held while a stack is taken, so that a heartbeat (and its thread) cannot go away
  // in between; the I/O threads take it only to register and unregister.
  std::mutex mu_;
  std::vector<Heartbeat*> heartbeats_;
  bool stopping_ = false;

  std::mutex wakeMu_;  // guards quit_
  std::condition_variable wake_;
  bool quit_ = false;
  std::thread thread_;
};

}  // namespace http
