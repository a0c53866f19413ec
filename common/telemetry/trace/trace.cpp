/*
 * Implements ids, attributes, resources, spans, the tracer, the samplers, the tracer provider and
 * the process-wide provider. Tracer::Start reads the parent's span context, draws new ids, asks
 * the sampler and, unless it drops the span, builds a SpanRecord that holds the span's data and
 * the processor list read at that moment. Span methods change that data under the record's lock.
 * End moves the data into an immutable SpanData that it hands to each processor's OnEnd. The
 * provider, its tracers and its recording spans all share one ProviderState through shared_ptr,
 * and its shutdown flag is checked in GetTracer, Start and End.
 */
#include "common/telemetry/trace/trace.hpp"

#include "common/utils/random.hpp"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace trace {

// Writes two characters per byte, high nibble first, so the byte 0x4b becomes "4b" and the result
// is always 2·n characters long.
std::string Hex(const uint8_t* data, size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 0x0f];
  }
  return out;
}

namespace {

// Ids come from the kernel's CSPRNG, read a page at a time per thread: one getrandom
// call per ~200 spans instead of one or two per span. A fork bumps the generation so a
// child never reuses bytes its parent has handed out.
std::atomic<uint64_t> randomGeneration{0};

// pos starts at the end and generation at all-ones, so the first take on each thread always
// refills.
struct RandomBuffer {
  std::array<uint8_t, 4096> bytes{};
  size_t pos = 4096;
  uint64_t generation = ~uint64_t{0};

  void take(uint8_t* out, size_t n) {
    uint64_t gen = randomGeneration.load(std::memory_order_relaxed);
    // Refills when the request would run past the end or a fork has happened since the last
    // refill. Callers ask for at most 16 bytes, so one request never straddles two fills, and any
    // leftover bytes are thrown away.
    if (pos + n > bytes.size() || generation != gen) {
      refill();
      generation = gen;
    }
    std::memcpy(out, bytes.data() + pos, n);
    // Spent bytes are cleared so they do not linger in memory.
    std::memset(bytes.data() + pos, 0, n);
    pos += n;
  }

  // The fork handler is installed once per process, lazily on the first refill of any thread. It
  // runs in the child and bumps the generation, so every buffer the child inherited refills on its
  // next take.
  void refill() {
    static std::once_flag atfork;
    std::call_once(atfork, [] {
      ::pthread_atfork(nullptr, nullptr, [] { randomGeneration.fetch_add(1, std::memory_order_relaxed); });
    });
    // Fills all 4096 bytes and rewinds, making every byte fresh again.
    utils::RandomBytes(bytes);
    pos = 0;
  }
};

// One buffer per thread, so take needs no lock.
thread_local RandomBuffer randomBuffer;

// Draws again while every byte is zero, because an all-zero id is the invalid id.
template <size_t N>
std::array<uint8_t, N> randomNonZero() {
  std::array<uint8_t, N> id{};
  for (;;) {
    randomBuffer.take(id.data(), N);
    for (auto b : id) {
      if (b != 0) return id;
    }
  }
}

Timestamp now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

}  // namespace

TraceID NewTraceID() { return randomNonZero<16>(); }
SpanID NewSpanID() { return randomNonZero<8>(); }

// A linear scan. A replaced key keeps its original position, and a new key goes at the end.
void Upsert(Attributes& attrs, KeyValue kv) {
  for (auto& a : attrs) {
    if (a.key == kv.key) {
      a.value = std::move(kv.value);
      return;
    }
  }
  attrs.push_back(std::move(kv));
}

const AttrValue* Find(const Attributes& attrs, std::string_view key) {
  for (const auto& a : attrs) {
    if (a.key == key) return &a.value;
  }
  return nullptr;
}

// ---- resource ----

Resource::Resource(Attributes attrs) {
  // Deduplicates with Upsert, so a later duplicate replaces an earlier one, and then sorts by key.
  // For example {k=a, j=x, k=b} becomes [j=x, k=b].
  for (auto& kv : attrs) Upsert(attrs_, std::move(kv));
  std::stable_sort(attrs_.begin(), attrs_.end(), [](const KeyValue& a, const KeyValue& b) { return a.key < b.key; });
}

// Starts from this resource's attributes and upserts other's over them. The constructor then sorts
// the merged list again.
Resource Resource::Merge(const Resource& other) const {
  Attributes all = attrs_;
  for (const auto& kv : other.attrs_) Upsert(all, kv);
  return Resource(std::move(all));
}

std::string_view SpanKindName(SpanKind k) {
  switch (k) {
    case SpanKind::Internal: return "internal";
    case SpanKind::Server: return "server";
    case SpanKind::Client: return "client";
    case SpanKind::Producer: return "producer";
    case SpanKind::Consumer: return "consumer";
  }
  // Reached only for a value outside the enumerators, for instance one cast from an integer.
  return "unspecified";
}

std::string_view StatusCodeName(StatusCode c) {
  switch (c) {
    case StatusCode::Unset: return "Unset";
    case StatusCode::Ok: return "Ok";
    case StatusCode::Error: return "Error";
  }
  return "Unset";
}

// Any non-zero byte counts as a parent, because root spans keep the all-zero default.
bool SpanData::HasParent() const {
  for (auto b : parentSpanID) {
    if (b != 0) return true;
  }
  return false;
}

// ---- provider state ----

class ProviderState {
 public:
  using List = std::vector<std::shared_ptr<SpanProcessor>>;

  ProviderState(std::shared_ptr<const Resource> r, std::shared_ptr<Sampler> s)
      : resource(std::move(r)), sampler(std::move(s)) {
    // An empty list is published at construction, so processors is never null and every later load
    // may dereference it directly.
    auto first = std::make_unique<const List>();
    processors.store(first.get());
    versions.push_back(std::move(first));
  }

  const std::shared_ptr<const Resource> resource;
  const std::shared_ptr<Sampler> sampler;
  std::atomic<bool> shutdown{false};
  // The current processor list. Lists are immutable and kept until the provider goes away,
  // so a span may hold the pointer it read at start without a lock.
  std::atomic<const List*> processors{nullptr};

  std::mutex mu;  // guards versions and serialises registration
  // Owns every list ever published. No list is freed before the state itself, which keeps any
  // pointer a span read at start valid.
  std::vector<std::unique_ptr<const List>> versions;
};

// processors is the list read when the span started. The provider pointer keeps the ProviderState
// alive, and with it the versions that own that list.
class SpanRecord {
 public:
  std::shared_ptr<ProviderState> provider;
  const ProviderState::List* processors = nullptr;
  std::atomic<bool> ended{false};

  std::mutex mu;  // guards data
  SpanData data;
};

// ---- span ----

bool Span::IsRecording() const { return rec_ && !rec_->ended.load(std::memory_order_acquire); }

// A null record makes IsRecording false, so every mutator returns early and only the span context
// stays meaningful.
Span Span::NonRecording(const ctx::SpanContext& sc) { return Span(nullptr, sc); }

void Span::SetName(std::string name) {
  if (!IsRecording()) return;
  std::lock_guard lk(rec_->mu);
  rec_->data.name = std::move(name);
}

// Replacing an existing key is allowed even at the limit. Only a new key counts toward
// MaxAttributesPerSpan; beyond it, the key is counted in droppedAttributes.
void Span::SetAttribute(KeyValue kv) {
  if (!IsRecording()) return;
  std::lock_guard lk(rec_->mu);
  auto& attrs = rec_->data.attributes;
  for (auto& a : attrs) {
    if (a.key == kv.key) {
      a.value = std::move(kv.value);
      return;
    }
  }
  if (attrs.size() >= MaxAttributesPerSpan) {
    ++rec_->data.droppedAttributes;
    return;
  }
  attrs.push_back(std::move(kv));
}

void Span::SetAttributes(Attributes attrs) {
  // Each attribute goes through SetAttribute, taking the lock once per attribute and applying the
  // same limit.
  for (auto& kv : attrs) SetAttribute(std::move(kv));
}

void Span::AddEvent(std::string name, Attributes attrs) {
  if (!IsRecording()) return;
  // The event is built and timestamped before the lock is taken, so its time is the call's time
  // and does not include any wait for the lock.
  Event ev{std::move(name), now(), std::move(attrs)};
  std::lock_guard lk(rec_->mu);
  if (rec_->data.events.size() >= MaxEventsPerSpan) {
    ++rec_->data.droppedEvents;
    return;
  }
  rec_->data.events.push_back(std::move(ev));
}

void Span::RecordError(const errors::Error& err) {
  AddEvent("exception", {Attr("exception.message", err.message())});
}

void Span::SetStatus(StatusCode code, std::string description) {
  // Unset never overwrites a status.
  if (!IsRecording() || code == StatusCode::Unset) return;
  std::lock_guard lk(rec_->mu);
  auto& d = rec_->data;
  // Once Ok is set, the status can no longer change. A later Error after an Error replaces the
  // description.
  if (d.statusCode == StatusCode::Ok) return;
  d.statusCode = code;
  d.statusDescription = code == StatusCode::Error ? std::move(description) : std::string();
}

void Span::End(std::optional<Timestamp> endTime) {
  if (!rec_) return;
  // The end time is read before the exchange, so a caller-supplied time or the clock reading at
  // the call is used, not a time taken after contention.
  Timestamp t = endTime ? *endTime : now();
  // The exchange lets exactly one caller past, even when several threads call End at once. Every
  // later call returns here.
  if (rec_->ended.exchange(true, std::memory_order_acq_rel)) return;
  std::shared_ptr<const SpanData> done;
  {
    std::lock_guard lk(rec_->mu);
    rec_->data.endTime = t;
    // Moves the data out of the record instead of copying it, so the processors receive an
    // immutable snapshot.
    done = std::make_shared<const SpanData>(std::move(rec_->data));
  }
  // After provider shutdown, ended spans are dropped without reaching any processor.
  if (rec_->provider->shutdown.load(std::memory_order_acquire)) return;
  // Uses the list read at Start, so a processor registered after this span started does not see
  // it.
  for (const auto& p : *rec_->processors) p->OnEnd(done);
}

ctx::Context ContextWithSpanContext(const ctx::Context& parent, const ctx::SpanContext& sc) {
  return parent.WithValue<ctx::SpanKey>(sc);
}

ctx::SpanContext SpanContextFromContext(const ctx::Context& c) {
  const auto* sc = c.Value<ctx::SpanKey, ctx::SpanContext>();
  return sc ? *sc : ctx::SpanContext{};
}

// ---- tracer ----

std::pair<ctx::Context, Span> Tracer::Start(const ctx::Context& parent, std::string name, StartOptions opts) const {
  // newRoot ignores any parent span in the context, so the span starts a new trace.
  ctx::SpanContext parentSC = opts.newRoot ? ctx::SpanContext{} : SpanContextFromContext(parent);
  if (!provider_ || provider_->shutdown.load(std::memory_order_acquire)) {
    // With no provider or a shut-down provider, the parent context comes back unchanged, with a
    // span that carries the parent's identity.
    return {parent, Span::NonRecording(parentSC)};
  }

  ctx::SpanContext sc;
  // A child keeps its parent's trace id. Only a root draws a new one.
  sc.traceId = parentSC.Valid() ? parentSC.traceId : NewTraceID();
  sc.spanId = NewSpanID();

  // The parameters point at locals, parentSC and opts.attributes, which are valid only for the
  // duration of ShouldSample.
  SamplingParameters params{parentSC.Valid() ? &parentSC : nullptr, sc.traceId, name, opts.kind, &opts.attributes};
  Decision decision = provider_->sampler->ShouldSample(params);
  uint8_t inherited = parentSC.Valid() ? parentSC.traceFlags : 0;
  // Only the sampled bit changes, and other inherited bits pass through. An inherited 0x03 with
  // Drop gives 0x02, and 0x00 with RecordAndSample gives 0x01. RecordOnly clears the bit yet still
  // records.
  sc.traceFlags = decision == Decision::RecordAndSample ? (inherited | FlagsSampled) : (inherited & ~FlagsSampled);

  ctx::Context c = ContextWithSpanContext(parent, sc);
  std::string traceState;
  if (opts.newRoot) {
    // A new root stores an empty trace state in its context, so descendants do not inherit the old
    // trace's state.
    c = c.WithValue<TraceStateKey>(std::string());
  } else if (const auto* ts = parent.Value<TraceStateKey, std::string>()) {
    traceState = *ts;
  }
  // A dropped span still gets its own ids and context, so propagation carries the unsampled
  // decision downstream.
  if (decision == Decision::Drop) return {c, Span::NonRecording(sc)};

  auto rec = std::make_shared<SpanRecord>();
  rec->provider = provider_;
  rec->processors = provider_->processors.load(std::memory_order_acquire);
  SpanData& d = rec->data;
  d.name = std::move(name);
  d.context = sc;
  if (parentSC.Valid()) {
    d.parentSpanID = parentSC.spanId;
    d.parentRemote = parentSC.remote;
  }
  d.traceState = std::move(traceState);
  d.kind = opts.kind;
  d.startTime = opts.startTime ? *opts.startTime : now();
  d.attributes = std::move(opts.attributes);
  // Start attributes beyond the limit are cut off from the end. For example, 130 given leaves the
  // first 128 and a droppedAttributes of 2.
  if (d.attributes.size() > MaxAttributesPerSpan) {
    d.droppedAttributes = static_cast<uint32_t>(d.attributes.size() - MaxAttributesPerSpan);
    d.attributes.resize(MaxAttributesPerSpan);
  }
  // Leaves room for a few SetAttribute calls without a reallocation under the span's lock.
  d.attributes.reserve(d.attributes.size() + 4);
  d.resource = provider_->resource;
  d.scope = scope_;
  return {c, Span(std::move(rec), sc)};
}

// ---- samplers ----

namespace {

class Fixed : public Sampler {
 public:
  explicit Fixed(bool on) : on_(on) {}
  Decision ShouldSample(const SamplingParameters&) const override {
    return on_ ? Decision::RecordAndSample : Decision::Drop;
  }
  std::string Description() const override { return on_ ? "AlwaysOnSampler" : "AlwaysOffSampler"; }

 private:
  bool on_;
};

class Ratio : public Sampler {
 public:
  explicit Ratio(double f) : fraction_(f) {
    // Compare the low 63 bits of the trace id's second half with fraction * 2^63.
    bound_ = static_cast<uint64_t>(std::ldexp(f, 63));
  }
  Decision ShouldSample(const SamplingParameters& p) const override {
    uint64_t x = 0;
    // Reads bytes 8 to 15 of the trace id as a big-endian integer.
    for (size_t i = 8; i < 16; ++i) x = (x << 8) | p.traceID[i];
    // Shifting right by one puts x in [0, 2^63) for comparison with the bound. An all-0xff id
    // gives 2^63−1, which is at least 2^62, so it is dropped at 0.5. An id whose last byte is 1
    // gives 0, which is sampled.
    return (x >> 1) < bound_ ? Decision::RecordAndSample : Decision::Drop;
  }
  std::string Description() const override { return "TraceIDRatioBased{" + std::to_string(fraction_) + "}"; }

 private:
  double fraction_;
  uint64_t bound_;
};

class Parent : public Sampler {
 public:
  explicit Parent(std::shared_ptr<Sampler> root) : root_(std::move(root)) {}
  Decision ShouldSample(const SamplingParameters& p) const override {
    // With no valid parent, the root sampler decides. Otherwise only the parent's sampled bit
    // counts, whether the parent is remote or local.
    if (p.parent == nullptr || !p.parent->Valid()) return root_->ShouldSample(p);
    return (p.parent->traceFlags & FlagsSampled) ? Decision::RecordAndSample : Decision::Drop;
  }
  std::string Description() const override {
    return "ParentBased{root:" + root_->Description() +
           ",remoteParentSampled:AlwaysOnSampler,remoteParentNotSampled:AlwaysOffSampler,"
           "localParentSampled:AlwaysOnSampler,localParentNotSampled:AlwaysOffSampler}";
  }

 private:
  std::shared_ptr<Sampler> root_;
};

}  // namespace

std::shared_ptr<Sampler> AlwaysSample() { return std::make_shared<Fixed>(true); }
std::shared_ptr<Sampler> NeverSample() { return std::make_shared<Fixed>(false); }
std::shared_ptr<Sampler> TraceIDRatioBased(double fraction) {
  // Both extremes short-circuit to the fixed samplers. The negated comparison also sends NaN to
  // NeverSample.
  if (fraction >= 1) return AlwaysSample();
  if (!(fraction > 0)) return NeverSample();
  return std::make_shared<Ratio>(fraction);
}
std::shared_ptr<Sampler> ParentBased(std::shared_ptr<Sampler> root) { return std::make_shared<Parent>(std::move(root)); }

// ---- provider ----

TracerProvider::TracerProvider(ProviderOptions opts) {
  auto res = opts.resource ? opts.resource : std::make_shared<const Resource>();
  // The default sampler follows the parent and samples every root.
  auto sampler = opts.sampler ? opts.sampler : ParentBased(AlwaysSample());
  state_ = std::make_shared<ProviderState>(std::move(res), std::move(sampler));
}

TracerProvider::~TracerProvider() = default;

void TracerProvider::RegisterSpanProcessor(std::shared_ptr<SpanProcessor> p) {
  // A null processor is ignored.
  if (!p) return;
  std::lock_guard lk(state_->mu);
  // Copy-on-write: it copies the current list, appends, publishes with release ordering, and keeps
  // the new list in versions. Spans already holding the old pointer go on using it.
  auto next = std::make_unique<ProviderState::List>(*state_->processors.load());
  next->push_back(std::move(p));
  state_->processors.store(next.get(), std::memory_order_release);
  state_->versions.push_back(std::move(next));
}

size_t TracerProvider::ProcessorCount() const { return state_->processors.load()->size(); }

Tracer TracerProvider::GetTracer(std::string name, std::string version) const {
  // Once the provider is shut down, it hands out only no-op tracers.
  if (state_->shutdown.load()) return Tracer();
  return Tracer(state_, Scope{std::move(name), std::move(version)});
}

const Resource& TracerProvider::resource() const { return *state_->resource; }
const Sampler& TracerProvider::sampler() const { return *state_->sampler; }
bool TracerProvider::IsShutdown() const { return state_->shutdown.load(); }

errors::Status TracerProvider::ForceFlush(const ctx::Context& c) {
  std::optional<errors::Error> first;
  // Every processor is flushed, even after one fails. Only the first error is returned.
  for (const auto& p : *state_->processors.load()) {
    auto st = p->ForceFlush(c);
    if (!st && !first) first = st.error();
  }
  if (first) return errors::Fail(*first);
  return {};
}

errors::Status TracerProvider::Shutdown(const ctx::Context& c) {
  // The exchange lets only the first call proceed. The flag is set before the processors shut
  // down, so Start and End stop feeding them first.
  if (state_->shutdown.exchange(true)) return {};
  std::optional<errors::Error> first;
  for (const auto& p : *state_->processors.load()) {
    auto st = p->Shutdown(c);
    if (!st && !first) first = st.error();
  }
  if (first) return errors::Fail(*first);
  return {};
}

// ---- process-wide provider ----

namespace {
std::mutex globalMu;  // guards globalProvider()
// Never destroyed: a provider torn down during static destruction would stop its
// exporter thread after the values it relies on are gone. Shutdown is explicit.
std::shared_ptr<TracerProvider>& globalProvider() {
  // The pointer is heap-allocated and never freed, so no destructor runs for it at static
  // destruction.
  static auto* p = new std::shared_ptr<TracerProvider>();
  return *p;
}
}  // namespace

void SetTracerProvider(std::shared_ptr<TracerProvider> p) {
  std::shared_ptr<TracerProvider> old;
  {
    std::lock_guard lk(globalMu);
    // The displaced provider is kept in old until after the lock is released, so its destructor
    // never runs while globalMu is held.
    old = std::exchange(globalProvider(), std::move(p));
  }
}

std::shared_ptr<TracerProvider> GetTracerProvider() {
  std::lock_guard lk(globalMu);
  // Returns a copy of the shared pointer, so the caller keeps the provider alive even if it is
  // replaced afterwards.
  return globalProvider();
}

Tracer GetTracer(std::string name, std::string version) {
  auto p = GetTracerProvider();
  // Without a process-wide provider, the caller gets a no-op tracer.
  return p ? p->GetTracer(std::move(name), std::move(version)) : Tracer();
}

}  // namespace trace
