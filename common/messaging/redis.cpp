/*
 * Runs Redis commands through a shared pool of connections. Do and Pipeline format commands into
 * one buffer. exchange takes a connection from Pool::Get, runs one round trip under a read timeout
 * built from the options and Block, and always returns the connection through Put, which keeps it
 * idle unless the pool is closed or the connection broke. The pool's mutex guards the idle list,
 * the in-use wakers and the connection count. Cancellation reaches blocked waits through OnDone
 * callbacks that signal a connection's waker or wake the pool's condition variable.
 */
#include "common/messaging/redis.hpp"

#include "common/messaging/redis_conn.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace messaging {

using namespace std::chrono_literals;

const errors::Error ErrClientClosed = errors::New("redis: client is closed");
const errors::Error ErrPoolTimeout = errors::New("redis: connection pool timeout");
const errors::Error ErrIOTimeout = errors::New("i/o timeout");

errors::Error MakeServerError(std::string message) {
  // The copy is taken in its own statement because both arguments below move from message, and
  // their evaluation order is unspecified.
  std::string text = message;
  return errors::Make(ServerError{std::move(message)}, std::move(text));
}

// Returns only the first error reply; later ones are ignored.
std::optional<errors::Error> FirstError(const std::vector<Reply>& replies) {
  for (const auto& r : replies) {
    if (r.IsError()) return MakeServerError(r.str);
  }
  return std::nullopt;
}

// ---- Pipeline ----

void Pipeline::appendArgv(size_t argc, const char** argv, const size_t* lens) {
  detail::AppendCommand(buf_, argc, argv, lens);
  // count_ is how many replies exchange must read back, so it rises once per appended command.
  ++count_;
}

Pipeline& Pipeline::Append(const std::vector<std::string>& args) {
  detail::AppendCommand(buf_, args);
  ++count_;
  return *this;
}

// Lengths travel beside the pointers because string_view data need not be NUL-terminated, which
// also keeps arguments binary-safe.
Pipeline& Pipeline::Append(std::initializer_list<std::string_view> args) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (auto a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  appendArgv(args.size(), argv.data(), lens.data());
  return *this;
}

// ---- Pool ----

namespace detail {

namespace {

ClientOptions withDefaults(ClientOptions o) {
  // For example, 8 hardware threads give 80 connections; if hardware_concurrency reports 0, the
  // max with 1 still gives 10.
  if (o.PoolSize <= 0) o.PoolSize = 10 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  if (o.DialTimeout.count() == 0) o.DialTimeout = 5s;
  if (o.ReadTimeout.count() == 0) o.ReadTimeout = 3s;
  // Runs after the ReadTimeout default so it copies the final value; a negative ReadTimeout is
  // copied as "no limit".
  if (o.WriteTimeout.count() == 0) o.WriteTimeout = o.ReadTimeout;
  if (o.IdleTimeout.count() == 0) o.IdleTimeout = 5min;
  // With the 3s default this gives 4s; a negative ReadTimeout gives -1ns, which deadlineAfter
  // turns into no limit.
  if (o.PoolTimeout.count() == 0) o.PoolTimeout = o.ReadTimeout.count() > 0 ? o.ReadTimeout + 1s : -1ns;
  return o;
}

Clock::time_point deadlineAfter(std::chrono::nanoseconds d) {
  // time_point::max() makes wait_until below wait with no deadline.
  if (d.count() < 0) return Clock::time_point::max();
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(d);
}

}  // namespace

class Pool {
 public:
  explicit Pool(ClientOptions o) : opts(withDefaults(std::move(o))) {}

  const ClientOptions opts;
  std::atomic<bool> closed{false};

  // A free connection: an idle one that is still good, else a new one while the pool has
  // room, else the first one given back (up to PoolTimeout).
  errors::Result<std::unique_ptr<Conn>> Get(const ctx::Context& c, const std::shared_ptr<Pool>& self) {
    std::unique_lock lk(mu_);
    ctx::Registration wakeOnDone;
    bool registered = false;
    auto poolDeadline = deadlineAfter(opts.PoolTimeout);
    for (;;) {
      // Rechecked on every turn, since Close and the OnDone callback wake waiters with notify_all.
      if (closed.load()) return errors::Fail(ErrClientClosed);
      if (auto e = c.Err()) return errors::Fail(*e);
      while (!idle_.empty()) {
        auto conn = std::move(idle_.back());
        idle_.pop_back();
        // Connections come off the back, the most recently used first; a stale or unusable one is
        // dropped, and it is destroyed when the iteration ends.
        bool stale = opts.IdleTimeout.count() > 0 && Clock::now() - conn->lastUsed > opts.IdleTimeout;
        if (stale || !conn->IdleCheck()) {
          --total_;
          continue;
        }
        inUse_.insert(conn->waker());
        return conn;
      }
      if (total_ < static_cast<size_t>(opts.PoolSize)) {
        auto waker = Waker::Make();
        if (!waker) return errors::Fail(waker.error());
        // The slot is reserved in total_ and inUse_ before unlocking, so concurrent callers count
        // the dial and Close can signal it.
        ++total_;
        inUse_.insert(*waker);
        lk.unlock();
        auto conn = dial(c, *waker);
        lk.lock();
        if (!conn) {
          // Gives back the reserved slot and wakes one waiter, which may now dial.
          --total_;
          inUse_.erase(*waker);
          cv_.notify_one();
          return errors::Fail(conn.error());
        }
        return conn;
      }
      if (!registered) {
        // OnDone may run the callback at once, so it is registered without the lock.
        lk.unlock();
        std::weak_ptr<Pool> weak = self;
        wakeOnDone = c.OnDone([weak] {
          if (auto p = weak.lock()) {
            std::lock_guard g(p->mu_);
            p->cv_.notify_all();
          }
        });
        lk.lock();
        registered = true;
        // Loops back instead of waiting, because the callback may have fired before registration
        // finished; the c.Err() check then catches it.
        continue;
      }
      // Spurious and early wakeups fall through to this check and wait again until the deadline.
      if (Clock::now() >= poolDeadline) return errors::Fail(ErrPoolTimeout);
      cv_.wait_until(lk, poolDeadline);
    }
  }

  void Put(std::unique_ptr<Conn> conn) {
    std::lock_guard lk(mu_);
    inUse_.erase(conn->waker());
    // A broken connection has unknown protocol state, and after Close nothing is pooled; either
    // way its slot is freed.
    if (closed.load() || conn->Broken()) {
      --total_;
      conn.reset();
    } else {
      idle_.push_back(std::move(conn));
    }
    cv_.notify_one();
  }

  void Close() {
    std::vector<std::unique_ptr<Conn>> drop;
    {
      std::lock_guard lk(mu_);
      // exchange makes a second Close return at once.
      if (closed.exchange(true)) return;
      drop.swap(idle_);
      // The dropped connections are destroyed when drop goes out of scope, after the lock is
      // released.
      total_ -= drop.size();
      // Connections in use (and dials in progress) see the closed flag when woken.
      for (const auto& w : inUse_) w->Signal();
    }
    cv_.notify_all();
  }

  PoolStats Stats() {
    std::lock_guard lk(mu_);
    return PoolStats{total_, idle_.size()};
  }

 private:
  errors::Result<std::unique_ptr<Conn>> dial(const ctx::Context& c, const std::shared_ptr<Waker>& waker) {
    // The registration lives only as long as this call, so cancelling c interrupts the dial's
    // waits and nothing after it.
    auto reg = c.OnDone([waker] { waker->Signal(); });
    Interrupt in{c, closed};
    return Conn::Dial(in, opts, waker);
  }

  std::mutex mu_;  // guards idle_, inUse_, total_
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;  // most recently used last
  std::set<std::shared_ptr<Waker>> inUse_;  // wakers of connections handed out or being dialled
  size_t total_ = 0;                        // open connections plus dials in progress
};

}  // namespace detail

// ---- Client ----

Client::Client(ClientOptions opts) : pool_(std::make_shared<detail::Pool>(std::move(opts))) {}

// OnDone callbacks hold only a weak_ptr to the pool, so they do nothing once it is gone.
Client::~Client() { pool_->Close(); }

const std::string& Client::Address() const { return pool_->opts.Address; }

PoolStats Client::Stats() const { return pool_->Stats(); }

errors::Status Client::Close() {
  pool_->Close();
  return {};
}

errors::Result<std::vector<Reply>> Client::exchange(const ctx::Context& c, std::string_view out, size_t n,
                                                    const CommandOptions& opts) {
  if (auto e = c.Err()) return errors::Fail(*e);
  auto conn = pool_->Get(c, pool_);
  if (!conn) return errors::Fail(conn.error());

  std::optional<std::chrono::nanoseconds> readTimeout;
  if (pool_->opts.ReadTimeout.count() > 0) readTimeout = pool_->opts.ReadTimeout;
  // For example, ReadTimeout 3s and Block 2s give 5s; a Block of zero or less removes the read
  // limit. With no ReadTimeout, Block adds nothing.
  if (opts.Block) {
    if (opts.Block->count() <= 0) {
      readTimeout.reset();
    } else if (readTimeout) {
      *readTimeout += *opts.Block;
    }
  }

  auto waker = (*conn)->waker();
  auto reg = c.OnDone([waker] { waker->Signal(); });
  detail::Interrupt in{c, pool_->closed};
  auto replies = (*conn)->RoundTrip(in, out, n, pool_->opts.WriteTimeout, readTimeout);
  // Unregistered before Put, so a late cancellation of c cannot signal the waker of a connection
  // another caller now holds.
  reg.reset();
  // Returned even after a failure: RoundTrip marks it broken, and Put then discards it.
  pool_->Put(std::move(*conn));
  return replies;
}

errors::Result<Reply> Client::Do(const ctx::Context& c, const std::vector<std::string>& args,
                                 const CommandOptions& opts) {
  if (args.empty()) return errors::Fail(errors::New("redis: empty command"));
  std::string out;
  detail::AppendCommand(out, args);
  auto replies = exchange(c, out, 1, opts);
  if (!replies) return errors::Fail(replies.error());
  // On success exchange returns exactly n replies, here one.
  Reply& r = replies->front();
  if (r.IsError()) return errors::Fail(MakeServerError(std::move(r.str)));
  return std::move(r);
}

errors::Result<Reply> Client::Do(const ctx::Context& c, std::initializer_list<std::string_view> args,
                                 const CommandOptions& opts) {
  std::vector<std::string> v;
  v.reserve(args.size());
  for (auto a : args) v.emplace_back(a);
  return Do(c, v, opts);
}

errors::Result<std::vector<Reply>> Client::Exec(const ctx::Context& c, const Pipeline& p, const CommandOptions& opts) {
  // Returns before Pool::Get, so no connection is taken or dialled.
  if (p.Empty()) return std::vector<Reply>{};
  return exchange(c, p.buf_, p.count_, opts);
}

errors::Status Client::Ping(const ctx::Context& c) {
  auto r = Do(c, {"PING"});
  if (!r) return errors::Fail(r.error());
  if (r->type != Reply::Type::Status || r->str != "PONG") {
    return errors::Fail(errors::New("redis: unexpected reply to PING"));
  }
  return {};
}

std::shared_ptr<Client> NewRedisClient(ClientOptions opts) { return std::make_shared<Client>(std::move(opts)); }

errors::Result<std::shared_ptr<Client>> NewClient(const ctx::Context& c, const RedisConfig& config) {
  auto tls = NewTLSContext(config.TLS);
  // A bad TLS setup fails before any connection is attempted.
  if (!tls) return errors::Fail(errors::Errorf("failed to connect to Redis: {}", tls.error()));
  ClientOptions o;
  o.TLS = std::move(*tls);
  o.Address = config.Address;
  o.Password = config.Password;
  o.Database = config.Database;
  o.DialTimeout = config.DialTimeout;
  o.ReadTimeout = config.ReadTimeout;
  o.WriteTimeout = config.WriteTimeout;
  auto client = NewRedisClient(std::move(o));
  if (auto st = client->Ping(c); !st) {
    // Closes the pool so no connection opened by the failed PING outlives this call.
    client->Close();
    return errors::Fail(errors::Errorf("failed to connect to Redis: {}", st.error()));
  }
  return client;
}

}  // namespace messaging
