// Writers of the two JSON envelopes over a request's exchange.
//
//   errors::RespondError(x, errors::NewNotFoundError("Server"));  // 404 {"error":{...},"success":false}
//   errors::RespondJSON(x, 200, server);                          // 200 {"data":{...},"success":true}
//   errors::RespondJSON(x, 200, servers, metadata);               // adds "metadata"
//
// Both only write the answer (status, "application/json; charset=utf-8", compact body);
// they neither abort the chain nor attach an error, so the error-handling middleware
// never answers a second time for them.
#pragma once

#include "common/errors/apperror.hpp"
#include "common/http/exchange.hpp"

#include <optional>

namespace errors {

// Where RespondError keeps the error behind an answer of status 500 or above, so that
// the request log can give its cause (the answer itself never carries it).
inline constexpr std::string_view KeyServerError = "server_error";

// Writes the error envelope for err; writes nothing when err is absent. For a status of
// 500 or above err is also kept on the exchange under KeyServerError.
void RespondError(http::Exchange& c, const std::optional<Error>& err);

// Writes an already-encoded answer (status and JSON body).
void RespondEncoded(http::Exchange& c, const Encoded& answer);

// Writes the success envelope; "data" is null for an absent value (null pointer, empty optional).
template <class T>
void RespondJSON(http::Exchange& c, int statusCode, const T& data) {
  RespondEncoded(c, EncodeSuccess(statusCode, data));
}

// As above with "metadata"; an absent metadata value leaves the member out.
template <class T, class M>
void RespondJSON(http::Exchange& c, int statusCode, const T& data, const M& metadata) {
  RespondEncoded(c, EncodeSuccess(statusCode, data, metadata));
}

}  // namespace errors
