/*
 * Implements the Redis-streams bus. NewMessageBus validates a copy of the configuration and then
 * runs a first Health; if that check fails, it closes the bus again. NewRedisMessageBus builds a
 * client, pings it and starts the health thread. That thread wakes every HealthCheckInterval and
 * pings the current client. When a ping fails, it waits ReconnectWait, builds and pings a fresh
 * client, and swaps it into client_ under the exclusive lock. client_ and closed_ are shared by
 * callers, the health thread and Close through mu_, and closeCtx_ is the one stop signal that both
 * wakes the thread and cuts its pings short.
 */
#include "common/messaging/bus.hpp"

#include "common/messaging/publisher.hpp"
#include "common/messaging/subscriber.hpp"

#include <algorithm>

namespace messaging {

using namespace std::chrono_literals;

MessageBus::~MessageBus() = default;

// ---- configuration ----

errors::Status RedisConfig::Validate() const {
  // Only positive timeouts pass here, although dialTimeout still has a fallback for zero:
  // NewMessageBus runs this check, but NewRedisMessageBus does not.
  if (Address.empty()) return errors::Fail(errors::New("at least one Redis address must be provided"));
  if (DialTimeout.count() <= 0) return errors::Fail(errors::New("redis dial timeout must be positive"));
  if (ReadTimeout.count() <= 0) return errors::Fail(errors::New("redis read timeout must be positive"));
  if (WriteTimeout.count() <= 0) return errors::Fail(errors::New("redis write timeout must be positive"));
  return {};
}

namespace {

// The PING deadline of connection checks; a zero setting takes the client's dial default.
ctx::Clock::duration dialTimeout(const RedisConfig& c) {
  // Example: a DialTimeout of 0 gives 5 s, and 2 s stays 2 s. The result is cast to the context
  // clock's resolution for WithTimeout.
  auto d = c.DialTimeout.count() > 0 ? c.DialTimeout : std::chrono::nanoseconds(5s);
  return std::chrono::duration_cast<ctx::Clock::duration>(d);
}

errors::Result<ClientOptions> clientOptions(const RedisConfig& c) {
  // The TLS context is built first; if that fails, no client is made and the TLS error is
  // returned.
  auto tls = NewTLSContext(c.TLS);
  if (!tls) return errors::Fail(tls.error());
  ClientOptions o;
  o.Address = c.Address;
  o.Password = c.Password;
  o.Database = c.Database;
  o.PoolSize = c.PoolSize;
  o.DialTimeout = c.DialTimeout;
  o.ReadTimeout = c.ReadTimeout;
  o.WriteTimeout = c.WriteTimeout;
  o.IdleTimeout = c.IdleTimeout;
  o.TLS = std::move(*tls);
  return o;
}

bool contains(const errors::Error& e, std::string_view what) {
  // Redis reports these conditions only as error text, so they are matched by substring, such as
  // "ERR no such key" or "BUSYGROUP".
  return e.message().find(what) != std::string::npos;
}

}  // namespace

// ---- construction ----

errors::Result<std::shared_ptr<MessageBus>> NewMessageBus(const ctx::Context& c, std::optional<logger::Logger> log,
                                                          const RedisConfig& config, const BusOptions& opts) {
  if (!log) return errors::Fail(errors::New("logger cannot be nil"));
  // Validation runs on a copy, so the caller's configuration is only read; the bus is built from
  // this validated copy.
  RedisConfig copy = config;
  if (auto st = copy.Validate(); !st) {
    return errors::Fail(errors::Errorf("invalid message bus configuration: {}", st.error()));
  }
  auto bus = NewRedisMessageBus(*log, copy, opts);
  if (!bus) {
    return errors::Fail(MakeConnectionError({bus.error(), fmt::format("addresses={}", copy.Address)}));
  }
  // The health thread is already running by now, so a failed check must close the bus, which also
  // joins that thread. A close failure is only logged, so the health error is the one returned.
  if (auto st = (*bus)->Health(c); !st) {
    if (auto cl = (*bus)->Close(); !cl) {
      log->Error("Failed to close message bus after health check failure", {logger::Err(cl.error())});
    }
    return errors::Fail(MakeConnectionError({st.error(), "health check failed"}));
  }
  return bus;
}

errors::Result<std::shared_ptr<MessageBus>> NewRedisMessageBus(logger::Logger log, const RedisConfig& config,
                                                               const BusOptions& opts) {
  auto o = clientOptions(config);
  if (!o) return errors::Fail(o.error());
  auto client = NewRedisClient(std::move(*o));
  // The first PING is bounded by dialTimeout alone, not by any caller context.
  auto [pingCtx, cancel] = ctx::WithTimeout(ctx::Context::Background(), dialTimeout(config));
  ctx::ScopedCancel guard(cancel);
  if (auto st = client->Ping(pingCtx); !st) {
    (void)client->Close();
    return errors::Fail(NewConnectionError(st.error(), 1s));
  }
  // make_shared is required here: Publisher and Subscriber call shared_from_this, which needs the
  // bus to be owned by a shared_ptr. The health thread starts only after the object is fully
  // built.
  auto bus = std::make_shared<RedisMessage>(std::move(client), config, std::move(log), opts);
  bus->startHealthTask();
  return std::shared_ptr<MessageBus>(std::move(bus));
}

namespace {

// Non-positive periods take the defaults: a zero period would spin.
BusOptions sanitized(BusOptions o) {
  const BusOptions d;
  // Each period is checked on its own, so a caller may override only some. For example,
  // HealthCheckInterval 0 becomes 5 s while a ReconnectBaseWait of 100 ms is kept.
  if (o.HealthCheckInterval.count() <= 0) o.HealthCheckInterval = d.HealthCheckInterval;
  if (o.ReconnectBaseWait.count() <= 0) o.ReconnectBaseWait = d.ReconnectBaseWait;
  if (o.ReconnectMaxWait.count() <= 0) o.ReconnectMaxWait = d.ReconnectMaxWait;
  if (o.PendingCheckInterval.count() <= 0) o.PendingCheckInterval = d.PendingCheckInterval;
  return o;
}

}  // namespace

RedisMessage::RedisMessage(std::shared_ptr<Client> client, RedisConfig config, logger::Logger log, BusOptions opts)
    : config_(std::move(config)),
      log_(std::move(log)),
      opts_(sanitized(opts)),
      client_(std::move(client)),
      closeCtx_(ctx::Context::Background()) {
  // closeCtx_ starts as Background only so the member can be constructed; it is replaced by a
  // cancellable child whose cancel function is kept in closeSignal_.
  auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
  closeCtx_ = c;
  closeSignal_ = cancel;
}

// Close joins the health thread, which uses this, so it must finish before any member is
// destroyed. After an explicit Close, this call only finds the thread already joined.
RedisMessage::~RedisMessage() { (void)Close(); }

errors::Result<std::shared_ptr<Client>> RedisMessage::createClient() {
  auto o = clientOptions(config_);
  if (!o) return errors::Fail(o.error());
  return NewRedisClient(std::move(*o));
}

std::shared_ptr<Client> RedisMessage::client() {
  std::shared_lock lk(mu_);
  return client_;
}

bool RedisMessage::closed() {
  std::shared_lock lk(mu_);
  return closed_;
}

// ---- health ----

errors::Status RedisMessage::Health(const ctx::Context& c) {
  // The shared lock is held across the PING, so Close, which needs the lock exclusively, waits for
  // a running check to finish.
  std::shared_lock lk(mu_);
  if (closed_) return errors::Fail(ErrMessageBusClosed);
  if (auto st = client_->Ping(c); !st) return errors::Fail(NewConnectionError(st.error(), 1s));
  return {};
}

void RedisMessage::startHealthTask() {
  std::lock_guard lk(threadMu_);
  health_ = std::thread([this] { healthTask(); });
}

void RedisMessage::healthTask() {
  // failures carries over between ticks, so successive failed reconnections lengthen the wait; a
  // good ping or a successful reconnection resets it.
  const auto period = std::chrono::duration_cast<ctx::Clock::duration>(opts_.HealthCheckInterval);
  int failures = 0;  // consecutive failed reconnections
  auto next = ctx::Clock::now() + period;
  for (;;) {
    if (closeCtx_.WaitUntil(next)) return;
    // A fixed schedule: ticks that fell due while a check ran are dropped, except one,
    // which is taken at once.
    next += period;
    if (auto now = ctx::Clock::now(); next < now) {
      // Example: with a 5 s period and next = T+15 while now = T+27, missed = 2 and next becomes
      // T+25. That is still due, so the next check runs at once, and the ticks at T+15 and T+20
      // are dropped.
      auto missed = (now - next) / period;
      next += missed * period;  // still due now: the one kept tick
    }

    auto current = client();
    errors::Status ping;
    {
      // The deadline derives from closeCtx_, so Close cuts a hanging PING short instead of waiting
      // out the dial timeout.
      auto [pingCtx, cancel] = ctx::WithTimeout(closeCtx_, dialTimeout(config_));
      ctx::ScopedCancel guard(cancel);
      ping = current->Ping(pingCtx);
    }
    // The handle is released before a possible reconnect, so this thread does not keep alive a
    // client that is about to be replaced.
    current.reset();
    // A ping that failed because Close cancelled it is not logged.
    if (closed()) return;
    if (ping) {
      failures = 0;
      continue;
    }
    log_.Error("Redis health check failed.", {logger::Err(ping.error()), logger::String("level", "alert")});
    if (!reconnect(failures)) return;
  }
}

std::chrono::nanoseconds ReconnectWait(int failures, const BusOptions& opts) {
  auto wait = opts.ReconnectBaseWait;
  // Doubling stops once the wait reaches the cap, so a large failures count cannot overflow. With
  // base 1 s and max 30 s: failures 3 gives 8 s, and failures 5 doubles to 32 s, which min caps at
  // 30 s.
  for (int i = 0; i < failures && wait < opts.ReconnectMaxWait; ++i) wait *= 2;
  return std::min(wait, opts.ReconnectMaxWait);
}

bool RedisMessage::reconnect(int& failures) {
  auto wait = ReconnectWait(failures, opts_);
  // The wait comes before the new client is built, and it returns false as soon as Close signals.
  if (closeCtx_.Wait(std::chrono::duration_cast<ctx::Clock::duration>(wait))) return false;

  auto fresh = createClient();
  if (!fresh) {
    // Returning true keeps the health loop running, so the next failed tick tries again with a
    // longer wait.
    ++failures;
    log_.Error("Failed to reconnect to Redis.", {logger::Err(fresh.error())});
    return true;
  }
  errors::Status ping;
  {
    auto [pingCtx, cancel] = ctx::WithTimeout(closeCtx_, dialTimeout(config_));
    ctx::ScopedCancel guard(cancel);
    ping = (*fresh)->Ping(pingCtx);
  }
  if (!ping) {
    (void)(*fresh)->Close();
    if (closeCtx_.Done()) return false;  // cut short by Close: not a failure worth a line
    ++failures;
    log_.Error("Failed to reconnect to Redis.", {logger::Err(ping.error())});
    return true;
  }

  std::shared_ptr<Client> old;
  {
    // closed_ is rechecked under the exclusive lock because Close may have run during the wait or
    // the PING. Checking and swapping under one lock keeps Close from missing the new client.
    std::unique_lock lk(mu_);
    if (closed_) {
      // Close ran meanwhile: the new client must not outlive the bus.
      (void)(*fresh)->Close();
      return false;
    }
    // old keeps the replaced client alive so it can be closed below, outside the lock, without
    // blocking readers of client().
    old = std::exchange(client_, *fresh);
  }
  // Threads that still hold the old client see their commands fail and retry or log.
  if (auto st = old->Close(); !st) log_.Error("Failed to close redis connection", {logger::Err(st.error())});
  log_.Info("Successfully reconnected to Redis");
  failures = 0;
  return true;
}

errors::Status RedisMessage::Close() {
  errors::Status result;
  {
    std::unique_lock lk(mu_);
    // Only the first call sets closed_, signals and closes the client; later calls go straight to
    // the join and return success.
    if (!closed_) {
      closed_ = true;
      closeSignal_();
      if (auto st = client_->Close(); !st) result = errors::Fail(NewConnectionError(st.error(), 0ns));
    }
  }
  // The join happens after mu_ is released: the health thread takes mu_ shared in client() and
  // closed(), so joining while holding mu_ could deadlock. The join is skipped on the health
  // thread itself, because std::thread::join throws when a thread would join itself.
  std::lock_guard lk(threadMu_);
  if (health_.joinable() && health_.get_id() != std::this_thread::get_id()) health_.join();
  return result;
}

// ---- streams and groups ----

errors::Status RedisMessage::ensureStreamExists(const ctx::Context& c, const std::string& topic) {
  auto cl = client();
  return ensureStreamExistsOn(c, *cl, topic);
}

errors::Status RedisMessage::ensureStreamExistsOn(const ctx::Context& c, Client& cl, const std::string& topic) {
  // If XINFO STREAM succeeds, the stream exists. Any error other than a missing key is returned as
  // a stream error.
  auto info = cl.Do(c, {"XINFO", "STREAM", topic});
  if (info) return {};
  if (!contains(info.error(), "ERR no such key")) return errors::Fail(NewStreamError(info.error(), topic, true));
  // Subscribers skip and acknowledge this entry.
  if (auto add = cl.Do(c, {"XADD", topic, "*", "_init", "stream"}); !add) {
    return errors::Fail(NewStreamError(add.error(), topic, true));
  }
  return {};
}

errors::Status RedisMessage::ensureConsumerGroup(const ctx::Context& c, const std::string& topic,
                                                 const std::string& groupID) {
  auto cl = client();
  return ensureConsumerGroupOn(c, *cl, topic, groupID);
}

errors::Status RedisMessage::ensureConsumerGroupOn(const ctx::Context& c, Client& cl, const std::string& topic,
                                                   const std::string& groupID) {
  // A missing key means there is no stream yet. The stream is made first, because XGROUP CREATE
  // without MKSTREAM fails on a missing key.
  auto groups = cl.Do(c, {"XINFO", "GROUPS", topic});
  std::vector<Reply> listed;
  if (!groups) {
    if (!contains(groups.error(), "ERR no such key")) {
      log_.Error("Failed to get group info", {logger::Err(groups.error())});
      return errors::Fail(NewConsumerGroupError(groups.error(), topic, true));
    }
    if (auto st = ensureStreamExistsOn(c, cl, topic); !st) return st;
  } else if (groups->IsArray()) {
    listed = std::move(groups->elements);
  }
  for (const auto& g : listed) {
    // Each group is a flat list of names and values: name, <name>, consumers, <n>, ...
    if (!g.IsArray()) continue;
    for (size_t i = 0; i + 1 < g.elements.size(); i += 2) {
      if (g.elements[i].IsText() && g.elements[i].str == "name") {
        // The first "name" pair decides: a match means the group exists; otherwise the scan moves
        // on to the next group.
        if (g.elements[i + 1].IsText() && g.elements[i + 1].str == groupID) return {};
        break;
      }
    }
  }
  // From "0": a new group receives every entry already in the stream.
  auto created = cl.Do(c, {"XGROUP", "CREATE", topic, groupID, "0"});
  // Concurrent creators race between the listing and the create; the loser gets BUSYGROUP, which
  // counts as success.
  if (created || contains(created.error(), "BUSYGROUP")) return {};
  log_.Error("Failed to create consumer group", {logger::String("topic", topic), logger::String("group_id", groupID),
                                                 logger::Err(created.error())});
  return errors::Fail(NewConsumerGroupError(created.error(), topic, true));
}

// ---- factories ----

std::shared_ptr<messaging::Publisher> RedisMessage::Publisher(const std::string& topic) {
  // shared_from_this throws std::bad_weak_ptr unless the bus is owned by a shared_ptr, as
  // NewRedisMessageBus ensures.
  return std::make_shared<RedisPublisher>(topic, shared_from_this(), config_, log_);
}

std::shared_ptr<messaging::Subscriber> RedisMessage::Subscriber(const std::vector<std::string>& topics,
                                                                const std::string& groupID) {
  // The subscriber receives the sanitized PendingCheckInterval, so a non-positive value from the
  // caller arrives as the default.
  return std::make_shared<RedisSubscriber>(topics, groupID, shared_from_this(), config_, log_,
                                           opts_.PendingCheckInterval);
}

}  // namespace messaging
