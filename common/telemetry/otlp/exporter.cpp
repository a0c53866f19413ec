/*
 * Sends span batches to an OTLP collector through a gRPC TraceService stub. Target normalises a
 * configured endpoint into a gRPC target string. NewExporter uses that target to build a channel
 * with plaintext or TLS credentials and with gRPC's own retries disabled, then wraps it in an
 * Exporter. Exporter::Export converts the batch once and calls the stub in a loop with a fresh
 * ClientContext on each attempt. It retries transient status codes with doubling backoff until a
 * deadline taken from Timeout and the caller's context, and the context's cancellation aborts the
 * call in flight. Shutdown only raises a flag that makes later exports fail.
 */
#include "common/telemetry/otlp/exporter.hpp"

#include "common/telemetry/otlp/transform.hpp"

#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>

namespace otlp {

namespace pb_collector = opentelemetry::proto::collector::trace::v1;

namespace {

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

// A bracketed IPv6 host has a port only when ':' follows ']' directly, so "[::1]:4317" has one and
// "[::1]" does not. Any other host needs exactly one colon, as in "collector:4317".
bool hasPort(std::string_view hostport) {
  if (hostport.starts_with('[')) {
    size_t close = hostport.find(']');
    return close != std::string_view::npos && close + 1 < hostport.size() && hostport[close + 1] == ':';
  }
  return std::count(hostport.begin(), hostport.end(), ':') == 1;
}

// These names are placed in export error messages, and tests match on them, for example
// "InvalidArgument".
std::string_view codeName(grpc::StatusCode c) {
  switch (c) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "Canceled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    default: return "Unknown";
  }
}

// Only these four codes lead to another attempt. Every other failure, such as INVALID_ARGUMENT,
// ends the export at once.
bool retryable(grpc::StatusCode c) {
  return c == grpc::StatusCode::UNAVAILABLE || c == grpc::StatusCode::RESOURCE_EXHAUSTED ||
         c == grpc::StatusCode::ABORTED || c == grpc::StatusCode::DEADLINE_EXCEEDED;
}

// Shared between Export and the cancel callback, so the callback can still lock it after Export's
// stack frame has moved on. cc is non-null only while a call is in flight.
struct CancelSlot {
  std::mutex mu;  // guards cc
  grpc::ClientContext* cc = nullptr;
};

class Exporter : public trace::SpanExporter {
 public:
  Exporter(ExporterOptions opts, std::shared_ptr<grpc::Channel> channel)
      : opts_(std::move(opts)), stub_(pb_collector::TraceService::NewStub(channel)), channel_(std::move(channel)) {}

  errors::Status Export(const ctx::Context& c, const trace::SpanBatch& spans) override {
    if (shutdown_.load()) return errors::Fail(errors::New("OTLP exporter is shut down"));
    if (spans.empty()) return {};
    // The request is built once and reused by every retry attempt.
    ExportRequest req = ToRequest(spans);

    using Clock = std::chrono::system_clock;
    // The overall deadline is the earlier of now plus Timeout and the context's own deadline. For
    // example, with a 10s Timeout and a context that has 200ms left, every attempt and all backoff
    // must fit in about 200ms.
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(opts_.Timeout);
    if (auto d = c.Deadline()) {
      auto left = *d - ctx::Clock::now();
      deadline = std::min(deadline, Clock::now() + std::chrono::duration_cast<Clock::duration>(left));
    }
    auto backoff = std::chrono::milliseconds(100);
    for (;;) {
      // A gRPC ClientContext cannot be reused after a call, so each attempt builds a new one and
      // adds the deadline and headers again.
      grpc::ClientContext cc;
      cc.set_deadline(deadline);
      for (const auto& [k, v] : opts_.Headers) cc.AddMetadata(k, v);
      pb_collector::ExportTraceServiceResponse resp;
      grpc::Status st;
      {
        // Cancelling c aborts the call in flight. The callback may still be running
        // when the call returns, so cc is handed over under a lock it also takes.
        auto slot = std::make_shared<CancelSlot>();
        slot->cc = &cc;
        auto reg = c.OnDone([slot] {
          std::lock_guard g(slot->mu);
          if (slot->cc) slot->cc->TryCancel();
        });
        st = stub_->Export(&cc, req, &resp);
        std::lock_guard g(slot->mu);
        // Clearing cc under the lock means a callback that runs after this point sees nullptr and
        // never touches the destroyed ClientContext.
        slot->cc = nullptr;
      }
      if (st.ok()) return {};
      auto err = errors::New(fmt::format("failed to export spans: {}: {}", codeName(st.error_code()), st.error_message()));
      // A non-retryable code, or a context that is already done, returns the error of this
      // attempt.
      if (!retryable(st.error_code()) || c.Done()) return errors::Fail(err);
      // Gives up rather than sleep past the deadline, because the next attempt would have no time
      // left.
      if (Clock::now() + backoff >= deadline) return errors::Fail(err);
      if (c.Wait(backoff)) return errors::Fail(err);
      // Backoff grows 100, 200, 400, 800, 1600ms and then stays at 2000ms.
      backoff = std::min(backoff * 2, std::chrono::milliseconds(2000));
    }
  }

  errors::Status Shutdown(const ctx::Context&) override {
    // Does not close the channel or wait for exports in progress. It only makes later Export calls
    // fail.
    shutdown_.store(true);
    return {};
  }

 private:
  ExporterOptions opts_;
  std::unique_ptr<pb_collector::TraceService::Stub> stub_;
  // Kept next to the stub that was created from it.
  std::shared_ptr<grpc::Channel> channel_;
  std::atomic<bool> shutdown_{false};
};

}  // namespace

errors::Result<std::string> Target(std::string_view endpoint) {
  // Leading and trailing whitespace is trimmed. Blanks or control characters inside the value are
  // refused, as in "bad host:1".
  std::string_view e = endpoint;
  while (!e.empty() && std::isspace(static_cast<unsigned char>(e.front()))) e.remove_prefix(1);
  while (!e.empty() && std::isspace(static_cast<unsigned char>(e.back()))) e.remove_suffix(1);
  if (e.empty()) return errors::Fail(errors::New("OTLP endpoint is empty"));
  for (char ch : e) {
    if (static_cast<unsigned char>(ch) <= 0x20 || ch == 0x7f) {
      return errors::Fail(errors::New(fmt::format("invalid OTLP endpoint \"{}\": contains blanks or control characters", e)));
    }
  }
  std::string_view hostport = e;
  if (startsWithNoCase(e, "http://")) {
    hostport.remove_prefix(7);
  } else if (startsWithNoCase(e, "https://")) {
    hostport.remove_prefix(8);
  } else if (e.find("://") != std::string_view::npos || startsWithNoCase(e, "unix:") ||
             startsWithNoCase(e, "ipv4:") || startsWithNoCase(e, "ipv6:") || startsWithNoCase(e, "dns:")) {
    return std::string(e);  // a gRPC target with its own scheme
  }
  size_t slash = hostport.find('/');
  if (slash != std::string_view::npos) {
    if (slash + 1 != hostport.size()) {
      return errors::Fail(errors::New(fmt::format("invalid OTLP endpoint \"{}\": a gRPC endpoint has no path", e)));
    }
    hostport = hostport.substr(0, slash);
  }
  if (hostport.empty() || hostport.starts_with(':')) {
    return errors::Fail(errors::New(fmt::format("invalid OTLP endpoint \"{}\": no host", e)));
  }
  // A missing port gets the default: "collector" becomes "collector:4317" and "[::1]" becomes
  // "[::1]:4317".
  if (!hasPort(hostport)) return fmt::format("{}:{}", hostport, DefaultPort);
  return std::string(hostport);
}

errors::Result<std::shared_ptr<trace::SpanExporter>> NewExporter(ExporterOptions opts) {
  auto target = Target(opts.Endpoint);
  // The parse error is nested in the message, producing "failed to create OTLP trace exporter:
  // invalid OTLP endpoint ...".
  if (!target) return errors::Fail(errors::Errorf("failed to create OTLP trace exporter: {}", target.error()));
  std::shared_ptr<grpc::ChannelCredentials> creds =
      opts.Insecure ? grpc::InsecureChannelCredentials() : grpc::SslCredentials(grpc::SslCredentialsOptions());
  if (!creds) return errors::Fail(errors::New("failed to create OTLP trace exporter: no channel credentials"));
  grpc::ChannelArguments args;
  // Our own loop retries; keep the channel's built-in retry from multiplying attempts.
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  // No connection is made here; gRPC connects lazily on the first call.
  auto channel = grpc::CreateCustomChannel(*target, creds, args);
  if (!channel) return errors::Fail(errors::New("failed to create OTLP trace exporter: no channel"));
  return std::shared_ptr<trace::SpanExporter>(std::make_shared<Exporter>(std::move(opts), std::move(channel)));
}

}  // namespace otlp
