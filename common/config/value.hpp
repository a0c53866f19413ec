// Configuration values: one typed value per key of the configuration tree, and the
// conversions the typed getters use. A conversion never fails: a value that does not
// fit the requested type gives that type's zero value.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace common::config {

class Value {
 public:
  using List = std::vector<Value>;
  using Map = std::map<std::string, Value>;
  enum class Kind { Null, String, Int, Float, Bool, Duration, List, Map };

  Value() = default;
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(bool b) : v_(b) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  Value(T i) : v_(static_cast<int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(std::chrono::nanoseconds d) : v_(d) {}
  Value(List l) : v_(std::move(l)) {}
  Value(Map m) : v_(std::move(m)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool isNull() const { return kind() == Kind::Null; }
  bool isMap() const { return kind() == Kind::Map; }

  // The held value when it has that type, else null.
  const std::string* string() const { return std::get_if<std::string>(&v_); }
  const int64_t* integer() const { return std::get_if<int64_t>(&v_); }
  const double* floating() const { return std::get_if<double>(&v_); }
  const bool* boolean() const { return std::get_if<bool>(&v_); }
  const std::chrono::nanoseconds* duration() const { return std::get_if<std::chrono::nanoseconds>(&v_); }
  const List* list() const { return std::get_if<List>(&v_); }
  const Map* map() const { return std::get_if<Map>(&v_); }
  Map* map() { return std::get_if<Map>(&v_); }

  // The text a typed scalar was resolved from (a YAML plain scalar, an environment
  // value). Reading the value back as a string gives this text, so that "007" or "1.10"
  // stays exactly as written while the typed getters see 7 and 1.1.
  Value withSource(std::string text) && {
    source_ = std::move(text);
    return std::move(*this);
  }
  const std::optional<std::string>& source() const { return source_; }

  // Equal typed values; the source text does not take part.
  bool operator==(const Value& o) const { return v_ == o.v_; }

 private:
  // Alternative order matches Kind.
  std::variant<std::monostate, std::string, int64_t, double, bool, std::chrono::nanoseconds, List, Map> v_;
  std::optional<std::string> source_;
};

using Map = Value::Map;
using List = Value::List;

// The kind's name ("string", "int", ...), for messages and test output.
std::string_view KindName(Value::Kind k);

// Text form: a string as it is, a scalar resolved from text as that text, an int as its
// decimal digits, a float in its shortest
// exact form, a duration as duration text ("1m30s"), a list as "[a b c]", a map as
// "map[k:v ...]" with sorted keys, null as "".
std::string ToString(const Value& v);

// Integers: ints, floats (truncated), bools (1/0), durations (nanoseconds) and
// numeric text ("20", "-3", "0x1f", "20.0"). Out of range or not numeric gives 0.
int64_t ToInt64(const Value& v);
// As ToInt64, and 0 when the number does not fit an int.
int ToInt(const Value& v);
// Floats: numbers, bools (1/0), numeric text. Otherwise 0.
double ToFloat64(const Value& v);
// Bools: a bool, a non-zero number, or the texts 1 t T true TRUE True (and 0 f F
// false FALSE False for false). Anything else is false.
bool ToBool(const Value& v);
// Durations: a duration, a number of nanoseconds, duration text ("30s", "1m30s"), or
// text holding a plain number of nanoseconds. Anything else is zero.
std::chrono::nanoseconds ToDuration(const Value& v);
// Lists of strings: a list's elements as text, a string's blank-separated words (commas
// are not separators), any other scalar as a one-element list; a map or null is empty.
std::vector<std::string> ToStringSlice(const Value& v);
// A map as it is; anything else is empty.
Map ToStringMap(const Value& v);

// Typed value of an environment variable's text:
//  1. "" stays the empty string;
//  2. "true", "yes", "1" are true, "false", "no", "0" are false (exact spelling);
//  3. without a comma: a base-10 int64, else a float, else duration text, else the text;
//  4. with commas: the trimmed parts as a list of ints, else of floats (empty parts
//     ignored for both), else of strings (empty parts kept).
Value ConvertEnvValue(std::string_view text);

// The same value with every map key (at any depth, inside lists too) in lower case.
Value LowerKeys(Value v);

// Sets v at the dotted path's position in m, creating maps for the inner levels and
// replacing a non-map value that stands where a level is needed.
void SetPath(Map& m, const std::vector<std::string>& path, Value v);

// Splits a dotted key into its levels ("a.b" -> {"a", "b"}).
std::vector<std::string> SplitKey(std::string_view key);

// Merges src into dst: two maps at the same key merge recursively, otherwise the
// value from src replaces the one in dst.
void mergeMapValues(Map& dst, const Map& src);

std::ostream& operator<<(std::ostream& os, const Value& v);

// The 64-bit integer written by digits (no sign, no prefix) in base, negated when neg;
// empty when it does not fit.
std::optional<int64_t> SignedFromDigits(std::string_view digits, int base, bool neg);

}  // namespace common::config
