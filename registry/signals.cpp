#include "registry/signals.hpp"

#include <pthread.h>
#include <signal.h>

namespace registry {

namespace {
sigset_t shutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

const char* SignalName(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    default: return "unknown signal";
  }
}

SignalWaiter::SignalWaiter() {
  sigset_t set = shutdownSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  thread_ = std::thread([this] { run(); });
}

SignalWaiter::~SignalWaiter() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
    registered_ = true;  // a wake-up signal must not end the process now
  }
  pthread_kill(thread_.native_handle(), SIGTERM);
  thread_.join();
}

void SignalWaiter::run() {
  sigset_t set = shutdownSignals();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    std::unique_lock lk(mu_);
    if (stop_) return;
    if (!registered_) {
      // Not yet asked for: behave as the default action would.
      lk.unlock();
      signal(sig, SIG_DFL);
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, sig);
      pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
      raise(sig);
      return;
    }
    if (!queued_) {
      queued_ = sig;
      cv_.notify_all();
    }
  }
}

void SignalWaiter::Register() {
  std::lock_guard lk(mu_);
  registered_ = true;
}

int SignalWaiter::Wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [this] { return queued_.has_value(); });
  return *queued_;
}

}  // namespace registry
