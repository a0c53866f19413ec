/*
 * Tests the tracing SDK end to end: id generation, traceparent and baggage parsing, propagation
 * round trips, sampling, span recording and limits, the batch and simple processors, console
 * export and resource detection. Most processor tests drive a FakeExporter. The exporter records
 * batch sizes and span names, and it can be held inside Export so a test can fill the queue or run
 * into a deadline at a known moment. Tests that need a bounded wait build a timeout context with
 * the timeout helper and call the returned cancel function afterwards.
 */
#include "common/telemetry/trace/console.hpp"
#include "common/telemetry/trace/processor.hpp"
#include "common/telemetry/trace/propagation.hpp"
#include "common/telemetry/trace/resource.hpp"
#include "common/telemetry/trace/trace.hpp"

#include "common/json/json.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <thread>

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Records what it is given; can hold exports until released, and can honour or ignore
// the context while held.
class FakeExporter : public trace::SpanExporter {
 public:
  // Counts the call and notifies before blocking, so WaitEntered can tell that a worker is stuck
  // inside Export.
  errors::Status Export(const ctx::Context& c, const trace::SpanBatch& spans) override {
    std::unique_lock lk(mu);
    ++entered;
    cv.notify_all();
    while (held) {
      // While held, the context's deadline or cancellation ends the call with the context's error,
      // which lets a deadline cut a stuck export short.
      if (c.Done()) return errors::Fail(*c.Err());
      // Waits in 10 ms slices, because nothing notifies the condition variable when a deadline
      // passes. Release still wakes it at once.
      cv.wait_for(lk, 10ms);
    }
    batches.push_back(spans.size());
    for (const auto& s : spans) names.push_back(s->name);
    // Wakes WaitExported once the names are recorded.
    cv.notify_all();
    return {};
  }
  errors::Status Shutdown(const ctx::Context&) override {
    std::lock_guard lk(mu);
    shutdowns++;
    return {};
  }
  void Hold() {
    std::lock_guard lk(mu);
    held = true;
  }
  void Release() {
    std::lock_guard lk(mu);
    held = false;
    cv.notify_all();
  }
  // Gives up after 10 s and reports whether n calls had entered Export by then.
  bool WaitEntered(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return entered >= n; });
  }
  // Waits until n span names have been recorded, or 10 s pass.
  bool WaitExported(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return names.size() >= n; });
  }
  std::vector<size_t> Batches() {
    std::lock_guard lk(mu);
    return batches;
  }
  size_t Exported() {
    std::lock_guard lk(mu);
    return names.size();
  }

  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
  int entered = 0;
  int shutdowns = 0;
  std::vector<size_t> batches;
  std::vector<std::string> names;
};

// Sets the sampled flag because the batch processor skips unsampled spans, as
// UnsampledSpansAreNotExported shows.
std::shared_ptr<const trace::SpanData> sampledSpan(std::string name) {
  auto d = std::make_shared<trace::SpanData>();
  d->name = std::move(name);
  d->context.traceId = trace::NewTraceID();
  d->context.spanId = trace::NewSpanID();
  d->context.traceFlags = trace::FlagsSampled;
  return d;
}

// Builds processor options from a queue size, a batch size and a batch timeout.
trace::BatchOptions batch(size_t queue, size_t size, std::chrono::nanoseconds every) {
  trace::BatchOptions o;
  o.MaxQueueSize = queue;
  o.MaxExportBatchSize = size;
  o.BatchTimeout = every;
  return o;
}

// Hands back the cancel function through the reference, so the test can release the timer after
// the call it bounds.
ctx::Context timeout(std::chrono::milliseconds d, ctx::CancelFunc& cancel) {
  auto [c, f] = ctx::WithTimeout(ctx::Context::Background(), d);
  cancel = f;
  return c;
}

// ---- ids and traceparent ----

TEST(TraceIDs, RandomNonZeroAndDistinct) {
  // Sets of hex strings detect any duplicate among 1000 draws.
  std::set<std::string> traces, spans;
  for (int i = 0; i < 1000; ++i) {
    auto t = trace::NewTraceID();
    auto s = trace::NewSpanID();
    // Validity requires both ids to be non-zero, and the generator never returns an all-zero id.
    ctx::SpanContext sc{t, s, 0, false};
    ASSERT_TRUE(sc.Valid());
    traces.insert(trace::HexTraceID(t));
    spans.insert(trace::HexSpanID(s));
  }
  EXPECT_EQ(traces.size(), 1000u);
  EXPECT_EQ(spans.size(), 1000u);
  // Hex gives two characters per byte: 16 bytes become 32 characters and 8 become 16.
  EXPECT_EQ(traces.begin()->size(), 32u);
  EXPECT_EQ(spans.begin()->size(), 16u);
}

TEST(TraceParent, ParseCases) {
  struct Case {
    std::string value;
    bool valid;
    uint8_t flags = 0;
  };
  const std::string tid = "4bf92f3577b34da6a3ce929d0e0e4736";
  const std::string sid = "00f067aa0ba902b7";
  // Each case gives the header value, whether it should parse, and the flags it should yield.
  std::vector<Case> cases = {
      {"00-" + tid + "-" + sid + "-01", true, 1},
      {"00-" + tid + "-" + sid + "-00", true, 0},
      {"00-" + tid + "-" + sid + "-03", true, 1},  // only the sampled bit is kept
      {"  00-" + tid + "-" + sid + "-01\t", true, 1},
      {"01-" + tid + "-" + sid + "-01-extra", true, 1},  // a later version may add fields
      {"00-" + tid + "-" + sid + "-01-extra", false},    // version 00 may not
      {"01-" + tid + "-" + sid + "-01x", false},
      {"ff-" + tid + "-" + sid + "-01", false},
      {"00-" + std::string(32, '0') + "-" + sid + "-01", false},
      {"00-" + tid + "-" + std::string(16, '0') + "-01", false},
      {"00-4BF92F3577B34DA6A3CE929D0E0E4736-" + sid + "-01", false},  // upper case
      {"00-" + tid + "-" + sid + "-1", false},
      {"00_" + tid + "-" + sid + "-01", false},
      {"", false},
      {"garbage", false},
  };
  for (const auto& c : cases) {
    auto sc = trace::ParseTraceParent(c.value);
    EXPECT_EQ(sc.has_value(), c.valid) << c.value;
    // Only valid cases check the ids, the flags and the remote mark.
    if (sc && c.valid) {
      EXPECT_EQ(trace::HexTraceID(sc->traceId), tid);
      EXPECT_EQ(trace::HexSpanID(sc->spanId), sid);
      EXPECT_EQ(sc->traceFlags, c.flags) << c.value;
      EXPECT_TRUE(sc->remote);
    }
  }
}

TEST(TraceContext, ExtractInjectRoundTrip) {
  auto prop = trace::NewCompositePropagator({trace::NewTraceContext(), trace::NewBaggage()});
  // The mixed-case header name must still be found. The baggage value carries a percent escape and
  // a property.
  trace::MapCarrier in(std::map<std::string, std::string>{{"TraceParent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"},
                        {"tracestate", "congo=t61rcWkgMzE, rojo=00f067aa0ba902b7"},
                        {"baggage", "user=alice%20b;ttl=3,team=ops"}});
  ctx::Context c = prop->Extract(ctx::Context::Background(), in);
  auto sc = trace::SpanContextFromContext(c);
  ASSERT_TRUE(sc.Valid());
  EXPECT_TRUE(sc.remote);
  const auto* bag = c.Value<trace::BaggageKey, trace::Baggage>();
  ASSERT_NE(bag, nullptr);
  ASSERT_NE(bag->Member("user"), nullptr);
  // The value comes back percent-decoded, while its property stays in raw form.
  EXPECT_EQ(bag->Member("user")->value, "alice b");
  EXPECT_EQ(bag->Member("user")->properties, "ttl=3");

  trace::MapCarrier out;
  prop->Inject(c, out);
  EXPECT_EQ(out.Get("traceparent"), "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
  // The two trace-state members come back joined without the space that followed the comma in the
  // input.
  EXPECT_EQ(out.Get("tracestate"), "congo=t61rcWkgMzE,rojo=00f067aa0ba902b7");
  // Injection percent-encodes the value again and keeps the property, reproducing the input
  // exactly.
  EXPECT_EQ(out.Get("baggage"), "user=alice%20b;ttl=3,team=ops");
  // Fields lists the trace-context fields first, then baggage, in the order the composite was
  // given its propagators.
  EXPECT_THAT(prop->Fields(), ElementsAre("traceparent", "tracestate", "baggage"));
}

TEST(TraceContext, InvalidInputLeavesContextAlone) {
  auto prop = trace::NewTraceContext();
  // A malformed trace id leaves the context without a valid span.
  trace::MapCarrier bad(std::map<std::string, std::string>{{"traceparent", "00-zz-00f067aa0ba902b7-01"}});
  auto c = prop->Extract(ctx::Context::Background(), bad);
  EXPECT_FALSE(trace::SpanContextFromContext(c).Valid());

  // A broken tracestate is dropped; the traceparent still counts.
  trace::MapCarrier badState(std::map<std::string, std::string>{{"traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00"},
                              {"tracestate", "Upper=1"}});
  c = prop->Extract(ctx::Context::Background(), badState);
  EXPECT_TRUE(trace::SpanContextFromContext(c).Valid());
  trace::MapCarrier out;
  prop->Inject(c, out);
  EXPECT_EQ(out.Get("traceparent"), "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00");
  // The rejected trace state leaves an empty header behind.
  EXPECT_EQ(out.Get("tracestate"), "");

  // Nothing to inject without a span.
  trace::MapCarrier none;
  prop->Inject(ctx::Context::Background(), none);
  // The carrier stays empty when the context holds no span.
  EXPECT_TRUE(none.map().empty());
}

TEST(Baggage, ParseCases) {
  struct Case {
    std::string value;
    bool valid;
    size_t members = 0;
  };
  // Each case gives a baggage value, whether it should parse, and the member count expected.
  std::vector<Case> cases = {
      {"k=v", true, 1},
      {" k = v , k2=v2;p1;p2=x", true, 2},
      {"k=v,k=w", true, 1},  // the later value wins
      {"k=%41%42", true, 1},
      {"k=", true, 1},
      {"=v", false},
      {"k", false},
      {"k=v,,k2=v2", false},
      {"k=%4", false},
      {"k=a b", false},
      {"k y=v", false},
      {std::string(9000, 'a') + "=b", false},
  };
  for (const auto& c : cases) {
    auto b = trace::ParseBaggage(c.value);
    EXPECT_EQ(b.has_value(), c.valid) << c.value;
    if (b && c.valid) {
      EXPECT_EQ(b->members.size(), c.members) << c.value;
    }
  }
  // A repeated key keeps its last value.
  auto b = trace::ParseBaggage("k=v,k=w");
  EXPECT_EQ(b->Member("k")->value, "w");
  // Formatting escapes the comma and the percent sign in the value but leaves the equals sign as
  // it is.
  EXPECT_EQ(trace::FormatBaggage(trace::Baggage{{{"k", "a,b=c%", ""}}}), "k=a%2Cb=c%25");
}

// ---- sampling and spans ----

TEST(Sampler, ParentBasedFollowsParent) {
  // A ratio of 1.0 returns AlwaysSample, so every root is sampled.
  auto s = trace::ParentBased(trace::TraceIDRatioBased(1.0));
  trace::SamplingParameters root;
  root.traceID = trace::NewTraceID();
  EXPECT_EQ(s->ShouldSample(root), trace::Decision::RecordAndSample);

  // The parent's flags start at 0: not sampled.
  ctx::SpanContext parent{trace::NewTraceID(), trace::NewSpanID(), 0, true};
  trace::SamplingParameters child = root;
  child.parent = &parent;
  // The parent's flag overrides the root sampler's decision to sample.
  EXPECT_EQ(s->ShouldSample(child), trace::Decision::Drop);
  parent.traceFlags = trace::FlagsSampled;
  EXPECT_EQ(s->ShouldSample(child), trace::Decision::RecordAndSample);

  // A ratio of 0 returns the never-sampling sampler.
  EXPECT_EQ(trace::TraceIDRatioBased(0)->ShouldSample(root), trace::Decision::Drop);
  // A ratio decides by trace id: all-ones ids sit at the top of the range.
  trace::SamplingParameters high;
  high.traceID.fill(0xff);
  // All 0xff bytes put the shifted value at 2^63−1, at or above the 0.5 bound of 2^62, so the id
  // is dropped.
  EXPECT_EQ(trace::TraceIDRatioBased(0.5)->ShouldSample(high), trace::Decision::Drop);
  trace::SamplingParameters low;
  low.traceID[15] = 1;
  // Only the last byte is set, so the shifted value is 0, below the bound, and the id is sampled.
  EXPECT_EQ(trace::TraceIDRatioBased(0.5)->ShouldSample(low), trace::Decision::RecordAndSample);
}

TEST(Tracer, ChildSpansAndContext) {
  auto exp = std::make_shared<FakeExporter>();
  auto res = std::make_shared<const trace::Resource>(trace::Attributes{trace::Attr("service.name", "svc")});
  trace::ProviderOptions po;
  po.resource = res;
  auto provider = std::make_shared<trace::TracerProvider>(po);
  auto proc = std::make_shared<trace::BatchSpanProcessor>(exp);
  provider->RegisterSpanProcessor(proc);
  auto tracer = provider->GetTracer("test", "1");

  trace::StartOptions so;
  so.kind = trace::SpanKind::Server;
  // The new context carries the root's span context, which the next assertion checks.
  auto [c1, root] = tracer.Start(ctx::Context::Background(), "root", so);
  ASSERT_TRUE(root.IsRecording());
  EXPECT_EQ(trace::SpanContextFromContext(c1).spanId, root.SpanContext().spanId);
  EXPECT_TRUE(root.SpanContext().traceFlags & trace::FlagsSampled);
  auto [c2, child] = tracer.Start(c1, "child");
  EXPECT_EQ(child.SpanContext().traceId, root.SpanContext().traceId);
  EXPECT_NE(child.SpanContext().spanId, root.SpanContext().spanId);
  child.End();
  // The second End returns before touching the processors, so "child" is exported only once.
  child.End();  // a second End does nothing
  root.SetStatus(trace::StatusCode::Ok);
  // Ok is final, so this Error is ignored.
  root.SetStatus(trace::StatusCode::Error, "ignored after Ok");
  root.End();
  EXPECT_FALSE(root.IsRecording());

  ctx::CancelFunc cancel;
  // Shutdown stops the provider and shuts down the batch processor, which flushes its queue before
  // returning.
  ASSERT_TRUE(provider->Shutdown(timeout(5000ms, cancel)));
  cancel();
  // The child ended before the root, so it was queued and exported first.
  EXPECT_THAT(exp->names, ElementsAre("child", "root"));
  EXPECT_EQ(exp->shutdowns, 1);

  // After shutdown nothing is recorded.
  auto [c3, late] = provider->GetTracer("test").Start(ctx::Context::Background(), "late");
  // The shut-down provider hands out a no-op tracer.
  EXPECT_FALSE(late.IsRecording());
  auto [c4, late2] = tracer.Start(ctx::Context::Background(), "late");
  // A tracer obtained before shutdown checks the provider's flag at Start and returns a
  // non-recording span.
  EXPECT_FALSE(late2.IsRecording());
}

TEST(Tracer, UnsampledParentGivesNonRecordingSpanWithIdentity) {
  // The default provider uses ParentBased(AlwaysSample()), so the unsampled parent decides.
  auto provider = std::make_shared<trace::TracerProvider>();
  ctx::SpanContext parent{trace::NewTraceID(), trace::NewSpanID(), 0, true};
  auto c = trace::ContextWithSpanContext(ctx::Context::Background(), parent);
  auto [c2, span] = provider->GetTracer("t").Start(c, "s");
  EXPECT_FALSE(span.IsRecording());
  EXPECT_TRUE(span.SpanContext().Valid());
  EXPECT_EQ(span.SpanContext().traceId, parent.traceId);
  // The sampled bit stays cleared, and the identity still carries the parent's trace id.
  EXPECT_EQ(span.SpanContext().traceFlags & trace::FlagsSampled, 0);
  span.SetAttribute(trace::Attr("ignored", 1));
  span.End();

  // A no-op tracer hands back the parent context.
  auto [c3, noop] = trace::Tracer().Start(c, "x");
  // With no provider, the returned span carries the parent's span id instead of a new one.
  EXPECT_EQ(noop.SpanContext().spanId, parent.spanId);
  EXPECT_FALSE(noop.IsRecording());
}

TEST(Tracer, AttributeLimitCountsDropped) {
  auto exp = std::make_shared<FakeExporter>();
  auto provider = std::make_shared<trace::TracerProvider>();
  // A silent handler swallows the simple processor's warning during registration, and the null
  // handler is restored afterwards.
  trace::SetDiagHandler([](trace::DiagLevel, std::string_view) {});
  provider->RegisterSpanProcessor(std::make_shared<trace::SimpleSpanProcessor>(exp));
  trace::SetDiagHandler(nullptr);
  std::shared_ptr<const trace::SpanData> got;
  // Captures the finished SpanData so the test can inspect it directly.
  struct Capture : trace::SpanProcessor {
    std::shared_ptr<const trace::SpanData>* out;
    void OnEnd(std::shared_ptr<const trace::SpanData> s) override { *out = s; }
    errors::Status ForceFlush(const ctx::Context&) override { return {}; }
    errors::Status Shutdown(const ctx::Context&) override { return {}; }
  };
  auto cap = std::make_shared<Capture>();
  cap->out = &got;
  // Registered after the simple processor, so it receives the span second, in registration order.
  provider->RegisterSpanProcessor(cap);
  auto [c, span] = provider->GetTracer("t").Start(ctx::Context::Background(), "s");
  // 130 distinct keys: 128 are stored and 2 are dropped.
  for (int i = 0; i < 130; ++i) span.SetAttribute(trace::Attr("k" + std::to_string(i), i));
  // k0 already exists, so replacing it succeeds at the limit and adds nothing to the dropped
  // count.
  span.SetAttribute(trace::Attr("k0", "replaced"));  // an existing key is no new attribute
  span.End();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->attributes.size(), trace::MaxAttributesPerSpan);
  EXPECT_EQ(got->droppedAttributes, 2u);
  EXPECT_EQ(std::get<std::string>(*trace::Find(got->attributes, "k0")), "replaced");
  EXPECT_EQ(exp->Exported(), 1u);  // the simple processor exported on End
}

// ---- processors ----

TEST(BatchSpanProcessor, ExportsInBatchesOnFlush) {
  auto exp = std::make_shared<FakeExporter>();
  // With a batch size of 4 and a one-hour timeout, only the size trigger or a flush can cause an
  // export.
  trace::BatchSpanProcessor p(exp, batch(100, 4, 1h));
  exp->Hold();  // keep the size trigger from exporting before the flush
  for (int i = 0; i < 10; ++i) p.OnEnd(sampledSpan("s" + std::to_string(i)));
  exp->Release();
  ctx::CancelFunc cancel;
  ASSERT_TRUE(p.ForceFlush(timeout(10s, cancel)));
  cancel();
  auto batches = exp->Batches();
  size_t total = 0;
  for (auto b : batches) {
    // No batch exceeds the configured size.
    EXPECT_LE(b, 4u);
    total += b;
  }
  EXPECT_EQ(total, 10u);
  // Spans keep the order in which they were ended.
  EXPECT_EQ(exp->names.front(), "s0");
  EXPECT_EQ(exp->names.back(), "s9");
}

TEST(BatchSpanProcessor, ExportsAfterBatchTimeout) {
  auto exp = std::make_shared<FakeExporter>();
  trace::BatchSpanProcessor p(exp, batch(0, 0, 50ms));
  p.OnEnd(sampledSpan("lonely"));
  // Nothing else triggers this export, so the 50 ms timeout must fire within the 10 s wait.
  EXPECT_TRUE(exp->WaitExported(1));
}

TEST(BatchSpanProcessor, UnsampledSpansAreNotExported) {
  auto exp = std::make_shared<FakeExporter>();
  trace::BatchSpanProcessor p(exp, batch(0, 0, 1h));
  auto d = std::make_shared<trace::SpanData>(*sampledSpan("unsampled"));
  // Clears the sampled flag on a copy, which OnEnd then refuses to queue.
  d->context.traceFlags = 0;
  p.OnEnd(d);
  EXPECT_EQ(p.Queued(), 0u);
}

TEST(BatchSpanProcessor, DropsWhenQueueIsFull) {
  auto exp = std::make_shared<FakeExporter>();
  // The queue holds 4 spans and a batch holds 2.
  trace::BatchSpanProcessor p(exp, batch(4, 2, 1h));
  exp->Hold();
  p.OnEnd(sampledSpan("a"));
  p.OnEnd(sampledSpan("b"));  // a full batch: the worker takes both and blocks in Export
  // Waits until the worker has taken a and b and is blocked inside Export.
  ASSERT_TRUE(exp->WaitEntered(1));
  for (int i = 0; i < 7; ++i) p.OnEnd(sampledSpan("q" + std::to_string(i)));
  // Of the seven spans, four fill the queue and three are dropped.
  EXPECT_EQ(p.Queued(), 4u);
  EXPECT_EQ(p.Dropped(), 3u);
  exp->Release();
  ctx::CancelFunc cancel;
  ASSERT_TRUE(p.Shutdown(timeout(10s, cancel)));
  cancel();
  // Releasing the export lets a and b out, and Shutdown flushes the four queued spans: 2 + 4 = 6.
  EXPECT_EQ(exp->Exported(), 6u);
}

TEST(BatchSpanProcessor, ShutdownFlushesPendingSpans) {
  auto exp = std::make_shared<FakeExporter>();
  trace::BatchSpanProcessor p(exp, batch(0, 0, 1h));
  for (int i = 0; i < 5; ++i) p.OnEnd(sampledSpan("p"));
  ctx::CancelFunc cancel;
  ASSERT_TRUE(p.Shutdown(timeout(10s, cancel)));
  cancel();
  EXPECT_EQ(exp->Exported(), 5u);
  EXPECT_EQ(exp->shutdowns, 1);
  // Once the processor has stopped, new spans are not queued.
  p.OnEnd(sampledSpan("after"));  // refused once stopped
  EXPECT_EQ(p.Queued(), 0u);
  // The second Shutdown reports success without calling the exporter again.
  EXPECT_TRUE(p.Shutdown(ctx::Context::Background()));  // a second call does nothing
  EXPECT_EQ(exp->shutdowns, 1);
}

TEST(BatchSpanProcessor, ShutdownGivesUpAtDeadline) {
  auto exp = std::make_shared<FakeExporter>();
  trace::BatchSpanProcessor p(exp, batch(0, 0, 1h));
  exp->Hold();  // the export never completes on its own
  p.OnEnd(sampledSpan("stuck"));
  ctx::CancelFunc cancel;
  // The held export never finishes, so the 200 ms deadline ends Shutdown.
  auto st = p.Shutdown(timeout(200ms, cancel));
  cancel();
  ASSERT_FALSE(st);
  // The returned error matches the context's deadline error that the fake exporter passed back.
  EXPECT_TRUE(errors::Is(st.error(), ctx::ErrDeadlineExceeded));
  EXPECT_EQ(exp->Exported(), 0u);
}

TEST(SimpleSpanProcessor, WarnsThroughDiagnostics) {
  std::vector<std::string> diag;
  // Keeps only warnings, so the expected message is the only one collected.
  trace::SetDiagHandler([&](trace::DiagLevel l, std::string_view m) {
    if (l == trace::DiagLevel::Warn) diag.emplace_back(m);
  });
  trace::SimpleSpanProcessor p(std::make_shared<FakeExporter>());
  // Restores the null handler so later tests do not append to a vector that has gone out of scope.
  trace::SetDiagHandler(nullptr);
  EXPECT_THAT(diag, ElementsAre("SimpleSpanProcessor is not recommended for production use, consider using "
                                "BatchSpanProcessor instead."));
}

// ---- console ----

TEST(ConsoleExporter, WritesIndentedJSON) {
  auto res = std::make_shared<const trace::Resource>(trace::Attributes{trace::Attr("service.name", "svc")});
  trace::SpanData d = *sampledSpan("GET /v1/servers/:serverId");
  d.kind = trace::SpanKind::Server;
  d.resource = res;
  d.attributes = {trace::Attr("http.response.status_code", 200), trace::Attr("tags", std::vector<std::string>{"a"})};
  d.parentSpanID = trace::NewSpanID();
  d.parentRemote = true;
  std::string doc = trace::FormatSpan(d);
  // Checks tab indentation and a key per line in the raw text before parsing it.
  EXPECT_THAT(doc, HasSubstr("\n\t\"Name\": \"GET /v1/servers/:serverId\",\n"));
  auto v = json::Parse(doc);
  ASSERT_TRUE(v) << doc;
  const auto& o = v->as_object();
  EXPECT_EQ(o.at("SpanKind").as_string(), "server");
  EXPECT_EQ(o.at("SpanContext").at("TraceID").as_string(), trace::HexTraceID(d.context.traceId));
  EXPECT_EQ(o.at("Parent").at("SpanID").as_string(), trace::HexSpanID(d.parentSpanID));
  EXPECT_EQ(o.at("Parent").at("Remote").as_bool(), true);
  // The integer attribute comes out as a nested value object with an int64.
  EXPECT_EQ(o.at("Attributes").at(0).at("Value").at("Value").as_int64(), 200);
  EXPECT_EQ(o.at("Resource").at(0).at("Value").at("Value").as_string(), "svc");

  // A temporary file takes the exporter's output, so the test can check that bytes were written.
  std::FILE* f = std::tmpfile();
  trace::ConsoleExporter exp(f);
  ASSERT_TRUE(exp.Export(ctx::Context::Background(), {std::make_shared<const trace::SpanData>(d)}));
  EXPECT_GT(std::ftell(f), 0);
  ASSERT_TRUE(exp.Shutdown(ctx::Context::Background()));
  // Export fails after Shutdown.
  EXPECT_FALSE(exp.Export(ctx::Context::Background(), {std::make_shared<const trace::SpanData>(d)}));
  std::fclose(f);
}

// ---- resource ----

TEST(Resource, ParseResourceAttributes) {
  // Spaces around keys and values are trimmed, %2C decodes to a comma, and a value may itself
  // contain an equals sign.
  auto ok = trace::ParseResourceAttributes(" team = ops ,note=a%2Cb, k2=x=y");
  ASSERT_TRUE(ok) << ok.error().message();
  trace::Resource r(*ok);
  EXPECT_EQ(std::get<std::string>(*r.Get("team")), "ops");
  EXPECT_EQ(std::get<std::string>(*r.Get("note")), "a,b");
  EXPECT_EQ(std::get<std::string>(*r.Get("k2")), "x=y");
  // An empty value parses to no attributes.
  EXPECT_TRUE(trace::ParseResourceAttributes("")->empty());

  auto bad = trace::ParseResourceAttributes("team=ops,novalue");
  ASSERT_FALSE(bad);
  // An entry without an equals sign fails the whole list, and the error names the entry.
  EXPECT_EQ(bad.error().message(), "invalid OTEL_RESOURCE_ATTRIBUTES: missing value: \"novalue\"");
  EXPECT_FALSE(trace::ParseResourceAttributes("=v"));
  EXPECT_FALSE(trace::ParseResourceAttributes("k=%zz"));
}

TEST(Resource, DetectorsInOrderLaterWins) {
  ::setenv("OTEL_RESOURCE_ATTRIBUTES", "service.version=from-env,extra=1", 1);
  ::setenv("OTEL_SERVICE_NAME", "env-name", 1);
  // The detectors run in order. The environment variables override the static service name and
  // version, and the later detectors add host, OS, process and SDK attributes.
  auto res = trace::Detect({trace::StaticDetector({trace::Attr("service.name", "cfg"),
                                                   trace::Attr("service.version", "1.0.0"),
                                                   trace::Attr("deployment.environment", "dev")}),
                            trace::EnvDetector(), trace::HostDetector(), trace::OSDetector(),
                            trace::ProcessDetector(), trace::SDKDetector()});
  ::unsetenv("OTEL_RESOURCE_ATTRIBUTES");
  ::unsetenv("OTEL_SERVICE_NAME");
  // The variables are removed before any assertion, so a failure cannot leave them set for other
  // tests.
  ASSERT_TRUE(res) << res.error().message();
  auto str = [&](std::string_view k) {
    const auto* v = res->Get(k);
    return v && std::holds_alternative<std::string>(*v) ? std::get<std::string>(*v) : std::string("<missing>");
  };
  // OTEL_SERVICE_NAME wins over both the static attribute and the list.
  EXPECT_EQ(str("service.name"), "env-name");
  // The list's service.version replaces the static "1.0.0".
  EXPECT_EQ(str("service.version"), "from-env");
  EXPECT_EQ(str("deployment.environment"), "dev");
  EXPECT_EQ(str("extra"), "1");
  EXPECT_NE(str("host.name"), "<missing>");
  EXPECT_EQ(str("os.type"), "linux");
  EXPECT_NE(str("os.description"), "<missing>");
  EXPECT_EQ(std::get<int64_t>(*res->Get("process.pid")), static_cast<int64_t>(::getpid()));
  EXPECT_NE(str("process.executable.path"), "<missing>");
  EXPECT_NE(str("process.owner"), "<missing>");
  // The test expects "gcc" as the runtime name.
  EXPECT_EQ(str("process.runtime.name"), "gcc");
  EXPECT_FALSE(std::get<std::vector<std::string>>(*res->Get("process.command_args")).empty());
  EXPECT_EQ(str("telemetry.sdk.language"), "cpp");
  EXPECT_EQ(str("telemetry.sdk.name"), "korvane-telemetry");
}

TEST(Resource, FailingDetectorFailsDetection) {
  // A detector that always fails stops Detect, whose result is that detector's own error.
  auto failing = []() -> errors::Result<trace::Attributes> { return errors::Fail(errors::New("no owner")); };
  auto res = trace::Detect({trace::StaticDetector({trace::Attr("a", "b")}), failing, trace::SDKDetector()});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "no owner");

  // A user id that no account uses has no name.
  auto name = trace::UserName(3999999999u);
  ASSERT_FALSE(name);
  EXPECT_THAT(name.error().message(), HasSubstr("has no name"));
}

TEST(Resource, MergeOtherWins) {
  trace::Resource a({trace::Attr("k", "a"), trace::Attr("only.a", "1")});
  trace::Resource b({trace::Attr("k", "b")});
  auto m = a.Merge(b);
  // On the shared key, the argument's value wins.
  EXPECT_EQ(std::get<std::string>(*m.Get("k")), "b");
  EXPECT_EQ(std::get<std::string>(*m.Get("only.a")), "1");
  ASSERT_EQ(m.attributes().size(), 2u);
  // The merged list is sorted, and "k" sorts before "only.a".
  EXPECT_EQ(m.attributes()[0].key, "k");  // sorted by key
}

}  // namespace
