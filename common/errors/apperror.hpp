// The HTTP layer's error record and the JSON envelopes of every answer.
//
//   return errors::NewNotFoundError("Server");                 // 404 "Server not found"
//   auto [status, body] = errors::EncodeErrorEnvelope(err);    // finds an AppError anywhere in err's chain
//   auto [status, body] = errors::EncodeSuccess(200, server);  // {"data":{...},"success":true}
//
// An AppError travels inside an errors::Error (errors::As<AppError> finds it), so layers
// may wrap it with their own prefix and the answer still uses its kind and message.
#pragma once

#include "common/errors/errors.hpp"
#include "common/json/json.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace errors {

// The kind of an AppError; decides the HTTP status.
using ErrorType = std::string;

inline const ErrorType ErrorTypeValidation = "validation_error";
inline const ErrorType ErrorTypeUnauthorized = "unauthorized";
inline const ErrorType ErrorTypeForbidden = "forbidden";
inline const ErrorType ErrorTypeNotFound = "not_found";
inline const ErrorType ErrorTypeConflict = "conflict";
inline const ErrorType ErrorTypeInternal = "internal_error";
inline const ErrorType ErrorTypeProtocol = "protocol_error";
inline const ErrorType ErrorTypeTimeout = "timeout";
inline const ErrorType ErrorTypeUnavailable = "service_unavailable";

// Kind -> HTTP status. Built on first use (thread-safe) and never changed afterwards.
const std::map<ErrorType, int, std::less<>>& HTTPStatusMap();
// The table's status for a kind; 500 for a kind not in the table.
int StatusForType(std::string_view type);

using FieldErrorMap = std::map<std::string, std::string>;

struct AppError {
  ErrorType Type{};
  std::string Message{};                       // shown to the caller
  std::optional<json::Value> Details{};        // extra data for the caller
  std::optional<FieldErrorMap> FieldErrors{};  // per-field validation messages
  std::optional<Error> Cause{};                // never shown by the error envelope
  std::string RequestID{};
  std::string TraceID{};

  // Message alone, or "Message: cause".
  std::string Text() const;
  const std::optional<Error>& Unwrap() const { return Cause; }
  int StatusCode() const { return StatusForType(Type); }
};

// A validation failure raised below the HTTP layer; its text is Message.
struct ValidationErr {
  std::string Message{};
  std::optional<FieldErrorMap> FieldErrors{};

  const std::string& Text() const { return Message; }
  const std::optional<FieldErrorMap>& Errors() const { return FieldErrors; }
  // Stores message under field (replacing an earlier one); chainable.
  ValidationErr& AddField(std::string field, std::string message);
};

// The error value carrying the record; the AppError's cause stays in the chain.
Error ToError(AppError rec);
Error ToError(ValidationErr rec);

Error NewValidationError(std::string message, std::optional<FieldErrorMap> fieldErrors = std::nullopt);
// Message "<resource> not found".
Error NewNotFoundError(std::string_view resource);
Error NewUnavailableError(std::string message);
Error NewInternalError(std::string message, std::optional<Error> cause = std::nullopt);

// Searches err and its wrapped causes, in order, for the first AppError.
// An absent error (std::nullopt) is handled like an error without an AppError.
ErrorType GetErrorType(const std::optional<Error>& err);  // "internal_error" when none
int GetStatusCode(const std::optional<Error>& err);       // 500 when none or unknown kind
std::optional<json::Value> GetErrorDetails(const std::optional<Error>& err);
// The AppError's field messages when it has them, else those of the first ValidationErr.
std::optional<FieldErrorMap> GetFieldErrors(const std::optional<Error>& err);

// ---- envelopes ----

// An answer ready to write: HTTP status and compact JSON body
// (content type "application/json; charset=utf-8").
using Encoded = std::pair<int, std::string>;

// The error envelope {"error":{...},"success":false}. An error holding no AppError is
// answered as "internal_error" with its full text as message. The cause is never shown.
Encoded EncodeErrorEnvelope(const Error& err);

// The success envelope {"data":...,"metadata":...,"success":true} from already-encoded
// JSON; "metadata" is left out when absent.
std::string EncodeSuccessRaw(std::string_view dataJSON, std::optional<std::string_view> metadataJSON = std::nullopt);

namespace detail {
template <class T>
struct IsStdOptional : std::false_type {};
template <class T>
struct IsStdOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsSmartPtr : std::false_type {};
template <class T>
struct IsSmartPtr<std::shared_ptr<T>> : std::true_type {};
template <class T, class D>
struct IsSmartPtr<std::unique_ptr<T, D>> : std::true_type {};

// Absent values (null pointers, empty optionals) encode as null.
template <class T>
std::string encodeData(const T& v) {
  if constexpr (std::is_pointer_v<T> || IsSmartPtr<T>::value) {
    return v ? json::Marshal(*v) : std::string("null");
  } else {
    return json::Marshal(v);
  }
}
template <class T>
bool isAbsent(const T& v) {
  if constexpr (std::is_pointer_v<T> || IsSmartPtr<T>::value) return v == nullptr;
  else if constexpr (IsStdOptional<T>::value) return !v.has_value();
  else return false;
}
}  // namespace detail

// The success envelope without metadata.
template <class T>
Encoded EncodeSuccess(int status, const T& data) {
  return {status, EncodeSuccessRaw(detail::encodeData(data))};
}

// The success envelope with metadata; an absent metadata value (empty optional, null
// pointer) leaves the member out.
template <class T, class M>
Encoded EncodeSuccess(int status, const T& data, const M& metadata) {
  if (detail::isAbsent(metadata)) return {status, EncodeSuccessRaw(detail::encodeData(data))};
  std::string meta = detail::encodeData(metadata);
  return {status, EncodeSuccessRaw(detail::encodeData(data), std::string_view(meta))};
}

// The error handler's envelope: {"success":false,"error":{...}} with the inner object's
// keys in ascending order.
struct ErrorResponse {
  bool Success = false;
  std::map<std::string, json::Value> Error;

  static constexpr auto jsonFields() {
    return std::make_tuple(json::Field("success", &ErrorResponse::Success),
                           json::Field("error", &ErrorResponse::Error));
  }
};

// What the error handler knows about the request besides the error.
struct ErrorResponseOptions {
  bool Debug = false;            // full error texts, details and the stack
  std::string DefaultMessage{};  // shown instead of the error's text when not in debug mode
  std::string RequestID{};
  std::string TraceID{};         // 32 hex digits of the active span; empty without a valid span
  std::string Operation{};       // "GET /v1/servers"
  std::string Stack{};           // the answering task's call stack; used only in debug mode
};

ErrorResponse NewErrorResponse(const Error& err, const ErrorResponseOptions& opts);
// The error handler's answer: the status is GetStatusCode(err).
Encoded EncodeErrorResponse(const Error& err, const ErrorResponseOptions& opts);

}  // namespace errors
