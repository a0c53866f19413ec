// Appends messages to one Redis stream (the publisher's topic).
//
// Every append runs under RunWithRetry with the default policy (up to 4 runs, waits of
// about 0.5, 1 and 2 s), makes the stream on first use, trims it to exactly
// MaxStreamLength entries when that is positive, and records the entry ID under
// "redis_message_id" in the message's internal map.
#pragma once

#include "common/ctx/ctx.hpp"
#include "common/errors/errors.hpp"
#include "common/logger/logger.hpp"
#include "common/messaging/config.hpp"
#include "common/messaging/message.hpp"

#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace messaging {

class RedisMessage;

struct PublishResult {
  messaging::Message Message;         // as given to PublishAsync
  std::optional<errors::Error> Error;  // empty on success
  text::Time Timestamp;               // when publishing ended, UTC
};

// A queue with room for exactly one result, closed after it: the receiving end of
// PublishAsync. Receive blocks until the result is there; once it was taken, or when the
// queue is closed empty, it returns nothing.
class PublishResultQueue {
 public:
  std::optional<PublishResult> Receive();
  // As Receive, but gives up when c ends.
  std::optional<PublishResult> Receive(const ctx::Context& c);
  std::optional<PublishResult> TryReceive();
  bool Closed();

  // The sending end: one Send, then Close.
  void Send(PublishResult r);
  void Close();

 private:
  std::mutex mu_;  // guards slot_, closed_
  std::condition_variable cv_;
  std::optional<PublishResult> slot_;
  bool closed_ = false;
};

class Publisher {
 public:
  virtual ~Publisher();
  // Marks the publisher closed, after waiting for Publish and PublishBatch calls in
  // progress. Always succeeds.
  virtual errors::Status Close() = 0;
  // The message is taken by value; its internal map is shared with the caller's copy, so
  // the caller sees the recorded entry ID.
  virtual errors::Status Publish(const ctx::Context& c, Message message) = 0;
  // Publishes on a thread of its own; the queue receives one result and is then closed.
  virtual std::shared_ptr<PublishResultQueue> PublishAsync(const ctx::Context& c, Message message) = 0;
  // All messages in one pipelined exchange per attempt. Topics are rewritten and entry
  // IDs recorded in the caller's list. A failed attempt sends the whole batch again.
  virtual errors::Status PublishBatch(const ctx::Context& c, std::vector<Message>& messages) = 0;
  virtual std::string Topic() const = 0;
};

class RedisPublisher final : public Publisher {
 public:
  RedisPublisher(std::string topic, std::shared_ptr<RedisMessage> bus, RedisConfig config, logger::Logger log);
  // Waits for the publications that PublishAsync started.
  ~RedisPublisher() override;

  errors::Status Close() override;
  errors::Status Publish(const ctx::Context& c, Message message) override;
  std::shared_ptr<PublishResultQueue> PublishAsync(const ctx::Context& c, Message message) override;
  errors::Status PublishBatch(const ctx::Context& c, std::vector<Message>& messages) override;
  std::string Topic() const override { return topic_; }

 private:
  std::vector<std::string> xadd(const std::string& data) const;
  void reapAsync();

  const std::string topic_;
  const std::shared_ptr<RedisMessage> bus_;
  const RedisConfig config_;
  const logger::Logger log_;

  // mu_ guards closed_. Publish and PublishBatch hold it shared for their whole run
  // (retries included); Close holds it exclusively. Lock order: mu_, then the bus's lock.
  std::shared_mutex mu_;
  bool closed_ = false;

  struct AsyncTask {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex asyncMu_;  // guards async_
  std::list<AsyncTask> async_;
};

}  // namespace messaging
