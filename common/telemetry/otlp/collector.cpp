/*
 * Runs an in-process gRPC TraceService for tests and records every span it accepts, together with
 * its resource attributes in text form and its scope name. Service::Export and the TestCollector
 * accessors share one mutex and condition variable: Export may wait out a configured delay, then
 * either refuses with the configured status or appends spans and wakes waiters, and WaitForSpans
 * blocks on those wake-ups. Start must be called before exporting; Stop, also run by the
 * destructor, first wakes delayed handlers and then shuts the server down.
 */
#include "common/telemetry/otlp/collector.hpp"

#include "common/telemetry/trace/trace.hpp"

#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>


namespace otlp {

namespace pb_collector = opentelemetry::proto::collector::trace::v1;
namespace pb_common = opentelemetry::proto::common::v1;

namespace {
std::string hexOf(const std::string& bytes) {
  return trace::Hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}
}  // namespace

// Nested arrays are rendered recursively through this same function, so ["a","b"] becomes "a b".
// Key-value lists, bytes and unset values fall to the default case and yield an empty string.
std::string AnyText(const pb_common::AnyValue& v) {
  switch (v.value_case()) {
    case pb_common::AnyValue::kStringValue: return v.string_value();
    case pb_common::AnyValue::kBoolValue: return v.bool_value() ? "true" : "false";
    case pb_common::AnyValue::kIntValue: return std::to_string(v.int_value());
    case pb_common::AnyValue::kDoubleValue: return fmt::format("{}", v.double_value());
    case pb_common::AnyValue::kArrayValue: {
      std::string out;
      for (const auto& e : v.array_value().values()) {
        if (!out.empty()) out += ' ';
        out += AnyText(e);
      }
      return out;
    }
    default: return {};
  }
}

std::string ReceivedSpan::TraceID() const { return hexOf(span.trace_id()); }
std::string ReceivedSpan::SpanID() const { return hexOf(span.span_id()); }
std::string ReceivedSpan::ParentSpanID() const { return hexOf(span.parent_span_id()); }
// The first attribute with a matching key wins, and the scan is linear. A missing key and an empty
// string value both come back as "".
std::string ReceivedSpan::Attribute(std::string_view key) const {
  for (const auto& kv : span.attributes()) {
    if (kv.key() == key) return AnyText(kv.value());
  }
  return {};
}

class TestCollector::Service final : public pb_collector::TraceService::Service {
 public:
  grpc::Status Export(grpc::ServerContext*, const pb_collector::ExportTraceServiceRequest* req,
                      pb_collector::ExportTraceServiceResponse*) override {
    std::unique_lock lk(mu);
    // The code is read before the delay, so a SetResponse made during the wait does not change
    // this call's answer. wait_for releases mu while waiting, which lets SetResponse and Stop get
    // the lock.
    int code = responseCode;
    // A slow collector; Stop cuts the wait short.
    if (responseDelay.count() > 0) cv.wait_for(lk, responseDelay, [&] { return stopping; });
    // A refused export records nothing and does not count toward exports.
    if (code != 0) return grpc::Status(static_cast<grpc::StatusCode>(code), "refused by the test collector");
    ++exports;
    for (const auto& rs : req->resource_spans()) {
      std::map<std::string, std::string> res;
      // Resource attributes are flattened once per ResourceSpans and copied into each of its
      // spans, so every ReceivedSpan carries its own map.
      for (const auto& kv : rs.resource().attributes()) res[kv.key()] = AnyText(kv.value());
      for (const auto& ss : rs.scope_spans()) {
        for (const auto& sp : ss.spans()) spans.push_back(ReceivedSpan{sp, res, ss.scope().name()});
      }
    }
    cv.notify_all();
    return grpc::Status::OK;
  }

  mutable std::mutex mu;  // guards everything below
  mutable std::condition_variable cv;
  std::vector<ReceivedSpan> spans;
  size_t exports = 0;
  int responseCode = 0;
  std::chrono::milliseconds responseDelay{0};
  bool stopping = false;
};

TestCollector::TestCollector() : service_(std::make_unique<Service>()) {}

TestCollector::~TestCollector() { Stop(); }

errors::Status TestCollector::Start(const std::string& addr) {
  grpc::ServerBuilder b;
  b.AddListeningPort(addr, grpc::InsecureServerCredentials(), &port_);
  b.RegisterService(service_.get());
  server_ = b.BuildAndStart();
  if (!server_ || port_ == 0) return errors::Fail(errors::New("test collector: failed to listen on " + addr));
  return {};
}

// Safe to call more than once: server_ is reset after the first shutdown, and setting stopping
// again is harmless.
void TestCollector::Stop() {
  {
    std::lock_guard lk(service_->mu);
    // Set before Shutdown so that an Export sleeping through responseDelay returns at once,
    // instead of holding shutdown for the rest of its delay.
    service_->stopping = true;
    service_->cv.notify_all();
  }
  if (server_) {
    // In-flight calls get two seconds to finish before gRPC cancels them, and Wait then blocks
    // until the server threads are done.
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    server_->Wait();
    server_.reset();
  }
}

// Always uses the loopback host with the bound port, whatever address Start was given.
std::string TestCollector::Endpoint() const { return fmt::format("127.0.0.1:{}", port_); }

void TestCollector::SetResponse(int code, std::chrono::milliseconds delay) {
  std::lock_guard lk(service_->mu);
  service_->responseCode = code;
  service_->responseDelay = delay;
}

std::vector<ReceivedSpan> TestCollector::Spans() const {
  std::lock_guard lk(service_->mu);
  // Returns a copy made under the lock, so callers can read it while exports continue.
  return service_->spans;
}

size_t TestCollector::Exports() const {
  std::lock_guard lk(service_->mu);
  return service_->exports;
}

bool TestCollector::WaitForSpans(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(service_->mu);
  // Returns at once when n spans are already stored. Otherwise it rechecks on every notify_all
  // from Export, and returns false if the timeout passes first.
  return service_->cv.wait_for(lk, timeout, [&] { return service_->spans.size() >= n; });
}

}  // namespace otlp
