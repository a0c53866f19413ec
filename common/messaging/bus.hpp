// The event bus over Redis streams: one per process, opened at start, closed at shutdown.
//
//   auto bus = messaging::NewMessageBus(ctx, log, config.Redis);   // first health check included
//   auto pub = (*bus)->Publisher("registry.server.updated");
//   auto sub = (*bus)->Subscriber({"registry.server.updated"}, "proxy");
//   ...
//   (*bus)->Close();
//
// A background thread pings Redis every 5 seconds and, when the ping fails, builds a new
// client with growing waits (1, 2, 4 ... 30 s) and swaps it in. Threads that took the old
// client keep it alive until their command ends.
#pragma once

#include "common/ctx/ctx.hpp"
#include "common/errors/errors.hpp"
#include "common/logger/logger.hpp"
#include "common/messaging/config.hpp"
#include "common/messaging/errors.hpp"
#include "common/messaging/redis.hpp"
#include "common/messaging/tls.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace messaging {

class Publisher;
class Subscriber;

class MessageBus {
 public:
  virtual ~MessageBus();
  virtual errors::Status Close() = 0;
  virtual errors::Status Health(const ctx::Context& c) = 0;
  // Neither factory talks to Redis: streams and groups are made on first use.
  virtual std::shared_ptr<messaging::Publisher> Publisher(const std::string& topic) = 0;
  virtual std::shared_ptr<messaging::Subscriber> Subscriber(const std::vector<std::string>& topics,
                                                            const std::string& groupID) = 0;
};

// Periods of the background work. The defaults are the production values; tests shorten them.
struct BusOptions {
  std::chrono::nanoseconds HealthCheckInterval = std::chrono::seconds(5);
  std::chrono::nanoseconds ReconnectBaseWait = std::chrono::seconds(1);  // doubled per failed reconnection
  std::chrono::nanoseconds ReconnectMaxWait = std::chrono::seconds(30);
  std::chrono::nanoseconds PendingCheckInterval = std::chrono::seconds(10);  // subscribers' claim period
};

// The wait before a reconnection after `failures` failed ones: base × 2^failures, capped
// (1, 2, 4, 8, 16, 30, 30 ... s by default).
std::chrono::nanoseconds ReconnectWait(int failures, const BusOptions& opts);

// Opens the bus: checks the configuration, connects, starts the health thread and runs a
// first health check. Fails with "logger cannot be nil", "invalid message bus
// configuration: ...", or a MessageBusConnectionError.
errors::Result<std::shared_ptr<MessageBus>> NewMessageBus(const ctx::Context& c, std::optional<logger::Logger> log,
                                                          const RedisConfig& config, const BusOptions& opts = {});

// Connects (PING within DialTimeout) and starts the health thread; no configuration check
// and no health check.
errors::Result<std::shared_ptr<MessageBus>> NewRedisMessageBus(logger::Logger log, const RedisConfig& config,
                                                               const BusOptions& opts = {});

// The bus over Redis streams.
class RedisMessage final : public MessageBus, public std::enable_shared_from_this<RedisMessage> {
 public:
  // Use NewRedisMessageBus.
  RedisMessage(std::shared_ptr<Client> client, RedisConfig config, logger::Logger log, BusOptions opts);
  ~RedisMessage() override;
  RedisMessage(const RedisMessage&) = delete;
  RedisMessage& operator=(const RedisMessage&) = delete;

  // Closes the client and stops the health thread (joined before returning). Later calls
  // succeed and do nothing.
  errors::Status Close() override;
  // PING with c; ErrMessageBusClosed after Close.
  errors::Status Health(const ctx::Context& c) override;
  std::shared_ptr<messaging::Publisher> Publisher(const std::string& topic) override;
  std::shared_ptr<messaging::Subscriber> Subscriber(const std::vector<std::string>& topics,
                                                    const std::string& groupID) override;

  // Makes the stream with an "_init" entry when it does not exist.
  errors::Status ensureStreamExists(const ctx::Context& c, const std::string& topic);
  // Makes the stream when needed and the group at "0" when it does not exist; a group made
  // meanwhile by someone else (BUSYGROUP) counts as success.
  errors::Status ensureConsumerGroup(const ctx::Context& c, const std::string& topic, const std::string& groupID);

  // A new client from the configuration (as at construction); no I/O.
  errors::Result<std::shared_ptr<Client>> createClient();

  // The current client handle, or null once closed. The caller's copy keeps the client
  // alive across a swap; commands on a swapped-out client fail with ErrClientClosed.
  std::shared_ptr<Client> client();
  bool closed();

  const RedisConfig& config() const { return config_; }
  const logger::Logger& log() const { return log_; }
  const BusOptions& options() const { return opts_; }

 private:
  friend class RedisPublisher;
  friend errors::Result<std::shared_ptr<MessageBus>> NewRedisMessageBus(logger::Logger, const RedisConfig&,
                                                                        const BusOptions&);

  // The same two operations on a given client (the caller already holds what it needs).
  errors::Status ensureStreamExistsOn(const ctx::Context& c, Client& client, const std::string& topic);
  errors::Status ensureConsumerGroupOn(const ctx::Context& c, Client& client, const std::string& topic,
                                       const std::string& groupID);

  void startHealthTask();
  void healthTask();
  // One failed ping's recovery; false when the bus was closed meanwhile.
  bool reconnect(int& failures);

  const RedisConfig config_;
  const logger::Logger log_;
  const BusOptions opts_;

  // mu_ guards client_ and closed_. Publishing attempts and Health hold it shared for
  // their whole run, so Close waits for them; the client swap and Close hold it exclusively.
  std::shared_mutex mu_;
  std::shared_ptr<Client> client_;
  bool closed_ = false;

  // The close signal: cancelled by Close; the health thread waits on it.
  ctx::Context closeCtx_;
  ctx::CancelFunc closeSignal_;

  std::mutex threadMu_;  // guards health_ (started once, joined once)
  std::thread health_;
};

}  // namespace messaging
