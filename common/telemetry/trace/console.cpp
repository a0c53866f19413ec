/*
 * Serializes finished spans to JSON and writes them to a stdio stream. FormatSpan builds a compact
 * document with json::Writer, using helpers for attribute values, attribute lists and span
 * contexts, then Indent re-lays that text out with tabs. ConsoleExporter::Export formats and
 * writes each span of a batch while holding the mutex, flushing once after the whole batch is
 * written. After Shutdown sets the stopped flag, every later Export fails.
 */
#include "common/telemetry/trace/console.hpp"

#include "common/json/json.hpp"
#include "common/text/text.hpp"

namespace trace {

namespace {

// Writes one value as an object holding a type tag and the value. Any variant alternative other
// than bool, int64_t, double and string falls to the last branch and is written as an array of
// strings.
void writeValue(json::Writer& w, const AttrValue& v) {
  w.BeginObject();
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          w.Key("Type").String("BOOL").Key("Value").Bool(x);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          w.Key("Type").String("INT64").Key("Value").Int(x);
        } else if constexpr (std::is_same_v<T, double>) {
          w.Key("Type").String("FLOAT64").Key("Value").Double(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          w.Key("Type").String("STRING").Key("Value").String(x);
        } else {
          w.Key("Type").String("STRINGSLICE").Key("Value").BeginArray();
          for (const auto& s : x) w.String(s);
          w.EndArray();
        }
      },
      v);
  w.EndObject();
}

void writeAttributes(json::Writer& w, const Attributes& attrs) {
  w.BeginArray();
  for (const auto& kv : attrs) {
    w.BeginObject().Key("Key").String(kv.key).Key("Value");
    writeValue(w, kv.value);
    w.EndObject();
  }
  w.EndArray();
}

void writeSpanContext(json::Writer& w, const TraceID& t, const SpanID& s, uint8_t flags, std::string_view state,
                      bool remote) {
  w.BeginObject()
      .Key("TraceID")
      .String(HexTraceID(t))
      .Key("SpanID")
      .String(HexSpanID(s))
      .Key("TraceFlags")
      .String(Hex(&flags, 1))
      .Key("TraceState")
      .String(state)
      .Key("Remote")
      .Bool(remote)
      .EndObject();
}

}  // namespace

// Works character by character outside strings: openers raise the depth and break the line,
// closers lower it and break before themselves, commas break after themselves, and colons gain a
// trailing space. Whitespace already in the input is copied as is, so the input is expected to be
// compact.
std::string Indent(std::string_view in) {
  std::string out;
  int depth = 0;
  bool inString = false;
  auto newline = [&] {
    out.push_back('\n');
    out.append(static_cast<size_t>(depth), '\t');
  };
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (inString) {
      out.push_back(c);
      // The escaped character is copied without inspection, so an escaped quote does not end the
      // string.
      if (c == '\\' && i + 1 < in.size()) {
        out.push_back(in[++i]);
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        out.push_back(c);
        break;
      case '{':
      case '[':
        out.push_back(c);
        // Keep empty containers on one line.
        if (i + 1 < in.size() && (in[i + 1] == '}' || in[i + 1] == ']')) {
          out.push_back(in[++i]);
        } else {
          ++depth;
          newline();
        }
        break;
      case '}':
      case ']':
        --depth;
        newline();
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline();
        break;
      case ':':
        out.append(": ");
        break;
      default:
        out.push_back(c);
    }
  }
  // The trailing newline keeps consecutive documents on separate lines.
  out.push_back('\n');
  return out;
}

std::string FormatSpan(const SpanData& s) {
  json::Writer w;
  w.BeginObject();
  w.Key("Name").String(s.name);
  w.Key("SpanContext");
  // The span's own context is always written as local.
  writeSpanContext(w, s.context.traceId, s.context.spanId, s.context.traceFlags, s.traceState, false);
  w.Key("Parent");
  if (s.HasParent()) {
    // The parent reuses the span's trace ID, flags and trace state; only the span ID and the
    // remote flag come from the parent fields.
    writeSpanContext(w, s.context.traceId, s.parentSpanID, s.context.traceFlags, s.traceState, s.parentRemote);
  } else {
    // Without a parent, default-constructed IDs with empty state are written, so the Parent key
    // keeps the same shape.
    writeSpanContext(w, TraceID{}, SpanID{}, 0, "", false);
  }
  w.Key("SpanKind").String(SpanKindName(s.kind));
  w.Key("StartTime").Time(text::Time::FromSys(s.startTime));
  w.Key("EndTime").Time(text::Time::FromSys(s.endTime));
  w.Key("Attributes");
  writeAttributes(w, s.attributes);
  w.Key("Events").BeginArray();
  for (const auto& e : s.events) {
    w.BeginObject().Key("Name").String(e.name).Key("Attributes");
    writeAttributes(w, e.attributes);
    w.Key("Time").Time(text::Time::FromSys(e.time)).EndObject();
  }
  w.EndArray();
  w.Key("Status").BeginObject().Key("Code").String(StatusCodeName(s.statusCode));
  w.Key("Description").String(s.statusDescription).EndObject();
  w.Key("DroppedAttributes").Uint(s.droppedAttributes);
  w.Key("DroppedEvents").Uint(s.droppedEvents);
  w.Key("Resource");
  // A missing resource yields an empty attribute array.
  writeAttributes(w, s.resource ? s.resource->attributes() : Attributes{});
  w.Key("InstrumentationScope").BeginObject().Key("Name").String(s.scope.name);
  w.Key("Version").String(s.scope.version).EndObject();
  w.EndObject();
  return Indent(w.str());
}

errors::Status ConsoleExporter::Export(const ctx::Context&, const SpanBatch& spans) {
  std::lock_guard lk(mu_);
  // Once shut down, a batch is rejected before anything is written.
  if (stopped_) return errors::Fail(errors::New("console exporter is shut down"));
  for (const auto& s : spans) {
    std::string doc = FormatSpan(*s);
    // A short write aborts the rest of the batch; spans already written stay in the stream, and no
    // flush happens.
    if (std::fwrite(doc.data(), 1, doc.size(), out_) != doc.size()) {
      return errors::Fail(errors::New("failed to write span to the console"));
    }
  }
  std::fflush(out_);
  return {};
}

errors::Status ConsoleExporter::Shutdown(const ctx::Context&) {
  std::lock_guard lk(mu_);
  // Shutdown neither flushes nor closes the stream; it only makes later exports fail.
  stopped_ = true;
  return {};
}

}  // namespace trace
