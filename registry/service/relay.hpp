// The change-event relay: appends the outbox's unsent rows to their streams, in id order,
// and marks them sent. Owned by the application; one thread.
//
//   auto relay = service::NewOutboxRelay(pool, bus, log, {.Retention = 24h});
//   relay->Start();
//   ... the service writes rows in its transactions and calls relay->Wake() after commit
//   relay->Stop(shutdownCtx);   // before the bus closes
//
// Each round takes a transaction-scoped advisory lock, so that relays of several registry
// instances sharing one database take turns and, short of a crash between the append and
// the commit that marks them sent, send each row once. Delivery is at least once; a repeat
// carries the same message id (the row holds the message's JSON form).
//
// Order is kept per entry: a change locks its entry's row before writing its outbox row,
// so one entry's ids follow the order of its commits, and the relay appends an entry's row
// only after its earlier rows were accepted. There is no order across entries. Each reply
// of a pipelined batch is matched to its row: an accepted row is marked sent whatever
// happened to the others.
//
// A row its stream refuses for good (the key holds another type) is held with its entry's
// later rows and tried again with growing waits; it is logged at error level and counted,
// and other entries' rows keep going out. While Redis (or PostgreSQL) fails as a whole,
// rounds are retried with growing waits (no limit) and nothing is written to the outbox; a
// warning names the backlog and the age of the oldest unsent row, and gauges show them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>

#include "common/ctx/ctx.hpp"
#include "common/ctx/suspend.hpp"
#include "common/errors/errors.hpp"
#include "common/logger/logger.hpp"
#include "registry/database/pool.hpp"

namespace messaging {
class MessageBus;
class RedisMessage;
}  // namespace messaging

namespace service {

struct RelayOptions {
  // Rows appended per round (one pipelined exchange with Redis).
  int32_t BatchSize = 500;
  // Sent rows older than this are deleted; zero or less keeps them.
  std::chrono::nanoseconds Retention = std::chrono::hours(24);
  // How often the sweep of sent rows runs.
  std::chrono::nanoseconds SweepInterval = std::chrono::minutes(1);
  // A round also runs this often without a wake-up (rows of other instances, missed wakes).
  std::chrono::nanoseconds PollInterval = std::chrono::seconds(1);
  // Waits after failed rounds: doubled from the first up to the cap.
  std::chrono::nanoseconds RetryBaseWait = std::chrono::milliseconds(100);
  std::chrono::nanoseconds RetryMaxWait = std::chrono::seconds(5);
  // At most one backlog warning per this period while rounds fail.
  std::chrono::nanoseconds WarnInterval = std::chrono::seconds(5);
  // Bound of one round's statements and appends.
  std::chrono::nanoseconds RoundTimeout = std::chrono::seconds(30);
  // Waits before a row its stream refused is tried again: doubled per refusal up to the cap.
  std::chrono::nanoseconds RefusedRetryBaseWait = std::chrono::seconds(1);
  std::chrono::nanoseconds RefusedRetryMaxWait = std::chrono::minutes(5);
  // The sweep deletes sent rows in statements of at most this many rows, and at most this
  // many statements per sweep (the rest waits for the next).
  int32_t SweepBatchSize = 1000;
  int32_t SweepMaxBatches = 100;
};

class OutboxRelay {
 public:
  OutboxRelay(std::shared_ptr<database::Pool> pool, std::shared_ptr<messaging::RedisMessage> bus,
              logger::Logger log, RelayOptions opts);
  // Stops the thread if Stop was not called (what is unsent stays in the outbox).
  ~OutboxRelay();
  OutboxRelay(const OutboxRelay&) = delete;
  OutboxRelay& operator=(const OutboxRelay&) = delete;

  // Starts the relay thread; a second call does nothing.
  void Start();
  // Asks for a round now (a row was committed). Does not shorten a wait after a failure.
  void Wake();
  // Waits until the row `id`, committed before the call, is on its stream: success when a
  // round that began after the call sent it (or found it already sent); the round's error
  // when it failed; ErrRelayRetrying at once while rounds are failing; the context's error
  // when c ends first. The row stays in the outbox in every failing case.
  errors::Status WaitSent(const ctx::Context& c, int64_t id);
  // Runs a last round when rows are waiting and the relay is not failing, then stops and
  // joins the thread; c bounds both. Unsent rows stay for the next start.
  void Stop(const ctx::Context& c);

  // Rows sent by this relay since start (for tests and the benchmark).
  uint64_t Sent() const;

 private:
  struct RoundResult {
    size_t fetched = 0;
    size_t sent = 0;
    int64_t lastID = 0;  // the highest id fetched
    int64_t held = 0;    // the lowest id refused by its stream in this round; 0: none
    std::optional<errors::Error> err;
  };

  void run();
  RoundResult round(const ctx::Context& c);
  void sweep(const ctx::Context& c);
  std::chrono::nanoseconds refusedWait(int attempts) const;
  void reportBacklog(const ctx::Context& c, const errors::Error& err);

  const std::shared_ptr<database::Pool> pool_;
  const std::shared_ptr<messaging::RedisMessage> bus_;
  const logger::Logger log_;
  const RelayOptions opts_;

  ctx::Context life_ = ctx::Context::Background();
  ctx::CancelFunc stopLife_;

  // mu_ guards everything below it; the thread holds it only between rounds.
  mutable std::mutex mu_;
  std::condition_variable wake_;  // the thread: woken, or stopping
  ctx::Cond done_;  // WaitSent callers (request coroutines among them): a round ended
  bool woken_ = false;
  bool stopping_ = false;
  bool failing_ = false;   // the last round failed; the thread is waiting to retry
  uint64_t started_ = 0;   // rounds begun
  uint64_t finished_ = 0;  // rounds ended
  // Of the last ended round: whether it covered every unsent row up to coveredUpTo_.
  int64_t coveredUpTo_ = 0;
  std::optional<errors::Error> lastErr_;
  uint64_t sent_ = 0;
  std::thread thread_;
};

extern const errors::Error ErrRelayRetrying;  // "event relay is retrying after a failure"

// The relay over the bus, or null when the bus is not the Redis stream bus (nothing is
// then written to the outbox either).
std::shared_ptr<OutboxRelay> NewOutboxRelay(std::shared_ptr<database::Pool> pool,
                                            std::shared_ptr<messaging::MessageBus> bus, logger::Logger log,
                                            RelayOptions opts = {});

}  // namespace service
