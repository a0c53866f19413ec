/*
 * Resolves host and port to socket addresses. Numeric hosts with numeric ports are converted in
 * place. Every other lookup goes to a process-wide pool of background threads, so the caller can
 * stop waiting when its context ends or its deadline passes. Each lookup is a Job shared between
 * the caller and the worker thread: the worker writes the result under the Job's mutex and
 * notifies, while the caller loops on done. SetLookupForTesting swaps in the function the workers
 * call.
 */
#include "common/resolve/resolve.hpp"

#include "common/ctx/suspend.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace resolve {

namespace {

// Returns an empty string when the address cannot be rendered as numeric text.
std::string numericText(const sockaddr* sa, socklen_t len) {
  char host[NI_MAXHOST];
  if (getnameinfo(sa, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) return {};
  return host;
}

// One lookup: written by the executor thread, read by the caller; shared so that a caller
// that left does not free it under the thread.
struct Job {
  std::string host, port;
  std::mutex mu;  // guards done and result
  ctx::Cond cond;
  bool done = false;
  std::optional<errors::Result<std::vector<Endpoint>>> result;
};

// Threads are created on demand up to kThreads, and at most kMaxPending jobs wait in the queue.
class Executor {
 public:
  ~Executor() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

  // False when the queue is full.
  bool Submit(std::shared_ptr<Job> job) {
    std::lock_guard lk(mu_);
    if (queue_.size() >= kMaxPending) return false;
    queue_.push_back(std::move(job));
    // A thread is started only when none is idle and the cap allows it. Otherwise one waiting
    // thread is woken, or the job waits for a busy one to finish.
    if (threads_.size() < static_cast<size_t>(kThreads) && idle_ == 0) {
      threads_.emplace_back([this] { loop(); });
    } else {
      cv_.notify_one();
    }
    return true;
  }

  void SetLookup(LookupFunc f) {
    std::lock_guard lk(mu_);
    lookup_ = std::move(f);
  }

 private:
  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      // idle_ counts the threads blocked in wait, which is what Submit relies on when it decides
      // not to start a thread.
      ++idle_;
      cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
      --idle_;
      if (stop_) return;
      auto job = std::move(queue_.front());
      queue_.pop_front();
      // The function is copied under the lock so that the lock can be released for the blocking
      // lookup.
      LookupFunc f = lookup_;
      lk.unlock();
      auto r = f ? f(job->host, job->port) : SystemLookup(job->host, job->port);
      {
        // done and result are set under the Job mutex, so a caller that sees done also sees the
        // result.
        std::lock_guard jl(job->mu);
        job->result = std::move(r);
        job->done = true;
      }
      job->cond.NotifyAll();
      lk.lock();
    }
  }

  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Job>> queue_;
  std::vector<std::thread> threads_;
  int idle_ = 0;
  bool stop_ = false;
  LookupFunc lookup_;
};

// Created on first use and destroyed at program exit, which stops and joins the threads.
Executor& executor() {
  static Executor e;
  return e;
}

}  // namespace

// Accepts dotted IPv4 or IPv6 text. The copy into a std::string provides the terminating null that
// inet_pton needs.
bool IsNumeric(std::string_view host) {
  std::string h(host);
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, h.c_str(), &a4) == 1 || inet_pton(AF_INET6, h.c_str(), &a6) == 1;
}

errors::Result<std::vector<Endpoint>> SystemLookup(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int gai = getaddrinfo(host.c_str(), port.empty() ? nullptr : port.c_str(), &hints, &res);
  if (gai != 0) return errors::Fail(errors::Errorf("lookup {}: {}", host, gai_strerror(gai)));
  std::vector<Endpoint> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    // Addresses larger than sockaddr_storage are skipped, so the copy below always fits.
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Endpoint e;
    std::memcpy(&e.Addr, ai->ai_addr, ai->ai_addrlen);
    e.Len = ai->ai_addrlen;
    e.Text = numericText(ai->ai_addr, ai->ai_addrlen);
    out.push_back(std::move(e));
  }
  freeaddrinfo(res);
  if (out.empty()) return errors::Fail(errors::Errorf("lookup {}: no address", host));
  return out;
}

errors::Result<std::vector<Endpoint>> Lookup(const ctx::Context& c, const std::string& host, const std::string& port,
                                             std::optional<ctx::Clock::time_point> until) {
  if (auto e = c.Err()) return errors::Fail(*e);
  if (IsNumeric(host)) {
    // No name service involved: the conversion cannot wait.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    // AI_NUMERICSERV makes a named port fail here, which sends the call on to the threaded lookup.
    int gai = getaddrinfo(host.c_str(), port.empty() ? nullptr : port.c_str(), &hints, &res);
    if (gai == 0) {
      std::vector<Endpoint> out(1);
      std::memcpy(&out[0].Addr, res->ai_addr, std::min<size_t>(res->ai_addrlen, sizeof(sockaddr_storage)));
      out[0].Len = res->ai_addrlen;
      out[0].Text = numericText(res->ai_addr, res->ai_addrlen);
      freeaddrinfo(res);
      return out;
    }
    // A service name for the port: the full lookup below.
  }
  auto job = std::make_shared<Job>();
  job->host = host;
  job->port = port;
  // A full queue fails at once instead of waiting.
  if (!executor().Submit(job)) {
    return errors::Fail(errors::Errorf("lookup {}: too many name lookups in progress", host));
  }
  std::unique_lock lk(job->mu);
  while (!job->done) {
    job->cond.Wait(lk, c, until);
    // A finished result takes precedence over a cancellation or deadline seen on the same wake.
    if (job->done) break;
    if (auto e = c.Err()) return errors::Fail(*e);
    if (until && ctx::Clock::now() >= *until) {
      return errors::Fail(errors::Errorf("lookup {}: i/o timeout", host));
    }
  }
  // The result is copied because the worker thread may still hold the Job.
  return *job->result;
}

// Affects every later job; an empty function makes the workers use SystemLookup again.
void SetLookupForTesting(LookupFunc f) { executor().SetLookup(std::move(f)); }

}  // namespace resolve
