// Helpers shared by the endpoint files of this module (and their tests); not part of
// the module's interface.
#pragma once

#include "common/errors/errors.hpp"
#include "common/http/exchange.hpp"
#include "common/json/json.hpp"
#include "common/logger/logger.hpp"
#include "registry/model/uuid.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace handler::detail {

// Nesting accepted in request bodies and outside answers; deeper documents are refused
// rather than risking the stack on a hostile one.
inline constexpr int kMaxJSONDepth = 64;

// Parses the first JSON value of body and ignores whatever follows it, as a streaming
// decoder does. Fails on an empty body, a syntax error or a value cut short.
errors::Result<json::Value> decodeFirstValue(std::string_view body);

// A body string (or key) holds U+0000, which PostgreSQL text cannot store.
extern const errors::Error ErrNULCharacter;  // "string contains U+0000"

// Refuses what a body may parse into but must not be stored: a number that does not fit
// a double (1e999 parses as infinity, which would be written back as null) and a string
// or key holding U+0000 (ErrNULCharacter; nulAt, when given, receives where: "name",
// "packages[0].registry_name").
errors::Status checkBodyValue(const json::Value& v, std::string* nulAt = nullptr);

// Decodes the first JSON value of body into a record (keys matched exactly, then without
// regard to case; unknown keys ignored). See checkBodyValue for what is refused besides
// malformed JSON and type mismatches.
template <class T>
errors::Result<T> decodeBody(std::string_view body, std::string* nulAt = nullptr) {
  auto v = decodeFirstValue(body);
  if (!v) return errors::Fail(v.error());
  if (auto st = checkBodyValue(*v, nulAt); !st) return errors::Fail(st.error());
  T out{};
  if (auto st = json::Read(*v, out); !st) return errors::Fail(st.error());
  return out;
}

// Writes {"error":message} with status: the bare refusal of the secret-template endpoints.
void respondBareError(http::Exchange& c, int status, std::string_view message);

// ---- failed service calls ----

// A route's own words for the answer to a failed service call.
struct FailureTexts {
  // The message of the 500 answer. The failure stays its cause: the request log gives
  // it, the answer never does.
  std::string failed;
  // The resource a NotFound failure names: 404 "<resource> not found". Empty: the route
  // answers a missing entry like any other failure.
  std::string resource{};
};

// The one place where the kind of a service failure (service::KindOf) becomes an answer,
// returned as the AppError to answer with:
//   NotFound, with a resource named   404 not_found "<resource> not found"
//   every other kind                  500 internal_error texts.failed, caused by err
// The service's refusals (Invalid, Conflict) and an unavailable store are answered 500
// as well: the routes' clients have never been given another status for them.
errors::Error failureAnswer(const errors::Error& err, const FailureTexts& texts);

// Writes failureAnswer(err, texts) as the error envelope (errors::RespondError).
void respondFailure(http::Exchange& c, const errors::Error& err, const FailureTexts& texts);

// Writes failureAnswer(err, texts) bare, {"error":message} with its status, as the
// secret-template endpoints answer. Like respondBareError it keeps no cause on the
// exchange: those endpoints log their failures themselves.
void respondBareFailure(http::Exchange& c, const errors::Error& err, const FailureTexts& texts);

// ---- the "serverId" path parameter ----

// The "serverId" parameter is empty (the routes always give one; a direct call may not).
extern const errors::Error ErrServerIDMissing;  // "server ID is required"

// "serverId" as a UUID. A parameter that does not parse fails with the parser's error,
// whose text some routes show; an empty one with an error of the same text that also
// holds ErrServerIDMissing, for the routes that answer it in words of their own.
errors::Result<model::UUID> serverIDParam(const http::Exchange& c);

// Validates the outside registry's base URL and builds the server-list URL:
// scheme://host[:port]<path ending in "/">servers?limit=N[&search=...]. Refusals are
// returned as the AppError to answer; the ones the search logs are logged to log.
errors::Result<std::string> buildRegistrySearchURL(std::string_view registryURL, std::string_view search, int64_t limit,
                                                   const logger::Logger& log);

}  // namespace handler::detail
