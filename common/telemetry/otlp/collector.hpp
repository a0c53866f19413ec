// A small OTLP trace collector for tests: a gRPC TraceService on a loopback port that
// keeps what it receives.
//
//   otlp::TestCollector col;
//   ASSERT_TRUE(col.Start());
//   ... export to col.Endpoint() ...
//   ASSERT_TRUE(col.WaitForSpans(1, std::chrono::seconds(5)));
//   auto spans = col.Spans();
#pragma once

#include "common/errors/errors.hpp"
#include "common/telemetry/otlp/transform.hpp"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace grpc {
class Server;
}

namespace otlp {

// One received span with the attributes of the resource it came with.
struct ReceivedSpan {
  opentelemetry::proto::trace::v1::Span span;
  std::map<std::string, std::string> resource;  // values in text form (see AnyText)
  std::string scope;
  std::string TraceID() const;   // lower-case hex
  std::string SpanID() const;
  std::string ParentSpanID() const;  // empty for a root span
  // A span attribute in text form; empty when absent.
  std::string Attribute(std::string_view key) const;
};

// Text form of an attribute value: strings as they are, numbers and bools in decimal /
// "true"/"false", arrays as their elements joined with " ".
std::string AnyText(const opentelemetry::proto::common::v1::AnyValue& v);

class TestCollector {
 public:
  TestCollector();
  ~TestCollector();
  TestCollector(const TestCollector&) = delete;
  TestCollector& operator=(const TestCollector&) = delete;

  // Listens on addr ("127.0.0.1:0" picks a free port).
  errors::Status Start(const std::string& addr = "127.0.0.1:0");
  void Stop();
  int Port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string Endpoint() const;

  // Answer every export with this status code (0 = OK) after waiting delay.
  void SetResponse(int grpcStatusCode, std::chrono::milliseconds delay = {});

  std::vector<ReceivedSpan> Spans() const;
  size_t Exports() const;
  // True once at least n spans arrived; false after timeout.
  bool WaitForSpans(size_t n, std::chrono::milliseconds timeout) const;

  class Service;

 private:
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace otlp
