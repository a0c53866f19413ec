/*
 * Turns typed values into the text forms that statement parameters carry: spelled-out non-finite
 * floats, UTC timestamps with trimmed fractions, and quoted text-array literals.
 */
#include "registry/database/param.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>

namespace database {

std::string Param::formatDouble(double v) {
  if (std::isnan(v)) return "NaN";
  // Non-finite values are spelled out here, before the general float formatter sees them.
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  return text::FormatFloat(v);
}

std::string Param::FormatTimestamp(const text::Time& t) {
  using namespace std::chrono;
  // The zero time stands for 0001-01-01, which a nanosecond time point cannot hold.
  if (t.IsZero()) return "0001-01-01 00:00:00+00";
  // floor, not truncation, keeps rest non-negative for times before the epoch, so the hour, minute
  // and second fields never go below zero.
  auto days = floor<std::chrono::days>(t.tp);
  year_month_day ymd{days};
  nanoseconds rest = t.tp - days;
  auto h = duration_cast<hours>(rest);
  rest -= h;
  auto m = duration_cast<minutes>(rest);
  rest -= m;
  auto s = duration_cast<seconds>(rest);
  rest -= s;
  std::string out = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), h.count(),
                                m.count(), s.count());
  if (rest.count() > 0) {
    // Pad to nine digits, then drop trailing zeros: 120000000 ns becomes ".12".
    std::string frac = fmt::format("{:09d}", rest.count());
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += "+00";
  return out;
}

std::string Param::FormatTextArray(const std::vector<std::string>& list) {
  std::string out = "{";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    for (char c : list[i]) {
      // Because every element is quoted, an empty string or the word NULL stays plain text.
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

}  // namespace database
