// The bytes of an answer's head (internal to common/http): the status line and header
// block of a handler's answer, and the whole of the answers the server makes itself
// (400, 413, 431, 503). No I/O here: the session writes what these produce.
#pragma once

#include "common/http/exchange.hpp"

#include <string>
#include <string_view>

namespace http::detail {

// The error envelope of the server's own JSON answers:
// {"success":false,"error":{"type":type,"message":message}}.
std::string errorEnvelope(std::string_view type, std::string_view message);

// The current time as an RFC 7231 IMF-fixdate, independent of the C locale; valid until
// the calling thread asks again.
std::string_view httpDate();

// Writes the head of x's answer into out (cleared first): its status line, the handler's
// headers (names that are not tokens dropped, values cleaned of line breaks, framing
// headers replaced by the server's own), Date unless the handler set one, Content-Length
// and Connection. A handler's "Connection: close" clears keepAlive. Returns the body to
// write after the head: empty for HEAD and for statuses that carry none.
std::string_view writeAnswerHead(std::string& out, const Exchange& x, bool& keepAlive);

// Writes a whole answer made by the server, after which the connection closes.
void writeServerAnswer(std::string& out, int code, std::string_view contentType, std::string_view body);

}  // namespace http::detail
