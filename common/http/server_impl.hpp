// Server::Impl, what the server's files share of it (internal to common/http): the
// options, the handler, the admission count and the list of open sessions. server.cpp
// holds its work (listen, accept, the I/O threads, shutdown); session.cpp the sessions.
#pragma once

#include "common/http/io.hpp"
#include "common/http/server.hpp"

#include <boost/asio/executor_work_guard.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace http {

namespace detail {
class Session;
}  // namespace detail

class Server::Impl {
 public:
  using Session = detail::Session;

  Impl(ServerOptions o, Handler h);
  ~Impl() = default;

  errors::Status listen();
  errors::Error serve();
  errors::Status shutdown(const ctx::Context& c);

  // Session bookkeeping (any thread).
  void addSession(const std::shared_ptr<Session>& s);
  void removeSession(Session* s);
  size_t openSessions() {
    std::lock_guard l(sessionsMu_);
    return sessions_.size();
  }

  // Admission: false when MaxInFlight requests are already in progress.
  bool admit() {
    if (inflight_.fetch_add(1, std::memory_order_acq_rel) >= capacity_) {
      inflight_.fetch_sub(1, std::memory_order_acq_rel);
      return false;
    }
    return true;
  }
  void release() { inflight_.fetch_sub(1, std::memory_order_acq_rel); }
  // Every slot is taken right now (a request with a body is refused on its header then).
  bool full() const { return inflight_.load(std::memory_order_acquire) >= capacity_; }

  // The bound on request bodies buffered at once: false when n more bytes would pass
  // MaxBufferedBodyBytes.
  bool reserveBody(size_t n) {
    size_t held = bufferedBody_.load(std::memory_order_relaxed);
    do {
      if (n > maxBufferedBody_ || held > maxBufferedBody_ - n) return false;
    } while (!bufferedBody_.compare_exchange_weak(held, held + n, std::memory_order_acq_rel));
    return true;
  }
  void releaseBody(size_t n) { bufferedBody_.fetch_sub(n, std::memory_order_acq_rel); }

  void logError(std::string_view msg) const {
    if (opts.ErrorLog) opts.ErrorLog(msg);
  }

  ServerOptions opts;
  Handler handler;
  std::atomic<bool> closing{false};
  std::atomic<int> port{0};

 private:
  void doAccept();
  void onAccept(detail::error_code ec, detail::Socket s);
  void closeAcceptor();
  void runLoop(detail::net::io_context& ioc);

  // Guards sessions_; sessionsCv_ is signalled when it becomes empty.
  std::mutex sessionsMu_;
  std::condition_variable sessionsCv_;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions_;

  // Guards the lifecycle flags and work_.
  std::mutex lifeMu_;
  bool listening_ = false;
  bool serving_ = false;
  bool closed_ = false;

  std::atomic<int> inflight_{0};
  int capacity_ = 0;
  std::atomic<size_t> bufferedBody_{0};  // bytes of request bodies admitted and not yet answered
  size_t maxBufferedBody_ = 0;

  std::vector<std::unique_ptr<detail::net::io_context>> iocs_;
  std::vector<detail::net::executor_work_guard<detail::Executor>> work_;
  // The acceptor, its back-off timer and nextIoc_ belong to the first context's thread.
  std::optional<detail::Acceptor> acceptor_;
  std::optional<detail::Timer> retry_;
  std::chrono::milliseconds retryDelay_{0};
  size_t nextIoc_ = 0;  // new connections go to the contexts in turn
  uint64_t refusedConnections_ = 0;  // past MaxConnections, since the last report
  std::chrono::steady_clock::time_point lastRefusalLog_{};
  // Watches the I/O threads' loops when StallThreshold is set; stopped once they drain.
  std::unique_ptr<StallWatchdog> stall_;
};

}  // namespace http
