// The one JSON writer of the platform, and decoding helpers over Boost.JSON.
//
// Wire rules: compact output; records write members in declaration order; maps write
// keys in ascending byte order; '<', '>' and '&' are escaped as \u003c, \u003e, \u0026;
// free-form numbers are doubles in their shortest exact form; times are RFC 3339.
//
// A record type describes its JSON form once:
//
//   struct Package {
//     std::string registryName; std::optional<std::string> hint;
//     static constexpr auto jsonFields() {
//       return std::make_tuple(json::Field("registry_name", &Package::registryName),
//                              json::Field("hint", &Package::hint, json::OmitEmpty));
//     }
//   };
//
// and json::Marshal(pkg) / json::Unmarshal<Package>(text) do the rest.
#pragma once

#include "common/errors/errors.hpp"
#include "common/text/text.hpp"

#include <boost/json/value.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace json {

using Value = boost::json::value;
using Object = boost::json::object;
using Array = boost::json::array;

// Appends s as a JSON string (with quotes) to out.
void AppendString(std::string& out, std::string_view s);

class Writer {
 public:
  // Room for a typical answer from the start: growing a string step by step costs an
  // allocation and a copy per doubling. 1000 bytes still come from glibc's per-thread
  // cache (chunks up to 1032 bytes), larger ones do not.
  Writer() {
    out_.reserve(1000);
    first_.reserve(64);
  }
  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view k);
  Writer& String(std::string_view s);
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  Writer& Double(double v);
  Writer& Bool(bool v);
  Writer& Null();
  Writer& Time(const text::Time& t);
  // A free-form value: objects with sorted keys, every number as a double.
  Writer& Any(const Value& v);
  // Already-encoded JSON, inserted as one value.
  Writer& Raw(std::string_view encoded);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void sep();
  std::string out_;
  std::vector<bool> first_;  // per open container: no member written yet
  bool afterKey_ = false;
};

// ---- record descriptions ----

enum Options : unsigned { None = 0, OmitEmpty = 1 };

template <class T, class M>
struct FieldDesc {
  std::string_view name;
  M T::*member;
  unsigned options;
};

template <class T, class M>
constexpr FieldDesc<T, M> Field(std::string_view name, M T::*member, unsigned options = None) {
  return FieldDesc<T, M>{name, member, options};
}

template <class T>
concept Record = requires { T::jsonFields(); };

// Types with hand-written JSON form: void writeJSON(json::Writer&) const and
// static errors::Result<T> readJSON(const json::Value&).
template <class T>
concept Custom = requires(const T& t, Writer& w, const Value& v) {
  t.writeJSON(w);
  { T::readJSON(v) } -> std::same_as<errors::Result<T>>;
};

// "Empty" for omit-when-empty: zero numbers, false, empty strings, containers and
// absent optionals and values, the zero time.
template <class M>
bool IsEmpty(const M& v);

template <class M>
void Write(Writer& w, const M& v);

template <class M>
std::string Marshal(const M& v) {
  Writer w;
  Write(w, v);
  return w.take();
}

// Decoding. Keys match exactly first, then case-insensitively; unknown keys are ignored;
// a type mismatch fails with "json: cannot unmarshal <kind> into field <name> of type <type>".
template <class M>
errors::Status Read(const Value& v, M& out, std::string_view field = "");

// Parses text; "unexpected end of JSON input" style messages on syntax errors.
errors::Result<Value> Parse(std::string_view text);

// Boost.JSON's incremental parser, except that a number with a fraction or an exponent
// reads as the double nearest its text: Boost.JSON 1.81 may land a unit or two in the last
// place away, so a stored or passed-on number would drift from what the sender wrote.
class StreamParser {
 public:
  explicit StreamParser(int maxDepth = 64);
  ~StreamParser();
  StreamParser(const StreamParser&) = delete;
  StreamParser& operator=(const StreamParser&) = delete;

  // Stops at the end of the first complete value and returns how much of text it used.
  size_t WriteSome(std::string_view text, boost::system::error_code& ec);
  // As WriteSome, but what follows the value (other than blanks) is extra_data.
  size_t Write(std::string_view text, boost::system::error_code& ec);
  // No more text: an unfinished value is incomplete.
  void Finish(boost::system::error_code& ec);
  bool Done() const;
  Value Release();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

template <class M>
errors::Result<M> Unmarshal(std::string_view text) {
  auto v = Parse(text);
  if (!v) return errors::Fail(v.error());
  M out{};
  if (auto st = Read(*v, out); !st) return errors::Fail(st.error());
  return out;
}

// The member of obj named key: exact match first, then ASCII case-insensitive; or null.
const Value* FindKey(const Object& obj, std::string_view key);

// Kind names used in messages: "string", "number", "bool", "array", "object", "null".
std::string_view KindName(const Value& v);

errors::Error TypeError(const Value& v, std::string_view field, std::string_view type);

// ---- implementation ----

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class V>
struct IsMap<std::map<std::string, V>> : std::true_type {};

template <class M>
bool IsEmpty(const M& v) {
  if constexpr (std::is_same_v<M, bool>) return !v;
  else if constexpr (std::is_arithmetic_v<M>) return v == 0;
  else if constexpr (std::is_same_v<M, std::string>) return v.empty();
  else if constexpr (std::is_same_v<M, text::Time>) return false;  // a struct is never empty
  else if constexpr (IsOptional<M>::value) return !v.has_value();
  else if constexpr (IsVector<M>::value || IsMap<M>::value) return v.empty();
  else if constexpr (std::is_same_v<M, Value>) return v.is_null();
  else if constexpr (std::is_same_v<M, std::chrono::nanoseconds>) return v.count() == 0;
  else return false;
}

template <class M>
void Write(Writer& w, const M& v) {
  if constexpr (std::is_same_v<M, bool>) w.Bool(v);
  else if constexpr (std::is_integral_v<M> && std::is_signed_v<M>) w.Int(v);
  else if constexpr (std::is_integral_v<M>) w.Uint(v);
  else if constexpr (std::is_floating_point_v<M>) w.Double(v);
  else if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, std::string_view>) w.String(v);
  else if constexpr (std::is_same_v<M, text::Time>) w.Time(v);
  else if constexpr (std::is_same_v<M, std::chrono::nanoseconds>) w.Int(v.count());
  else if constexpr (std::is_same_v<M, Value>) w.Any(v);
  else if constexpr (IsOptional<M>::value) {
    if (v) Write(w, *v);
    else w.Null();
  } else if constexpr (IsVector<M>::value) {
    w.BeginArray();
    for (const auto& e : v) Write(w, e);
    w.EndArray();
  } else if constexpr (IsMap<M>::value) {
    w.BeginObject();
    for (const auto& [k, e] : v) {  // std::map: ascending byte order
      w.Key(k);
      Write(w, e);
    }
    w.EndObject();
  } else if constexpr (Custom<M>) {
    v.writeJSON(w);
  } else if constexpr (Record<M>) {
    w.BeginObject();
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                const auto& m = v.*(f.member);
                if ((f.options & OmitEmpty) && IsEmpty(m)) return;
                w.Key(f.name);
                Write(w, m);
              }(),
              ...);
        },
        M::jsonFields());
    w.EndObject();
  } else {
    static_assert(sizeof(M) == 0, "no JSON form for this type");
  }
}

template <class M>
std::string_view TypeName() {
  if constexpr (std::is_same_v<M, bool>) return "bool";
  else if constexpr (std::is_integral_v<M>) return "int";
  else if constexpr (std::is_floating_point_v<M>) return "float64";
  else if constexpr (std::is_same_v<M, std::string>) return "string";
  else if constexpr (std::is_same_v<M, text::Time>) return "time";
  else if constexpr (IsVector<M>::value) return "array";
  else return "object";
}

template <class M>
errors::Status Read(const Value& v, M& out, std::string_view field) {
  if constexpr (IsOptional<M>::value) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    typename M::value_type inner{};
    if (auto st = Read(v, inner, field); !st) return st;
    out = std::move(inner);
    return {};
  } else if constexpr (std::is_same_v<M, Value>) {
    out = v;
    return {};
  } else {
    if (v.is_null()) return {};  // null leaves the zero value, as the common decoders do
    if constexpr (std::is_same_v<M, bool>) {
      if (!v.is_bool()) return errors::Fail(TypeError(v, field, "bool"));
      out = v.get_bool();
    } else if constexpr (std::is_integral_v<M>) {
      if (v.is_int64()) out = static_cast<M>(v.get_int64());
      else if (v.is_uint64()) out = static_cast<M>(v.get_uint64());
      else if (v.is_double() && v.get_double() == static_cast<double>(static_cast<int64_t>(v.get_double())))
        out = static_cast<M>(v.get_double());
      else return errors::Fail(TypeError(v, field, TypeName<M>()));
    } else if constexpr (std::is_floating_point_v<M>) {
      if (v.is_double()) out = static_cast<M>(v.get_double());
      else if (v.is_int64()) out = static_cast<M>(v.get_int64());
      else if (v.is_uint64()) out = static_cast<M>(v.get_uint64());
      else return errors::Fail(TypeError(v, field, "float64"));
    } else if constexpr (std::is_same_v<M, std::string>) {
      if (!v.is_string()) return errors::Fail(TypeError(v, field, "string"));
      out = std::string(v.get_string());
    } else if constexpr (std::is_same_v<M, text::Time>) {
      if (!v.is_string()) return errors::Fail(TypeError(v, field, "time"));
      auto t = text::ParseRFC3339(std::string_view(v.get_string()));
      if (!t)
        return errors::Fail(errors::New("parsing time " + text::Quote(std::string_view(v.get_string())) +
                                         " as RFC 3339: invalid format"));
      out = *t;
    } else if constexpr (std::is_same_v<M, std::chrono::nanoseconds>) {
      if (!v.is_int64()) return errors::Fail(TypeError(v, field, "duration"));
      out = std::chrono::nanoseconds(v.get_int64());
    } else if constexpr (IsVector<M>::value) {
      if (!v.is_array()) return errors::Fail(TypeError(v, field, "array"));
      out.clear();
      for (const auto& e : v.get_array()) {
        typename M::value_type item{};
        if (auto st = Read(e, item, field); !st) return st;
        out.push_back(std::move(item));
      }
    } else if constexpr (IsMap<M>::value) {
      if (!v.is_object()) return errors::Fail(TypeError(v, field, "object"));
      out.clear();
      for (const auto& kv : v.get_object()) {
        typename M::mapped_type item{};
        if (auto st = Read(kv.value(), item, kv.key()); !st) return st;
        out[std::string(kv.key())] = std::move(item);
      }
    } else if constexpr (Custom<M>) {
      auto r = M::readJSON(v);
      if (!r) return errors::Fail(r.error());
      out = std::move(*r);
    } else if constexpr (Record<M>) {
      if (!v.is_object()) return errors::Fail(TypeError(v, field, "object"));
      const auto& obj = v.get_object();
      errors::Status st;
      std::apply(
          [&](const auto&... f) {
            (
                [&] {
                  if (!st) return;
                  if (const Value* m = FindKey(obj, f.name)) st = Read(*m, out.*(f.member), f.name);
                }(),
                ...);
          },
          M::jsonFields());
      return st;
    } else {
      static_assert(sizeof(M) == 0, "no JSON form for this type");
    }
    return {};
  }
}

}  // namespace json
