// The global request middleware: CORS, security headers, recovery, request log and the
// error handler (the rate limiter is in ratelimit.hpp, authentication in auth.hpp).
//
//   router.Use(middleware::CORS(cfg.Cors));
//   router.Use(middleware::SecurityHeaders({.StrictCSP = true}));
//   router.Use(middleware::Recovery({}));
//   router.Use(middleware::NewRateLimiter(cfg.RateLimit, log)->Middleware());
//   router.Use(middleware::RequestLogger({.SkipPaths = {"/health"}, .Logger = log}));
//   router.Use(middleware::ErrorHandler({.Debug = cfg.Debug, .Logger = log}));
//
// Each constructor fixes its settings once; the returned handlers keep no mutable state
// and run on any number of request threads at once.
//
// Recovery and the error handler work as a pair although recovery stands first: the
// error handler registers itself in the request's store on the way in, and when a C++
// exception escapes a later handler, recovery attaches an internal error and has the
// error handler answer it (500, "An unexpected error occurred: <what>"). Faults that are
// not exceptions (a null dereference, an integer division by zero) are signals in C++
// and cannot be recovered from here.
#pragma once

#include "common/config/sections.hpp"
#include "common/errors/errors.hpp"
#include "common/http/exchange.hpp"
#include "common/logger/logger.hpp"

#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace middleware {

using CORSConfig = common::config::CORSConfig;

// The lists and max age that replace empty (or non-positive) settings.
CORSConfig DefaultCORSConfig();

// Answers preflights ("OPTIONS") itself with 200 and an empty body; sets the CORS
// headers on every other answer.
http::Handler CORS(CORSConfig config);

struct SecurityConfig {
  bool StrictCSP = false;
  bool AllowOAuth = false;
};

// The policy for the API document's UI ("/swagger/..."), which loads its web fonts from
// a public font service.
inline constexpr std::string_view SwaggerContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline' https://fonts.googleapis.com; "
    "font-src 'self' https://fonts.gstatic.com; script-src 'self' 'unsafe-inline'; img-src 'self' data:";

http::Handler SecurityHeaders(SecurityConfig config);

struct RecoveryConfig {
  // Treat a broken connection (EPIPE, ECONNRESET) as the client having gone: attach
  // "broken pipe" and answer nothing.
  bool HandleBrokenPipe = false;
  // Called first with the escaped exception; returning true means it has been dealt with.
  std::function<bool(http::Exchange&, std::exception_ptr)> CustomRecoveryHandler;
};

http::Handler Recovery(RecoveryConfig config);

struct RequestLogConfig {
  // Exact request paths that get no request id and no log line.
  std::vector<std::string> SkipPaths;
  logger::Logger Logger;
};

// Keeps or makes the request id ("X-Request-ID"), stores the per-request entries below
// and logs "Request completed".
http::Handler RequestLogger(RequestLogConfig config);

struct ErrorHandlerConfig {
  // Full error texts, details and the call stack in answers.
  bool Debug = false;
  // Shown instead of the error's text outside debug mode, when not empty.
  std::string DefaultMessage;
  // Called with the first attached error; returning true means it has answered.
  std::function<bool(http::Exchange&, const errors::Error&)> CustomErrorHandler;
  logger::Logger Logger;
};

// Answers the first error attached to the request with the error handler's envelope
// {"success":false,"error":{...}}. An answer already written by a later handler is left
// as it is (the error is still logged): appending a second body would corrupt it.
http::Handler ErrorHandler(ErrorHandlerConfig config);

// ---- per-request entries ----

inline constexpr std::string_view KeyRequestStartTime = "request_start_time";  // text::Time, UTC
inline constexpr std::string_view KeyRequestID = "request_id";                 // std::string
inline constexpr std::string_view KeyOperation = "operation";                  // std::string "GET /v1/servers"
inline constexpr std::string_view KeyRequestLogger = "request_logger";         // logger::Logger

// The request logger (the service logger with "request_id" bound), or null.
const logger::Logger* GetRequestLogger(const http::Exchange& x);
// The stored text, or empty text.
std::string GetRequestID(const http::Exchange& x);
std::string GetOperation(const http::Exchange& x);

// A new random (version 4) UUID in canonical lower-case text.
std::string NewRequestID();

}  // namespace middleware
