// A span exporter that writes each span as an indented JSON document, for development.
#pragma once

#include "common/telemetry/trace/processor.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace trace {

class ConsoleExporter : public SpanExporter {
 public:
  // Writes to out (standard output by default); the stream is not closed.
  explicit ConsoleExporter(std::FILE* out = stdout) : out_(out) {}
  errors::Status Export(const ctx::Context& c, const SpanBatch& spans) override;
  errors::Status Shutdown(const ctx::Context& c) override;

 private:
  std::FILE* out_;
  std::mutex mu_;  // guards writes and stopped_
  bool stopped_ = false;
};

// The document ConsoleExporter writes for one span (tab-indented, ending with a newline).
std::string FormatSpan(const SpanData& s);
// Indents compact JSON with tabs, one member per line.
std::string Indent(std::string_view compact);

}  // namespace trace
