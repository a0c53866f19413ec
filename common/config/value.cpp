/*
 * Converts configuration values between kinds leniently: each To* function turns any kind into the
 * one asked for and returns that type's zero value when conversion fails. For scalars, a value's
 * source text, when present, is what ToString returns. ConvertEnvValue types raw environment text
 * as a bool, number, duration, list or string. LowerKeys, SplitKey, SetPath and mergeMapValues
 * build and combine the nested maps the store keeps.
 */
#include "common/config/value.hpp"

#include "common/text/text.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <ostream>

namespace common::config {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The whitespace set ToStringSlice splits on.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// A finite decimal float: [+-] digits [. digits] [e [+-] digits], or [+-] . digits ...
// Special values (inf, nan) and hexadecimal forms are not numbers here.
std::optional<double> parseDecimalFloat(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string_view body = s;
  if (body[0] == '+' || body[0] == '-') body.remove_prefix(1);
  size_t i = 0, mantissaDigits = 0;
  while (i < body.size() && isDigit(body[i])) ++i, ++mantissaDigits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && isDigit(body[i])) ++i, ++mantissaDigits;
  }
  // ".5" and "5." pass; "." and "e5" have no mantissa digits and fail.
  if (mantissaDigits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < body.size() && isDigit(body[i])) ++i, ++expDigits;
    if (expDigits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  // An overflowing exponent such as "1e999" is refused, not turned into infinity.
  if (ec != std::errc() || end != body.data() + body.size() || !std::isfinite(v)) return std::nullopt;
  return s[0] == '-' ? -v : v;
}

// Integer text in the forms config files use: decimal, 0x / 0o / 0b prefixes, and a
// decimal with an all-zero fraction ("20.0").
std::optional<int64_t> parseIntText(std::string_view s) {
  // Surrounding whitespace is trimmed first, so " 42 " reads as 42.
  s = text::TrimSpace(s);
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // A prefix needs at least one digit after it: "0x1F" gives 31, while a bare "0x" stays base 10
  // and fails in SignedFromDigits.
  if (s.size() > 2 && s[0] == '0') {
    char p = s[1];
    if (p == 'x' || p == 'X') base = 16;
    else if (p == 'o' || p == 'O') base = 8;
    else if (p == 'b' || p == 'B') base = 2;
    if (base != 10) s.remove_prefix(2);
  }
  if (base == 10) {
    if (auto dot = s.find('.'); dot != std::string_view::npos) {
      std::string_view frac = s.substr(dot + 1);
      // Only an all-zero fraction is dropped: "20.0" and "20." give 20, while "20.5" is not an
      // integer. ".0" leaves no digits and fails below.
      if (frac.find_first_not_of('0') != std::string_view::npos) return std::nullopt;
      s = s.substr(0, dot);
    }
  }
  if (s.empty()) return std::nullopt;
  return SignedFromDigits(s, base, neg);
}

// This set differs from the YAML one: "yes" and "on" are not booleans here.
std::optional<bool> parseBoolText(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return std::nullopt;
}

int64_t truncateToInt64(double d) {
  // 2^63 is exactly representable; anything at or beyond it does not fit.
  constexpr double limit = 9223372036854775808.0;
  // NaN, infinities and values of 2^63 or more give 0. -2^63 itself fits. Casting truncates toward
  // zero, so 2.9 gives 2 and -2.9 gives -2.
  if (!std::isfinite(d) || d >= limit || d < -limit) return 0;
  return static_cast<int64_t>(d);
}

}  // namespace

std::string_view KindName(Value::Kind k) {
  switch (k) {
    case Value::Kind::Null: return "null";
    case Value::Kind::String: return "string";
    case Value::Kind::Int: return "int";
    case Value::Kind::Float: return "float";
    case Value::Kind::Bool: return "bool";
    case Value::Kind::Duration: return "duration";
    case Value::Kind::List: return "list";
    case Value::Kind::Map: return "map";
  }
  return "unknown";
}

std::string ToString(const Value& v) {
  // For scalars the source text wins, so a value read as "0x10" prints as written. Lists and maps
  // are always rebuilt from their elements.
  if (v.source() && v.kind() != Value::Kind::List && v.kind() != Value::Kind::Map) return *v.source();
  switch (v.kind()) {
    case Value::Kind::Null: return "";
    case Value::Kind::String: return *v.string();
    case Value::Kind::Int: return std::to_string(*v.integer());
    case Value::Kind::Float: return text::FormatFloat(*v.floating());
    case Value::Kind::Bool: return *v.boolean() ? "true" : "false";
    case Value::Kind::Duration: return text::FormatDuration(*v.duration());
    // Elements are joined by single spaces: a list of 1 and "a" prints as "[1 a]", and a map
    // prints as "map[k:v]".
    case Value::Kind::List: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : *v.list()) {
        if (!first) out += ' ';
        first = false;
        out += ToString(e);
      }
      return out + "]";
    }
    case Value::Kind::Map: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, e] : *v.map()) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        out += ToString(e);
      }
      return out + "]";
    }
  }
  return "";
}

// Durations give their nanosecond count. Strings go through parseIntText, so "0x10" is 16, "20.0"
// is 20 and "abc" is 0. Null, List and Map give 0.
int64_t ToInt64(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Int: return *v.integer();
    case Value::Kind::Float: return truncateToInt64(*v.floating());
    case Value::Kind::Bool: return *v.boolean() ? 1 : 0;
    case Value::Kind::Duration: return v.duration()->count();
    case Value::Kind::String: return parseIntText(*v.string()).value_or(0);
    default: return 0;
  }
}

int ToInt(const Value& v) {
  int64_t n = ToInt64(v);
  // Values outside int are not clamped: 3000000000 gives 0.
  if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max()) return 0;
  return static_cast<int>(n);
}

double ToFloat64(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Int: return static_cast<double>(*v.integer());
    case Value::Kind::Float: return *v.floating();
    case Value::Kind::Bool: return *v.boolean() ? 1 : 0;
    case Value::Kind::Duration: return static_cast<double>(v.duration()->count());
    case Value::Kind::String: {
      std::string_view s = text::TrimSpace(*v.string());
      // Decimal float text is tried first, then integer forms, so "1e3" gives 1000 and "0x10"
      // gives 16.0.
      if (auto f = parseDecimalFloat(s)) return *f;
      if (auto i = parseIntText(s)) return static_cast<double>(*i);
      return 0;
    }
    default: return 0;
  }
}

bool ToBool(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Bool: return *v.boolean();
    case Value::Kind::Int: return *v.integer() != 0;
    case Value::Kind::Float: return *v.floating() != 0;
    case Value::Kind::Duration: return v.duration()->count() != 0;
    // Only the parseBoolText spellings count; any other text, including "yes", is false.
    case Value::Kind::String: return parseBoolText(text::TrimSpace(*v.string())).value_or(false);
    default: return false;
  }
}

std::chrono::nanoseconds ToDuration(const Value& v) {
  using std::chrono::nanoseconds;
  switch (v.kind()) {
    case Value::Kind::Duration: return *v.duration();
    case Value::Kind::Int: return nanoseconds(*v.integer());
    case Value::Kind::Float: return nanoseconds(truncateToInt64(*v.floating()));
    case Value::Kind::String: {
      std::string s(text::TrimSpace(*v.string()));
      // Text without a unit is a number of nanoseconds.
      bool hasUnit = s.find_first_of("nsumh") != std::string::npos || s.find("µ") != std::string::npos ||
                     s.find("μ") != std::string::npos;
      if (!hasUnit) s += "ns";
      // Text that still does not parse gives a zero duration.
      return text::ParseDuration(s).value_or(nanoseconds(0));
    }
    default: return nanoseconds(0);
  }
}

std::vector<std::string> ToStringSlice(const Value& v) {
  std::vector<std::string> out;
  switch (v.kind()) {
    case Value::Kind::Null:
    // Null and Map give an empty list. Other scalars fall to the default case and become one
    // element holding their string form.
    case Value::Kind::Map: return out;
    case Value::Kind::List:
      for (const auto& e : *v.list()) out.push_back(ToString(e));
      return out;
    case Value::Kind::String: {
      const std::string& s = *v.string();
      // Splits on runs of whitespace and ignores empty pieces, so "a  b\tc" gives three items.
      size_t i = 0;
      while (i < s.size()) {
        while (i < s.size() && isBlank(s[i])) ++i;
        size_t start = i;
        while (i < s.size() && !isBlank(s[i])) ++i;
        if (i > start) out.emplace_back(s.substr(start, i - start));
      }
      return out;
    }
    default: out.push_back(ToString(v)); return out;
  }
}

Map ToStringMap(const Value& v) {
  if (const Map* m = v.map()) return *m;
  return {};
}

Value ConvertEnvValue(std::string_view s) {
  // Empty text is an empty string, not null.
  if (s.empty()) return Value(std::string());
  const std::string source(s);
  if (s == "true" || s == "yes" || s == "1") return Value(true).withSource(source);
  if (s == "false" || s == "no" || s == "0") return Value(false).withSource(source);
  // Without a comma the order is bool, int, decimal float, duration, string. A value like "30s"
  // that neither number parser accepts is tried as a duration.
  if (s.find(',') == std::string_view::npos) {
    if (auto i = text::ParseInt(s)) return Value(*i).withSource(source);
    if (auto f = parseDecimalFloat(s)) return Value(*f).withSource(source);
    if (auto d = text::ParseDuration(s)) return Value(*d).withSource(source);
    return Value(source);
  }
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t comma = s.find(',', start);
    std::string_view part = s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // Every piece is trimmed and kept, including empty ones, until the kind of the list is chosen.
    parts.emplace_back(text::TrimSpace(part));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // Empty pieces do not affect the kind: "1,,2" gives ints [1 2] and "1,2.5" gives floats [1 2.5].
  // If every piece is empty, the list is empty.
  bool allInts = true, allNumbers = true;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    bool isInt = text::ParseInt(p).has_value();
    if (!isInt) allInts = false;
    if (!isInt && !parseDecimalFloat(p)) allNumbers = false;
  }
  List out;
  if (allInts) {
    for (const auto& p : parts)
      if (!p.empty()) out.push_back(Value(*text::ParseInt(p)).withSource(p));
  } else if (allNumbers) {
    for (const auto& p : parts) {
      if (p.empty()) continue;
      if (auto i = text::ParseInt(p)) out.push_back(Value(static_cast<double>(*i)).withSource(p));
      else out.push_back(Value(*parseDecimalFloat(p)).withSource(p));
    }
  } else {
    // In a string list, empty pieces are kept: "a,,b" gives three items, the middle one empty.
    for (auto& p : parts) out.emplace_back(std::move(p));
  }
  return Value(std::move(out));
}

Value LowerKeys(Value v) {
  if (const Map* m = v.map()) {
    Map out;
    // Keys are lowered recursively, including inside lists. Keys that differ only in case collapse
    // into one, and the one visited last wins.
    for (const auto& [k, e] : *m) out[text::ToLower(k)] = LowerKeys(e);
    return Value(std::move(out));
  }
  if (const List* l = v.list()) {
    List out;
    out.reserve(l->size());
    for (const auto& e : *l) out.push_back(LowerKeys(e));
    return Value(std::move(out));
  }
  return v;
}

void SetPath(Map& m, const std::vector<std::string>& path, Value v) {
  if (path.empty()) return;
  Map* cur = &m;
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    Value& slot = (*cur)[path[i]];
    // An intermediate value that is not a map is replaced, so setting a.b when a holds 5 discards
    // the 5.
    if (!slot.isMap()) slot = Value(Map{});
    cur = slot.map();
  }
  (*cur)[path.back()] = std::move(v);
}

// Empty segments are kept: "a..b" gives ["a", "", "b"] and "" gives [""].
std::vector<std::string> SplitKey(std::string_view key) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t dot = key.find('.', start);
    if (dot == std::string_view::npos) {
      out.emplace_back(key.substr(start));
      return out;
    }
    out.emplace_back(key.substr(start, dot - start));
    start = dot + 1;
  }
}

void mergeMapValues(Map& dst, const Map& src) {
  for (const auto& [k, v] : src) {
    auto it = dst.find(k);
    // Only map-into-map recurses. Any other pair, such as a list over a list, replaces the
    // destination value whole.
    if (it != dst.end() && it->second.isMap() && v.isMap()) {
      mergeMapValues(*it->second.map(), *v.map());
    } else {
      dst[k] = v;
    }
  }
}

std::ostream& operator<<(std::ostream& os, const Value& v) {
  return os << KindName(v.kind()) << '(' << ToString(v) << ')';
}

std::optional<int64_t> SignedFromDigits(std::string_view digits, int base, bool neg) {
  uint64_t mag = 0;
  // Parsing into an unsigned magnitude lets "-9223372036854775808" fit: its magnitude is 2^63, one
  // more than the int64 maximum. from_chars rejects signs and '_', so callers strip both first.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag, base);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  constexpr uint64_t maxPos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (neg) {
    if (mag > maxPos + 1) return std::nullopt;
    // Negating 2^63 as int64 would overflow, so that case returns the minimum directly.
    return mag == maxPos + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(mag);
  }
  if (mag > maxPos) return std::nullopt;
  return static_cast<int64_t>(mag);
}

}  // namespace common::config
