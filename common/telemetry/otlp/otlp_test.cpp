/*
 * Tests endpoint parsing, the conversion of spans into OTLP requests, and the exporter end to end
 * against an in-process TestCollector. The exporter tests cover delivery and shutdown, an
 * unreachable port bounded by Timeout, retry of UNAVAILABLE and refusal of INVALID_ARGUMENT,
 * cancellation through the caller's context, and a BatchSpanProcessor flushing on Shutdown. Shared
 * helpers build a fully populated span, exporter options and a context with a timeout.
 */
#include "common/telemetry/otlp/collector.hpp"
#include "common/telemetry/otlp/exporter.hpp"
#include "common/telemetry/otlp/transform.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A loopback port with nothing listening on it.
int deadPort() {
  // Binding to port 0 makes the OS choose a free loopback port, and closing the socket right after
  // leaves that port with no listener.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Builds a non-root server span whose fields are all set, so the transform and delivery tests can
// check each mapped field.
std::shared_ptr<const trace::SpanData> span(const std::shared_ptr<const trace::Resource>& res, std::string name) {
  auto d = std::make_shared<trace::SpanData>();
  d->name = std::move(name);
  d->context.traceId = trace::NewTraceID();
  d->context.spanId = trace::NewSpanID();
  d->context.traceFlags = trace::FlagsSampled;
  d->parentSpanID = trace::NewSpanID();
  d->kind = trace::SpanKind::Server;
  // A fixed start time lets tests compare exact nanoseconds. The end time is 1500us later, which
  // is 1'500'000 ns in the request.
  d->startTime = trace::Timestamp(std::chrono::nanoseconds(1'700'000'000'000'000'000));
  d->endTime = d->startTime + 1500us;
  // The order matters: tests read index 1 as the int 503, index 2 as the bool and index 3 as the
  // double 0.5.
  d->attributes = {trace::Attr("http.route", "/v1/servers/:serverId"), trace::Attr("http.response.status_code", 503),
                   trace::Attr("ok", true), trace::Attr("ratio", 0.5)};
  d->events = {trace::Event{"exception", d->startTime, {trace::Attr("exception.message", "boom")}}};
  d->statusCode = trace::StatusCode::Error;
  d->statusDescription = "failed";
  d->resource = res;
  d->scope = {"registry", "1.0.0"};
  return d;
}

otlp::ExporterOptions to(std::string endpoint, std::chrono::nanoseconds timeout = std::chrono::seconds(10)) {
  otlp::ExporterOptions o;
  o.Endpoint = std::move(endpoint);
  o.Timeout = timeout;
  return o;
}

// Hands back the cancel function through the reference, and each caller calls it once the
// operation is done.
ctx::Context within(std::chrono::milliseconds d, ctx::CancelFunc& cancel) {
  auto [c, f] = ctx::WithTimeout(ctx::Context::Background(), d);
  cancel = f;
  return c;
}

TEST(OTLPTarget, EndpointForms) {
  struct Case {
    std::string in;
    std::string want;  // empty: refused
  };
  std::vector<Case> cases = {
      {"localhost:4317", "localhost:4317"},
      {"http://localhost:4317", "localhost:4317"},
      {"HTTP://collector:55680/", "collector:55680"},
      {"https://collector.example:443", "collector.example:443"},
      {"collector", "collector:4317"},
      {"http://collector", "collector:4317"},
      {"[::1]:4317", "[::1]:4317"},
      {"http://[::1]", "[::1]:4317"},
      {"dns:///collector:4317", "dns:///collector:4317"},
      {"unix:///run/otel.sock", "unix:///run/otel.sock"},
      {" localhost:4317 ", "localhost:4317"},
      {"http://collector:4318/v1/traces", ""},
      {"", ""},
      {"http://", ""},
      {"http://:4317", ""},
      {"bad host:1", ""},
  };
  for (const auto& c : cases) {
    // An entry whose want is empty must fail to parse. Any other entry must parse to exactly that
    // target, and on failure the error message is printed.
    auto t = otlp::Target(c.in);
    if (c.want.empty()) {
      EXPECT_FALSE(t) << c.in;
    } else {
      ASSERT_TRUE(t) << c.in << ": " << t.error().message();
      EXPECT_EQ(*t, c.want) << c.in;
    }
  }
  // Checks that NewExporter wraps Target's error with its own prefix, with the full text of the
  // message kept.
  auto e = otlp::NewExporter(to("http://collector:4318/v1/traces"));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(),
            "failed to create OTLP trace exporter: invalid OTLP endpoint \"http://collector:4318/v1/traces\": a "
            "gRPC endpoint has no path");
}

TEST(OTLPTransform, GroupsByResourceAndScope) {
  auto r1 = std::make_shared<const trace::Resource>(trace::Attributes{trace::Attr("service.name", "a")});
  auto r2 = std::make_shared<const trace::Resource>(trace::Attributes{trace::Attr("service.name", "b")});
  auto s1 = span(r1, "one");
  auto s2 = span(r1, "two");
  auto s3 = span(r2, "three");
  // s1 and s2 share resource r1 and scope "registry", so together they fill one ScopeSpans. s3 on
  // r2 starts a second ResourceSpans, appended in order of first appearance.
  auto req = otlp::ToRequest({s1, s2, s3});
  ASSERT_EQ(req.resource_spans_size(), 2);
  ASSERT_EQ(req.resource_spans(0).scope_spans_size(), 1);
  EXPECT_EQ(req.resource_spans(0).scope_spans(0).spans_size(), 2);
  EXPECT_EQ(req.resource_spans(0).scope_spans(0).scope().name(), "registry");
  EXPECT_EQ(req.resource_spans(1).resource().attributes(0).value().string_value(), "b");

  const auto& p = req.resource_spans(0).scope_spans(0).spans(0);
  // Ids are sent as raw bytes: 16 for a trace id and 8 for a span id.
  EXPECT_EQ(p.trace_id().size(), 16u);
  EXPECT_EQ(p.parent_span_id().size(), 8u);
  EXPECT_EQ(p.kind(), opentelemetry::proto::trace::v1::Span::SPAN_KIND_SERVER);
  EXPECT_EQ(p.start_time_unix_nano(), 1'700'000'000'000'000'000ull);
  EXPECT_EQ(p.end_time_unix_nano() - p.start_time_unix_nano(), 1'500'000ull);
  EXPECT_EQ(p.attributes(1).value().int_value(), 503);
  EXPECT_TRUE(p.attributes(2).value().bool_value());
  EXPECT_EQ(p.attributes(3).value().double_value(), 0.5);
  EXPECT_EQ(p.status().code(), opentelemetry::proto::trace::v1::Status::STATUS_CODE_ERROR);
  EXPECT_EQ(p.status().message(), "failed");
  EXPECT_EQ(p.events(0).name(), "exception");

  // A root span carries no parent id.
  auto root = std::make_shared<trace::SpanData>(*s1);
  root->parentSpanID = {};
  EXPECT_TRUE(otlp::ToRequest({root}).resource_spans(0).scope_spans(0).spans(0).parent_span_id().empty());
}

TEST(OTLPExporter, DeliversToCollector) {
  otlp::TestCollector col;
  ASSERT_TRUE(col.Start());
  auto exp = otlp::NewExporter(to("http://" + col.Endpoint()));
  ASSERT_TRUE(exp) << exp.error().message();
  auto res = std::make_shared<const trace::Resource>(
      trace::Attributes{trace::Attr("service.name", "registry"), trace::Attr("process.pid", int64_t{42})});
  auto s = span(res, "GET /v1/servers/:serverId");
  ctx::CancelFunc cancel;
  auto st = (*exp)->Export(within(10s, cancel), {s});
  cancel();
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_TRUE(col.WaitForSpans(1, 5s));
  auto got = col.Spans();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].TraceID(), trace::HexTraceID(s->context.traceId));
  EXPECT_EQ(got[0].SpanID(), trace::HexSpanID(s->context.spanId));
  EXPECT_EQ(got[0].ParentSpanID(), trace::HexSpanID(s->parentSpanID));
  EXPECT_EQ(got[0].span.name(), "GET /v1/servers/:serverId");
  EXPECT_EQ(got[0].Attribute("http.route"), "/v1/servers/:serverId");
  EXPECT_EQ(got[0].resource.at("service.name"), "registry");
  // The int64 resource attribute comes back as "42" through AnyText.
  EXPECT_EQ(got[0].resource.at("process.pid"), "42");
  EXPECT_EQ(got[0].scope, "registry");

  ASSERT_TRUE((*exp)->Shutdown(ctx::Context::Background()));
  // After Shutdown, any further Export fails, even though the collector is still running.
  EXPECT_FALSE((*exp)->Export(ctx::Context::Background(), {s}));
}

TEST(OTLPExporter, UnreachableCollectorFailsWithinTimeout) {
  // With a background context, only the 500ms Timeout limits the retries of UNAVAILABLE, so the
  // call ends with an error instead of hanging.
  auto exp = otlp::NewExporter(to("127.0.0.1:" + std::to_string(deadPort()), 500ms));
  ASSERT_TRUE(exp);
  auto res = std::make_shared<const trace::Resource>();
  auto st = (*exp)->Export(ctx::Context::Background(), {span(res, "x")});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("failed to export spans: "));
}

TEST(OTLPExporter, RetriesTransientFailures) {
  otlp::TestCollector col;
  ASSERT_TRUE(col.Start());
  col.SetResponse(14);  // UNAVAILABLE
  auto exp = otlp::NewExporter(to(col.Endpoint()));
  ASSERT_TRUE(exp);
  // The collector refuses for about 300ms. Backoffs of 100ms, 200ms and 400ms put attempts near 0,
  // 100, 300 and 700ms, so a later attempt succeeds well within the 10s Timeout.
  std::thread recover([&] {
    std::this_thread::sleep_for(300ms);
    col.SetResponse(0);
  });
  auto st = (*exp)->Export(ctx::Context::Background(), {span(std::make_shared<const trace::Resource>(), "x")});
  recover.join();
  ASSERT_TRUE(st) << st.error().message();
  // Refused attempts record nothing, so exactly one span is stored despite the retries.
  EXPECT_EQ(col.Spans().size(), 1u);

  col.SetResponse(3);  // INVALID_ARGUMENT is not retried
  st = (*exp)->Export(ctx::Context::Background(), {span(std::make_shared<const trace::Resource>(), "y")});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("InvalidArgument"));
}

TEST(OTLPExporter, CancellationAbortsExport) {
  otlp::TestCollector col;
  ASSERT_TRUE(col.Start());
  // Each export is held for 3s while the context allows 200ms. Export must fail early through the
  // capped deadline or through the cancel callback. The pending handler ends when the collector's
  // destructor calls Stop.
  col.SetResponse(0, 3000ms);
  auto exp = otlp::NewExporter(to(col.Endpoint()));
  ASSERT_TRUE(exp);
  ctx::CancelFunc cancel;
  auto st = (*exp)->Export(within(200ms, cancel), {span(std::make_shared<const trace::Resource>(), "slow")});
  cancel();
  ASSERT_FALSE(st);
}

TEST(OTLPExporter, BatchProcessorShutdownDeliversPendingSpans) {
  otlp::TestCollector col;
  ASSERT_TRUE(col.Start());
  auto exp = otlp::NewExporter(to(col.Endpoint()));
  ASSERT_TRUE(exp);
  auto res = std::make_shared<const trace::Resource>();
  trace::BatchOptions bo;
  // With an hour-long timeout no timed flush fires during the test, so Shutdown must deliver every
  // one of the 600 spans.
  bo.BatchTimeout = std::chrono::hours(1);
  trace::BatchSpanProcessor p(*exp, bo);
  for (int i = 0; i < 600; ++i) p.OnEnd(span(res, "s" + std::to_string(i)));
  ctx::CancelFunc cancel;
  auto st = p.Shutdown(within(10s, cancel));
  cancel();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(col.Spans().size(), 600u);
  EXPECT_GE(col.Exports(), 2u);  // batches of at most 512
}

}  // namespace
