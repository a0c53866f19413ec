// Recovery and the error handler. They share one answering routine: the error handler
// uses it for an error attached by a later handler, recovery for the exception it caught
// (the error handler's own code after Next() never runs when an exception unwinds it).
#include "common/middleware/middleware.hpp"

#include "common/ctx/span.hpp"
#include "common/errors/apperror.hpp"
#include "common/logger/stack.hpp"
#include "common/text/text.hpp"

#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <system_error>
#include <typeinfo>

namespace middleware {

namespace {

struct errorHandlerState {
  ErrorHandlerConfig config;
};

// The typed context value under which the error handler leaves its settings for the
// recovery step (a std::shared_ptr<const errorHandlerState>).
struct errorAnswererKey {};
using errorAnswerer = std::shared_ptr<const errorHandlerState>;

std::string traceIDOf(const ctx::Context& c) {
  const auto* span = c.Value<ctx::SpanKey, ctx::SpanContext>();
  if (span == nullptr || !span->Valid()) return {};
  std::string out;
  out.reserve(32);
  for (uint8_t b : span->traceId) out += fmt::format("{:02x}", b);
  return out;
}

// Answers err the way the error handler does: the custom handler first, then the
// "Request error" log line and the envelope. An answer already written is left alone.
void answerError(http::Exchange& x, const errorHandlerState& st, const errors::Error& err) {
  std::chrono::nanoseconds duration{0};
  if (const auto* start = x.Get<text::Time>(KeyRequestStartTime)) duration = text::Time::Now().tp - start->tp;
  const logger::Logger* reqLog = GetRequestLogger(x);
  const logger::Logger& log = reqLog ? *reqLog : st.config.Logger;
  const std::string requestID = GetRequestID(x);
  const std::string operation = GetOperation(x);
  const std::string traceID = traceIDOf(x.Context());

  if (st.config.CustomErrorHandler && st.config.CustomErrorHandler(x, err)) return;

  errors::ErrorResponseOptions opts{
      .Debug = st.config.Debug,
      .DefaultMessage = st.config.DefaultMessage,
      .RequestID = requestID,
      .TraceID = traceID,
      .Operation = operation,
  };
  if (st.config.Debug) opts.Stack = logger::detail::CaptureStack();
  auto [status, body] = errors::EncodeErrorResponse(err, opts);

  log.ErrorCtx(x.Context(), "Request error",
               {
                   logger::String("error_type", errors::GetErrorType(err)),
                   logger::Err(err),
                   logger::Int("status_code", status),
                   logger::String("method", x.Method()),
                   logger::String("path", x.Path()),
                   logger::String("operation", operation),
                   logger::String("client_ip", x.ClientIP()),
                   logger::Int("duration_ms", std::chrono::duration_cast<std::chrono::milliseconds>(duration).count()),
                   logger::String("user_agent", x.UserAgent()),
                   logger::String("request_id", requestID),
                   logger::String("trace_id", traceID),
               });

  x.Abort();
  if (x.Written()) return;
  x.JSON(status, body);
}

// Drops a partly built answer but keeps the headers that earlier steps set (CORS,
// security headers, request id); the body's own headers go with the body.
void discardAnswer(http::Exchange& x) {
  if (!x.Written()) return;
  http::HeaderList keep;
  for (const auto& h : x.ResponseHeaders()) {
    if (http::HeaderNameEquals(h.name, "Content-Type") || http::HeaderNameEquals(h.name, "Content-Length")) continue;
    keep.push_back(h);
  }
  x.ResetResponse();
  for (const auto& h : keep) x.AddHeader(h.name, h.value);
}

bool brokenConnectionText(std::string text) {
  text = text::ToLower(text);
  return text.find("broken pipe") != std::string::npos || text.find("connection reset by peer") != std::string::npos;
}

struct failure {
  std::string text;
  bool brokenPipe = false;
};

// The escaped value's text, in the forms a handler may throw.
failure describe(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const errors::Error& e) {
    return {e.message()};
  } catch (const std::system_error& e) {
    return {e.what(), brokenConnectionText(e.code().message())};
  } catch (const boost::system::system_error& e) {
    return {e.what(), brokenConnectionText(e.code().message())};
  } catch (const std::exception& e) {
    return {e.what()};
  } catch (const std::string& s) {
    return {s};
  } catch (const char* s) {
    return {s ? std::string(s) : std::string("<nil>")};
  } catch (int v) {
    return {std::to_string(v)};
  } catch (long v) {
    return {std::to_string(v)};
  } catch (...) {
    return {"unknown exception"};
  }
}

}  // namespace

http::Handler Recovery(RecoveryConfig config) {
  auto cfg = std::make_shared<const RecoveryConfig>(std::move(config));
  return [cfg](http::Exchange& x) {
    std::exception_ptr escaped;
    try {
      x.Next();
      return;
    } catch (...) {
      escaped = std::current_exception();
    }

    if (cfg->CustomRecoveryHandler && cfg->CustomRecoveryHandler(x, escaped)) return;

    failure f = describe(escaped);
    if (cfg->HandleBrokenPipe && f.brokenPipe) {
      x.AddError(errors::New("broken pipe"));
      x.Abort();
      return;
    }

    errors::Error err = errors::NewInternalError("An unexpected error occurred", errors::New(f.text));
    x.AddError(err);
    x.Abort();
    discardAnswer(x);

    if (const auto* registered = x.Context().Value<errorAnswererKey, errorAnswerer>()) {
      answerError(x, **registered, err);
    } else {
      // The exception came from a step before the error handler: answer in its form
      // with the production settings.
      static const errorHandlerState fallback{};
      answerError(x, fallback, err);
    }
  };
}

http::Handler ErrorHandler(ErrorHandlerConfig config) {
  auto st = std::make_shared<const errorHandlerState>(errorHandlerState{std::move(config)});
  return [st](http::Exchange& x) {
    x.SetContext(x.Context().WithValue<errorAnswererKey>(st));
    x.Next();
    if (x.Errors().empty()) return;
    answerError(x, *st, x.Errors().front().err);
  };
}

}  // namespace middleware
