/*
 * Hands finished spans to a SpanExporter, either at once on the calling thread or through a
 * bounded queue drained by a background worker, and routes the SDK's own messages through a
 * replaceable diagnostics handler. In the batch processor, OnEnd appends to queue_ under mu_, and
 * run() on worker_ takes batches from the front and exports them with the lock released.
 * ForceFlush and Shutdown talk to the worker through counters and flags guarded by the same mutex,
 * with wake_ waking the worker and done_ waking the callers. Shutdown must reach the worker's exit
 * before the exporter itself is shut down.
 */
#include "common/telemetry/trace/processor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <exception>

namespace trace {

// ---- diagnostics ----

namespace {

std::mutex diagMu;  // guards diagHandler
DiagHandler diagHandler;

// DiagLevel values are ordered Debug, Info, Warn, Error, so this drops Debug and Info. Each
// message is written with one fwrite call.
void defaultDiag(DiagLevel level, std::string_view msg) {
  if (level < DiagLevel::Warn) return;
  std::string line = fmt::format("tracing: {}\n", msg);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Runs an export, turning a stray exception into an error value.
errors::Status safeExport(SpanExporter& exp, const ctx::Context& c, const SpanBatch& batch) {
  try {
    return exp.Export(c, batch);
  } catch (const std::exception& e) {
    return errors::Fail(errors::New(std::string("exporter failed: ") + e.what()));
  } catch (...) {
    return errors::Fail(errors::New("exporter failed"));
  }
}

// Unsampled spans are never queued or exported by either processor.
bool sampled(const SpanData& s) { return (s.context.traceFlags & FlagsSampled) != 0; }

}  // namespace

void SetDiagHandler(DiagHandler h) {
  std::lock_guard lk(diagMu);
  diagHandler = std::move(h);
}

// The handler is copied under the lock and called outside it, so a handler that calls Diag or
// SetDiagHandler does not deadlock on diagMu.
void Diag(DiagLevel level, std::string_view message) {
  DiagHandler h;
  {
    std::lock_guard lk(diagMu);
    h = diagHandler;
  }
  if (h) {
    h(level, message);
  } else {
    defaultDiag(level, message);
  }
}

// ---- simple ----

SimpleSpanProcessor::SimpleSpanProcessor(std::shared_ptr<SpanExporter> exporter) : exporter_(std::move(exporter)) {
  Diag(DiagLevel::Warn,
       "SimpleSpanProcessor is not recommended for production use, consider using BatchSpanProcessor instead.");
}

// mu_ is held across the whole export, so exports run one at a time and Shutdown waits for any
// export in flight.
void SimpleSpanProcessor::OnEnd(std::shared_ptr<const SpanData> span) {
  if (!span || !sampled(*span)) return;
  std::lock_guard lk(mu_);
  if (stopped_) return;
  // The Background context puts no time bound on this export; it runs on the thread that ended the
  // span.
  auto st = safeExport(*exporter_, ctx::Context::Background(), SpanBatch{std::move(span)});
  if (!st) Diag(DiagLevel::Error, fmt::format("failed to export span: {}", st.error().message()));
}

// Exports happen synchronously in OnEnd, so nothing is ever pending here.
errors::Status SimpleSpanProcessor::ForceFlush(const ctx::Context&) { return {}; }

errors::Status SimpleSpanProcessor::Shutdown(const ctx::Context& c) {
  std::lock_guard lk(mu_);
  if (stopped_) return {};
  stopped_ = true;
  return exporter_->Shutdown(c);
}

// ---- batch ----

BatchSpanProcessor::BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, BatchOptions opts)
    : exporter_(std::move(exporter)), opts_(opts), workCtx_(ctx::Context::Background()) {
  // Example: with MaxQueueSize 100 and MaxExportBatchSize 0, the batch size first becomes 512 and
  // is then capped to 100.
  BatchOptions def;
  if (opts_.MaxQueueSize == 0) opts_.MaxQueueSize = def.MaxQueueSize;
  if (opts_.MaxExportBatchSize == 0) opts_.MaxExportBatchSize = def.MaxExportBatchSize;
  // A batch larger than the queue could never fill.
  opts_.MaxExportBatchSize = std::min(opts_.MaxExportBatchSize, opts_.MaxQueueSize);
  if (opts_.BatchTimeout <= std::chrono::nanoseconds::zero()) opts_.BatchTimeout = def.BatchTimeout;
  if (opts_.ExportTimeout <= std::chrono::nanoseconds::zero()) opts_.ExportTimeout = def.ExportTimeout;
  // workCtx_ is replaced by a cancellable child so Shutdown can abort an export through
  // cancelWork_. The thread starts only after opts_ and workCtx_ are final, since run() reads
  // both.
  std::tie(workCtx_, cancelWork_) = ctx::WithCancel(ctx::Context::Background());
  worker_ = std::thread([this] { run(); });
}

BatchSpanProcessor::~BatchSpanProcessor() {
  bool called;
  {
    std::lock_guard lk(mu_);
    called = shutdownCalled_;
  }
  if (!called) {
    // Bounds the implicit shutdown to 5 seconds, after which the export in flight is cancelled.
    auto [c, cancel] = ctx::WithTimeout(ctx::Context::Background(), std::chrono::seconds(5));
    ctx::ScopedCancel guard(cancel);
    (void)Shutdown(c);
  }
  // After an explicit Shutdown the thread has already been joined, so joinable() is false here.
  if (worker_.joinable()) worker_.join();
  cancelWork_();
}

// Never blocks on export: with the default MaxQueueSize of 2048, a span arriving while 2048 are
// queued only increments dropped_.
void BatchSpanProcessor::OnEnd(std::shared_ptr<const SpanData> span) {
  if (!span || !sampled(*span)) return;
  std::lock_guard lk(mu_);
  if (stopping_) return;
  if (queue_.size() >= opts_.MaxQueueSize) {
    ++dropped_;
    return;
  }
  queue_.push_back(std::move(span));
  // Below the batch size the worker is not woken; those spans wait for the BatchTimeout deadline,
  // a flush or a stop.
  if (queue_.size() >= opts_.MaxExportBatchSize) wake_.notify_one();
}

uint64_t BatchSpanProcessor::Dropped() const {
  std::lock_guard lk(mu_);
  return dropped_;
}

size_t BatchSpanProcessor::Queued() const {
  std::lock_guard lk(mu_);
  return queue_.size();
}

// The caller must hold lk. Up to max spans are moved from the front, then the lock is released
// during the export so OnEnd can keep queueing. It is taken again before returning so the caller's
// loop still holds it.
void BatchSpanProcessor::exportBatch(std::unique_lock<std::mutex>& lk, size_t max) {
  size_t n = std::min(max, queue_.size());
  if (n == 0) return;
  SpanBatch batch;
  batch.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    batch.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  lk.unlock();
  {
    // The timeout is a child of workCtx_, so a shutdown deadline that cancels workCtx_ also aborts
    // this export.
    auto [c, cancel] = ctx::WithTimeout(workCtx_, opts_.ExportTimeout);
    ctx::ScopedCancel guard(cancel);
    auto st = safeExport(*exporter_, c, batch);
    if (!st) Diag(DiagLevel::Error, fmt::format("failed to export {} spans: {}", batch.size(), st.error().message()));
  }
  lk.lock();
}

void BatchSpanProcessor::run() {
  using Clock = std::chrono::steady_clock;
  std::unique_lock lk(mu_);
  auto deadline = Clock::now() + opts_.BatchTimeout;
  for (;;) {
    // On timeout wait_until returns with the predicate false, and control falls through to the
    // deadline check below.
    wake_.wait_until(lk, deadline, [&] {
      return stopping_ || queue_.size() >= opts_.MaxExportBatchSize || flushRequested_ > flushCompleted_;
    });
    if (workCtx_.Done()) break;

    if (flushRequested_ > flushCompleted_) {
      // One pass serves every request counted so far. For example, with flushRequested_ at 3 and
      // flushCompleted_ at 1, the pass completes requests 2 and 3 together.
      uint64_t target = flushRequested_;
      // Everything queued before the flush request, oldest first.
      size_t pending = queue_.size();
      while (pending > 0 && !workCtx_.Done()) {
        // Only this thread pops, so exportBatch takes exactly n from the front.
        size_t n = std::min(pending, opts_.MaxExportBatchSize);
        exportBatch(lk, n);
        pending -= n;
      }
      flushCompleted_ = target;
      done_.notify_all();
      deadline = Clock::now() + opts_.BatchTimeout;
      continue;
    }
    if (stopping_) {
      while (!queue_.empty() && !workCtx_.Done()) exportBatch(lk, opts_.MaxExportBatchSize);
      break;
    }
    if (queue_.size() >= opts_.MaxExportBatchSize || Clock::now() >= deadline) {
      exportBatch(lk, opts_.MaxExportBatchSize);
      deadline = Clock::now() + opts_.BatchTimeout;
    }
  }
  // Whatever is left could not be delivered in time.
  drained_ = queue_.empty() && !workCtx_.Done();
  queue_.clear();
  exited_ = true;
  // Raising flushCompleted_ and notifying done_ releases every ForceFlush still waiting, along
  // with Shutdown, which waits for exited_.
  flushCompleted_ = flushRequested_;
  done_.notify_all();
}

// The callback locks sync->mu, which is mu_. Registering it while holding mu_ would therefore
// deadlock if c is already done, and it notifies under the mutex so a waiter cannot miss the
// wake-up between its predicate check and its wait. It captures sync_ so that Sync outlives the
// processor.
errors::Status BatchSpanProcessor::ForceFlush(const ctx::Context& c) {
  // Registered before taking the lock: the callback runs at once when c is already done.
  auto reg = c.OnDone([sync = sync_] {
    std::lock_guard g(sync->mu);
    sync->done.notify_all();
  });
  std::unique_lock lk(mu_);
  if (exited_) return {};
  uint64_t mine = ++flushRequested_;
  wake_.notify_one();
  // Returns when the worker has finished this request, when the worker has exited, or when c ends.
  done_.wait(lk, [&] { return flushCompleted_ >= mine || exited_ || c.Done(); });
  if (flushCompleted_ >= mine) return {};
  return errors::Fail(c.Err().value_or(ctx::ErrCanceled));
}

errors::Status BatchSpanProcessor::Shutdown(const ctx::Context& c) {
  {
    std::lock_guard lk(mu_);
    // Only the first call does the work; a repeated call returns success at once without waiting.
    if (shutdownCalled_) return {};
    shutdownCalled_ = true;
    stopping_ = true;
    wake_.notify_one();
  }
  // Past the deadline, abort the export in flight so the worker can stop.
  auto reg = c.OnDone([cancel = cancelWork_] { cancel(); });
  bool drained;
  {
    std::unique_lock lk(mu_);
    done_.wait(lk, [&] { return exited_; });
    drained = drained_;
  }
  // The registration is released once the worker has exited and before the thread is joined.
  reg.reset();
  if (worker_.joinable()) worker_.join();
  auto st = exporter_->Shutdown(c);
  // When the queue was not fully exported, c's error is returned in place of the exporter's own
  // shutdown status.
  if (!drained) return errors::Fail(c.Err().value_or(ctx::ErrCanceled));
  return st;
}

}  // namespace trace
