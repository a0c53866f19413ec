/*
 * Turns YAML, JSON and dotenv text into configuration values. For YAML, yaml-cpp builds a node
 * tree. convertYAML then walks it depth-first with a depth bound and a value budget shared by the
 * whole walk, resolving each scalar from its tag. Plain scalars go through resolvePlain in the
 * order null, bool, int, float, string. JSON goes through the Boost stream parser and convertJSON.
 * Every error text is formed from the file name and a position (a yaml-cpp mark, or a line and
 * column counted from the failing byte offset), never from the content.
 */
#include "common/config/parse.hpp"

#include "common/json/json.hpp"
#include "common/text/text.hpp"

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

namespace common::config {

namespace {

// ---- YAML ----

const char* const kTagPrefix = "tag:yaml.org,2002:";

// Drops every '_', so "1_000" becomes "1000"; callers check which characters are allowed before
// calling.
std::string stripUnderscores(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != '_') out += c;
  return out;
}

// Returns false for an empty string, so a bare prefix such as "0b" with nothing after it fails the
// digit check.
bool allIn(std::string_view s, std::string_view set) {
  return !s.empty() && s.find_first_not_of(set) == std::string_view::npos;
}

// YAML 1.1 integers: decimal, 0x hex, 0 / 0o octal, 0b binary, with '_' separators.
std::optional<int64_t> yamlInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A leading '_' right after the sign is refused, so "_1" stays text.
  if (s.empty() || s[0] == '_') return std::nullopt;
  int base = 10;
  std::string_view digits = s;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16, digits = s.substr(2);
    if (!allIn(digits, "0123456789abcdefABCDEF_")) return std::nullopt;
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) {
    base = 2, digits = s.substr(2);
    if (!allIn(digits, "01_")) return std::nullopt;
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) {
    base = 8, digits = s.substr(2);
    if (!allIn(digits, "01234567_")) return std::nullopt;
  } else if (s.size() > 1 && s[0] == '0') {
    base = 8, digits = s.substr(1);
    if (!allIn(digits, "01234567_")) return std::nullopt;
  } else if (!allIn(s, "0123456789_")) {
    return std::nullopt;
  }
  std::string clean = stripUnderscores(digits);
  // Digits made only of separators, such as "0x__", leave nothing to parse.
  if (clean.empty()) return std::nullopt;
  // Magnitudes outside int64 return nullopt. A 20-digit decimal then also fails yamlFloat (no dot,
  // no exponent) and stays text.
  return SignedFromDigits(clean, base, neg);
}

// YAML floats: a mantissa with a '.' or an exponent, '_' separators, .inf and .nan.
std::optional<double> yamlFloat(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  // The sign is already stripped, so "-.inf" gives negative infinity.
  if (body == ".inf" || body == ".Inf" || body == ".INF")
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  std::string clean = stripUnderscores(body);
  size_t i = 0, digits = 0;
  while (i < clean.size() && clean[i] >= '0' && clean[i] <= '9') ++i, ++digits;
  bool dot = false, exp = false;
  if (i < clean.size() && clean[i] == '.') {
    dot = true;
    ++i;
    while (i < clean.size() && clean[i] >= '0' && clean[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < clean.size() && (clean[i] == 'e' || clean[i] == 'E')) {
    exp = true;
    ++i;
    if (i < clean.size() && (clean[i] == '+' || clean[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < clean.size() && clean[i] >= '0' && clean[i] <= '9') ++i, ++expDigits;
    if (expDigits == 0) return std::nullopt;
  }
  // A dot or an exponent is required, so integer text never becomes a float here. After stripping,
  // "1_000.5" parses as 1000.5.
  if (i != clean.size() || (!dot && !exp)) return std::nullopt;
  double v = 0;
  // from_chars sees the unsigned body only; the sign is applied afterwards.
  auto [end, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), v, std::chars_format::general);
  if (ec != std::errc() || end != clean.data() + clean.size()) return std::nullopt;
  return neg ? -v : v;
}

// Only these three capitalisations count, so "yEs" stays a string.
std::optional<bool> yamlBool(std::string_view s) {
  static constexpr std::string_view yes[] = {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"};
  static constexpr std::string_view no[] = {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"};
  for (auto y : yes)
    if (s == y) return true;
  for (auto n : no)
    if (s == n) return false;
  return std::nullopt;
}

bool yamlNull(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// The order decides ambiguous text: "" and "~" are null, "on" is a bool, "1" is an int and "1.0"
// is a float. withSource keeps the written text, so ToString gives back "0x10" rather than "16".
Value resolvePlain(const std::string& s) {
  if (yamlNull(s)) return Value();
  if (auto b = yamlBool(s)) return Value(*b).withSource(s);
  if (auto i = yamlInt(s)) return Value(*i).withSource(s);
  if (auto f = yamlFloat(s)) return Value(*f).withSource(s);
  return Value(s);
}

Value resolveScalar(const YAML::Node& n) {
  const std::string& tag = n.Tag();
  const std::string& s = n.Scalar();
  // Plain scalars carry the non-specific tag "?", so only they get type resolution.
  if (tag == "?") return resolvePlain(s);
  if (tag.rfind(kTagPrefix, 0) == 0) {
    std::string_view type = std::string_view(tag).substr(std::string_view(kTagPrefix).size());
    if (type == "int")
      if (auto i = yamlInt(s)) return Value(*i).withSource(s);
    if (type == "float") {
      if (auto f = yamlFloat(s)) return Value(*f).withSource(s);
      // An explicit float tag also accepts integer text: "!!float 3" gives 3.0.
      if (auto i = yamlInt(s)) return Value(static_cast<double>(*i)).withSource(s);
    }
    if (type == "bool")
      if (auto b = yamlBool(s)) return Value(*b).withSource(s);
    // Tagged text that does not match its tag, such as "!!int abc", falls through and stays a
    // string.
    if (type == "null" && yamlNull(s)) return Value();
  }
  // Quoted, block and custom-tagged scalars keep their text.
  return Value(s);
}

// yaml-cpp marks are zero-based, so one is added to each for display. A null mark gives just the
// file name.
std::string markText(std::string_view file, const YAML::Mark& m) {
  if (m.is_null()) return std::string(file);
  return fmt::format("{}: line {}, column {}", file, m.line + 1, m.column + 1);
}

// Bounds on what a document may unfold to. An alias inside the node it names makes the
// node graph a cycle, and aliases of aliases multiply a short file into billions of
// values: both are refused instead of recursing without end or filling memory.
constexpr int kMaxYAMLDepth = 64;
// 2^16 = 65536 nodes of any kind for one document.
constexpr size_t kMaxYAMLValues = 1 << 16;

// A single counter passed by reference through the whole walk. An alias is counted again each time
// it is visited, which is what stops repeated aliases from multiplying.
struct YAMLBudget {
  size_t values = 0;
};

errors::Result<Value> convertYAML(const YAML::Node& n, std::string_view file, int depth, YAMLBudget& budget) {
  // The depth is checked first: an alias inside the node it names re-enters the same node at every
  // level and stops here at 65 levels.
  if (depth > kMaxYAMLDepth)
    return errors::Fail(errors::New(markText(file, n.Mark()) +
                                    fmt::format(": yaml: nested deeper than {} levels (or an alias inside the "
                                                "node it names)",
                                                kMaxYAMLDepth)));
  // Maps, lists and scalars each use up one unit of the budget, including the root.
  if (++budget.values > kMaxYAMLValues)
    return errors::Fail(
        errors::New(fmt::format("{}: yaml: the document unfolds to more than {} values", file, kMaxYAMLValues)));
  switch (n.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null: return Value();
    case YAML::NodeType::Scalar: return resolveScalar(n);
    case YAML::NodeType::Sequence: {
      List out;
      for (const auto& e : n) {
        auto v = convertYAML(e, file, depth + 1, budget);
        if (!v) return v;
        out.push_back(std::move(*v));
      }
      return Value(std::move(out));
    }
    case YAML::NodeType::Map: {
      Map out;
      for (const auto& kv : n) {
        // Map keys are strings, so a list or map used as a key is refused.
        if (!kv.first.IsScalar())
          return errors::Fail(errors::New(markText(file, kv.first.Mark()) + ": yaml: mapping key is not a scalar"));
        auto v = convertYAML(kv.second, file, depth + 1, budget);
        if (!v) return v;
        // A repeated key overwrites the earlier value.
        out[kv.first.Scalar()] = std::move(*v);
      }
      return Value(std::move(out));
    }
  }
  // Reached only for a node type the switch does not name; it yields null.
  return Value();
}

// ---- JSON ----

Value convertJSON(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return Value();
    case boost::json::kind::bool_: return Value(v.get_bool());
    case boost::json::kind::int64: return Value(v.get_int64());
    case boost::json::kind::uint64: {
      uint64_t u = v.get_uint64();
      // Values above the int64 maximum become doubles and lose precision: 18446744073709551615
      // becomes about 1.8446744073709552e19.
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Value(static_cast<int64_t>(u));
      return Value(static_cast<double>(u));
    }
    case boost::json::kind::double_: return Value(v.get_double());
    case boost::json::kind::string: return Value(std::string(v.get_string()));
    case boost::json::kind::array: {
      List out;
      for (const auto& e : v.get_array()) out.push_back(convertJSON(e));
      return Value(std::move(out));
    }
    case boost::json::kind::object: {
      Map out;
      for (const auto& kv : v.get_object()) out[std::string(kv.key())] = convertJSON(kv.value());
      return Value(std::move(out));
    }
  }
  return Value();
}

// Both line and column count from 1, and the column counts bytes. An offset past the end is
// clamped to the text length.
std::pair<size_t, size_t> lineColumn(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  size_t line = 1, col = 1;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') ++line, col = 1;
    else ++col;
  }
  return {line, col};
}

// ---- dotenv ----

std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

}  // namespace

errors::Result<Map> ParseYAML(std::string_view text, std::string_view file) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    // The exception's mark places the syntax error; e.msg is yaml-cpp's description.
    return errors::Fail(errors::New(markText(file, e.mark) + ": yaml: " + e.msg));
  } catch (const std::exception& e) {
    return errors::Fail(errors::New(fmt::format("{}: yaml: {}", file, e.what())));
  }
  // Conversion is guarded separately, so an exception thrown while walking nodes also becomes an
  // error naming the file.
  try {
    // An empty document loads as null and yields an empty map.
    if (root.IsNull() || !root.IsDefined()) return Map{};
    if (!root.IsMap())
      return errors::Fail(errors::New(markText(file, root.Mark()) + ": yaml: the document is not a mapping"));
    YAMLBudget budget;
    auto v = convertYAML(root, file, 0, budget);
    if (!v) return errors::Fail(v.error());
    // The root was checked to be a map, so map() is non-null here.
    return std::move(*v->map());
  } catch (const std::exception& e) {
    return errors::Fail(errors::New(fmt::format("{}: yaml: {}", file, e.what())));
  }
}

errors::Result<Map> ParseJSON(std::string_view text, std::string_view file) {
  json::StreamParser p;
  boost::system::error_code ec;
  // Write returns how many bytes it consumed, which marks where a syntax error stopped parsing.
  size_t used = p.Write(text, ec);
  // Finish runs only after a clean Write. It reports truncated input such as "{" that Write alone
  // accepts.
  if (!ec) p.Finish(ec);
  if (ec) {
    auto [line, col] = lineColumn(text, used);
    return errors::Fail(errors::New(fmt::format("{}: line {}, column {}: json: {}", file, line, col, ec.message())));
  }
  boost::json::value root = p.Release();
  // A top-level array or scalar is refused because the store is keyed by name.
  if (!root.is_object()) return errors::Fail(errors::New(fmt::format("{}: json: the document is not an object", file)));
  Value v = convertJSON(root);
  return std::move(*v.map());
}

errors::Result<std::vector<std::pair<std::string, std::string>>> ParseDotenv(std::string_view content,
                                                                            std::string_view file) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t lineNo = 0, pos = 0;
  auto fail = [&](std::string_view what) {
    return errors::Fail(errors::New(fmt::format("{}: line {}: dotenv: {}", file, lineNo, what)));
  };
  // The condition is "<=" so a last line without a trailing newline is still read. Setting pos to
  // size+1 ends the loop.
  while (pos <= content.size()) {
    size_t nl = content.find('\n', pos);
    std::string_view line = content.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? content.size() + 1 : nl + 1;
    ++lineNo;
    line = text::TrimSpace(line);
    if (line.empty() || line[0] == '#') continue;
    // "export" is dropped only when followed by a space or tab, so "exporter=1" keeps the name
    // "exporter" and "export=1" names a variable "export".
    if (line.rfind("export", 0) == 0 && line.size() > 6 && (line[6] == ' ' || line[6] == '\t'))
      line = trimLeft(line.substr(6));
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return fail("expected NAME=VALUE");
    std::string_view name = text::TrimSpace(line.substr(0, eq));
    if (name.empty()) return fail("missing variable name");
    std::string_view rest = trimLeft(line.substr(eq + 1));
    std::string value;
    if (!rest.empty() && (rest[0] == '"' || rest[0] == '\'')) {
      char q = rest[0];
      size_t i = 1;
      bool closed = false;
      for (; i < rest.size(); ++i) {
        char c = rest[i];
        if (c == q) {
          closed = true;
          break;
        }
        // Escapes apply only inside double quotes; single-quoted text is kept literally. A
        // backslash as the last character is kept as is.
        if (q == '"' && c == '\\' && i + 1 < rest.size()) {
          char e = rest[++i];
          switch (e) {
            case 'n': value += '\n'; break;
            case 't': value += '\t'; break;
            case 'r': value += '\r'; break;
            default: value += e; break;  // \" \\ and anything else: the character itself
          }
          continue;
        }
        value += c;
      }
      if (!closed) return fail("unterminated quoted value");
      std::string_view after = text::TrimSpace(rest.substr(i + 1));
      // After the closing quote only whitespace or a "#" comment may follow.
      if (!after.empty() && after[0] != '#') return fail("unexpected text after quoted value");
    } else {
      size_t cut = std::string_view::npos;
      // In an unquoted value, '#' starts a comment only after a space or tab: "a#b" stays whole,
      // while "x # c" becomes "x". A value that starts with '#' is empty.
      for (size_t i = 1; i < rest.size(); ++i)
        if (rest[i] == '#' && (rest[i - 1] == ' ' || rest[i - 1] == '\t')) {
          cut = i;
          break;
        }
      if (!rest.empty() && rest[0] == '#') cut = 0;
      value = std::string(text::TrimSpace(rest.substr(0, cut)));
    }
    // Repeated names are all appended in file order; nothing is deduplicated.
    out.emplace_back(std::string(name), std::move(value));
  }
  return out;
}

}  // namespace common::config
