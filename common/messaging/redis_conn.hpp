// One Redis connection: a nonblocking socket (with an OpenSSL session over it when the
// options ask for TLS), hiredis's reply parser, and a waker that interrupts its waits.
// Internal to the client (redis.cpp).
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
struct ssl_st;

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
  // Connects within DialTimeout (and the context's deadline), including the TLS handshake
  // when the options carry a TLS context, then AUTH and SELECT as the options ask.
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
  // Over TLS, a record without application data (a session ticket) is consumed and the
  // connection stays good.
  bool IdleCheck();

  bool Broken() const { return broken_; }
  const std::shared_ptr<Waker>& waker() const { return waker_; }
  Clock::time_point lastUsed;

 private:
  Conn(int fd, std::string address, std::shared_ptr<Waker> waker);
  // The TLS handshake over the connected socket, within deadline; host is the name (or
  // address) the server's certificate must match.
  errors::Status handshake(const Interrupt& in, const TLSContext& tls, const std::string& host,
                           Clock::time_point deadline);
  // One attempt to move bytes: the count (> 0), or 0 when the socket must first become
  // ready for the events left in want. A closed connection is an error.
  errors::Result<size_t> send(const char* p, size_t n, short& want);
  errors::Result<size_t> recv(char* p, size_t n, short& want);
  // The error for a failed TLS call that SSL_get_error classified as code; op is "dial"
  // (the handshake), "read" or "write".
  errors::Error tlsError(std::string_view op, int code);

  int fd_;
  std::string address_;
  std::shared_ptr<Waker> waker_;
  redisReader* reader_;
  ssl_st* ssl_ = nullptr;  // null: plain TCP
  bool broken_ = false;
};

}  // namespace messaging::detail
