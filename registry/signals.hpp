// SIGINT/SIGTERM handling for the main routine.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace registry {

// Blocks SIGINT and SIGTERM in the calling thread (make it before any other thread, so that
// every thread inherits the mask) and receives them on a thread of its own.
// Until Register() is called a signal ends the process as it would by default; afterwards
// signals go into a queue of capacity 1 and further ones are absorbed, so a second Ctrl-C
// during shutdown does not cut the grace period short.
class SignalWaiter {
 public:
  SignalWaiter();
  ~SignalWaiter();
  SignalWaiter(const SignalWaiter&) = delete;
  SignalWaiter& operator=(const SignalWaiter&) = delete;

  void Register();
  // Blocks until a signal is queued and returns its number.
  int Wait();

 private:
  void run();
  std::mutex mu_;  // guards registered_, queued_, stop_
  std::condition_variable cv_;
  bool registered_ = false;
  bool stop_ = false;
  std::optional<int> queued_;
  std::thread thread_;
};

// "interrupt" for SIGINT, "terminated" for SIGTERM.
const char* SignalName(int sig);

}  // namespace registry
