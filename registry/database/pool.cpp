#include "registry/database/pool.hpp"

#include "common/ctx/suspend.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace database {

const errors::Error ErrPoolClosed = errors::New("pool is closed");
const errors::Error ErrTxClosed = errors::New("transaction already ended");
const errors::Error ErrAcquireTimeout = errors::New("timed out waiting for a database connection");
const errors::Error ErrTxCommitRollback = errors::New("commit ended in a rollback: the transaction had failed");

namespace {

using Clock = std::chrono::steady_clock;

// The longest a dropped transaction's rollback may take.
constexpr auto kRollbackTimeout = std::chrono::seconds(5);

int64_t rowsAffected(const ResultPtr& res) {
  const char* n = PQcmdTuples(res.get());
  int64_t out = 0;
  if (n != nullptr) std::from_chars(n, n + std::char_traits<char>::length(n), out);
  return out;
}

}  // namespace

errors::Result<PoolConfig> ParsePoolConfig(std::string_view connString) {
  auto conn = ParseConnString(connString);
  if (!conn) return errors::Fail(conn.error());
  PoolConfig cfg;
  for (const auto& [key, value] : conn->PoolParams) {
    auto bad = [&key] { return errors::Fail(errors::Errorf("cannot parse connection string: invalid {}", key)); };
    if (key == "pool_max_conns" || key == "pool_min_conns") {
      int32_t n = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec != std::errc() || p != value.data() + value.size() || n < 0) return bad();
      (key == "pool_max_conns" ? cfg.MaxConns : cfg.MinConns) = n;
    } else if (key == "pool_max_conn_lifetime" || key == "pool_max_conn_idle_time" ||
               key == "pool_health_check_period") {
      auto d = text::ParseDuration(value);
      if (!d || d->count() < 0) return bad();
      if (key == "pool_max_conn_lifetime")
        cfg.MaxConnLifetime = *d;
      else if (key == "pool_max_conn_idle_time")
        cfg.MaxConnIdleTime = *d;
      else
        cfg.HealthCheckPeriod = *d;
    } else {
      return errors::Fail(errors::Errorf("cannot parse connection string: unknown pool setting {}", key));
    }
  }
  conn->PoolParams.clear();
  cfg.Conn = std::move(*conn);
  return cfg;
}

// ---- shared pool state ----

struct PoolImpl : std::enable_shared_from_this<PoolImpl> {
  struct IdleConn {
    std::unique_ptr<Conn> conn;
    Clock::time_point since;
  };

  // A lookup waiting in a lane: the caller's statement, its outcome and how to wake it.
  struct Lookup : PipelineItem {
    std::optional<Clock::time_point> Deadline;
    ctx::Suspender::Resume resume;
    int backendPID = 0;
  };
  // The lookups of one thread's coroutines, sent in batches by one driver coroutine at a
  // time. Touched only on its own thread, so it needs no lock.
  struct Lane {
    std::deque<std::shared_ptr<Lookup>> queue;
    bool driving = false;
  };

  explicit PoolImpl(PoolConfig c) : cfg(std::move(c)) {}

  const PoolConfig cfg;
  const uint64_t serial = nextSerial.fetch_add(1) + 1;
  static inline std::atomic<uint64_t> nextSerial{0};

  // mu guards idle, total and closed.
  mutable std::mutex mu;
  // A connection came back or a slot was freed. Its waiters may be request coroutines,
  // which it suspends rather than blocking their I/O thread.
  ctx::Cond available;
  std::condition_variable maintWake;  // stops the maintenance thread
  std::vector<IdleConn> idle;         // most recently returned last
  int32_t total = 0;                  // open plus being opened
  bool closed = false;

  // Cancels background connects at Close.
  ctx::Context life = ctx::Context::Background();
  ctx::CancelFunc stopLife;
  std::thread maint;

  bool pastLifetime(const Conn& c, Clock::time_point now) const {
    return cfg.MaxConnLifetime.count() > 0 && now - c.CreatedAt() >= cfg.MaxConnLifetime;
  }
  bool idleTooLong(const IdleConn& ic, Clock::time_point now) const {
    return cfg.MaxConnIdleTime.count() > 0 && now - ic.since >= cfg.MaxConnIdleTime;
  }

  // With mu held: the most recently returned idle connection that is still fit, or null;
  // the unfit ones met on the way move to stale (to be closed outside the lock).
  std::unique_ptr<Conn> popFitIdle(std::vector<std::unique_ptr<Conn>>& stale) {
    auto now = Clock::now();
    while (!idle.empty()) {
      IdleConn ic = std::move(idle.back());
      idle.pop_back();
      if (pastLifetime(*ic.conn, now) || idleTooLong(ic, now) || !ic.conn->Healthy() || !ic.conn->StillOpen()) {
        stale.push_back(std::move(ic.conn));
        --total;
        continue;
      }
      return std::move(ic.conn);
    }
    return nullptr;
  }

  // An idle connection that is still fit, or null; never waits.
  std::unique_ptr<Conn> takeIdle() {
    std::vector<std::unique_ptr<Conn>> stale;  // closed outside the lock
    std::unique_lock lk(mu);
    if (closed) return nullptr;
    if (auto conn = popFitIdle(stale)) return conn;
    lk.unlock();
    if (!stale.empty()) available.NotifyOne();  // slots were freed
    return nullptr;
  }

  errors::Result<std::unique_ptr<Conn>> acquire(const ctx::Context& c) {
    if (auto e = c.Err()) return errors::Fail(*e);
    std::vector<std::unique_ptr<Conn>> stale;  // closed outside the lock
    std::unique_lock lk(mu);
    for (;;) {
      if (closed) {
        lk.unlock();
        return errors::Fail(ErrPoolClosed);
      }
      if (auto e = c.Err()) {
        lk.unlock();
        // A wake-up meant for a connection may have reached this waiter: pass it on.
        available.NotifyOne();
        return errors::Fail(*e);
      }
      if (auto conn = popFitIdle(stale)) {
        lk.unlock();
        return conn;
      }
      if (total < cfg.MaxConns) {
        ++total;
        lk.unlock();
        stale.clear();
        auto conn = Conn::Connect(c, *cfg.Conn);
        if (!conn) {
          {
            std::lock_guard g(mu);
            --total;
          }
          available.NotifyOne();
          return errors::Fail(conn.error());
        }
        return std::move(*conn);
      }
      if (!stale.empty()) {
        lk.unlock();
        stale.clear();
        lk.lock();
        continue;
      }
      available.Wait(lk, c);
    }
  }

  // acquire with the configured bound on the wait; an idle connection is taken at once.
  errors::Result<std::unique_ptr<Conn>> acquireBounded(const ctx::Context& c) {
    if (auto conn = takeIdle()) return conn;
    if (cfg.AcquireTimeout.count() <= 0) return acquire(c);
    auto [ac, cancel] = ctx::WithTimeout(c, std::chrono::duration_cast<ctx::Clock::duration>(cfg.AcquireTimeout));
    ctx::ScopedCancel guard(cancel);
    auto conn = acquire(ac);
    // Only the acquire bound ran out, not the caller's own context.
    if (!conn && ac.Err() && !c.Err()) return errors::Fail(errors::Errorf("{}: {}", ErrAcquireTimeout, conn.error()));
    return conn;
  }

  // The calling thread's lane for this pool. Lanes belong to their thread (a thread that
  // ends takes its lanes along, even one whose driver never finished), not to the pool.
  std::shared_ptr<Lane> lane() const {
    thread_local std::unordered_map<uint64_t, std::shared_ptr<Lane>> lanes;
    auto& l = lanes[serial];
    if (!l) l = std::make_shared<Lane>();
    return l;
  }

  // The lane's driver: sends what is queued in batches until the queue is empty. Runs as
  // a coroutine of the lane's thread, in no request's context: a batch lives as long as
  // the latest deadline among its callers (or the pool), and a caller that stops waiting
  // leaves its statement behind, unsent or with its result dropped.
  void drive(const std::shared_ptr<Lane>& lanePtr);

  void release(std::unique_ptr<Conn> conn) {
    bool keep = conn->Healthy() && !pastLifetime(*conn, Clock::now());
    {
      std::lock_guard lk(mu);
      if (keep && !closed) {
        idle.push_back(IdleConn{std::move(conn), Clock::now()});
      } else {
        --total;
      }
    }
    available.NotifyOne();
    // conn, when not kept, closes here, outside the lock.
  }

  void discard(std::unique_ptr<Conn> conn) {
    {
      std::lock_guard lk(mu);
      --total;
    }
    available.NotifyOne();
    // conn closes here, outside the lock.
  }

  // Closes idle connections past their limits and keeps MinConns open.
  void maintain() {
    std::unique_lock lk(mu);
    while (!closed) {
      auto now = Clock::now();
      std::vector<std::unique_ptr<Conn>> stale;
      for (auto it = idle.begin(); it != idle.end();) {
        if (pastLifetime(*it->conn, now) || (idleTooLong(*it, now) && total > cfg.MinConns)) {
          stale.push_back(std::move(it->conn));
          it = idle.erase(it);
          --total;
        } else {
          ++it;
        }
      }
      int32_t need = std::max(cfg.MinConns - total, 0);
      total += need;
      lk.unlock();
      stale.clear();
      for (int32_t i = 0; i < need; ++i) {
        auto conn = Conn::Connect(life, *cfg.Conn);
        std::unique_ptr<Conn> drop;
        {
          std::lock_guard g(mu);
          if (conn && !closed) {
            idle.push_back(IdleConn{std::move(*conn), Clock::now()});
          } else {
            --total;
            if (conn) drop = std::move(*conn);
          }
        }
        available.NotifyOne();
      }
      lk.lock();
      maintWake.wait_for(lk, cfg.HealthCheckPeriod, [this] { return closed; });
    }
  }
};

void PoolImpl::drive(const std::shared_ptr<Lane>& lanePtr) {
  Lane& lane = *lanePtr;
  // Enough to fill a round trip; the server answers a batch as one stream.
  constexpr size_t kMaxBatch = 64;
  auto finish = [](Lookup& l, errors::Result<ResultPtr> r, int pid) {
    l.Result = std::move(r);
    l.backendPID = pid;
    if (l.resume) l.resume();
  };
  std::vector<std::shared_ptr<Lookup>> batch;
  try {
    while (!lane.queue.empty()) {
      batch.clear();
      while (!lane.queue.empty() && batch.size() < kMaxBatch) {
        auto l = std::move(lane.queue.front());
        lane.queue.pop_front();
        if (!l->Gone) batch.push_back(std::move(l));
      }
      if (batch.empty()) continue;
      bool bounded = true;
      Clock::time_point latest = Clock::time_point::min();
      for (const auto& l : batch) {
        if (!l->Deadline) bounded = false;
        else latest = std::max(latest, *l->Deadline);
      }
      ctx::Context bc = life;
      ctx::CancelFunc cancel;
      if (bounded) std::tie(bc, cancel) = ctx::WithDeadline(life, latest);
      ctx::ScopedCancel guard(cancel);

      auto conn = acquireBounded(bc);
      if (!conn) {
        for (auto& l : batch) finish(*l, errors::Fail(conn.error()), 0);
        continue;
      }
      std::vector<PipelineItem*> items;
      items.reserve(batch.size());
      for (auto& l : batch) items.push_back(l.get());
      auto st = (*conn)->ExecPipelined(bc, items);
      const int pid = (*conn)->BackendPID();
      release(std::move(*conn));
      std::vector<std::shared_ptr<Lookup>> again;
      for (auto& l : batch) {
        if (l->Gone) continue;
        if (l->Result) {
          finish(*l, std::move(*l->Result), pid);
        } else if (st && l->Aborted) {
          // Skipped after another statement's failure: first in line for the next batch.
          l->Aborted = false;
          again.push_back(l);
        } else {
          finish(*l, errors::Fail(st ? errors::New("statement was not run") : st.error()), pid);
        }
      }
      lane.queue.insert(lane.queue.begin(), again.begin(), again.end());
    }
  } catch (const std::exception& e) {
    // Out of memory, most likely: nobody is left waiting for an answer that cannot come.
    auto err = errors::Errorf("lookup failed: {}", e.what());
    for (auto& l : batch) {
      if (!l->Gone && !l->Result) finish(*l, errors::Fail(err), 0);
    }
    for (auto& l : lane.queue) {
      if (!l->Gone) finish(*l, errors::Fail(err), 0);
    }
    lane.queue.clear();
  }
  lane.driving = false;
}

errors::Result<std::shared_ptr<Pool>> NewPool(const ctx::Context& c, PoolConfig cfg) {
  if (!cfg.Conn) return errors::Fail(errors::New("pool config has no connection settings"));
  if (cfg.MaxConns < 1) return errors::Fail(errors::New("MaxConns must be greater than 0"));
  if (cfg.MinConns < 0 || cfg.MinConns > cfg.MaxConns) {
    return errors::Fail(errors::New("MinConns must be between 0 and MaxConns"));
  }
  if (cfg.HealthCheckPeriod.count() <= 0) cfg.HealthCheckPeriod = std::chrono::minutes(1);
  if (auto e = c.Err()) return errors::Fail(*e);
  auto impl = std::make_shared<PoolImpl>(std::move(cfg));
  std::tie(impl->life, impl->stopLife) = ctx::WithCancel(ctx::Context::Background());
  impl->maint = std::thread([p = impl.get()] { p->maintain(); });
  return std::shared_ptr<Pool>(new Pool(std::move(impl)));
}

// ---- statements ----

namespace {

// Reports one statement's outcome to the pool's tracer.
void trace(const PoolImpl& pool, const ctx::Context& c, std::string_view sql, const Params& params,
           Clock::time_point start, const errors::Result<ResultPtr>& r, int backendPID) {
  if (!pool.cfg.Trace) return;
  TraceEvent ev;
  ev.SQL = sql;
  ev.Args = &params;
  ev.Duration = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
  if (r) {
    ev.CommandTag = PQcmdStatus(r->get());
  } else {
    ev.Err = r.error();
  }
  ev.BackendPID = backendPID;
  pool.cfg.Trace(c, ev);
}

// Runs one statement on conn and reports it to the pool's tracer.
errors::Result<ResultPtr> runTraced(const PoolImpl& pool, Conn& conn, const ctx::Context& c, std::string_view sql,
                                    const Params& params, bool script) {
  auto start = Clock::now();
  auto r = script ? conn.ExecScript(c, sql) : conn.ExecPrepared(c, sql, params);
  trace(pool, c, sql, params, start, r, conn.BackendPID());
  return r;
}

errors::Result<Row> firstRow(errors::Result<ResultPtr> r) {
  if (!r) return errors::Fail(r.error());
  if (PQntuples(r->get()) == 0) return errors::Fail(ErrNoRows);
  return Row(std::move(*r), 0);
}

}  // namespace

// ---- PooledConn ----

PooledConn::PooledConn(std::shared_ptr<PoolImpl> pool, std::unique_ptr<database::Conn> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

PooledConn::PooledConn(PooledConn&& o) noexcept : pool_(std::move(o.pool_)), conn_(std::move(o.conn_)) {}

PooledConn& PooledConn::operator=(PooledConn&& o) noexcept {
  if (this != &o) {
    Release();
    pool_ = std::move(o.pool_);
    conn_ = std::move(o.conn_);
  }
  return *this;
}

PooledConn::~PooledConn() { Release(); }

void PooledConn::Release() {
  if (conn_ && pool_) pool_->release(std::move(conn_));
  conn_.reset();
  pool_.reset();
}

void PooledConn::Discard() {
  if (conn_ && pool_) pool_->discard(std::move(conn_));
  conn_.reset();
  pool_.reset();
}

errors::Result<int64_t> PooledConn::Exec(const ctx::Context& c, std::string_view sql, const Params& params) {
  if (!conn_) return errors::Fail(ErrConnBroken);
  auto r = runTraced(*pool_, *conn_, c, sql, params, false);
  if (!r) return errors::Fail(r.error());
  return rowsAffected(*r);
}

errors::Result<Rows> PooledConn::Query(const ctx::Context& c, std::string_view sql, const Params& params) {
  if (!conn_) return errors::Fail(ErrConnBroken);
  auto r = runTraced(*pool_, *conn_, c, sql, params, false);
  if (!r) return errors::Fail(r.error());
  return Rows(std::move(*r));
}

errors::Result<Row> PooledConn::QueryRow(const ctx::Context& c, std::string_view sql, const Params& params) {
  if (!conn_) return errors::Fail(ErrConnBroken);
  return firstRow(runTraced(*pool_, *conn_, c, sql, params, false));
}

errors::Status PooledConn::ExecScript(const ctx::Context& c, std::string_view sql) {
  if (!conn_) return errors::Fail(ErrConnBroken);
  static const Params none;
  auto r = runTraced(*pool_, *conn_, c, sql, none, true);
  if (!r) return errors::Fail(r.error());
  return {};
}

// ---- Tx ----

Tx& Tx::operator=(Tx&& o) noexcept {
  if (this != &o) {
    finish();
    conn_ = std::move(o.conn_);
    done_ = o.done_;
    o.done_ = true;
  }
  return *this;
}

Tx::~Tx() { finish(); }

void Tx::finish() {
  if (!done_ && conn_.Valid()) {
    auto [c, cancel] = ctx::WithTimeout(ctx::Context::Background(), kRollbackTimeout);
    ctx::ScopedCancel guard(cancel);
    (void)Rollback(c);
  }
  done_ = true;
  conn_.Release();
}

errors::Result<int64_t> Tx::Exec(const ctx::Context& c, std::string_view sql, const Params& params) {
  if (done_) return errors::Fail(ErrTxClosed);
  return conn_.Exec(c, sql, params);
}

errors::Result<Rows> Tx::Query(const ctx::Context& c, std::string_view sql, const Params& params) {
  if (done_) return errors::Fail(ErrTxClosed);
  return conn_.Query(c, sql, params);
}

errors::Result<Row> Tx::QueryRow(const ctx::Context& c, std::string_view sql, const Params& params) {
  if (done_) return errors::Fail(ErrTxClosed);
  return conn_.QueryRow(c, sql, params);
}

errors::Status Tx::Commit(const ctx::Context& c) {
  if (done_ || !conn_.Valid()) return errors::Fail(ErrTxClosed);
  done_ = true;
  static const Params none;
  auto r = runTraced(*conn_.pool_, *conn_.conn_, c, "COMMIT", none, true);
  // A connection left inside the transaction (a cancelled COMMIT) is closed on release,
  // which ends the transaction on the server.
  conn_.Release();
  if (!r) return errors::Fail(r.error());
  if (std::string_view(PQcmdStatus(r->get())) == "ROLLBACK") return errors::Fail(ErrTxCommitRollback);
  return {};
}

errors::Status Tx::Rollback(const ctx::Context& c) {
  if (done_ || !conn_.Valid()) return errors::Fail(ErrTxClosed);
  done_ = true;
  if (!conn_.conn_->Usable()) {
    // The session is gone (given up, or lost), and the server ended the transaction
    // with it: nothing of it was committed, which is what a rollback asks.
    conn_.Release();
    return {};
  }
  static const Params none;
  auto r = runTraced(*conn_.pool_, *conn_.conn_, c, "ROLLBACK", none, true);
  conn_.Release();
  if (!r) return errors::Fail(r.error());
  return {};
}

// ---- Pool ----

Pool::Pool(std::shared_ptr<PoolImpl> impl) : impl_(std::move(impl)) {}

Pool::~Pool() { Close(); }

void Pool::Close() {
  std::vector<PoolImpl::IdleConn> idle;
  {
    std::lock_guard lk(impl_->mu);
    if (!impl_->closed) {
      impl_->closed = true;
      idle.swap(impl_->idle);
      impl_->total -= static_cast<int32_t>(idle.size());
    }
  }
  impl_->maintWake.notify_all();
  impl_->available.NotifyAll();
  if (impl_->stopLife) impl_->stopLife();
  if (impl_->maint.joinable() && impl_->maint.get_id() != std::this_thread::get_id()) impl_->maint.join();
  // idle connections close here, outside the lock.
}

errors::Result<PooledConn> Pool::Acquire(const ctx::Context& c) {
  auto conn = impl_->acquireBounded(c);
  if (!conn) return errors::Fail(conn.error());
  return PooledConn(impl_, std::move(*conn));
}

errors::Result<int64_t> Pool::Exec(const ctx::Context& c, std::string_view sql, const Params& params) {
  auto conn = Acquire(c);
  if (!conn) return errors::Fail(conn.error());
  return conn->Exec(c, sql, params);
}

errors::Result<Rows> Pool::Query(const ctx::Context& c, std::string_view sql, const Params& params) {
  auto conn = Acquire(c);
  if (!conn) return errors::Fail(conn.error());
  return conn->Query(c, sql, params);
}

errors::Result<Row> Pool::QueryRow(const ctx::Context& c, std::string_view sql, const Params& params) {
  auto conn = Acquire(c);
  if (!conn) return errors::Fail(conn.error());
  return conn->QueryRow(c, sql, params);
}

errors::Result<Row> Pool::LookupRow(const ctx::Context& c, std::string_view sql, const Params& params) {
  ctx::Suspender* co = ctx::Current();
  if (co == nullptr) return QueryRow(c, sql, params);
  if (auto e = c.Err()) return errors::Fail(*e);
  const auto start = Clock::now();
  auto l = std::make_shared<PoolImpl::Lookup>();
  l->SQL = sql;
  l->Args = &params;
  l->Deadline = c.Deadline();
  auto lane = impl_->lane();
  lane->queue.push_back(l);
  if (!lane->driving) {
    try {
      // The driver starts once this turn of the event loop is over, so that the lookups
      // of the other requests served in the same turn go in its first batch.
      co->Spawn([impl = impl_, lane] { impl->drive(lane); });
      lane->driving = true;
    } catch (const std::exception&) {
      lane->queue.pop_back();
      return QueryRow(c, sql, params);
    }
  }
  while (!l->Result && !c.Done()) {
    co->Suspend(c, std::nullopt, [&](ctx::Suspender::Resume r) { l->resume = std::move(r); });
  }
  l->resume = nullptr;
  if (!l->Result) {
    // The statement may still be queued or on its way; it is no longer this caller's.
    l->Gone = true;
    return errors::Fail(*c.Err());
  }
  trace(*impl_, c, sql, params, start, *l->Result, l->backendPID);
  return firstRow(std::move(*l->Result));
}

errors::Result<Tx> Pool::Begin(const ctx::Context& c) {
  auto conn = Acquire(c);
  if (!conn) return errors::Fail(conn.error());
  if (auto st = conn->ExecScript(c, "BEGIN"); !st) return errors::Fail(st.error());
  return Tx(std::move(*conn));
}

errors::Status Pool::Ping(const ctx::Context& c) {
  auto conn = Acquire(c);
  if (!conn) return errors::Fail(conn.error());
  return conn->Raw()->Ping(c);
}

PoolConfig Pool::Config() const { return impl_->cfg; }

PoolStats Pool::Stat() const {
  std::lock_guard lk(impl_->mu);
  PoolStats s;
  s.Total = impl_->total;
  s.Idle = static_cast<int32_t>(impl_->idle.size());
  s.Acquired = s.Total - s.Idle;
  s.MaxConns = impl_->cfg.MaxConns;
  return s;
}

}  // namespace database
