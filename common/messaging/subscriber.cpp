/*
 * Runs a consumer-group subscription over Redis streams with two threads per Session: consumeLoop
 * reads new entries with a blocking XREADGROUP, and pendingLoop periodically runs claimPending,
 * which uses XPENDING and XCLAIM to take over entries idle longer than ClaimMinIdleTime. Both feed
 * processEntries, which decodes an entry's data field into a Message, calls the handler through
 * callHandler under a timeout, and acknowledges with XACK on success or when the entry can never
 * be handled. Subscribe builds the Session, creates every group with retries and only then starts
 * the threads. Unsubscribe cancels the Session's context and joins both threads outside mu_. Pause
 * only sets a flag that the loops poll.
 */
#include "common/messaging/subscriber.hpp"

#include "common/messaging/bus.hpp"
#include "common/messaging/errors.hpp"
#include "common/messaging/retry.hpp"

#include <unistd.h>

#include <climits>
#include <exception>

namespace messaging {

using namespace std::chrono_literals;

namespace {

// Interval at which a paused consume loop rechecks the pause flag.
constexpr auto kPausePoll = 100ms;
// Wait after a read error that is neither a missing group nor a cancellation, so a failing server
// is not polled in a tight loop.
constexpr auto kReadErrorPause = 1s;
// Must agree with the literal "1000" after BLOCK in the XREADGROUP arguments built in consumeLoop.
constexpr auto kBlock = 1000ms;
// The read's context outlives the server-side block by this much, so that the empty reply
// Redis sends when the block ends is read rather than cut off (which would cost the
// connection and could strand entries delivered at that moment until they are claimed).
constexpr auto kBlockReplyGrace = 1s;
// Applies separately to each XPENDING and each XCLAIM call.
constexpr auto kPendingTimeout = 1s;
// Derived from the Session context, so the handler's context also ends at Unsubscribe.
constexpr auto kHandlerTimeout = 30s;
// Bounds each XACK made by ack after a handled or dropped entry.
constexpr auto kAckTimeout = 5s;

// Redis errors such as NOGROUP are recognised by the text of the reply.
bool contains(const errors::Error& e, std::string_view what) {
  return e.message().find(what) != std::string::npos;
}

json::Value topicList(const std::vector<std::string>& topics) {
  json::Array a;
  for (const auto& t : topics) a.emplace_back(t);
  return a;
}

// Converts the configured interval to the context clock's duration type so it can be added to
// Clock time points.
ctx::Clock::duration toClock(std::chrono::nanoseconds d) { return std::chrono::duration_cast<ctx::Clock::duration>(d); }

}  // namespace

Subscriber::~Subscriber() = default;

// Host, process id and wall-clock nanoseconds together keep consumer names apart across machines,
// processes and successive subscriptions in one process.
std::string GenerateConsumerSuffix() {
  char host[HOST_NAME_MAX + 1] = {};
  std::string name = "unknown";
  // Passing sizeof host - 1 leaves the last byte zero, so the name stays terminated even if
  // gethostname truncates it.
  if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') name = host;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return fmt::format("{}-{}-{}", name, ::getpid(), ns.count());
}

// joinMu makes concurrent Unsubscribe calls join one at a time; a later caller finds the threads
// no longer joinable and returns.
void RedisSubscriber::Session::Join() {
  std::lock_guard lk(joinMu);
  if (consume.joinable()) consume.join();
  if (pending.joinable()) pending.join();
}

// A zero or negative pendingInterval falls back to 10 s.
RedisSubscriber::RedisSubscriber(std::vector<std::string> topics, std::string groupID,
                                 std::shared_ptr<RedisMessage> bus, RedisConfig config, logger::Logger log,
                                 std::chrono::nanoseconds pendingInterval)
    : topics_(std::move(topics)),
      groupID_(std::move(groupID)),
      bus_(std::move(bus)),
      config_(std::move(config)),
      log_(std::move(log)),
      pendingInterval_(pendingInterval.count() > 0 ? pendingInterval : std::chrono::nanoseconds(10s)) {}

// The ErrNotSubscribed result is ignored, so destroying an unsubscribed object is quiet; because
// Unsubscribe joins the threads, destruction waits for any running handler.
RedisSubscriber::~RedisSubscriber() { (void)Unsubscribe(); }

std::string RedisSubscriber::ConsumerID() {
  std::shared_lock lk(mu_);
  // Empty before the first Subscribe; afterwards the last Session's name is still returned after
  // Unsubscribe.
  return session_ ? session_->consumerID : std::string();
}

bool RedisSubscriber::IsSubscribed() {
  std::shared_lock lk(mu_);
  return isSubscribed_;
}

bool RedisSubscriber::paused() {
  std::shared_lock lk(mu_);
  return isPaused_;
}

errors::Result<std::shared_ptr<Client>> RedisSubscriber::client() {
  auto c = bus_->client();
  if (!c) return errors::Fail(ErrClientClosed);
  return c;
}

// ---- lifecycle ----

errors::Status RedisSubscriber::Subscribe(MessageHandler handler) {
  std::unique_lock lk(mu_);
  if (isSubscribed_) return errors::Fail(ErrAlreadySubscribed);
  if (!handler) return errors::Fail(NewSubscribeError(errors::New("handler cannot be nil"), topics_, false));

  // A fresh Session per Subscribe gives each subscription its own context, threads and consumer
  // name.
  auto s = std::make_shared<Session>();
  s->handler = std::move(handler);
  // For group "proxy" on host "h1" with pid 42 this yields "proxy-h1-42-<ns>".
  s->consumerID = fmt::format("{}-{}", groupID_, GenerateConsumerSuffix());
  // The context derives from Background, not from a caller's context, so only the Session's cancel
  // ends it.
  auto [sc, cancel] = ctx::WithCancel(ctx::Context::Background());
  s->ctx = sc;
  s->cancel = cancel;
  session_ = s;
  isSubscribed_ = true;

  // Group set-up runs with mu_ held exclusively, so IsSubscribed, Pause, Acknowledge and
  // Unsubscribe wait until it succeeds or fails.
  for (const auto& topic : topics_) {
    auto st = utils::RunWithRetry(
        s->ctx, [&](const ctx::Context& c) { return bus_->ensureConsumerGroup(c, topic, groupID_); },
        DefaultRetryPolicy());
    if (!st) {
      // No thread was started; the Session is cancelled and left in session_, so ConsumerID still
      // reports its name.
      s->cancel();
      isSubscribed_ = false;
      return errors::Fail(NewSubscribeError(st.error(), topics_, true));
    }
  }

  // Each thread holds the Session by shared_ptr and also uses this, so the subscriber must outlive
  // them, which the join in Unsubscribe provides.
  s->consume = std::thread([this, s] { consumeLoop(s); });
  s->pending = std::thread([this, s] { pendingLoop(s); });
  return {};
}

errors::Status RedisSubscriber::Unsubscribe() {
  std::shared_ptr<Session> s;
  {
    std::unique_lock lk(mu_);
    if (!isSubscribed_) return errors::Fail(ErrNotSubscribed);
    // Cancelling under the lock ends the context for both loops and any running handler; the
    // Session is kept so it can be joined after the lock is released.
    s = session_;
    s->cancel();
  }
  // Without the lock: the threads take it on every pass, and handlers may call Acknowledge.
  s->Join();
  std::unique_lock lk(mu_);
  if (session_ == s) isSubscribed_ = false;
  return {};
}

errors::Status RedisSubscriber::Pause() {
  std::unique_lock lk(mu_);
  if (!isSubscribed_) return errors::Fail(ErrNotSubscribed);
  // Only the flag changes: a read already blocked or a handler already running completes, and the
  // loops see the flag on their next pass.
  isPaused_ = true;
  return {};
}

errors::Status RedisSubscriber::Resume() {
  std::unique_lock lk(mu_);
  if (!isSubscribed_) return errors::Fail(ErrNotSubscribed);
  isPaused_ = false;
  return {};
}

errors::Status RedisSubscriber::Acknowledge(const ctx::Context& c, const Message& message) {
  std::shared_lock lk(mu_);
  if (!isSubscribed_) return errors::Fail(ErrNotSubscribed);
  // The id is the internal field set by processEntries; a message without it is refused before any
  // Redis call.
  auto id = message.InternalString(RedisMessageIDKey);
  if (!id) return errors::Fail(NewAcknowledgeError(errors::New("message does not have Redis ID"), message.Topic, false));
  auto cl = client();
  if (!cl) return errors::Fail(NewAcknowledgeError(cl.error(), message.Topic, true));
  // The XACK runs under the caller's context, against this subscriber's group on the topic the
  // message names.
  if (auto r = (*cl)->Do(c, {"XACK", message.Topic, groupID_, *id}); !r) {
    return errors::Fail(NewAcknowledgeError(r.error(), message.Topic, true));
  }
  return {};
}

// ---- reading new entries ----

void RedisSubscriber::consumeLoop(const std::shared_ptr<Session>& s) {
  // COUNT 10 caps entries per read; each ">" asks for entries never yet delivered to any consumer
  // of the group.
  std::vector<std::string> args{"XREADGROUP", "GROUP", groupID_, s->consumerID, "COUNT", "10", "BLOCK", "1000",
                                "STREAMS"};
  // For topics a and b the tail becomes STREAMS a b > >, since XREADGROUP pairs stream names with
  // ids by position.
  args.insert(args.end(), topics_.begin(), topics_.end());
  for (size_t i = 0; i < topics_.size(); ++i) args.emplace_back(">");
  const CommandOptions block{std::chrono::nanoseconds(kBlock)};

  while (!s->ctx.Done()) {
    if (paused()) {
      s->ctx.Wait(kPausePoll);
      continue;
    }
    // Starts as ErrClientClosed so that a closed bus goes down the error path below instead of the
    // reply path.
    errors::Result<Reply> reply = errors::Fail(ErrClientClosed);
    if (auto cl = client()) {
      // The client waits kBlock + kBlockReplyGrace = 2 s, so the server's empty reply at 1 s
      // arrives well before the client gives up.
      auto [rc, cancel] = ctx::WithTimeout(s->ctx, kBlock + kBlockReplyGrace);
      ctx::ScopedCancel guard(cancel);
      reply = (*cl)->Do(rc, args, block);
    }
    if (reply) {
      if (!reply->IsArray()) continue;  // nil: nothing arrived within the block time
      for (const auto& stream : reply->elements) {
        // Each stream reply is [name, entries]; a malformed one is skipped without dropping the
        // rest of the batch.
        if (!stream.IsArray() || stream.elements.size() < 2 || !stream.elements[0].IsText()) continue;
        processEntries(s, stream.elements[0].str, stream.elements[1]);
      }
      continue;
    }

    const auto& err = reply.error();
    if (contains(err, "NOGROUP")) {
      // The group (or the whole stream) was deleted: make it again and read on.
      for (const auto& topic : topics_) {
        // A failure here is only logged; the next read hits NOGROUP again and repeats the attempt.
        if (auto st = bus_->ensureConsumerGroup(s->ctx, topic, groupID_); !st) {
          log_.Error("Error creating consumer group for topic",
                     {logger::String("topic", topic), logger::Err(st.error())});
        }
      }
      continue;
    }
    // A cancelled or timed-out read ends the loop only when the Session itself was cancelled;
    // otherwise the read restarts at once.
    if (errors::Is(err, ctx::ErrCanceled) || errors::Is(err, ctx::ErrDeadlineExceeded)) {
      if (s->ctx.Done()) return;
      continue;
    }
    log_.Error("Error reading from Redis streams",
               {logger::Err(err), logger::Any("topics", topicList(topics_)), logger::String("group_id", groupID_),
                logger::String("consumer_id", s->consumerID)});
    s->ctx.Wait(kReadErrorPause);
  }
}

// ---- claiming stale entries ----

void RedisSubscriber::pendingLoop(const std::shared_ptr<Session>& s) {
  const auto period = toClock(pendingInterval_);
  // The first claim happens one period after Subscribe, not immediately.
  auto next = ctx::Clock::now() + period;
  for (;;) {
    // A true result means the Session has ended.
    if (s->ctx.WaitUntil(next)) return;
    next += period;
    // Missed ticks are dropped, not replayed: with a 10 s period, a wait for 20 s that returns at
    // 55 s moves next to 30 s and then by whole periods ((55 − 30) / 10 = 2) to 50 s, so at most
    // one more pass runs at once before the 60 s tick.
    if (auto now = ctx::Clock::now(); next < now) next += ((now - next) / period) * period;
    // While paused the schedule keeps ticking but nothing is claimed.
    if (paused()) continue;
    claimPending(s);
  }
}

void RedisSubscriber::claimPending(const std::shared_ptr<Session>& s) {
  const auto minIdle = config_.ClaimMinIdleTime;
  // Topics are handled independently: an error on one is logged and the next is still tried.
  for (const auto& topic : topics_) {
    if (s->ctx.Done()) return;
    auto cl = client();
    // A closed bus ends this round for every remaining topic.
    if (!cl) return;
    errors::Result<Reply> pending = errors::Fail(ErrClientClosed);
    {
      auto [pc, cancel] = ctx::WithTimeout(s->ctx, kPendingTimeout);
      ctx::ScopedCancel guard(cancel);
      // Lists at most the 10 lowest-id pending entries of the whole group, across all consumers,
      // so a backlog drains at most ten per topic per tick.
      pending = (*cl)->Do(pc, {"XPENDING", topic, groupID_, "-", "+", "10"});
    }
    if (!pending) {
      // A missing group is left for consumeLoop to recreate on its next read.
      if (contains(pending.error(), "NOGROUP")) continue;
      log_.Error("Error getting pending messages for topic",
                 {logger::String("topic", topic), logger::Err(pending.error()), logger::String("group_id", groupID_),
                  logger::String("consumer_id", s->consumerID)});
      continue;
    }
    if (!pending->IsArray()) continue;

    // Each pending entry: [id, consumer, idle milliseconds, deliveries].
    std::vector<std::string> ids;
    for (const auto& p : pending->elements) {
      if (!p.IsArray() || p.elements.size() < 3 || !p.elements[0].IsText()) continue;
      // Only entries idle strictly longer than ClaimMinIdleTime are taken, this consumer's own
      // stale entries included.
      if (std::chrono::milliseconds(p.elements[2].integer) > minIdle) ids.push_back(p.elements[0].str);
    }
    if (ids.empty()) continue;

    std::vector<std::string> args{"XCLAIM", topic, groupID_, s->consumerID,
                                  std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(minIdle).count())};
    args.insert(args.end(), ids.begin(), ids.end());
    errors::Result<Reply> claimed = errors::Fail(ErrClientClosed);
    {
      auto [cc, cancel] = ctx::WithTimeout(s->ctx, kPendingTimeout);
      ctx::ScopedCancel guard(cancel);
      claimed = (*cl)->Do(cc, args);
    }
    if (!claimed) {
      log_.Error("Error claiming messages for topic",
                 {logger::String("topic", topic), logger::Err(claimed.error()), logger::String("group_id", groupID_),
                  logger::String("consumer_id", s->consumerID), logger::Int("message_count", static_cast<int64_t>(ids.size()))});
      continue;
    }
    // The XCLAIM reply has the same [id, fields] shape as a stream's entries, so claimed entries
    // take the normal path.
    processEntries(s, topic, *claimed);
  }
}

// ---- processing ----

void RedisSubscriber::processEntries(const std::shared_ptr<Session>& s, const std::string& topic,
                                     const Reply& entries) {
  if (!entries.IsArray()) return;
  for (const auto& entry : entries.elements) {
    // An entry: [id, [field, value, ...]]; a deleted entry may come back with no fields.
    if (!entry.IsArray() || entry.elements.empty() || !entry.elements[0].IsText()) continue;
    const std::string& id = entry.elements[0].str;
    json::Object values;
    const std::string* initValue = nullptr;
    const std::string* data = nullptr;
    // Fields arrive flat as name, value pairs; a trailing unpaired name is ignored and a non-text
    // value is recorded as null.
    if (entry.elements.size() > 1 && entry.elements[1].IsArray()) {
      const auto& f = entry.elements[1].elements;
      for (size_t i = 0; i + 1 < f.size(); i += 2) {
        if (!f[i].IsText()) continue;
        if (f[i + 1].IsText()) {
          values[f[i].str] = f[i + 1].str;
          // These pointers stay valid because entries outlives each pass of this loop.
          if (f[i].str == "_init") initValue = &f[i + 1].str;
          if (f[i].str == "data") data = &f[i + 1].str;
        } else {
          values[f[i].str] = nullptr;
        }
      }
    }

    // Initialisation entries are acknowledged without reaching the handler.
    if (initValue != nullptr && *initValue == "stream") {
      log_.Debug("Skipping initialization message", {logger::String("topic", topic), logger::String("message_id", id)});
      ack(s, topic, id);
      continue;
    }
    // Acknowledging entries with no data field, deleted ones returned by XCLAIM included, keeps
    // them from being claimed again every tick.
    if (data == nullptr) {
      log_.Debug("Message has no 'data' field, skipping",
                 {logger::String("topic", topic), logger::String("message_id", id),
                  logger::Any("values", json::Value(std::move(values)))});
      ack(s, topic, id);
      continue;
    }

    auto msg = json::Unmarshal<Message>(*data);
    if (!msg) {
      // It can never be handled: drop it after one log line.
      log_.Error("Error deserializing message", {logger::Err(msg.error())});
      ack(s, topic, id);
      continue;
    }
    // Topic and id come from the delivery, not the payload; the id is set after ResetInternal so
    // that Acknowledge later finds it.
    msg->Topic = topic;
    msg->ResetInternal();
    msg->SetInternal(RedisMessageIDKey, id);
    if (auto st = callHandler(s, *msg); !st) {
      // Left pending: the claim brings it back.
      log_.Error("Error processing message", {logger::Err(st.error()), logger::String("topic", topic),
                                              logger::String("message_id", id),
                                              logger::String("consumer_id", s->consumerID)});
      continue;
    }
    ack(s, topic, id);
  }
}

errors::Status RedisSubscriber::callHandler(const std::shared_ptr<Session>& s, const Message& m) {
  // Once the Session is cancelled, the rest of a batch skips the handler and stays pending.
  if (auto e = s->ctx.Err()) return errors::Fail(*e);
  auto [hc, cancel] = ctx::WithTimeout(s->ctx, kHandlerTimeout);
  ctx::ScopedCancel guard(cancel);
  // The handler is the caller's code: an exception from it must not end the thread.
  try {
    // No lock is held here, so the handler may call Acknowledge; calling Unsubscribe would make
    // this thread wait to join itself.
    return s->handler(hc, m);
  } catch (const std::exception& e) {
    return errors::Fail(errors::New(std::string("handler failed: ") + e.what()));
  } catch (...) {
    return errors::Fail(errors::New("handler failed: unknown exception"));
  }
}

// Failures are only logged: the entry stays pending and comes back through the claim, so a handler
// can see it again.
void RedisSubscriber::ack(const std::shared_ptr<Session>& s, const std::string& topic, const std::string& id) {
  errors::Status st;
  if (auto cl = client()) {
    // Uses the Session context, so an acknowledgement still in flight at Unsubscribe is cut off
    // and its entry stays pending.
    auto [ac, cancel] = ctx::WithTimeout(s->ctx, kAckTimeout);
    ctx::ScopedCancel guard(cancel);
    if (auto r = (*cl)->Do(ac, {"XACK", topic, groupID_, id}); !r) st = errors::Fail(r.error());
  } else {
    st = errors::Fail(cl.error());
  }
  if (!st) {
    log_.Error("Error acknowledging message",
               {logger::Err(st.error()), logger::String("topic", topic), logger::String("message_id", id),
                logger::String("group_id", groupID_), logger::String("consumer_id", s->consumerID)});
  }
}

}  // namespace messaging
