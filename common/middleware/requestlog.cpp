// The request log step and the per-request entries it leaves.
#include "common/errors/respond.hpp"
#include "common/middleware/middleware.hpp"

#include "common/text/text.hpp"

#include <fmt/format.h>

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <unordered_set>

namespace middleware {

std::string NewRequestID() {
  std::array<uint8_t, 16> b{};
  size_t got = 0;
  while (got < b.size()) {
    ssize_t n = getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The kernel's generator is always there on the systems we run on; an id that is
      // not random would silently collide, so stop rather than go on without one.
      std::abort();
    }
    got += static_cast<size_t>(n);
  }
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                     b[15]);
}

const logger::Logger* GetRequestLogger(const http::Exchange& x) { return x.Get<logger::Logger>(KeyRequestLogger); }

std::string GetRequestID(const http::Exchange& x) {
  const auto* v = x.Get<std::string>(KeyRequestID);
  return v ? *v : std::string{};
}

std::string GetOperation(const http::Exchange& x) {
  const auto* v = x.Get<std::string>(KeyOperation);
  return v ? *v : std::string{};
}

namespace {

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
    if (st->skip.contains(x.Path())) {
      x.Next();
      return;
    }

    const text::Time start = text::Time::Now();
    const std::string path = x.Path();
    const std::string rawQuery = x.RawQuery();
    x.Set(std::string(KeyRequestStartTime), start);

    std::string requestID(x.GetHeader("X-Request-ID"));
    if (requestID.empty()) requestID = NewRequestID();
    x.Set(std::string(KeyRequestID), requestID);
    x.Header("X-Request-ID", requestID);

    x.Set(std::string(KeyOperation), x.Method() + " " + path);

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
      if (const auto* cause = x.Get<errors::Error>(errors::KeyServerError)) fields.push_back(logger::Err(*cause));
      else if (!x.Errors().empty()) fields.push_back(logger::Err(x.Errors().back().err));
      reqLog.Error("Request failed", fields);
    }
    reqLog.Info("Request completed", std::move(fields));
  };
}

}  // namespace middleware
