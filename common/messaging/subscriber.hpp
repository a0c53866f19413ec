// Consumes Redis streams as a member of a consumer group, at least once.
//
//   auto sub = bus->Subscriber({"registry.server.updated"}, "proxy");
//   sub->Subscribe([](const ctx::Context& c, const messaging::Message& m) -> errors::Status { ... });
//   ...
//   sub->Unsubscribe();
//
// Two threads per subscription: one reads new entries (XREADGROUP ... BLOCK 1000), one
// claims, every PendingCheckInterval (10 s), entries left unacknowledged longer than
// ClaimMinIdleTime. A handler may therefore run concurrently with itself and may see a
// message more than once. Entries whose handler succeeded are acknowledged; entries that
// fail stay pending and come back through the claim.
#pragma once

#include "common/ctx/ctx.hpp"
#include "common/errors/errors.hpp"
#include "common/logger/logger.hpp"
#include "common/messaging/config.hpp"
#include "common/messaging/message.hpp"
#include "common/messaging/redis.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace messaging {

class RedisMessage;

// Success means the message was handled. The context ends after 30 s or at Unsubscribe.
using MessageHandler = std::function<errors::Status(const ctx::Context&, const Message&)>;

class Subscriber {
 public:
  virtual ~Subscriber();
  // Acknowledges one message by its recorded "redis_message_id".
  virtual errors::Status Acknowledge(const ctx::Context& c, const Message& message) = 0;
  virtual std::string GroupID() const = 0;
  virtual bool IsSubscribed() = 0;
  // Stop and restart fetching without leaving the group.
  virtual errors::Status Pause() = 0;
  virtual errors::Status Resume() = 0;
  // Makes the groups (with retries) and starts both threads.
  virtual errors::Status Subscribe(MessageHandler handler) = 0;
  virtual std::vector<std::string> Topics() const = 0;
  // Stops both threads and returns once they have ended. Must not be called from a handler.
  virtual errors::Status Unsubscribe() = 0;
};

class RedisSubscriber final : public Subscriber {
 public:
  RedisSubscriber(std::vector<std::string> topics, std::string groupID, std::shared_ptr<RedisMessage> bus,
                  RedisConfig config, logger::Logger log, std::chrono::nanoseconds pendingInterval);
  // Unsubscribes when still subscribed.
  ~RedisSubscriber() override;

  errors::Status Acknowledge(const ctx::Context& c, const Message& message) override;
  std::string GroupID() const override { return groupID_; }
  bool IsSubscribed() override;
  errors::Status Pause() override;
  errors::Status Resume() override;
  errors::Status Subscribe(MessageHandler handler) override;
  std::vector<std::string> Topics() const override { return topics_; }
  errors::Status Unsubscribe() override;

  // The consumer name of the current (or last) subscription: "<group>-<host>-<pid>-<unix ns>".
  std::string ConsumerID();

 private:
  // One subscription's state, shared by its two threads; a new Subscribe makes a new one.
  struct Session {
    ctx::Context ctx = ctx::Context::Background();
    ctx::CancelFunc cancel;
    std::string consumerID;
    MessageHandler handler;
    std::thread consume;
    std::thread pending;
    std::mutex joinMu;  // serialises joining the threads
    void Join();
  };

  void consumeLoop(const std::shared_ptr<Session>& s);
  void pendingLoop(const std::shared_ptr<Session>& s);
  void claimPending(const std::shared_ptr<Session>& s);
  void processEntries(const std::shared_ptr<Session>& s, const std::string& topic, const Reply& entries);
  errors::Status callHandler(const std::shared_ptr<Session>& s, const Message& m);
  void ack(const std::shared_ptr<Session>& s, const std::string& topic, const std::string& id);
  bool paused();
  // The bus's client, or ErrClientClosed once the bus is closed.
  errors::Result<std::shared_ptr<Client>> client();

  const std::vector<std::string> topics_;
  const std::string groupID_;
  const std::shared_ptr<RedisMessage> bus_;
  const RedisConfig config_;
  const logger::Logger log_;
  const std::chrono::nanoseconds pendingInterval_;

  // mu_ guards isSubscribed_, isPaused_ and session_. Subscribe (for its whole run, group
  // set-up included), Pause, Resume and both ends of Unsubscribe hold it exclusively; the
  // threads, IsSubscribed and Acknowledge hold it shared. No Redis command, handler call or
  // sleep of the threads runs under it. Lock order: mu_, then the bus's lock.
  std::shared_mutex mu_;
  bool isSubscribed_ = false;
  bool isPaused_ = false;
  std::shared_ptr<Session> session_;
};

// "<host>-<pid>-<unix ns>", host "unknown" when it cannot be read.
std::string GenerateConsumerSuffix();

}  // namespace messaging
