/*
 * Sends error answers and already-encoded answers as JSON on an exchange, keeping the error behind
 * a server-side status for the request log.
 */
#include "common/errors/respond.hpp"

namespace errors {

void RespondError(http::Exchange& c, const std::optional<Error>& err) {
  if (!err) return;
  auto answer = EncodeErrorEnvelope(*err);
  if (answer.first >= 500) c.Set(std::string(KeyServerError), *err);
  RespondEncoded(c, answer);
}

void RespondEncoded(http::Exchange& c, const Encoded& answer) { c.JSON(answer.first, answer.second); }

}  // namespace errors
