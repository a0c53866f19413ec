#include "registry/handler/internal.hpp"

#include <boost/json/stream_parser.hpp>

#include <limits>

namespace handler::detail {

errors::Result<json::Value> decodeFirstValue(std::string_view body) {
  boost::json::parse_options opts;
  opts.max_depth = kMaxJSONDepth;
  boost::json::stream_parser p({}, opts);
  boost::system::error_code ec;
  // write_some stops at the end of the first complete value; the rest is never looked at.
  p.write_some(body.data(), body.size(), ec);
  if (!ec && !p.done()) p.finish(ec);
  if (ec) {
    if (ec == boost::json::error::incomplete || ec == boost::json::error::extra_data) {
      bool blank = body.find_first_not_of(" \t\r\n") == std::string_view::npos;
      return errors::Fail(errors::New(blank ? "empty request body" : "unexpected end of JSON input"));
    }
    return errors::Fail(errors::New("invalid JSON: " + ec.message()));
  }
  return p.release();
}

void respondBareError(http::Exchange& c, int status, std::string_view message) {
  json::Writer w;
  w.BeginObject().Key("error").String(message).EndObject();
  c.JSON(status, w.str());
}

bool parseInt64(std::string_view text, int64_t& out) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return false;
  // Accumulate as a negative number so that the minimum value fits.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t acc = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return false;
    int d = ch - '0';
    if (acc < (kMin + d) / 10) return false;
    acc = acc * 10 - d;
  }
  if (!negative) {
    if (acc == kMin) return false;
    acc = -acc;
  }
  out = acc;
  return true;
}

}  // namespace handler::detail
