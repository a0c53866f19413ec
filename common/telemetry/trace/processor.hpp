// Span exporters and the two span processors that feed them.
//
// SimpleSpanProcessor exports each span on the thread that ends it (for development
// output). BatchSpanProcessor queues spans and exports them in batches from a thread of
// its own: a full queue drops new spans instead of blocking the request that ended them.
#pragma once

#include "common/ctx/ctx.hpp"
#include "common/errors/errors.hpp"
#include "common/telemetry/trace/trace.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

namespace trace {

using SpanBatch = std::vector<std::shared_ptr<const SpanData>>;

class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  // Delivers the spans; bounded by c. Called by one thread at a time.
  virtual errors::Status Export(const ctx::Context& c, const SpanBatch& spans) = 0;
  // Releases the exporter; later exports fail.
  virtual errors::Status Shutdown(const ctx::Context& c) = 0;
};

// ---- diagnostics ----

// The tracing SDK's own log, separate from the service logger: problems it cannot return
// to anyone (a failed background export) and advice (a processor unfit for production).
enum class DiagLevel { Debug, Info, Warn, Error };
using DiagHandler = std::function<void(DiagLevel, std::string_view)>;
// Replaces the handler; null restores the default, which writes warnings and errors to
// standard error prefixed with "tracing: ".
void SetDiagHandler(DiagHandler h);
void Diag(DiagLevel level, std::string_view message);

// ---- processors ----

class SimpleSpanProcessor : public SpanProcessor {
 public:
  explicit SimpleSpanProcessor(std::shared_ptr<SpanExporter> exporter);
  void OnEnd(std::shared_ptr<const SpanData> span) override;
  errors::Status ForceFlush(const ctx::Context& c) override;
  errors::Status Shutdown(const ctx::Context& c) override;

 private:
  std::shared_ptr<SpanExporter> exporter_;
  std::mutex mu_;  // guards exports and stopped_: one export at a time
  bool stopped_ = false;
};

struct BatchOptions {
  size_t MaxQueueSize = 2048;
  size_t MaxExportBatchSize = 512;
  std::chrono::nanoseconds BatchTimeout = std::chrono::seconds(5);
  // Bounds one export call (the exporter may retry within it).
  std::chrono::nanoseconds ExportTimeout = std::chrono::seconds(30);
};

class BatchSpanProcessor : public SpanProcessor {
 public:
  // Zero or negative option values take the defaults above.
  explicit BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, BatchOptions opts = {});
  // Shuts down (bounded by a few seconds) if Shutdown was not called, and joins the thread.
  ~BatchSpanProcessor() override;

  void OnEnd(std::shared_ptr<const SpanData> span) override;
  // Exports everything queued before the call; returns when done or when c ends.
  errors::Status ForceFlush(const ctx::Context& c) override;
  // Stops accepting spans, exports what is queued, shuts the exporter down and joins
  // the thread. When c ends first the current export is cancelled, the rest is dropped
  // and c's error is returned. Later calls do nothing.
  errors::Status Shutdown(const ctx::Context& c) override;

  const BatchOptions& options() const { return opts_; }
  // Spans dropped because the queue was full.
  uint64_t Dropped() const;
  size_t Queued() const;

 private:
  void run();
  void exportBatch(std::unique_lock<std::mutex>& lk, size_t max);

  std::shared_ptr<SpanExporter> exporter_;
  BatchOptions opts_;

  // Cancelled when a shutdown deadline passes, to abort the export in flight.
  ctx::Context workCtx_;
  ctx::CancelFunc cancelWork_;

  // The lock and the callers' wake-up live apart from the processor: a context's done
  // callback may still run after the call that registered it has returned.
  struct Sync {
    std::mutex mu;
    std::condition_variable done;  // callers: flush progress, worker exit
  };
  std::shared_ptr<Sync> sync_ = std::make_shared<Sync>();
  std::mutex& mu_ = sync_->mu;  // guards everything below
  std::condition_variable& done_ = sync_->done;
  std::condition_variable wake_;  // worker: spans, flush or stop
  std::deque<std::shared_ptr<const SpanData>> queue_;
  uint64_t dropped_ = 0;
  uint64_t flushRequested_ = 0;
  uint64_t flushCompleted_ = 0;
  bool stopping_ = false;  // no more spans; drain then exit
  bool exited_ = false;
  bool drained_ = false;  // the worker exported everything before it exited
  bool shutdownCalled_ = false;

  std::thread worker_;
};

}  // namespace trace
