// A Redis client: a small pool of connections to one server, shared by threads.
//
//   auto client = messaging::NewRedisClient(opts);           // no I/O yet
//   auto r = client->Do(ctx, {"XADD", topic, "*", "data", json});
//   messaging::Pipeline p;
//   p.Append({"XACK", topic, group, id1}).Append({"XACK", topic, group, id2});
//   auto replies = client->Exec(ctx, p);
//
// Commands are argument vectors (binary-safe), never command strings, so input can
// never change a command's shape. hiredis formats the commands and parses the replies;
// the sockets are ours: nonblocking, with poll() and an eventfd so that a waiting
// command ends promptly when its context ends or the client is closed. With a TLS context
// in the options, an OpenSSL session runs over the same socket and the same waits.
//
// A connection whose exchange did not complete (timeout, cancellation, I/O error) is
// discarded, never reused: its protocol state is unknown. A Redis error reply is not an
// I/O failure: the connection stays in the pool.
#pragma once

#include "common/ctx/ctx.hpp"
#include "common/errors/errors.hpp"
#include "common/messaging/config.hpp"
#include "common/messaging/tls.hpp"

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace messaging {

// One reply of the Redis protocol.
struct Reply {
  enum class Type { Status, Error, Integer, String, Nil, Array };

  Type type = Type::Nil;
  std::string str;              // Status, Error and String
  int64_t integer = 0;          // Integer
  std::vector<Reply> elements;  // Array

  bool IsNil() const { return type == Type::Nil; }
  bool IsError() const { return type == Type::Error; }
  bool IsArray() const { return type == Type::Array; }
  // True for a String or Status reply.
  bool IsText() const { return type == Type::String || type == Type::Status; }

  static Reply Status(std::string s) { return Reply{Type::Status, std::move(s), 0, {}}; }
  static Reply Error(std::string s) { return Reply{Type::Error, std::move(s), 0, {}}; }
  static Reply Integer(int64_t v) { return Reply{Type::Integer, {}, v, {}}; }
  static Reply String(std::string s) { return Reply{Type::String, std::move(s), 0, {}}; }
  static Reply Nil() { return Reply{}; }
  static Reply Array(std::vector<Reply> e) { return Reply{Type::Array, {}, 0, std::move(e)}; }

  bool operator==(const Reply&) const = default;
};

// The record carried by an error that Redis itself answered ("ERR no such key",
// "WRONGPASS ...", "NOGROUP ..."): errors::As<ServerError>(err) tells it from an I/O failure.
struct ServerError {
  std::string message;
};

// The error value for a Redis error reply; its text is Redis's text unchanged.
errors::Error MakeServerError(std::string message);

// Fixed error values.
extern const errors::Error ErrClientClosed;  // "redis: client is closed"
extern const errors::Error ErrPoolTimeout;   // "redis: connection pool timeout"
extern const errors::Error ErrIOTimeout;     // "i/o timeout" (kept as the cause of read/write/dial timeouts)

// Connection settings of a Client. Zero values take the defaults noted; a negative
// timeout means "no limit".
struct ClientOptions {
  std::string Address;  // "host:port" or "[v6]:port"
  std::string Password;  // AUTH when not empty; never written to an error or a log
  int Database = 0;      // SELECT when not zero
  int PoolSize = 0;      // default 10 per CPU
  std::chrono::nanoseconds DialTimeout{0};   // default 5s
  std::chrono::nanoseconds ReadTimeout{0};   // default 3s
  std::chrono::nanoseconds WriteTimeout{0};  // default ReadTimeout
  std::chrono::nanoseconds IdleTimeout{0};   // default 5m: idle connections older than this are closed
  std::chrono::nanoseconds PoolTimeout{0};   // default ReadTimeout + 1s: wait for a free connection
  std::shared_ptr<TLSContext> TLS;           // null: plain TCP
};

// Per-call settings.
struct CommandOptions {
  // For commands that block on the server (BLPOP, XREADGROUP ... BLOCK): how long the
  // server may hold the reply. The read timeout becomes ReadTimeout + Block; a Block of
  // zero means the server may block forever, so only the context bounds the wait.
  std::optional<std::chrono::nanoseconds> Block;
};

// Commands queued for one exchange: all are written together, then every reply is read.
// Not a transaction: each command succeeds or fails on its own.
class Pipeline {
 public:
  Pipeline& Append(const std::vector<std::string>& args);
  Pipeline& Append(std::initializer_list<std::string_view> args);
  size_t Size() const { return count_; }
  bool Empty() const { return count_ == 0; }

 private:
  friend class Client;
  void appendArgv(size_t argc, const char** argv, const size_t* lens);
  std::string buf_;
  size_t count_ = 0;
};

struct PoolStats {
  size_t TotalConns = 0;  // open connections, idle or in use
  size_t IdleConns = 0;
};

namespace detail {
class Pool;
}

class Client {
 public:
  explicit Client(ClientOptions opts);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Runs one command. A Redis error reply comes back as an error value (see ServerError);
  // a nil reply is a Reply of type Nil.
  errors::Result<Reply> Do(const ctx::Context& c, const std::vector<std::string>& args,
                           const CommandOptions& opts = {});
  errors::Result<Reply> Do(const ctx::Context& c, std::initializer_list<std::string_view> args,
                           const CommandOptions& opts = {});

  // Sends every command of the pipeline in one exchange and returns one reply per command,
  // in order; Redis error replies stay in the list as Type::Error. An empty pipeline
  // returns at once without touching the network. An I/O failure fails the whole call.
  errors::Result<std::vector<Reply>> Exec(const ctx::Context& c, const Pipeline& p, const CommandOptions& opts = {});

  // PING; success when Redis answers PONG.
  errors::Status Ping(const ctx::Context& c);

  // Closes every connection; commands in flight end with ErrClientClosed, later calls
  // fail with it. Closing again does nothing.
  errors::Status Close();

  PoolStats Stats() const;
  const std::string& Address() const;

 private:
  errors::Result<std::vector<Reply>> exchange(const ctx::Context& c, std::string_view out, size_t n,
                                              const CommandOptions& opts);
  std::shared_ptr<detail::Pool> pool_;
};

// A client over the options; connections are made on first use.
std::shared_ptr<Client> NewRedisClient(ClientOptions opts);

// A connected client for the configuration's address, password, database, dial/read/write
// timeouts and TLS settings (client defaults for the rest), checked with a PING under c.
// On failure: "failed to connect to Redis: <cause>", and no client is left open; a cause
// that another attempt cannot cure (TLS files, certificates) carries a CertificateError.
errors::Result<std::shared_ptr<Client>> NewClient(const ctx::Context& c, const RedisConfig& config);

// The first error reply of a pipeline's replies as an error value, if any.
std::optional<errors::Error> FirstError(const std::vector<Reply>& replies);

}  // namespace messaging
