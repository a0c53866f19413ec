// Conversion of finished spans into the OTLP request message.
#pragma once

#include "common/telemetry/trace/processor.hpp"

#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"

namespace otlp {

using ExportRequest = opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest;

// Spans grouped by resource, then by instrumentation scope, in first-seen order.
ExportRequest ToRequest(const trace::SpanBatch& spans);

void ToAnyValue(const trace::AttrValue& v, opentelemetry::proto::common::v1::AnyValue* out);

}  // namespace otlp
