#include "registry/service/relay.hpp"

#include <prometheus/gauge.h>

#include <algorithm>
#include <limits>
#include <map>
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
      if (res.err) {
        failing_ = true;
        lastErr_ = res.err;
      } else {
        if (failing_) log_.Info("Change events are being published again");
        failing_ = false;
        lastErr_.reset();
        coveredUpTo_ = full ? res.lastID : std::numeric_limits<int64_t>::max();
        sent_ += res.fetched;
      }
    }
    done_.NotifyAll();
    if (!res.err && !full) setGauges(0, 0);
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

  std::vector<int64_t> ids;
  ids.reserve(rows->size());
  for (const auto& r : *rows) ids.push_back(r.ID);

  // Appends the batch; on failure the rows stay unsent and carry the error.
  auto fail = [&](errors::Error err, size_t appended) {
    std::vector<int64_t> sent(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(appended));
    std::vector<int64_t> unsent(ids.begin() + static_cast<std::ptrdiff_t>(appended), ids.end());
    // Rows that did reach their stream before the failure are marked, so that they are
    // not appended again.
    if (!sent.empty() && gen::MarkEventsSent(c, *tx, sent) && tx->Commit(c)) {
      std::lock_guard lk(mu_);
      sent_ += sent.size();
    } else {
      (void)tx->Rollback(c);
    }
    (void)gen::MarkEventsFailed(c, *pool_, unsent, err.message());
    res.err = std::move(err);
    return res;
  };

  if (bus_->closed()) return fail(messaging::ErrMessageBusClosed, 0);
  auto client = bus_->client();
  if (!client) return fail(messaging::ErrMessageBusClosed, 0);

  std::map<std::string_view, bool> topics;
  for (const auto& r : *rows) topics.emplace(r.Topic, true);
  for (const auto& [topic, _] : topics) {
    if (auto st = bus_->ensureStreamExists(c, std::string(topic)); !st) {
      return fail(messaging::NewPublishError(st.error(), std::string(topic), true), 0);
    }
  }

  const int64_t maxLen = bus_->config().MaxStreamLength;
  messaging::Pipeline p;
  for (const auto& r : *rows) {
    std::vector<std::string> args{"XADD", r.Topic};
    if (maxLen > 0) {
      args.emplace_back("MAXLEN");
      args.emplace_back(std::to_string(maxLen));
    }
    args.emplace_back("*");
    args.emplace_back("data");
    args.push_back(r.Data);
    p.Append(args);
  }
  auto replies = client->Exec(c, p);
  if (!replies) return fail(messaging::NewPublishError(replies.error(), rows->front().Topic, true), 0);
  for (size_t i = 0; i < replies->size(); ++i) {
    if ((*replies)[i].IsError()) {
      return fail(messaging::NewPublishError(messaging::MakeServerError((*replies)[i].str), (*rows)[i].Topic, true),
                  i);
    }
  }
  if (auto st = gen::MarkEventsSent(c, *tx, ids); !st) {
    // Appended but not marked: they go out again with the same message ids.
    res.err = errors::Errorf("failed to mark events sent: {}", st.error());
    return res;
  }
  if (auto st = tx->Commit(c); !st) {
    res.err = errors::Errorf("failed to mark events sent: {}", st.error());
    return res;
  }
  return res;
}

void OutboxRelay::sweep(const ctx::Context& c) {
  if (opts_.Retention.count() <= 0) return;
  if (auto n = gen::DeleteSentEvents(c, *pool_, opts_.Retention); !n) {
    log_.Warn("Failed to delete sent change events", {logger::Err(n.error())});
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
