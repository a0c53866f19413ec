/*
 * Publishes messages to a single Redis stream with XADD, through the bus's shared client. Publish
 * marshals the envelope once and sends the same command on each retry attempt, while PublishBatch
 * pipelines one XADD per message per attempt. PublishAsync runs Publish on a thread of its own and
 * hands the result over through a one-slot PublishResultQueue. Each attempt holds the bus lock
 * shared and checks that the bus is open, so the lock order is the publisher's mu_, then the bus's
 * lock. Async threads are kept in a list: finished ones are joined on the next PublishAsync, and
 * the destructor joins all of them.
 */
#include "common/messaging/publisher.hpp"

#include "common/messaging/bus.hpp"
#include "common/messaging/errors.hpp"
#include "common/messaging/retry.hpp"

namespace messaging {

Publisher::~Publisher() = default;

// ---- PublishResultQueue ----

std::optional<PublishResult> PublishResultQueue::Receive() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return slot_.has_value() || closed_; });
  return std::exchange(slot_, std::nullopt);
}

std::optional<PublishResult> PublishResultQueue::Receive(const ctx::Context& c) {
  // The registration wakes waiters when c ends. Locking mu_ before notifying keeps the wake-up
  // from landing between the predicate check and the wait, where it would be lost.
  auto reg = c.OnDone([this] {
    std::lock_guard g(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return slot_.has_value() || closed_ || c.Done(); });
  // Taking the slot empties it, so a later Receive on the now-closed queue returns nothing; when c
  // ends first the result is also empty.
  return std::exchange(slot_, std::nullopt);
}

std::optional<PublishResult> PublishResultQueue::TryReceive() {
  std::lock_guard lk(mu_);
  return std::exchange(slot_, std::nullopt);
}

bool PublishResultQueue::Closed() {
  std::lock_guard lk(mu_);
  return closed_;
}

void PublishResultQueue::Send(PublishResult r) {
  {
    std::lock_guard lk(mu_);
    // A second Send would replace an unread result; PublishAsync sends exactly once per queue.
    slot_ = std::move(r);
  }
  cv_.notify_all();
}

void PublishResultQueue::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

// ---- RedisPublisher ----

RedisPublisher::RedisPublisher(std::string topic, std::shared_ptr<RedisMessage> bus, RedisConfig config,
                               logger::Logger log)
    : topic_(std::move(topic)), bus_(std::move(bus)), config_(std::move(config)), log_(std::move(log)) {}

RedisPublisher::~RedisPublisher() {
  // Tasks are moved out under asyncMu_ and joined outside it. Each thread calls Publish on this
  // object, so the destructor must not return before they end.
  std::list<AsyncTask> tasks;
  {
    std::lock_guard lk(asyncMu_);
    tasks.swap(async_);
  }
  for (auto& t : tasks) t.thread.join();
}

std::vector<std::string> RedisPublisher::xadd(const std::string& data) const {
  std::vector<std::string> args{"XADD", topic_};
  // Example: with MaxStreamLength 1000 the command is XADD <topic> MAXLEN 1000 * data <json>; with
  // 0 or less no trimming arguments are added.
  if (config_.MaxStreamLength > 0) {
    // Exact trimming: the stream never holds more than MaxStreamLength entries.
    args.emplace_back("MAXLEN");
    args.emplace_back(std::to_string(config_.MaxStreamLength));
  }
  // "*" asks Redis to assign the entry ID, which XADD returns as its reply.
  args.emplace_back("*");
  args.emplace_back("data");
  args.push_back(data);
  return args;
}

errors::Status RedisPublisher::Close() {
  // The exclusive lock waits until every Publish and PublishBatch holding mu_ shared has returned,
  // retries included.
  std::unique_lock lk(mu_);
  closed_ = true;
  return {};
}

errors::Status RedisPublisher::Publish(const ctx::Context& c, Message message) {
  std::shared_lock lk(mu_);
  // After Close the bare sentinel is returned, not wrapped in a publish record.
  if (closed_) return errors::Fail(ErrPublishFailed);

  // message is this call's copy; its internal map is still the caller's.
  if (message.Topic != topic_) message.Topic = topic_;
  // The topic was rewritten on this call's copy only. Marshalling runs once, outside the retry
  // loop, and a failure is a permanent publish error.
  auto data = message.Marshal();
  if (!data) return errors::Fail(NewPublishError(data.error(), topic_, false));
  // args is built once, so every attempt appends the same envelope, and Redis assigns a new entry
  // ID on each append.
  const auto args = xadd(*data);

  return utils::RunWithRetry(
      c,
      [&](const ctx::Context& attempt) -> errors::Status {
        // The bus lock is taken per attempt, so a bus closed between attempts makes the next
        // attempt fail with ErrMessageBusClosed, which is not retried.
        std::shared_lock busLock(bus_->mu_);
        if (bus_->closed_) return errors::Fail(ErrMessageBusClosed);
        auto& client = *bus_->client_;
        // Stream creation and XADD failures are marked temporary, so DefaultShouldRetry lets them
        // be retried.
        if (auto st = bus_->ensureStreamExistsOn(attempt, client, topic_); !st) {
          return errors::Fail(NewPublishError(st.error(), topic_, true));
        }
        auto id = client.Do(attempt, args);
        if (!id) return errors::Fail(NewPublishError(id.error(), topic_, true));
        // The ID goes into the map this copy shares with the caller's message. If the caller's
        // message had no map, the copy gets its own and the caller does not see the ID.
        message.SetInternal(RedisMessageIDKey, id->str);
        return {};
      },
      DefaultRetryPolicy());
}

errors::Status RedisPublisher::PublishBatch(const ctx::Context& c, std::vector<Message>& messages) {
  std::shared_lock lk(mu_);
  if (closed_) return errors::Fail(ErrPublishFailed);
  // An empty batch succeeds without touching Redis or taking the bus lock.
  if (messages.empty()) return {};

  return utils::RunWithRetry(
      c,
      [&](const ctx::Context& attempt) -> errors::Status {
        std::shared_lock busLock(bus_->mu_);
        if (bus_->closed_) return errors::Fail(ErrMessageBusClosed);
        auto& client = *bus_->client_;
        if (auto st = bus_->ensureStreamExistsOn(attempt, client, topic_); !st) {
          return errors::Fail(NewPublishError(st.error(), topic_, true));
        }
        Pipeline p;
        for (auto& m : messages) {
          // Topics are rewritten in the caller's list itself, and each attempt marshals again. A
          // marshal failure is permanent and ends the retries.
          if (m.Topic != topic_) m.Topic = topic_;
          auto data = m.Marshal();
          if (!data) return errors::Fail(NewPublishError(data.error(), topic_, false));
          p.Append(xadd(*data));
        }
        auto replies = client.Exec(attempt, p);
        if (!replies) return errors::Fail(NewPublishError(replies.error(), topic_, true));
        // An error reply for any single command fails the whole attempt, and a retry then resends
        // every message in the batch.
        if (auto first = FirstError(*replies)) return errors::Fail(NewPublishError(*first, topic_, true));
        // IDs are assigned by position, so that replies[i] goes to messages[i]; this is why the
        // reply and message counts must match.
        if (replies->size() != messages.size()) {
          return errors::Fail(NewPublishError(errors::New("redis: pipeline reply count mismatch"), topic_, true));
        }
        for (size_t i = 0; i < messages.size(); ++i) messages[i].SetInternal(RedisMessageIDKey, (*replies)[i].str);
        return {};
      },
      DefaultRetryPolicy());
}

void RedisPublisher::reapAsync() {
  // Called with asyncMu_ held: joins the tasks that have finished.
  for (auto it = async_.begin(); it != async_.end();) {
    // done is set as the thread's last step, so join here returns at once.
    if (it->done->load()) {
      it->thread.join();
      it = async_.erase(it);
    } else {
      ++it;
    }
  }
}

std::shared_ptr<PublishResultQueue> RedisPublisher::PublishAsync(const ctx::Context& c, Message message) {
  auto queue = std::make_shared<PublishResultQueue>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lk(asyncMu_);
  // Threads finished since earlier calls are joined here, so the list does not keep growing with
  // completed tasks.
  reapAsync();
  // The task never blocks on the queue: it has room for the one result.
  std::thread t([this, c, message, queue, done]() mutable {
    // c and message were captured by value, so they outlive the caller's arguments. The thread
    // uses this, which the destructor keeps alive by joining.
    auto st = Publish(c, message);
    // Error is empty on success; the timestamp is taken after Publish returns, retries included.
    PublishResult r{message, st ? std::nullopt : std::optional<errors::Error>(st.error()), text::Time::Now()};
    queue->Send(std::move(r));
    // Closing after Send lets Receive return the result once and nothing on later calls.
    queue->Close();
    done->store(true);
  });
  async_.push_back(AsyncTask{std::move(t), done});
  return queue;
}

}  // namespace messaging
