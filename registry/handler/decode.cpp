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

}  // namespace handler::detail
