// The answer's head: status line and header block of a handler's answer, and the whole
// of the server's own answers. Pure text work, no I/O and no Asio.
#include "common/http/response_writer.hpp"

#include "common/json/json.hpp"

#include <boost/beast/core/string.hpp>
#include <fmt/format.h>

#include <charconv>
#include <ctime>

namespace http::detail {

namespace {

bool isTokenChar(char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool validHeaderName(std::string_view n) {
  if (n.empty()) return false;
  for (char c : n) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

// Appends a header value. Line breaks would let it forge further headers: they become
// blanks; NULs are dropped; blanks and tabs at either end are trimmed.
void appendHeaderValue(std::string& out, std::string_view v) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0'; };
  size_t b = 0, e = v.size();
  while (b < e && blank(v[b])) ++b;
  while (e > b && blank(v[e - 1])) --e;
  size_t clean = b;
  while (clean < e && v[clean] != '\r' && v[clean] != '\n' && v[clean] != '\0') ++clean;
  out.append(v.data() + b, clean - b);
  for (size_t i = clean; i < e; ++i) {
    char c = v[i];
    if (c == '\r' || c == '\n') out += ' ';
    else if (c != '\0') out += c;
  }
}

// Writes an answer's head into out (cleared first): the status line, then one
// "Name: value" line per field() call in call order, then end() closes the block.
class ResponseHead {
 public:
  ResponseHead(std::string& out, bool http10, int code) : out_(out) {
    out_.clear();
    out_ += http10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    number(code);
    out_ += ' ';
    if (auto reason = StatusText(code); !reason.empty()) {
      out_ += reason;
    } else {
      out_ += "status code ";
      number(code);
    }
    out_ += "\r\n";
  }
  void field(std::string_view name, std::string_view value) {
    out_ += name;
    out_ += ": ";
    appendHeaderValue(out_, value);
    out_ += "\r\n";
  }
  void contentLength(size_t n) {
    out_ += "Content-Length: ";
    number(n);
    out_ += "\r\n";
  }
  // Connection: HTTP/1.1 is persistent unless it says close; HTTP/1.0 only when it says keep-alive.
  void connection(bool http10, bool keepAlive) {
    if (http10 && keepAlive) out_ += "Connection: keep-alive\r\n";
    if (!http10 && !keepAlive) out_ += "Connection: close\r\n";
  }
  void end() { out_ += "\r\n"; }

 private:
  template <typename T>
  void number(T n) {
    char digits[24];
    auto r = std::to_chars(digits, digits + sizeof digits, n);
    out_.append(digits, r.ptr);
  }

  std::string& out_;
};

}  // namespace

std::string errorEnvelope(std::string_view type, std::string_view message) {
  json::Writer w;
  w.BeginObject();
  w.Key("success").Bool(false);
  w.Key("error").BeginObject();
  w.Key("type").String(type);
  w.Key("message").String(message);
  w.EndObject();
  w.EndObject();
  return w.take();
}

// RFC 7231 IMF-fixdate, independent of the C locale. Made once a second per thread:
// formatting it (and gmtime's lock) cost more than the rest of a /health answer's head.
std::string_view httpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t made = -1;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != made) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    text = fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                       tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    made = now;
  }
  return text;
}

std::string_view writeAnswerHead(std::string& out, const Exchange& x, bool& keepAlive) {
  int code = x.ResponseStatus();
  if (code < 100 || code > 999) code = 500;
  const bool http10 = x.Version() == 10;
  ResponseHead head(out, http10, code);
  bool hasDate = false;
  for (const auto& h : x.ResponseHeaders()) {
    if (!validHeaderName(h.name)) continue;
    if (HeaderNameEquals(h.name, "Content-Length") || HeaderNameEquals(h.name, "Transfer-Encoding")) continue;
    if (HeaderNameEquals(h.name, "Connection")) {
      if (boost::beast::iequals(h.value, "close")) keepAlive = false;
      continue;
    }
    if (HeaderNameEquals(h.name, "Date")) hasDate = true;
    head.field(h.name, h.value);
  }
  if (!hasDate) head.field("Date", httpDate());
  // A HEAD answer announces the length but carries no body.
  std::string_view body;
  if (BodyAllowed(code)) {
    head.contentLength(x.ResponseBody().size());
    if (x.Method() != "HEAD") body = x.ResponseBody();
  }
  head.connection(http10, keepAlive);
  head.end();
  return body;
}

void writeServerAnswer(std::string& out, int code, std::string_view contentType, std::string_view body) {
  ResponseHead head(out, /*http10=*/false, code);
  head.field("Content-Type", contentType);
  head.field("Date", httpDate());
  head.contentLength(body.size());
  head.connection(/*http10=*/false, /*keepAlive=*/false);
  head.end();
  out += body;
}

}  // namespace http::detail
