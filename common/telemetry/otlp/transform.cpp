/*
 * Converts span batches into an OTLP ExportTraceServiceRequest. ToRequest groups spans first by
 * the identity of their resource object and then by scope name and version, adding one
 * ResourceSpans and one ScopeSpans per new group in order of first appearance. toSpan copies ids,
 * times, attributes, events and status, and attribute values go through ToAnyValue.
 */
#include "common/telemetry/otlp/transform.hpp"

#include <map>
#include <tuple>

namespace otlp {

namespace pb_common = opentelemetry::proto::common::v1;
namespace pb_trace = opentelemetry::proto::trace::v1;

namespace {

uint64_t unixNanos(const trace::Timestamp& t) {
  // The raw tick count of the Timestamp is sent as Unix nanoseconds. The test's start time of
  // 1'700'000'000'000'000'000 comes out unchanged.
  return static_cast<uint64_t>(t.time_since_epoch().count());
}

void toKeyValues(const trace::Attributes& attrs,
                 google::protobuf::RepeatedPtrField<pb_common::KeyValue>* out) {
  // Reserve only avoids regrowth while adding; entries keep the order of attrs.
  out->Reserve(static_cast<int>(attrs.size()));
  for (const auto& kv : attrs) {
    auto* p = out->Add();
    p->set_key(kv.key);
    ToAnyValue(kv.value, p->mutable_value());
  }
}

pb_trace::Span::SpanKind toKind(trace::SpanKind k) {
  switch (k) {
    case trace::SpanKind::Internal: return pb_trace::Span::SPAN_KIND_INTERNAL;
    case trace::SpanKind::Server: return pb_trace::Span::SPAN_KIND_SERVER;
    case trace::SpanKind::Client: return pb_trace::Span::SPAN_KIND_CLIENT;
    case trace::SpanKind::Producer: return pb_trace::Span::SPAN_KIND_PRODUCER;
    case trace::SpanKind::Consumer: return pb_trace::Span::SPAN_KIND_CONSUMER;
  }
  // Reached only for values outside the five listed kinds.
  return pb_trace::Span::SPAN_KIND_UNSPECIFIED;
}

pb_trace::Status::StatusCode toStatus(trace::StatusCode c) {
  switch (c) {
    case trace::StatusCode::Unset: return pb_trace::Status::STATUS_CODE_UNSET;
    case trace::StatusCode::Ok: return pb_trace::Status::STATUS_CODE_OK;
    case trace::StatusCode::Error: return pb_trace::Status::STATUS_CODE_ERROR;
  }
  return pb_trace::Status::STATUS_CODE_UNSET;
}

void toSpan(const trace::SpanData& s, pb_trace::Span* p) {
  p->set_trace_id(s.context.traceId.data(), s.context.traceId.size());
  p->set_span_id(s.context.spanId.data(), s.context.spanId.size());
  p->set_trace_state(s.traceState);
  // A root span leaves parent_span_id unset, so it reaches the collector as empty bytes.
  if (s.HasParent()) p->set_parent_span_id(s.parentSpanID.data(), s.parentSpanID.size());
  p->set_name(s.name);
  p->set_kind(toKind(s.kind));
  p->set_start_time_unix_nano(unixNanos(s.startTime));
  p->set_end_time_unix_nano(unixNanos(s.endTime));
  toKeyValues(s.attributes, p->mutable_attributes());
  // The dropped counts are passed through unchanged; no attributes or events are trimmed here.
  p->set_dropped_attributes_count(s.droppedAttributes);
  for (const auto& e : s.events) {
    auto* pe = p->add_events();
    pe->set_time_unix_nano(unixNanos(e.time));
    pe->set_name(e.name);
    toKeyValues(e.attributes, pe->mutable_attributes());
  }
  p->set_dropped_events_count(s.droppedEvents);
  auto* st = p->mutable_status();
  st->set_code(toStatus(s.statusCode));
  st->set_message(s.statusDescription);
}

}  // namespace

void ToAnyValue(const trace::AttrValue& v, pb_common::AnyValue* out) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          out->set_bool_value(x);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          out->set_int_value(x);
        } else if constexpr (std::is_same_v<T, double>) {
          out->set_double_value(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          out->set_string_value(x);
        } else {
          auto* arr = out->mutable_array_value();
          for (const auto& s : x) arr->add_values()->set_string_value(s);
        }
      },
      v);
}

ExportRequest ToRequest(const trace::SpanBatch& spans) {
  ExportRequest req;
  // The key is the Resource pointer, not its contents, so two separate Resource objects with equal
  // attributes produce two ResourceSpans. All spans with a null resource share one entry that has
  // no attributes.
  std::map<const trace::Resource*, pb_trace::ResourceSpans*> byResource;
  // The scope key includes the ResourceSpans pointer, so the same scope under two resources gets a
  // separate ScopeSpans in each. The stored pointers stay valid as more entries are added, because
  // repeated message fields hold separately allocated elements.
  std::map<std::tuple<pb_trace::ResourceSpans*, std::string, std::string>, pb_trace::ScopeSpans*> byScope;
  for (const auto& sp : spans) {
    // Null entries in the batch are skipped without affecting grouping.
    if (!sp) continue;
    const trace::SpanData& s = *sp;
    auto& rs = byResource[s.resource.get()];
    if (rs == nullptr) {
      rs = req.add_resource_spans();
      if (s.resource) toKeyValues(s.resource->attributes(), rs->mutable_resource()->mutable_attributes());
    }
    auto& ss = byScope[{rs, s.scope.name, s.scope.version}];
    if (ss == nullptr) {
      ss = rs->add_scope_spans();
      ss->mutable_scope()->set_name(s.scope.name);
      ss->mutable_scope()->set_version(s.scope.version);
    }
    toSpan(s, ss->add_spans());
  }
  // The maps only speed up lookups; output order comes from the add_* calls, that is, the order in
  // which groups first appear in the batch.
  return req;
}

}  // namespace otlp
