#include "registry/service/relay.hpp"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>

#include <algorithm>
#include <deque>
#include <limits>
#include <map>
#include <unordered_map>
#include <vector>

#include "common/messaging/bus.hpp"
#include "common/messaging/errors.hpp"
#include "common/messaging/redis.hpp"
#include "common/telemetry/metrics.hpp"
#include "common/text/text.hpp"
#include "common/utils/retry.hpp"
#include "registry/database/gen/outbox.hpp"

namespace service {

const errors::Error ErrRelayRetrying = errors::New("event relay is retrying after a failure");

namespace {

using Clock = std::chrono::steady_clock;

// The backlog gauges, one pair per process (the default registry refuses a second).
struct BacklogGauges {
  prometheus::Gauge* unsent = nullptr;
  prometheus::Gauge* oldestAge = nullptr;
  prometheus::Counter* refused = nullptr;       // rows a stream refused, each refusal once
  prometheus::Counter* failedRounds = nullptr;  // rounds that failed as a whole
};

BacklogGauges& gauges() {
  static BacklogGauges g = [] {
    BacklogGauges out;
    try {
      auto& reg = telemetry::DefaultRegistry();
      out.unsent = &prometheus::BuildGauge()
                        .Name(std::string(telemetry::MetricsNamespace) + "_registry_outbox_unsent_events")
                        .Help("Change events written to the outbox and not yet on their stream")
                        .Register(reg)
                        .Add({});
      out.oldestAge = &prometheus::BuildGauge()
                           .Name(std::string(telemetry::MetricsNamespace) + "_registry_outbox_oldest_unsent_seconds")
                           .Help("Age of the oldest change event not yet on its stream (0 when none)")
                           .Register(reg)
                           .Add({});
      out.refused = &prometheus::BuildCounter()
                         .Name(std::string(telemetry::MetricsNamespace) + "_registry_outbox_refused_events_total")
                         .Help("Change events their stream refused for a reason a retry does not cure (held back "
                               "with their entry's later events and retried with growing waits)")
                         .Register(reg)
                         .Add({});
      out.failedRounds = &prometheus::BuildCounter()
                              .Name(std::string(telemetry::MetricsNamespace) + "_registry_outbox_failed_rounds_total")
                              .Help("Relay rounds that failed as a whole (Redis or PostgreSQL unreachable)")
                              .Register(reg)
                              .Add({});
    } catch (const std::exception&) {
      // A name taken by someone else: the relay works without its gauges.
    }
    return out;
  }();
  return g;
}

void setGauges(int64_t unsent, double oldestAge) {
  auto& g = gauges();
  if (g.unsent) g.unsent->Set(static_cast<double>(unsent));
  if (g.oldestAge) g.oldestAge->Set(oldestAge);
}

std::chrono::nanoseconds retryWait(int failures, const RelayOptions& o) {
  return utils::Backoff{.Initial = o.RetryBaseWait, .Max = o.RetryMaxWait}.Delay(failures - 1);
}

// An error reply that says Redis cannot take commands now (loading, busy, a replica, out
// of memory, ...): the next round may succeed, so it fails the round rather than the row.
// Any other refusal (a key of another type, a malformed command) repeats on every attempt.
bool passingRefusal(std::string_view reply) {
  static constexpr std::string_view kPassing[] = {"LOADING", "BUSY",        "TRYAGAIN", "MASTERDOWN", "READONLY",
                                                  "NOREPLICAS", "CLUSTERDOWN", "OOM",      "MISCONF",    "MOVED",
                                                  "ASK",     "NOAUTH",      "NOPERM"};
  for (auto p : kPassing) {
    if (reply.starts_with(p) && (reply.size() == p.size() || reply[p.size()] == ' ')) return true;
  }
  return false;
}

}  // namespace

OutboxRelay::OutboxRelay(std::shared_ptr<database::Pool> pool, std::shared_ptr<messaging::RedisMessage> bus,
                         logger::Logger log, RelayOptions opts)
    : pool_(std::move(pool)), bus_(std::move(bus)), log_(std::move(log)), opts_(opts) {
  std::tie(life_, stopLife_) = ctx::WithCancel(ctx::Context::Background());
  gauges();
}

OutboxRelay::~OutboxRelay() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    failing_ = true;  // no last round: nothing waits for it
  }
  wake_.notify_all();
  stopLife_();
  if (thread_.joinable()) thread_.join();
}

void OutboxRelay::Start() {
  std::lock_guard lk(mu_);
  if (thread_.joinable() || stopping_) return;
  thread_ = std::thread([this] { run(); });
}

void OutboxRelay::Wake() {
  {
    std::lock_guard lk(mu_);
    woken_ = true;
  }
  wake_.notify_all();
}

uint64_t OutboxRelay::Sent() const {
  std::lock_guard lk(mu_);
  return sent_;
}

errors::Status OutboxRelay::WaitSent(const ctx::Context& c, int64_t id) {
  std::unique_lock lk(mu_);
  if (stopping_ || !thread_.joinable()) return errors::Fail(errors::New("event relay is not running"));
  if (failing_) return errors::Fail(ErrRelayRetrying);
  // Only a round that begins after this point can have seen the row.
  const uint64_t first = started_ + 1;
  lk.unlock();
  Wake();
  lk.lock();
  for (;;) {
    if (auto e = c.Err()) return errors::Fail(*e);
    if (finished_ >= first) {
      if (lastErr_) return errors::Fail(*lastErr_);
      if (coveredUpTo_ >= id) return {};
      if (stopping_) return errors::Fail(errors::New("event relay stopped"));
    }
    done_.Wait(lk, c);
  }
}

void OutboxRelay::Stop(const ctx::Context& c) {
  auto reg = c.OnDone([this] { stopLife_(); });
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::lock_guard lk(mu_);
  done_.NotifyAll();
}

void OutboxRelay::run() {
  int failures = 0;
  auto lastSweep = Clock::now() - std::chrono::duration_cast<Clock::duration>(opts_.SweepInterval);
  std::optional<Clock::time_point> lastWarn;
  std::optional<Clock::time_point> lastHeldCheck;
  // Rows refused by their stream may still wait (an earlier run's, too, until a look at
  // the table finds nothing unsent).
  bool holding = true;
  bool finalRound = false;
  for (;;) {
    {
      std::lock_guard lk(mu_);
      ++started_;
      woken_ = false;
    }
    RoundResult res;
    {
      auto [rc, cancel] = ctx::WithTimeout(life_, std::chrono::duration_cast<ctx::Clock::duration>(opts_.RoundTimeout));
      ctx::ScopedCancel guard(cancel);
      res = round(rc);
      if (res.err) {
        if (auto* counter = gauges().failedRounds) counter->Increment();
        if (!lastWarn || Clock::now() - *lastWarn >= opts_.WarnInterval) {
          lastWarn = Clock::now();
          reportBacklog(rc, *res.err);
        }
      } else if (Clock::now() - lastSweep >= opts_.SweepInterval) {
        lastSweep = Clock::now();
        sweep(rc);
      }
    }
    const bool full = !res.err && res.fetched >= static_cast<size_t>(opts_.BatchSize);
    {
      std::lock_guard lk(mu_);
      ++finished_;
      sent_ += res.sent;
      if (res.err) {
        failing_ = true;
        lastErr_ = res.err;
      } else {
        if (failing_) log_.Info("Change events are being published again");
        failing_ = false;
        lastErr_.reset();
        coveredUpTo_ = full ? res.lastID : std::numeric_limits<int64_t>::max();
        if (res.held != 0) coveredUpTo_ = std::min(coveredUpTo_, res.held - 1);
      }
    }
    done_.NotifyAll();
    if (!res.err && !full) {
      // Held rows are not fetched, so an empty round does not mean an empty outbox: while
      // some may be held, the gauges are read from the table (at most once a warn period).
      if (res.held != 0) holding = true;
      if (!holding) {
        setGauges(0, 0);
      } else if (!lastHeldCheck || Clock::now() - *lastHeldCheck >= opts_.WarnInterval) {
        lastHeldCheck = Clock::now();
        auto [bc, cancel] = ctx::WithTimeout(life_, std::chrono::duration_cast<ctx::Clock::duration>(opts_.RoundTimeout));
        ctx::ScopedCancel guard(cancel);
        if (auto backlog = gen::OutboxBacklog(bc, *pool_)) {
          setGauges(backlog->Unsent, backlog->OldestAgeSeconds);
          if (backlog->Unsent == 0) holding = false;
        }
      }
    }
    if (finalRound) return;

    std::unique_lock lk(mu_);
    if (res.err) {
      ++failures;
      auto wait = retryWait(failures, opts_);
      wake_.wait_for(lk, wait, [this] { return stopping_; });
      if (stopping_) return;  // failing: no last round
      continue;
    }
    failures = 0;
    if (full && !stopping_) continue;
    wake_.wait_for(lk, opts_.PollInterval, [this] { return woken_ || stopping_; });
    if (stopping_) {
      // One last round for rows committed just before the stop.
      finalRound = true;
    }
  }
}

OutboxRelay::RoundResult OutboxRelay::round(const ctx::Context& c) {
  RoundResult res;
  auto tx = pool_->Begin(c);
  if (!tx) {
    res.err = errors::Errorf("failed to begin outbox transaction: {}", tx.error());
    return res;
  }
  if (auto st = gen::LockOutboxRelay(c, *tx); !st) {
    res.err = errors::Errorf("failed to lock the outbox: {}", st.error());
    return res;
  }
  auto rows = gen::UnsentEvents(c, *tx, opts_.BatchSize);
  if (!rows) {
    res.err = errors::Errorf("failed to read the outbox: {}", rows.error());
    return res;
  }
  if (rows->empty()) {
    if (auto st = tx->Commit(c); !st) res.err = st.error();
    return res;
  }
  res.fetched = rows->size();
  res.lastID = rows->back().ID;

  // A failure before anything was appended leaves every row as it was: nothing is
  // written to the outbox for it (the transaction ends with the return).
  if (bus_->closed()) {
    res.err = messaging::ErrMessageBusClosed;
    return res;
  }
  auto client = bus_->client();
  if (!client) {
    res.err = messaging::ErrMessageBusClosed;
    return res;
  }

  // Topics whose key holds another type: their rows are refused without a try.
  std::map<std::string, std::string, std::less<>> refusedTopics;
  {
    std::map<std::string_view, bool> topics;
    for (const auto& r : *rows) topics.emplace(r.Topic, true);
    for (const auto& [topic, _] : topics) {
      auto st = bus_->ensureStreamExists(c, std::string(topic));
      if (st) continue;
      if (st.error().message().find("WRONGTYPE") != std::string::npos) {
        refusedTopics.emplace(std::string(topic), st.error().message());
        continue;
      }
      res.err = messaging::NewPublishError(st.error(), std::string(topic), true);
      return res;
    }
  }

  // Each entry's rows, in id order, one queue per entry in the order of its first row.
  // A round sends in waves: each wave appends the next row of every entry still going,
  // in one pipelined exchange, so that a row is appended only after its entry's earlier
  // rows were accepted. Mostly distinct entries make one wave.
  std::vector<std::deque<const gen::OutboxEvent*>> queues;
  {
    std::unordered_map<std::string_view, size_t> byEntry;
    for (const auto& r : *rows) {
      auto [it, fresh] = byEntry.emplace(r.EntryID, queues.size());
      if (fresh) queues.emplace_back();
      queues[it->second].push_back(&r);
    }
  }
  struct Refusal {
    const gen::OutboxEvent* row;
    std::string error;
  };
  std::vector<int64_t> sent;
  std::vector<Refusal> refused;
  std::optional<errors::Error> roundErr;
  const int64_t maxLen = bus_->config().MaxStreamLength;
  for (;;) {
    messaging::Pipeline p;
    std::vector<size_t> wave;  // the queue of each appended command
    for (size_t q = 0; q < queues.size(); ++q) {
      if (queues[q].empty()) continue;
      const auto* r = queues[q].front();
      if (auto it = refusedTopics.find(r->Topic); it != refusedTopics.end()) {
        refused.push_back({r, it->second});
        queues[q].clear();  // the entry's later rows wait behind it
        continue;
      }
      std::vector<std::string> args{"XADD", r->Topic};
      if (maxLen > 0) {
        args.emplace_back("MAXLEN");
        args.emplace_back(std::to_string(maxLen));
      }
      args.emplace_back("*");
      args.emplace_back("data");
      args.push_back(r->Data);
      p.Append(args);
      wave.push_back(q);
    }
    if (wave.empty()) break;
    auto replies = client->Exec(c, p);
    if (!replies || replies->size() != wave.size()) {
      // Which of this wave's commands Redis ran is unknown: none is marked, and they go out
      // again (with the same message ids). Earlier waves' rows are marked below.
      auto err = replies ? errors::New("pipelined append answered with the wrong number of replies") : replies.error();
      roundErr = messaging::NewPublishError(err, queues[wave.front()].front()->Topic, true);
      break;
    }
    for (size_t i = 0; i < wave.size(); ++i) {
      auto& queue = queues[wave[i]];
      const auto* r = queue.front();
      const auto& reply = (*replies)[i];
      if (!reply.IsError()) {
        sent.push_back(r->ID);
        queue.pop_front();
      } else if (passingRefusal(reply.str)) {
        if (!roundErr) roundErr = messaging::NewPublishError(messaging::MakeServerError(reply.str), r->Topic, true);
        queue.clear();  // tried again next round, its entry's later rows after it
      } else {
        refused.push_back({r, reply.str});
        queue.clear();
      }
    }
  }

  if (!sent.empty()) {
    if (auto st = gen::MarkEventsSent(c, *tx, sent); !st) {
      // Appended but not marked: they go out again with the same message ids.
      res.err = errors::Errorf("failed to mark events sent: {}", st.error());
      return res;
    }
  }
  for (const auto& f : refused) {
    auto wait = refusedWait(f.row->Attempts + 1);
    if (auto st = gen::HoldEvent(c, *tx, f.row->ID, f.error, wait); !st) {
      res.err = errors::Errorf("failed to hold a refused event: {}", st.error());
      return res;
    }
  }
  if (auto st = tx->Commit(c); !st) {
    res.err = errors::Errorf("failed to mark events sent: {}", st.error());
    return res;
  }
  res.sent = sent.size();
  for (const auto& f : refused) {
    auto wait = refusedWait(f.row->Attempts + 1);
    if (auto* counter = gauges().refused) counter->Increment();
    res.held = res.held == 0 ? f.row->ID : std::min(res.held, f.row->ID);
    log_.Error("Change event refused by its stream; its entry's later events wait behind it",
               {logger::Int("event_id", f.row->ID), logger::String("topic", f.row->Topic),
                logger::String("server_id", f.row->EntryID), logger::Int("attempts", f.row->Attempts + 1),
                logger::Duration("retry_in", wait), logger::String("error", f.error)});
  }
  if (roundErr) res.err = std::move(roundErr);
  return res;
}

std::chrono::nanoseconds OutboxRelay::refusedWait(int attempts) const {
  return utils::Backoff{.Initial = opts_.RefusedRetryBaseWait, .Max = opts_.RefusedRetryMaxWait}.Delay(attempts - 1);
}

void OutboxRelay::sweep(const ctx::Context& c) {
  if (opts_.Retention.count() <= 0) return;
  // Batch by batch, each its own short statement, until a batch comes back short.
  for (int i = 0; i < opts_.SweepMaxBatches && !c.Err(); ++i) {
    auto n = gen::DeleteSentEvents(c, *pool_, opts_.Retention, opts_.SweepBatchSize);
    if (!n) {
      log_.Warn("Failed to delete sent change events", {logger::Err(n.error())});
      return;
    }
    if (*n < opts_.SweepBatchSize) return;
  }
}

void OutboxRelay::reportBacklog(const ctx::Context& c, const errors::Error& err) {
  auto backlog = gen::OutboxBacklog(c, *pool_);
  if (!backlog) {
    log_.Warn("Change events not yet published", {logger::Err(err)});
    return;
  }
  setGauges(backlog->Unsent, backlog->OldestAgeSeconds);
  log_.Warn("Change events not yet published",
            {logger::Int("unsent", backlog->Unsent),
             logger::Duration("oldest_age", std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                std::chrono::duration<double>(backlog->OldestAgeSeconds))),
             logger::Err(err)});
}

std::shared_ptr<OutboxRelay> NewOutboxRelay(std::shared_ptr<database::Pool> pool,
                                            std::shared_ptr<messaging::MessageBus> bus, logger::Logger log,
                                            RelayOptions opts) {
  auto redis = std::dynamic_pointer_cast<messaging::RedisMessage>(bus);
  if (!redis || !pool) return nullptr;
  if (opts.BatchSize < 1) opts.BatchSize = 1;
  return std::make_shared<OutboxRelay>(std::move(pool), std::move(redis), std::move(log), opts);
}

}  // namespace service
