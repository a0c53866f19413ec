/*
 * Converts values to and from text: decimal integers, durations, quoted strings, floats,
 * form-encoded queries, ASCII case, trimmed blanks and RFC 3339 times. Each function stands alone
 * and no state is shared; only FormatDuration calls the helper appendFrac, which writes a unit
 * count with a trimmed fraction. Every parser returns nullopt for malformed or out-of-range text
 * and never a partial value.
 */
#include "common/text/text.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace text {

namespace {

// Writes v / unit with up to `digits` fractional digits, trailing zeros trimmed.
void appendFrac(std::string& out, uint64_t v, uint64_t unit, int digits) {
  // Needs unit == 10^digits, so frac < unit always fits in digits places, and left-padding with
  // zeros keeps its place value: v=1500, unit=1000, digits=3 gives "1", then "500" trimmed to "5",
  // so "1.5".
  out += std::to_string(v / unit);
  uint64_t frac = v % unit;
  if (frac == 0) return;
  std::string f = std::to_string(frac);
  f.insert(0, static_cast<size_t>(digits) - f.size(), '0');
  while (!f.empty() && f.back() == '0') f.pop_back();
  out += '.';
  out += f;
}

}  // namespace

std::optional<int64_t> ParseInt(std::string_view s) {
  // from_chars takes a '-' but no '+': strip one '+', after which no sign may follow.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) return std::nullopt;
  }
  // Catches both "" and a lone "+"; from_chars itself refuses a lone "-" and reports values beyond
  // int64 as an error, which also yields nullopt.
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // The end check refuses trailing characters such as "12a" or "1 ".
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  std::string out;
  uint64_t u;
  if (n < 0) {
    out += '-';
    u = static_cast<uint64_t>(-(n + 1)) + 1;  // safe for INT64_MIN
  } else {
    u = static_cast<uint64_t>(n);
  }
  constexpr uint64_t us = 1000, ms = 1000 * us, sec = 1000 * ms, min = 60 * sec, hour = 60 * min;
  // Below one second a single unit is chosen by size: 999 gives "999ns", 1500 gives "1.5µs",
  // 2500000 gives "2.5ms".
  if (u < sec) {
    if (u < us) {
      out += std::to_string(u);
      out += "ns";
    } else if (u < ms) {
      appendFrac(out, u, us, 3);
      out += "µs";
    } else {
      appendFrac(out, u, ms, 6);
      out += "ms";
    }
    return out;
  }
  // From one minute up, hours always carry a minutes part and seconds always follow: one hour
  // gives "1h0m0s", and 180002100000 ns gives "3m", then the remainder 2100000 gives "0.0021s".
  if (u >= hour) {
    out += std::to_string(u / hour);
    out += 'h';
    u %= hour;
    out += std::to_string(u / min);
    out += 'm';
    u %= min;
  } else if (u >= min) {
    out += std::to_string(u / min);
    out += 'm';
    u %= min;
  }
  appendFrac(out, u, sec, 9);
  out += 's';
  return out;
}

std::optional<Duration> ParseDuration(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  // One leading sign applies to the sum of all parts, so "-1h30m" is minus ninety minutes.
  if (s[0] == '-' || s[0] == '+') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // "0" is the only text accepted without a unit; "-0" and "+0" pass too.
  if (s == "0") return Duration(0);
  if (s.empty()) return std::nullopt;
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    long double whole = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      whole = whole * 10 + (s[i] - '0');
      ++i;
      digits = true;
    }
    long double frac = 0, scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        frac = frac * 10 + (s[i] - '0');
        scale *= 10;
        ++i;
        digits = true;
      }
    }
    // A part needs a digit before or after the point: "5s", "5.s" and ".5s" pass, ".s" fails.
    if (!digits) return std::nullopt;
    size_t j = i;
    while (j < s.size() && !(s[j] >= '0' && s[j] <= '9') && s[j] != '.') ++j;
    std::string_view unit = s.substr(i, j - i);
    long double mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "µs" || unit == "μs") mult = 1e3;
    else if (unit == "ms") mult = 1e6;
    else if (unit == "s") mult = 1e9;
    else if (unit == "m") mult = 60e9;
    else if (unit == "h") mult = 3600e9;
    else return std::nullopt;
    // Parts are summed in long double nanoseconds: "1.5h" adds 1.5 × 3600e9 = 5.4e12.
    total += (whole + frac / scale) * mult;
    s.remove_prefix(j);
  }
  // The total is never negative, so only the upper bound needs checking; the cast truncates any
  // sub-nanosecond fraction, and negating a value in range cannot overflow.
  if (total > static_cast<long double>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  auto n = static_cast<int64_t>(total);
  return Duration(neg ? -n : n);
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  static const char* hex = "0123456789abcdef";
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    // Other control bytes and DEL become two lowercase hex digits, e.g. 0x01 becomes \x01.
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      continue;
    }
    // Keep valid UTF-8 sequences as they are, escape stray bytes.
    size_t len = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // Lead bytes 110xxxxx, 1110xxxx and 11110xxx give lengths 2, 3 and 4; a sequence is kept only
    // when all its bytes are present and each following byte is 10xxxxxx, so "é" (C3 A9) stays
    // while a lone 0xFF becomes \xff.
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok) {
      out.append(s.substr(i, len));
      // Skips the continuation bytes; the loop's ++i steps past the last one.
      i += len - 1;
    } else {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  out += '"';
  return out;
}

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  // Scientific form without a precision gives the shortest digits that read back to v.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  // sci looks like "-1.2345e+05": split mantissa digits and exponent.
  bool neg = sci[0] == '-';
  std::string_view body(sci);
  if (neg) body.remove_prefix(1);
  size_t e = body.find('e');
  std::string digits;
  for (char c : body.substr(0, e)) {
    if (c != '.') digits += c;
  }
  // stoi drops the exponent's leading zeros, so "e-07" becomes -7.
  int exp = std::stoi(std::string(body.substr(e + 1)));
  double a = std::fabs(v);
  std::string out = neg ? "-" : "";
  // Outside the plain range the digits are rebuilt as d.ddd: 1.5e-7 has digits "15" and exp -7,
  // giving "1.5e-7".
  if (a < 1e-6 || a >= 1e21) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    out += std::to_string(std::abs(exp));
    return out;
  }
  // With 0.00012 ("1.2e-04") the digits are "12" and pointPos is -3, giving "0.00012"; 1234.5 puts
  // the point after four of "12345"; 1e20 gives "1" followed by 20 zeros.
  int pointPos = exp + 1;  // digits before the decimal point
  if (pointPos <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-pointPos), '0');
    out += digits;
  } else if (static_cast<size_t>(pointPos) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(pointPos) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(pointPos));
    out += '.';
    out += digits.substr(static_cast<size_t>(pointPos));
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // Unreserved characters are kept, space becomes '+', and every other byte, including those
    // above 0x7f, is percent-encoded in uppercase hex: "a b/c" becomes "a+b%2Fc".
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string FormQuery(const std::multimap<std::string, std::string>& values) {
  std::string out;
  // A multimap iterates keys in ascending order and equal keys in insertion order; pairs are
  // joined by '&', so an empty map gives "".
  for (const auto& [k, v] : values) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k);
    out += '=';
    out += QueryEscape(v);
  }
  return out;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  // Bytes outside A-Z, UTF-8 bytes included, are left unchanged.
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace text

namespace text {

std::string FormatRFC3339(const Time& t) {
  // The default tp is the 1970 epoch, so the zero time has to be written from fixed text.
  if (t.IsZero()) return "0001-01-01T00:00:00Z";
  using namespace std::chrono;
  // Flooring to days rounds down for times before 1970 as well, so rest lies in [0, 24h) and the
  // hour, minute and second fields are never negative.
  auto days = floor<std::chrono::days>(t.tp);
  year_month_day ymd{days};
  auto rest = t.tp - days;
  auto h = duration_cast<hours>(rest);
  rest -= h;
  auto m = duration_cast<minutes>(rest);
  rest -= m;
  auto s = duration_cast<seconds>(rest);
  rest -= s;
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02lld", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(h.count()), static_cast<int>(m.count()),
                        static_cast<long long>(s.count()));
  std::string out(buf, static_cast<size_t>(n));
  auto ns = rest.count();
  // The fraction is printed in nine digits and then trimmed: 500000000 ns gives ".5".
  if (ns > 0) {
    std::snprintf(buf, sizeof buf, "%09lld", static_cast<long long>(ns));
    std::string f(buf);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  out += 'Z';
  return out;
}

std::optional<Time> ParseRFC3339(std::string_view s) {
  using namespace std::chrono;
  auto num = [&](size_t pos, size_t len, int& out) {
    if (pos + len > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int Y, M, D, h, m, sec;
  // Fixed positions: the date at 0-9, a separator at 10 (T, t or space) and the time at 11-18; 20
  // characters is the least, with "Z".
  if (s.size() < 20 || !num(0, 4, Y) || s[4] != '-' || !num(5, 2, M) || s[7] != '-' || !num(8, 2, D) ||
      (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !num(11, 2, h) || s[13] != ':' || !num(14, 2, m) ||
      s[16] != ':' || !num(17, 2, sec))
    return std::nullopt;
  size_t i = 19;
  int64_t frac = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits beyond nine are read but dropped; fewer are scaled up, so ".5" becomes 500000000
      // ns.
      if (digits < 9) {
        frac = frac * 10 + (s[i] - '0');
        ++digits;
      }
      ++i;
    }
    if (digits == 0) return std::nullopt;
    for (int k = digits; k < 9; ++k) frac *= 10;
  }
  // A zone designator is required after the time.
  if (i >= s.size()) return std::nullopt;
  int offset = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    if (!num(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, om)) return std::nullopt;
    // "+05:30" gives 19800 s; subtracting it below converts local time to UTC, so 12:00+05:30
    // becomes 06:30Z.
    offset = (oh * 60 + om) * 60 * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  year_month_day ymd{year{Y}, month{static_cast<unsigned>(M)}, day{static_cast<unsigned>(D)}};
  // ymd.ok() refuses dates such as February 30; a second of 60 is accepted and rolls into the next
  // minute.
  if (!ymd.ok() || h > 23 || m > 59 || sec > 60) return std::nullopt;
  // Only this exact text maps to the zero Time; other times before 1677 are refused below.
  if (Y == 1 && M == 1 && D == 1 && h == 0 && m == 0 && sec == 0 && frac == 0 && offset == 0) return Time{};
  // Times are held as 64-bit nanoseconds since 1970, which reach from 1677 to 2262; a time
  // outside is refused rather than wrapped around into another one.
  auto secs = sys_days{ymd} + hours{h} + minutes{m} + seconds{sec} - seconds{offset};
  // Both bounds sit a whole second inside the nanosecond range, so adding up to 999999999 ns of
  // fraction stays representable.
  constexpr auto kFirst = floor<seconds>(sys_time<nanoseconds>::min()) + seconds{1};
  constexpr auto kLast = floor<seconds>(sys_time<nanoseconds>::max()) - seconds{1};
  if (secs < kFirst || secs > kLast) return std::nullopt;
  return Time{time_point_cast<nanoseconds>(secs) + nanoseconds{frac}, true};
}

}  // namespace text
