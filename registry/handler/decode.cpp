/*
 * Checks and decodes JSON request bodies and writes bare error answers. decodeFirstValue parses
 * only the first complete value of a body with a parser bounded to kMaxJSONDepth, and turns a
 * cut-short or blank body into a short message. checkBodyValue then walks the parsed tree and
 * refuses a non-finite number or any string or key holding U+0000; for a NUL it reports the dotted
 * path of the first one found. respondBareError writes {"error": message} with the given status.
 */
#include "registry/handler/internal.hpp"

#include "common/json/json.hpp"

#include <cmath>
#include <limits>

namespace handler::detail {

const errors::Error ErrNULCharacter = errors::New("string contains U+0000");

namespace {

bool hasNUL(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Depth is bounded by the parser (kMaxJSONDepth), so recursion is safe here.
errors::Status walk(const json::Value& v, std::string& path, std::string* nulAt) {
  // Stores the path in *nulAt only when the caller passed somewhere to put it; an empty path, a
  // NUL in a top-level string, is named "(body)" in the message.
  auto nul = [&](const std::string& where) {
    if (nulAt) *nulAt = where;
    return errors::Fail(errors::Error::make("string contains U+0000 at " + (where.empty() ? std::string("(body)") : where),
                                            {ErrNULCharacter}));
  };
  switch (v.kind()) {
    case boost::json::kind::double_:
      if (!std::isfinite(v.get_double())) return errors::Fail(errors::New("json: number out of range"));
      return {};
    case boost::json::kind::string:
      if (hasNUL(v.get_string())) return nul(path);
      return {};
    case boost::json::kind::array: {
      const auto& a = v.get_array();
      for (std::size_t i = 0; i < a.size(); ++i) {
        std::size_t mark = path.size();
        path += "[" + std::to_string(i) + "]";
        auto st = walk(a[i], path, nulAt);
        path.resize(mark);
        if (!st) return st;
      }
      return {};
    }
    case boost::json::kind::object:
      for (const auto& kv : v.get_object()) {
        std::size_t mark = path.size();
        if (!path.empty()) path += ".";
        path += std::string(kv.key());
        // The key joins the path before the check, so the reported path ends with the offending
        // key; the path is cut back before returning.
        if (hasNUL(kv.key())) {
          auto st = nul(path);
          path.resize(mark);
          return st;
        }
        auto st = walk(kv.value(), path, nulAt);
        path.resize(mark);
        if (!st) return st;
      }
      return {};
    default:
      return {};
  }
}

}  // namespace

errors::Status checkBodyValue(const json::Value& v, std::string* nulAt) {
  std::string path;
  return walk(v, path, nulAt);
}

errors::Result<json::Value> decodeFirstValue(std::string_view body) {
  json::StreamParser p(kMaxJSONDepth);
  boost::system::error_code ec;
  // WriteSome stops at the end of the first complete value; the rest is never looked at.
  p.WriteSome(body, ec);
  // Finish runs only when the first write raised no error yet left the value unfinished, so that a
  // body cut short ends as an error rather than as a returned value.
  if (!ec && !p.Done()) p.Finish(ec);
  if (ec) {
    // These two codes become "empty request body" when the body holds only spaces, tabs and line
    // breaks, otherwise "unexpected end of JSON input"; any other code keeps the parser's own
    // message.
    if (ec == boost::json::error::incomplete || ec == boost::json::error::extra_data) {
      bool blank = body.find_first_not_of(" \t\r\n") == std::string_view::npos;
      return errors::Fail(errors::New(blank ? "empty request body" : "unexpected end of JSON input"));
    }
    return errors::Fail(errors::New("invalid JSON: " + ec.message()));
  }
  return p.Release();
}

// Unlike the envelope answers, the body carries only the error field, with no type and no success
// flag.
void respondBareError(http::Exchange& c, int status, std::string_view message) {
  json::Writer w;
  w.BeginObject().Key("error").String(message).EndObject();
  c.JSON(status, w.str());
}

}  // namespace handler::detail
