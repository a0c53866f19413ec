// One Redis connection: a nonblocking socket, hiredis's reply parser, and a waker that
// interrupts its waits. Internal to the client (redis.cpp).
#pragma once

#include "common/ctx/ctx.hpp"
#include "common/errors/errors.hpp"
#include "common/messaging/redis.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct redisReader;

namespace messaging::detail {

using Clock = std::chrono::steady_clock;

// An eventfd that another thread signals to wake a connection's poll(). Held by shared
// pointer: a context's done-callback may still run after the connection is gone.
class Waker {
 public:
  static errors::Result<std::shared_ptr<Waker>> Make();
  explicit Waker(int fd) : fd_(fd) {}
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  int fd() const { return fd_; }
  // Never blocks: safe from a context's done-callback.
  void Signal();
  void Drain();

 private:
  int fd_;
};

// Why a wait ends before its deadline: the context ended, or the client was closed.
struct Interrupt {
  const ctx::Context& ctx;
  const std::atomic<bool>& closed;
  std::optional<errors::Error> Reason() const;
};

// Appends one command in the Redis protocol to buf.
void AppendCommand(std::string& buf, size_t argc, const char** argv, const size_t* lens);
void AppendCommand(std::string& buf, const std::vector<std::string>& args);

class Conn {
 public:
  // Connects within DialTimeout (and the context's deadline), then AUTH and SELECT as the
  // options ask.
  static errors::Result<std::unique_ptr<Conn>> Dial(const Interrupt& in, const ClientOptions& o,
                                                    std::shared_ptr<Waker> waker);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Writes out (n commands) and reads n replies. writeTimeout bounds the write, readTimeout
  // (empty: no limit) the wait for the replies once everything is written. Any failure
  // marks the connection broken.
  errors::Result<std::vector<Reply>> RoundTrip(const Interrupt& in, std::string_view out, size_t n,
                                               std::chrono::nanoseconds writeTimeout,
                                               std::optional<std::chrono::nanoseconds> readTimeout);

  // False when the server closed the connection (or sent something unasked) while idle.
  bool IdleCheck();

  bool Broken() const { return broken_; }
  const std::shared_ptr<Waker>& waker() const { return waker_; }
  Clock::time_point lastUsed;

 private:
  Conn(int fd, std::string address, std::shared_ptr<Waker> waker);
  // Waits until the socket has one of events, or fails at the deadline or on interruption.
  errors::Result<short> wait(const Interrupt& in, short events, Clock::time_point deadline, std::string_view op);

  int fd_;
  std::string address_;
  std::shared_ptr<Waker> waker_;
  redisReader* reader_;
  bool broken_ = false;
};

}  // namespace messaging::detail
