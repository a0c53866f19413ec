// The span identity that tracing keeps in a Context, read by the logger to add
// "trace_id"/"span_id" and by outgoing calls to propagate the trace.
#pragma once

#include <array>
#include <cstdint>

namespace ctx {

struct SpanContext {
  std::array<uint8_t, 16> traceId{};
  std::array<uint8_t, 8> spanId{};
  uint8_t traceFlags = 0;
  bool remote = false;

  bool Valid() const {
    bool t = false, s = false;
    for (auto b : traceId) t |= b != 0;
    for (auto b : spanId) s |= b != 0;
    return t && s;
  }
};

// Context value key for the current span: ctx.Value<SpanKey, SpanContext>().
struct SpanKey {};

}  // namespace ctx
