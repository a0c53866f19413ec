#include "common/errors/apperror.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// Builds an error carrying an AppError with only Type and Message set, so the status checks below
// see no field errors, details or cause.
errors::Error appErr(std::string type, std::string message) {
  errors::AppError rec;
  rec.Type = std::move(type);
  rec.Message = std::move(message);
  return errors::ToError(std::move(rec));
}

// Table-driven: each of the nine known kinds gives its listed status, while an unknown kind, the
// empty kind or a kind differing only in letter case gives 500, so kind matching is exact and
// case-sensitive.
TEST(AppErrorStatus, TableAndUnknownKinds) {
  struct Case {
    const char* type;
    int status;
  };
  const Case cases[] = {
      {"validation_error", 400}, {"unauthorized", 401},   {"forbidden", 403},
      {"not_found", 404},        {"conflict", 409},       {"internal_error", 500},
      {"protocol_error", 500},   {"timeout", 504},        {"service_unavailable", 503},
      {"teapot", 500},           {"", 500},               {"NOT_FOUND", 500},
  };
  // Pins the table at nine kinds, so adding a kind to the map must also add a case here.
  EXPECT_EQ(errors::HTTPStatusMap().size(), 9u);
  for (const auto& c : cases) {
    // Each case is checked four ways, by the direct lookup, the status of an error carrying the
    // record, the kind read back and the envelope's status, so the four paths cannot drift apart.
    EXPECT_EQ(errors::StatusForType(c.type), c.status) << c.type;
    auto err = appErr(c.type, "m");
    EXPECT_EQ(errors::GetStatusCode(err), c.status) << c.type;
    // An unknown kind such as "teapot" is read back as given rather than replaced by
    // internal_error; that default applies only when no AppError is found.
    EXPECT_EQ(errors::GetErrorType(err), c.type);
    EXPECT_EQ(errors::EncodeErrorEnvelope(err).first, c.status) << c.type;
  }
}

TEST(AppErrorText, MessageAndCause) {
  auto cause = errors::New("connection refused");
  auto withCause = errors::NewInternalError("Failed to list servers", cause);
  // With a cause the text becomes "message: cause text", the same shape Wrap produces.
  EXPECT_EQ(withCause.message(), "Failed to list servers: connection refused");
  EXPECT_TRUE(errors::Is(withCause, cause));  // the cause stays in the chain
  const auto* rec = errors::As<errors::AppError>(withCause);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Text(), "Failed to list servers: connection refused");
  // Unwrap gives an optional holding the very cause value, compared here by identity.
  ASSERT_TRUE(rec->Unwrap().has_value());
  EXPECT_EQ(*rec->Unwrap(), cause);

  EXPECT_EQ(errors::NewInternalError("Failed to list servers").message(), "Failed to list servers");
  // NewNotFoundError appends " not found" to the resource name and keeps its letter case as given.
  EXPECT_EQ(errors::NewNotFoundError("Server").message(), "Server not found");
  EXPECT_EQ(errors::NewNotFoundError("server").message(), "server not found");
  EXPECT_EQ(errors::GetStatusCode(errors::NewNotFoundError("Server")), 404);
  EXPECT_EQ(errors::GetStatusCode(errors::NewUnavailableError("down")), 503);
  EXPECT_EQ(errors::GetErrorType(errors::NewUnavailableError("down")), "service_unavailable");
  // The field map does not enter the text; only the message is shown.
  auto v = errors::NewValidationError("Validation failed", errors::FieldErrorMap{{"name", "Name is required"}});
  EXPECT_EQ(v.message(), "Validation failed");
  EXPECT_EQ(errors::GetStatusCode(v), 400);
}

// GetErrorType, GetStatusCode and EncodeErrorEnvelope search past plain wrapping layers for the
// first AppError in the chain.
TEST(AppErrorSearch, FindsRecordsThroughWrappedChains) {
  auto inner = errors::NewNotFoundError("Server");
  auto wrapped = errors::Errorf("failed to load server: {}", inner);
  auto twice = errors::Wrap("handler", wrapped);
  EXPECT_EQ(errors::GetErrorType(twice), "not_found");
  EXPECT_EQ(errors::GetStatusCode(twice), 404);
  // The envelope takes the record's own message, not the full wrapped text "handler: failed to
  // load server: Server not found".
  auto [status, body] = errors::EncodeErrorEnvelope(twice);
  EXPECT_EQ(status, 404);
  EXPECT_EQ(body, R"({"error":{"message":"Server not found","type":"not_found"},"success":false})");

  // The outer AppError is met first and decides; its cause is never shown.
  auto nested = errors::ToError(errors::AppError{.Type = "conflict", .Message = "outer", .Cause = inner});
  EXPECT_EQ(errors::GetStatusCode(nested), 409);
  // Neither the cause's "Server not found" text nor its 404 reaches the body.
  EXPECT_EQ(errors::EncodeErrorEnvelope(nested).second,
            R"({"error":{"message":"outer","type":"conflict"},"success":false})");

  // Absent errors and plain errors.
  EXPECT_EQ(errors::GetErrorType(std::nullopt), "internal_error");
  // An absent error reads as internal with status 500, and details and field errors are simply
  // absent.
  EXPECT_EQ(errors::GetStatusCode(std::nullopt), 500);
  EXPECT_FALSE(errors::GetErrorDetails(std::nullopt).has_value());
  EXPECT_FALSE(errors::GetFieldErrors(std::nullopt).has_value());
  auto plain = errors::New("boom");
  // A chain without any AppError is treated like an absent one for kind and status.
  EXPECT_EQ(errors::GetErrorType(plain), "internal_error");
  EXPECT_EQ(errors::GetStatusCode(plain), 500);
  EXPECT_FALSE(errors::GetErrorDetails(plain).has_value());
  EXPECT_FALSE(errors::GetFieldErrors(plain).has_value());
}

// Details and field errors are found through wrapping too; field errors may come from a
// ValidationErr as well as from an AppError.
TEST(AppErrorSearch, DetailsAndFieldErrors) {
  errors::AppError withDetails{.Type = "conflict", .Message = "m"};
  withDetails.Details = json::Value{{"b", 1}, {"a", "x"}};
  auto d = errors::GetErrorDetails(errors::Wrap("ctx", errors::ToError(withDetails)));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, (json::Value{{"b", 1}, {"a", "x"}}));

  errors::ValidationErr val{.Message = "bad input"};
  // AddField returns the record so calls chain; a repeated name replaces its earlier message, so
  // "a" ends as "replaced" while "b" keeps "second".
  val.AddField("a", "first").AddField("b", "second").AddField("a", "replaced");
  EXPECT_EQ(val.Errors(), (errors::FieldErrorMap{{"a", "replaced"}, {"b", "second"}}));
  auto valErr = errors::ToError(val);
  EXPECT_EQ(valErr.message(), "bad input");

  // An AppError without field messages wrapping a ValidationErr: the ValidationErr's map.
  auto chain = errors::NewInternalError("Failed", valErr);
  EXPECT_EQ(errors::GetFieldErrors(chain), val.FieldErrors);
  // An AppError with its own field messages wins.
  auto own = errors::NewValidationError("Validation failed", errors::FieldErrorMap{{"name", "Name is required"}});
  // Errorf keeps both errors as causes in argument order, so the depth-first search meets own's
  // record before valErr.
  auto both = errors::Errorf("{} / {}", own, valErr);
  EXPECT_EQ(errors::GetFieldErrors(both), (errors::FieldErrorMap{{"name", "Name is required"}}));
  // A ValidationErr without fields gives none.
  EXPECT_FALSE(errors::GetFieldErrors(errors::ToError(errors::ValidationErr{.Message = "x"})).has_value());
  EXPECT_EQ(errors::GetErrorType(valErr), "internal_error");  // a ValidationErr is not an AppError
}

// Each case pins the exact body: optional members appear only when set, an empty field map still
// appears as {}, and Cause never appears.
TEST(AppErrorEnvelope, ErrorEnvelopeForms) {
  errors::AppError full{.Type = "validation_error", .Message = "Validation failed"};
  // Given out of order; the body lists name before protocol_version because members are written in
  // sorted key order.
  full.FieldErrors = errors::FieldErrorMap{{"protocol_version", "Protocol version is required"}, {"name", "Name is required"}};
  full.Details = json::Value{{"limit", 5}, {"hint", "a<b"}};
  full.RequestID = "req-1";
  full.TraceID = "0af7651916cd43dd8448eb211c80319c";
  // The text "secret cause" must stay out of the body of the case that sets every member.
  full.Cause = errors::New("secret cause");

  errors::AppError unknownKind{.Type = "teapot", .Message = "short & stout"};

  struct Case {
    const char* name;
    errors::Error err;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"not found", errors::NewNotFoundError("Server"), 404,
       R"({"error":{"message":"Server not found","type":"not_found"},"success":false})"},
      {"validation with fields",
       errors::NewValidationError("Validation failed", errors::FieldErrorMap{{"name", "Name is required"}}), 400,
       R"({"error":{"field_errors":{"name":"Name is required"},"message":"Validation failed","type":"validation_error"},"success":false})"},
      {"validation with empty field map", errors::NewValidationError("Invalid", errors::FieldErrorMap{}), 400,
       R"({"error":{"field_errors":{},"message":"Invalid","type":"validation_error"},"success":false})"},
      {"every member, cause hidden", errors::ToError(full), 400,
       R"({"error":{"details":{"hint":"a\u003cb","limit":5},"field_errors":{"name":"Name is required",)"
       R"("protocol_version":"Protocol version is required"},"message":"Validation failed","request_id":"req-1",)"
       R"("trace_id":"0af7651916cd43dd8448eb211c80319c","type":"validation_error"},"success":false})"},
      {"internal error hides its cause", errors::NewInternalError("Failed to publish server", errors::New("db down")),
       500, R"({"error":{"message":"Failed to publish server","type":"internal_error"},"success":false})"},
      {"plain error shows its full text", errors::Wrap("failed to read", errors::New("<eof>")), 500,
       R"({"error":{"message":"failed to read: \u003ceof\u003e","type":"internal_error"},"success":false})"},
      {"unknown kind kept", errors::ToError(unknownKind), 500,
       R"({"error":{"message":"short \u0026 stout","type":"teapot"},"success":false})"},
  };
  for (const auto& c : cases) {
    auto [status, body] = errors::EncodeErrorEnvelope(c.err);
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(body, c.body) << c.name;
  }
}

// Serialisable through jsonFields, which binds the Name member to the JSON key "name".
struct Item {
  std::string Name;
  static constexpr auto jsonFields() { return std::make_tuple(json::Field("name", &Item::Name)); }
};
struct Meta {
  int64_t Total = 0;
  static constexpr auto jsonFields() { return std::make_tuple(json::Field("total", &Meta::Total)); }
};

// Success envelope: data is the record, null for a null pointer or an empty optional, and metadata
// is added only when a value is present.
TEST(AppErrorEnvelope, SuccessEnvelopeForms) {
  struct Case {
    const char* name;
    errors::Encoded got;
    int status;
    std::string body;
  };
  const Item item{"a<b"};
  // A typed null pointer, to reach the pointer form of EncodeSuccess with nothing to point at.
  const Item* nullItem = nullptr;
  const std::vector<Item> noItems;
  const Case cases[] = {
      {"record without metadata", errors::EncodeSuccess(200, item), 200, R"({"data":{"name":"a\u003cb"},"success":true})"},
      {"record through pointer", errors::EncodeSuccess(201, &item), 201, R"({"data":{"name":"a\u003cb"},"success":true})"},
      {"absent record", errors::EncodeSuccess(200, nullItem), 200, R"({"data":null,"success":true})"},
      {"absent optional", errors::EncodeSuccess(200, std::optional<Item>{}), 200, R"({"data":null,"success":true})"},
      {"empty list with metadata", errors::EncodeSuccess(200, noItems, Meta{0}), 200,
       R"({"data":[],"metadata":{"total":0},"success":true})"},
      {"absent metadata", errors::EncodeSuccess(200, noItems, std::optional<Meta>{}), 200,
       R"({"data":[],"success":true})"},
      {"map data sorted", errors::EncodeSuccess(200, std::map<std::string, std::string>{{"message", "done"}, {"id", "x"}}),
       200, R"({"data":{"id":"x","message":"done"},"success":true})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.first, c.status) << c.name;
    EXPECT_EQ(c.got.second, c.body) << c.name;
  }
  // EncodeSuccessRaw takes data and metadata that are already JSON text and returns only the body,
  // with no status.
  EXPECT_EQ(errors::EncodeSuccessRaw("1", "{}"), R"({"data":1,"metadata":{},"success":true})");
}

// EncodeErrorResponse writes "success" before "error"; with Debug on, the message is the full
// chain text and stack and details are added.
TEST(AppErrorEnvelope, ErrorHandlerResponse) {
  errors::AppError rec{.Type = "validation_error", .Message = "Validation failed"};
  rec.FieldErrors = errors::FieldErrorMap{{"name", "Name is required"}};
  rec.Details = json::Value{{"n", 2}};
  auto err = errors::Wrap("request failed", errors::ToError(rec));

  errors::ErrorResponseOptions debug{.Debug = true,
                                     .DefaultMessage = "Something went wrong",
                                     .RequestID = "rid",
                                     .TraceID = "0af7651916cd43dd8448eb211c80319c",
                                     .Operation = "POST /v1/servers",
                                     .Stack = "#0 main"};
  // Status 400 comes from the wrapped record; the message is the wrapped text "request failed:
  // Validation failed" because Debug is on.
  auto [status, body] = errors::EncodeErrorResponse(err, debug);
  EXPECT_EQ(status, 400);
  EXPECT_EQ(body,
            R"({"success":false,"error":{"details":{"n":2},"field_errors":{"name":"Name is required"},)"
            R"("message":"request failed: Validation failed","operation":"POST /v1/servers","request_id":"rid",)"
            R"("stack":"#0 main","trace_id":"0af7651916cd43dd8448eb211c80319c","type":"validation_error"}})");

  // With Debug off the message becomes DefaultMessage and details and stack drop out, while field
  // errors, operation and both ids stay.
  errors::ErrorResponseOptions prod = debug;
  prod.Debug = false;
  EXPECT_EQ(errors::EncodeErrorResponse(err, prod).second,
            R"({"success":false,"error":{"field_errors":{"name":"Name is required"},"message":"Something went wrong",)"
            R"("operation":"POST /v1/servers","request_id":"rid","trace_id":"0af7651916cd43dd8448eb211c80319c",)"
            R"("type":"validation_error"}})");

  // No default message, nothing known about the request, a plain error.
  auto [plainStatus, plainBody] = errors::EncodeErrorResponse(errors::New("boom"), errors::ErrorResponseOptions{});
  // With default options and no DefaultMessage, the plain error's own text is the message and its
  // kind is internal_error.
  EXPECT_EQ(plainStatus, 500);
  EXPECT_EQ(plainBody, R"({"success":false,"error":{"message":"boom","type":"internal_error"}})");

  // Debug on without a stack or details leaves both out.
  errors::ErrorResponseOptions bare{.Debug = true};
  // Operation, request id and trace id are also left out when their options are empty.
  EXPECT_EQ(errors::EncodeErrorResponse(errors::NewNotFoundError("Server"), bare).second,
            R"({"success":false,"error":{"message":"Server not found","type":"not_found"}})");
}

}  // namespace
