// The request log step and the per-request entries it leaves.
#include "common/errors/respond.hpp"
#include "common/middleware/middleware.hpp"

#include "common/text/text.hpp"
#include "common/utils/random.hpp"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <unordered_set>

namespace middleware {

// Used when the request has no X-Request-ID header.
std::string NewRequestID() { return utils::NewUUIDv4String(); }

// Null when RequestLogger did not run for this exchange, for example on a skipped path.
const logger::Logger* GetRequestLogger(const http::Exchange& x) { return x.Get<logger::Logger>(KeyRequestLogger); }

// An empty string when no request ID was stored.
std::string GetRequestID(const http::Exchange& x) {
  const auto* v = x.Get<std::string>(KeyRequestID);
  return v ? *v : std::string{};
}

std::string GetOperation(const http::Exchange& x) {
  const auto* v = x.Get<std::string>(KeyOperation);
  return v ? *v : std::string{};
}

namespace {

// Shared by every copy of the handler through one shared_ptr.
struct requestLogState {
  std::unordered_set<std::string> skip;
  logger::Logger log;
};

}  // namespace

http::Handler RequestLogger(RequestLogConfig config) {
  auto st = std::make_shared<requestLogState>();
  st->skip.insert(config.SkipPaths.begin(), config.SkipPaths.end());
  st->log = std::move(config.Logger);

  return [st](http::Exchange& x) {
    // Skipped paths get no request ID, operation, request logger or log record.
    if (st->skip.contains(x.Path())) {
      x.Next();
      return;
    }

    const text::Time start = text::Time::Now();
    // Path and query are copied before Next runs the rest of the chain.
    const std::string path = x.Path();
    const std::string rawQuery = x.RawQuery();
    x.Set(std::string(KeyRequestStartTime), start);

    // A caller's ID is kept, otherwise a new one is made, and either way it is echoed in the
    // response header.
    std::string requestID(x.GetHeader("X-Request-ID"));
    if (requestID.empty()) requestID = NewRequestID();
    x.Set(std::string(KeyRequestID), requestID);
    x.Header("X-Request-ID", requestID);

    x.Set(std::string(KeyOperation), x.Method() + " " + path);

    // The child logger tags every record with request_id, and later steps read it through
    // GetRequestLogger.
    const logger::Logger reqLog = st->log.With({logger::String("request_id", requestID)});
    x.Set(std::string(KeyRequestLogger), reqLog);

    x.Next();

    logger::Fields fields{
        logger::String("method", x.Method()),
        logger::String("path", path),
        logger::Int("status", x.ResponseStatus()),
        logger::Duration("latency", text::Time::Now().tp - start.tp),
        logger::Int("response_size", x.ResponseSize()),
        logger::String("remote_addr", x.ClientIP()),
        logger::String("user_agent", x.UserAgent()),
    };
    if (!rawQuery.empty()) fields.push_back(logger::String("query", rawQuery));
    // A failure of ours is logged with its cause at error level, whichever step answered.
    if (x.ResponseStatus() >= 500) {
      // The cause stored under KeyServerError comes first; failing that, the last error recorded
      // on the exchange is used.
      if (const auto* cause = x.Get<errors::Error>(errors::KeyServerError)) fields.push_back(logger::Err(*cause));
      else if (!x.Errors().empty()) fields.push_back(logger::Err(x.Errors().back().err));
      reqLog.Error("Request failed", fields);
    }
    // Every logged request gets this record, so a failure produces both an error record and this
    // one.
    reqLog.Info("Request completed", std::move(fields));
  };
}

}  // namespace middleware
