// A small tracing SDK: spans, tracers, the tracer provider, samplers and the
// process-wide provider.
//
//   auto provider = std::make_shared<trace::TracerProvider>(trace::ProviderOptions{.resource = res});
//   provider->RegisterSpanProcessor(std::make_shared<trace::BatchSpanProcessor>(exporter));
//   trace::SetTracerProvider(provider);
//   auto tracer = trace::GetTracer("registry");
//   auto [c, span] = tracer.Start(parentCtx, "GET /v1/servers/:serverId", {.kind = trace::SpanKind::Server});
//   ...                        // work under c: its ctx::SpanKey value is the new span
//   span.End();
//
// The current span travels in a ctx::Context as its ctx::SpanContext (common/ctx/span.hpp),
// which is all a child span, a log record or an outgoing call needs of it. A span is
// recorded only when the sampler says so; otherwise it is a cheap, non-recording handle
// that still carries its identity for propagation.
//
// Thread safety: Span handles may be used from several threads (each span has its own
// lock); Tracer and TracerProvider are safe for concurrent use. Span processors are
// registered during start-up: registration does not block span creation, which reads the
// processor list without a lock.
#pragma once

#include "common/ctx/ctx.hpp"
#include "common/ctx/span.hpp"
#include "common/errors/errors.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace trace {

using TraceID = std::array<uint8_t, 16>;
using SpanID = std::array<uint8_t, 8>;
using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

inline constexpr uint8_t FlagsSampled = 0x01;

// Lower-case hex of ids ("4bf92f3577b34da6a3ce929d0e0e4736").
std::string Hex(const uint8_t* data, size_t n);
inline std::string HexTraceID(const TraceID& id) { return Hex(id.data(), id.size()); }
inline std::string HexSpanID(const SpanID& id) { return Hex(id.data(), id.size()); }

// Random, never all-zero ids from the kernel's CSPRNG (getrandom).
TraceID NewTraceID();
SpanID NewSpanID();

// ---- attributes ----

using AttrValue = std::variant<bool, int64_t, double, std::string, std::vector<std::string>>;

struct KeyValue {
  std::string key;
  AttrValue value;
  bool operator==(const KeyValue&) const = default;
};
using Attributes = std::vector<KeyValue>;

// Convenience constructors that pick the right alternative.
inline KeyValue Attr(std::string key, std::string_view v) { return {std::move(key), std::string(v)}; }
inline KeyValue Attr(std::string key, const char* v) { return {std::move(key), std::string(v)}; }
inline KeyValue Attr(std::string key, std::string v) { return {std::move(key), std::move(v)}; }
inline KeyValue Attr(std::string key, bool v) { return {std::move(key), v}; }
inline KeyValue Attr(std::string key, int v) { return {std::move(key), int64_t{v}}; }
inline KeyValue Attr(std::string key, int64_t v) { return {std::move(key), v}; }
inline KeyValue Attr(std::string key, double v) { return {std::move(key), v}; }
inline KeyValue Attr(std::string key, std::vector<std::string> v) { return {std::move(key), std::move(v)}; }

// Sets key to v in attrs: replaces an existing value or appends.
void Upsert(Attributes& attrs, KeyValue kv);
// The value of key in attrs, or null.
const AttrValue* Find(const Attributes& attrs, std::string_view key);

// ---- resource ----

// The entity producing spans: attributes sorted by key, each key once.
class Resource {
 public:
  Resource() = default;
  explicit Resource(Attributes attrs);  // later duplicates win

  const Attributes& attributes() const { return attrs_; }
  const AttrValue* Get(std::string_view key) const { return Find(attrs_, key); }
  // This resource's attributes overlaid with other's: on equal keys other wins.
  Resource Merge(const Resource& other) const;

 private:
  Attributes attrs_;
};

// ---- spans ----

enum class SpanKind { Internal = 1, Server = 2, Client = 3, Producer = 4, Consumer = 5 };
enum class StatusCode { Unset = 0, Ok = 1, Error = 2 };

std::string_view SpanKindName(SpanKind k);  // "internal", "server", ...
std::string_view StatusCodeName(StatusCode c);  // "Unset", "Ok", "Error"

struct Event {
  std::string name;
  Timestamp time{};
  Attributes attributes;
};

struct Scope {
  std::string name;
  std::string version;
};

// Everything a finished span hands to the processors.
struct SpanData {
  std::string name;
  ctx::SpanContext context;
  SpanID parentSpanID{};  // all zero for a root span
  bool parentRemote = false;
  std::string traceState;
  SpanKind kind = SpanKind::Internal;
  Timestamp startTime{};
  Timestamp endTime{};
  Attributes attributes;
  std::vector<Event> events;
  StatusCode statusCode = StatusCode::Unset;
  std::string statusDescription;
  uint32_t droppedAttributes = 0;
  uint32_t droppedEvents = 0;
  std::shared_ptr<const Resource> resource;
  Scope scope;

  bool HasParent() const;
};

// Per-span limits; what goes beyond them is counted as dropped.
inline constexpr size_t MaxAttributesPerSpan = 128;
inline constexpr size_t MaxEventsPerSpan = 128;

class ProviderState;
class SpanRecord;

// A handle to a span. Copies refer to the same span. A default-constructed handle, and
// any span that is not recording, ignores every call except SpanContext().
class Span {
 public:
  Span() = default;

  const ctx::SpanContext& SpanContext() const { return sc_; }
  bool IsRecording() const;

  void SetName(std::string name);
  void SetAttribute(KeyValue kv);
  void SetAttributes(Attributes attrs);
  void AddEvent(std::string name, Attributes attrs = {});
  // An "exception" event carrying the error's text; the status is left as it is.
  void RecordError(const errors::Error& err);
  // Error with a description, or Ok (description ignored). Ok is final; Unset is ignored.
  void SetStatus(StatusCode code, std::string description = {});
  // Ends the span and hands it to the processors; later calls do nothing.
  void End(std::optional<Timestamp> endTime = std::nullopt);

  // A non-recording span with the given identity (used for propagated contexts).
  static Span NonRecording(const ctx::SpanContext& sc);

 private:
  friend class Tracer;
  Span(std::shared_ptr<SpanRecord> rec, const ctx::SpanContext& sc) : rec_(std::move(rec)), sc_(sc) {}
  std::shared_ptr<SpanRecord> rec_;
  ctx::SpanContext sc_;
};

// The W3C tracestate that came with a remote parent; kept in the Context next to the span.
struct TraceStateKey {};
// The context with sc as its current span.
ctx::Context ContextWithSpanContext(const ctx::Context& parent, const ctx::SpanContext& sc);
// The current span's identity, or an invalid one.
ctx::SpanContext SpanContextFromContext(const ctx::Context& c);

struct StartOptions {
  SpanKind kind = SpanKind::Internal;
  Attributes attributes;
  std::optional<Timestamp> startTime;
  // Ignore any span in the parent context: start a new trace.
  bool newRoot = false;
};

// Starts spans for one instrumentation scope. A default-constructed Tracer is a no-op:
// Start returns the parent context unchanged and a non-recording span.
class Tracer {
 public:
  Tracer() = default;

  std::pair<ctx::Context, Span> Start(const ctx::Context& parent, std::string name, StartOptions opts = {}) const;
  bool IsNoop() const { return provider_ == nullptr; }
  const Scope& scope() const { return scope_; }

 private:
  friend class TracerProvider;
  Tracer(std::shared_ptr<ProviderState> p, Scope s) : provider_(std::move(p)), scope_(std::move(s)) {}
  std::shared_ptr<ProviderState> provider_;
  Scope scope_;
};

// ---- sampling ----

enum class Decision { Drop, RecordOnly, RecordAndSample };

struct SamplingParameters {
  const ctx::SpanContext* parent = nullptr;  // null or invalid: a root span
  TraceID traceID{};
  std::string_view name;
  SpanKind kind = SpanKind::Internal;
  const Attributes* attributes = nullptr;
};

class Sampler {
 public:
  virtual ~Sampler() = default;
  virtual Decision ShouldSample(const SamplingParameters& p) const = 0;
  virtual std::string Description() const = 0;
};

std::shared_ptr<Sampler> AlwaysSample();
std::shared_ptr<Sampler> NeverSample();
// Samples a fraction of root traces, decided from the trace id so every service agrees.
// A fraction of 1 or more samples everything, 0 or less nothing.
std::shared_ptr<Sampler> TraceIDRatioBased(double fraction);
// Follows the parent's sampled flag; root spans are decided by root.
std::shared_ptr<Sampler> ParentBased(std::shared_ptr<Sampler> root);

// ---- processors (implemented in processor.hpp) ----

class SpanProcessor {
 public:
  virtual ~SpanProcessor() = default;
  // Called on the thread that ends a sampled span. Must not block for long.
  virtual void OnEnd(std::shared_ptr<const SpanData> span) = 0;
  virtual errors::Status ForceFlush(const ctx::Context& c) = 0;
  virtual errors::Status Shutdown(const ctx::Context& c) = 0;
};

// ---- provider ----

struct ProviderOptions {
  std::shared_ptr<const Resource> resource;  // empty resource when null
  std::shared_ptr<Sampler> sampler;          // ParentBased(AlwaysSample()) when null
};

class TracerProvider {
 public:
  explicit TracerProvider(ProviderOptions opts = {});
  ~TracerProvider();
  TracerProvider(const TracerProvider&) = delete;
  TracerProvider& operator=(const TracerProvider&) = delete;

  // Spans ended after this call reach the processor, in registration order.
  void RegisterSpanProcessor(std::shared_ptr<SpanProcessor> p);
  size_t ProcessorCount() const;

  // A tracer for the named instrumentation scope; a no-op tracer after Shutdown.
  Tracer GetTracer(std::string name, std::string version = {}) const;

  const Resource& resource() const;
  const Sampler& sampler() const;

  // Flushes every processor; the first failure is returned after all ran.
  errors::Status ForceFlush(const ctx::Context& c);
  // Stops accepting spans, then shuts every processor down (flushing what is queued),
  // bounded by c. Only the first call does anything.
  errors::Status Shutdown(const ctx::Context& c);
  bool IsShutdown() const;

 private:
  std::shared_ptr<ProviderState> state_;
};

// The process-wide provider: null until set (GetTracer then returns a no-op tracer).
void SetTracerProvider(std::shared_ptr<TracerProvider> p);
std::shared_ptr<TracerProvider> GetTracerProvider();
Tracer GetTracer(std::string name, std::string version = {});

}  // namespace trace
