// Text forms of values shared by log fields, error texts and answers, and the text
// codings every module reads and writes the same way (decimal integers, base64).
#pragma once

#include "common/errors/errors.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace text {

using Duration = std::chrono::nanoseconds;

// "1h0m0s", "3m0.0021s", "1.5s", "500ms", "1.5µs", "0s", "-2s".
std::string FormatDuration(Duration d);

// Parses duration text: a signed sequence of decimal numbers with units
// ns, us, µs, ms, s, m, h ("300ms", "-1.5h", "2h45m"); "0" alone is zero.
std::optional<Duration> ParseDuration(std::string_view s);

// A decimal integer: an optional sign ('+' or '-'), then one or more digits, nothing
// else (no blanks, no "+-"); empty when the text is not one or leaves int64's range.
std::optional<int64_t> ParseInt(std::string_view s);

// Standard base64 (RFC 4648 section 4) with "=" padding.
std::string EncodeBase64(std::string_view data);
// Strict decoding of the same alphabet; padding required. Line breaks are ignored.
// Fails with "illegal base64 data at input byte N" (N counts the input as given).
errors::Result<std::string> DecodeBase64(std::string_view text);

// Double-quoted with backslash escapes for quotes, backslashes and non-printable
// characters; printable Unicode stays as it is.
std::string Quote(std::string_view s);

// Shortest text that reads back to the same double; plain notation for magnitudes
// in [1e-6, 1e21), exponent notation ("1e+21", "1e-07" style trimmed to "1e-7") outside.
std::string FormatFloat(double v);

// Form encoding of a query: keys in ascending order, blanks as '+'.
std::string FormQuery(const std::multimap<std::string, std::string>& values);
// Form-encodes one component (blank as '+').
std::string QueryEscape(std::string_view s);

// ASCII lower case.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// Trims blanks (space, tab, CR, LF, VT, FF) at both ends.
std::string_view TrimSpace(std::string_view s);

}  // namespace text

namespace text {

// A point in time with nanosecond precision, or the zero time (written 0001-01-01T00:00:00Z).
// Held in UTC; the registry records its own times in UTC.
struct Time {
  std::chrono::sys_time<std::chrono::nanoseconds> tp{};
  bool set = false;

  static Time Now() { return Time{std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()), true}; }
  static Time FromSys(std::chrono::sys_time<std::chrono::nanoseconds> t) { return Time{t, true}; }
  bool IsZero() const { return !set; }
  bool operator==(const Time& o) const { return set == o.set && (!set || tp == o.tp); }
};

// RFC 3339 in UTC with "Z", fractional seconds only when non-zero (trailing zeros dropped).
std::string FormatRFC3339(const Time& t);
// Accepts RFC 3339 with "Z" or a numeric offset and up to nine fractional digits; times
// outside 1677-09-21 to 2262-04-11 (what 64-bit nanoseconds since 1970 hold) are refused,
// except the zero time "0001-01-01T00:00:00Z".
std::optional<Time> ParseRFC3339(std::string_view s);

}  // namespace text
