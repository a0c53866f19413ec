/*
 * Maps error kinds to HTTP statuses, builds Error values carrying AppError or ValidationErr
 * records, and turns errors into JSON answers. The New helpers fill an AppError and pass it to
 * ToError, which keeps the text and, for AppError, the cause in the chain, and the Get readers
 * find the record again through As. Two encoders exist: EncodeErrorEnvelope writes a fixed key
 * order with a json::Writer, while NewErrorResponse fills a map that EncodeErrorResponse marshals,
 * adding request data from the options.
 */
#include "common/errors/apperror.hpp"

namespace errors {

const std::map<ErrorType, int, std::less<>>& HTTPStatusMap() {
  static const std::map<ErrorType, int, std::less<>> table = {
      {"validation_error", 400}, {"unauthorized", 401},  {"forbidden", 403},
      {"not_found", 404},        {"conflict", 409},      {"internal_error", 500},
      {"protocol_error", 500},   {"timeout", 504},       {"service_unavailable", 503},
  };
  return table;
}

int StatusForType(std::string_view type) {
  const auto& table = HTTPStatusMap();
  // The std::less<> comparator lets a string_view key be looked up without building a string; a
  // kind such as "teapot" is absent and gets 500.
  if (auto it = table.find(type); it != table.end()) return it->second;
  return 500;
}

std::string AppError::Text() const {
  if (!Cause) return Message;
  return Message + ": " + Cause->message();
}

ValidationErr& ValidationErr::AddField(std::string field, std::string message) {
  // AddField("name", "required") on a fresh record gives a one-entry map; a second call for "name"
  // replaces that message.
  if (!FieldErrors) FieldErrors.emplace();
  (*FieldErrors)[std::move(field)] = std::move(message);
  return *this;
}

Error ToError(AppError rec) {
  std::string text = rec.Text();
  std::vector<Error> causes;
  // Text already holds the cause's message, and the cause is also passed on so searches through
  // the chain still reach it.
  if (rec.Cause) causes.push_back(*rec.Cause);
  return Make(std::move(rec), std::move(text), std::move(causes));
}

Error ToError(ValidationErr rec) {
  std::string text = rec.Message;
  return Make(std::move(rec), std::move(text));
}

Error NewValidationError(std::string message, std::optional<FieldErrorMap> fieldErrors) {
  return ToError(AppError{.Type = ErrorTypeValidation, .Message = std::move(message), .FieldErrors = std::move(fieldErrors)});
}

Error NewNotFoundError(std::string_view resource) {
  return ToError(AppError{.Type = ErrorTypeNotFound, .Message = fmt::format("{} not found", resource)});
}

Error NewUnavailableError(std::string message) {
  return ToError(AppError{.Type = ErrorTypeUnavailable, .Message = std::move(message)});
}

Error NewInternalError(std::string message, std::optional<Error> cause) {
  return ToError(AppError{.Type = ErrorTypeInternal, .Message = std::move(message), .Cause = std::move(cause)});
}

ErrorType GetErrorType(const std::optional<Error>& err) {
  if (err) {
    if (const auto* app = As<AppError>(*err)) return app->Type;
  }
  return ErrorTypeInternal;
}

int GetStatusCode(const std::optional<Error>& err) {
  if (err) {
    if (const auto* app = As<AppError>(*err)) return app->StatusCode();
  }
  return 500;
}

std::optional<json::Value> GetErrorDetails(const std::optional<Error>& err) {
  if (err) {
    if (const auto* app = As<AppError>(*err)) return app->Details;
  }
  return std::nullopt;
}

std::optional<FieldErrorMap> GetFieldErrors(const std::optional<Error>& err) {
  if (!err) return std::nullopt;
  // An AppError without field errors does not end the search: a ValidationErr further down the
  // chain can still supply them.
  if (const auto* app = As<AppError>(*err); app != nullptr && app->FieldErrors) return app->FieldErrors;
  if (const auto* val = As<ValidationErr>(*err)) return val->FieldErrors;
  return std::nullopt;
}

namespace {

void writeFieldErrors(json::Writer& w, const FieldErrorMap& fields) {
  w.BeginObject();
  for (const auto& [k, v] : fields) {  // std::map: ascending byte order
    w.Key(k);
    w.String(v);
  }
  w.EndObject();
}

json::Value fieldErrorsValue(const FieldErrorMap& fields) {
  json::Object obj;
  for (const auto& [k, v] : fields) obj[k] = v;
  return obj;
}

}  // namespace

Encoded EncodeErrorEnvelope(const Error& err) {
  const AppError* app = As<AppError>(err);
  AppError fallback;
  if (app == nullptr) {
    // An error holding no AppError is answered as an internal error with its full text; a plain
    // "db down" gives status 500 and message "db down".
    fallback = AppError{.Type = ErrorTypeInternal, .Message = err.message(), .Cause = err};
    app = &fallback;
  }
  // Keys of the inner object in ascending byte order.
  json::Writer w;
  w.BeginObject();
  w.Key("error").BeginObject();
  if (app->Details) w.Key("details").Any(*app->Details);
  if (app->FieldErrors) {
    w.Key("field_errors");
    writeFieldErrors(w, *app->FieldErrors);
  }
  w.Key("message").String(app->Message);
  if (!app->RequestID.empty()) w.Key("request_id").String(app->RequestID);
  if (!app->TraceID.empty()) w.Key("trace_id").String(app->TraceID);
  w.Key("type").String(app->Type);
  w.EndObject();
  // Writing success after error keeps the outer keys in ascending order too.
  w.Key("success").Bool(false);
  w.EndObject();
  return {app->StatusCode(), w.take()};
}

std::string EncodeSuccessRaw(std::string_view dataJSON, std::optional<std::string_view> metadataJSON) {
  json::Writer w;
  w.BeginObject();
  w.Key("data").Raw(dataJSON);
  if (metadataJSON) w.Key("metadata").Raw(*metadataJSON);
  w.Key("success").Bool(true);
  w.EndObject();
  return w.take();
}

ErrorResponse NewErrorResponse(const Error& err, const ErrorResponseOptions& opts) {
  ErrorResponse resp;
  auto& inner = resp.Error;
  inner["type"] = GetErrorType(err);
  // Without a default message the error's own text is shown even outside debug mode.
  if (opts.Debug || opts.DefaultMessage.empty()) {
    inner["message"] = err.message();
  } else {
    inner["message"] = opts.DefaultMessage;
  }
  if (!opts.RequestID.empty()) inner["request_id"] = opts.RequestID;
  if (!opts.TraceID.empty()) inner["trace_id"] = opts.TraceID;
  if (!opts.Operation.empty()) inner["operation"] = opts.Operation;
  if (auto fields = GetFieldErrors(err)) inner["field_errors"] = fieldErrorsValue(*fields);
  // Details and the stack appear only in debug mode, while field errors are shown always.
  if (opts.Debug) {
    if (auto details = GetErrorDetails(err)) inner["details"] = *details;
    if (!opts.Stack.empty()) inner["stack"] = opts.Stack;
  }
  return resp;
}

Encoded EncodeErrorResponse(const Error& err, const ErrorResponseOptions& opts) {
  // The status comes only from an AppError in the chain, so a ValidationErr alone answers 500
  // while its field errors are still shown.
  return {GetStatusCode(err), json::Marshal(NewErrorResponse(err, opts))};
}

}  // namespace errors
