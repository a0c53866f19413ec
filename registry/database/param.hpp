// Statement parameters. Every parameter travels in text form as a positional
// placeholder ($1, $2, ...); nothing is ever spliced into the SQL text.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/text/text.hpp"

namespace database {

class Param {
 public:
  // NULL.
  Param() = default;
  Param(std::nullopt_t) {}

  Param(std::string v) : text_(std::move(v)) {}
  Param(std::string_view v) : text_(std::string(v)) {}
  Param(const char* v) : text_(v ? std::optional<std::string>(v) : std::nullopt) {}

  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Param(T v) : text_(std::to_string(v)) {}
  Param(bool v) : text_(v ? "true" : "false") {}
  template <std::floating_point T>
  Param(T v) : text_(formatDouble(static_cast<double>(v))) {}

  // A timestamp; the zero time is written as 0001-01-01 00:00:00 UTC.
  Param(const text::Time& t) : text_(FormatTimestamp(t)) {}

  // A text[] array literal ({"a","b"}); an empty list is the empty array, not NULL.
  Param(const std::vector<std::string>& list) : text_(FormatTextArray(list)) {}

  // Absent optionals bind as NULL.
  template <class T>
  Param(const std::optional<T>& v) {
    if (v) *this = Param(*v);
  }

  static Param Null() { return Param(); }
  // A JSON document given as its text.
  static Param JSON(std::string text) { return Param(std::move(text)); }
  // JSON bytes where an empty sequence means NULL (a nil document).
  static Param NullableJSON(std::string text) { return text.empty() ? Param() : Param(std::move(text)); }

  bool IsNull() const { return !text_.has_value(); }
  // The text form; empty for NULL.
  const std::string& Text() const {
    static const std::string empty;
    return text_ ? *text_ : empty;
  }

  // "2024-05-01 10:20:30.123456789+00"; the zero time is "0001-01-01 00:00:00+00".
  static std::string FormatTimestamp(const text::Time& t);
  // {"a","b \"c\""}: every element quoted, with '"' and '\' escaped.
  static std::string FormatTextArray(const std::vector<std::string>& list);

 private:
  static std::string formatDouble(double v);
  std::optional<std::string> text_;
};

using Params = std::vector<Param>;

}  // namespace database
