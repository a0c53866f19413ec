// Answers shared by the endpoints: a failed service call by its kind, and the parsing of
// the entry identifier in the path.
#include "common/errors/apperror.hpp"
#include "common/errors/respond.hpp"
#include "registry/handler/internal.hpp"
#include "registry/service/kind.hpp"

namespace handler::detail {

// Chained under a parse failure by serverIDParam when the path parameter is absent or empty, so
// callers can tell "missing" from "malformed" with errors::Is.
const errors::Error ErrServerIDMissing = errors::New("server ID is required");

// Only a NotFound kind with a non-empty texts.resource becomes a 404 naming the resource, e.g.
// "Server not found"; every other kind, and NotFound when no resource is named, becomes an
// internal error whose message is texts.failed and which keeps err in its chain as the cause.
errors::Error failureAnswer(const errors::Error& err, const FailureTexts& texts) {
  switch (service::KindOf(err)) {
    case service::ErrorKind::NotFound:
      if (!texts.resource.empty()) return errors::NewNotFoundError(texts.resource);
      break;
    case service::ErrorKind::Invalid:
    case service::ErrorKind::Conflict:
    case service::ErrorKind::Unavailable:
    case service::ErrorKind::Internal:
      break;
  }
  return errors::NewInternalError(texts.failed, err);
}

void respondFailure(http::Exchange& c, const errors::Error& err, const FailureTexts& texts) {
  errors::RespondError(c, failureAnswer(err, texts));
}

void respondBareFailure(http::Exchange& c, const errors::Error& err, const FailureTexts& texts) {
  auto answer = failureAnswer(err, texts);
  // Both answers failureAnswer builds are app errors, so status and message come from there; the
  // cause is not passed on, so the bare answer keeps nothing for the request log.
  const auto* app = errors::As<errors::AppError>(answer);
  respondBareError(c, app->StatusCode(), app->Message);
}

errors::Result<model::UUID> serverIDParam(const http::Exchange& c) {
  std::string_view text = c.Param("serverId");
  auto id = model::ParseUUID(text);
  // A parsed id, or a present but malformed text, is returned as the parse result. Only an empty
  // parameter reaches the last line, e.g. "/s" gives "invalid UUID length: 0" with
  // ErrServerIDMissing added to the chain.
  if (id || !text.empty()) return id;
  return errors::Fail(errors::Error::make(id.error().message(), {id.error(), ErrServerIDMissing}));
}

}  // namespace handler::detail
