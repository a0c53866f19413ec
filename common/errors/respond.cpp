#include "common/errors/respond.hpp"

namespace errors {

void RespondError(http::Exchange& c, const std::optional<Error>& err) {
  if (!err) return;
  RespondEncoded(c, EncodeErrorEnvelope(*err));
}

void RespondEncoded(http::Exchange& c, const Encoded& answer) { c.JSON(answer.first, answer.second); }

}  // namespace errors
