#include "registry/database/rows.hpp"

#include <fmt/format.h>
#include <libpq-fe.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace database {

const errors::Error ErrNoRows = errors::New("no rows in result set");

bool HasSQLState(const errors::Error& err, std::string_view code) {
  const PgError* pe = errors::As<PgError>(err);
  return pe != nullptr && pe->Code == code;
}

// ---- text-form parsers ----

namespace {

bool digits(std::string_view s, size_t pos, size_t len, int& out) {
  if (pos + len > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + len; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::optional<NullTime> ParseTimestamp(std::string_view s) {
  using namespace std::chrono;
  if (s == "infinity") return NullTime{{}, InfinityModifier::Infinity, true};
  if (s == "-infinity") return NullTime{{}, InfinityModifier::NegativeInfinity, true};

  bool bc = false;
  if (s.size() > 3 && s.substr(s.size() - 3) == " BC") {
    bc = true;
    s.remove_suffix(3);
  }
  // Year: four or more digits up to the first '-'.
  size_t dash = s.find('-');
  if (dash == std::string_view::npos || dash < 4) return std::nullopt;
  int yv = 0;
  if (!digits(s, 0, dash, yv)) return std::nullopt;
  int mo = 0, d = 0;
  if (!digits(s, dash + 1, 2, mo) || s.size() < dash + 6 || s[dash + 3] != '-' || !digits(s, dash + 4, 2, d)) {
    return std::nullopt;
  }
  if (bc) yv = 1 - yv;
  if (yv < -32767 || yv > 32767) return std::nullopt;
  year_month_day ymd{year(yv), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!ymd.ok()) return std::nullopt;
  // Whole seconds first: a nanosecond time point only reaches the years 1677 to 2262.
  sys_seconds secs = sys_days(ymd);
  nanoseconds frac{0};
  size_t pos = dash + 6;
  if (pos < s.size()) {
    if (s[pos] != ' ' && s[pos] != 'T') return std::nullopt;
    ++pos;
    int h = 0, mi = 0, se = 0;
    if (!digits(s, pos, 2, h) || s.size() < pos + 8 || s[pos + 2] != ':' || !digits(s, pos + 3, 2, mi) ||
        s[pos + 5] != ':' || !digits(s, pos + 6, 2, se)) {
      return std::nullopt;
    }
    if (h > 24 || mi > 59 || se > 60) return std::nullopt;
    secs += hours(h) + minutes(mi) + seconds(se);
    pos += 8;
    if (pos < s.size() && s[pos] == '.') {
      ++pos;
      int64_t digitsValue = 0;
      int n = 0;
      while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        if (n < 9) {
          digitsValue = digitsValue * 10 + (s[pos] - '0');
          ++n;
        }
        ++pos;
      }
      if (n == 0) return std::nullopt;
      for (int i = n; i < 9; ++i) digitsValue *= 10;
      frac = nanoseconds(digitsValue);
    }
    if (pos < s.size()) {
      char sign = s[pos];
      if (sign == 'Z') {
        ++pos;
      } else if (sign == '+' || sign == '-') {
        ++pos;
        int oh = 0, om = 0, os = 0;
        if (!digits(s, pos, 2, oh)) return std::nullopt;
        pos += 2;
        if (pos < s.size() && s[pos] == ':') {
          if (!digits(s, pos + 1, 2, om)) return std::nullopt;
          pos += 3;
          if (pos < s.size() && s[pos] == ':') {
            if (!digits(s, pos + 1, 2, os)) return std::nullopt;
            pos += 3;
          }
        }
        auto off = hours(oh) + minutes(om) + seconds(os);
        // Local time = UTC + offset, so UTC = local - offset.
        secs += sign == '+' ? -seconds(off) : seconds(off);
      } else {
        return std::nullopt;
      }
    }
  }
  if (pos != s.size()) return std::nullopt;
  // 0001-01-01 00:00:00 UTC is how the zero time is stored.
  if (secs == sys_days(year(1) / January / 1) && frac.count() == 0) {
    return NullTime{text::Time{}, InfinityModifier::Finite, true};
  }
  using Limits = std::numeric_limits<int64_t>;
  constexpr int64_t maxSecs = Limits::max() / 1'000'000'000 - 1;
  int64_t sc = secs.time_since_epoch().count();
  if (sc > maxSecs || sc < -maxSecs) return std::nullopt;
  return NullTime{text::Time::FromSys(sys_time<nanoseconds>(secs) + frac), InfinityModifier::Finite, true};
}

errors::Result<std::vector<std::string>> ParseTextArray(std::string_view s) {
  auto bad = [&](std::string_view why) {
    return errors::Fail(errors::Errorf("cannot parse text array {}: {}", text::Quote(s), why));
  };
  // Arrays with non-default bounds start with "[lo:hi]=".
  if (!s.empty() && s.front() == '[') {
    size_t eq = s.find('=');
    if (eq == std::string_view::npos) return bad("missing '=' after dimensions");
    s.remove_prefix(eq + 1);
  }
  if (s.size() < 2 || s.front() != '{' || s.back() != '}') return bad("not an array literal");
  std::vector<std::string> out;
  size_t i = 1;
  const size_t end = s.size() - 1;
  if (i == end) return out;
  while (true) {
    if (i >= end) return bad("unexpected end");
    std::string elem;
    if (s[i] == '{') return bad("multi-dimensional arrays are not supported");
    if (s[i] == '"') {
      ++i;
      bool closed = false;
      while (i < end) {
        char c = s[i++];
        if (c == '\\') {
          if (i >= end) return bad("dangling escape");
          elem += s[i++];
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          elem += c;
        }
      }
      if (!closed) return bad("unterminated quoted element");
    } else {
      size_t start = i;
      while (i < end && s[i] != ',') {
        if (s[i] == '\\') {
          if (++i >= end) return bad("dangling escape");
        }
        elem += s[i++];
      }
      if (i - start == 4 && s.substr(start, 4) == "NULL") return bad("NULL element");
    }
    out.push_back(std::move(elem));
    if (i == end) break;
    if (s[i] != ',') return bad("expected ','");
    ++i;
  }
  return out;
}

// ---- Row ----

int Row::Columns() const { return res_ ? PQnfields(res_.get()) : 0; }

std::string_view Row::ColumnName(int col) const {
  if (!res_ || col < 0 || col >= Columns()) return {};
  return PQfname(res_.get(), col);
}

uint32_t Row::ColumnType(int col) const {
  if (!res_ || col < 0 || col >= Columns()) return 0;
  return PQftype(res_.get(), col);
}

errors::Status Row::checkColumn(int col) const {
  if (!res_ || index_ < 0 || index_ >= PQntuples(res_.get())) return errors::Fail(errors::New("no current row"));
  if (col < 0 || col >= Columns()) {
    return errors::Fail(errors::Errorf("column index {} out of range (result has {} columns)", col, Columns()));
  }
  return {};
}

errors::Error Row::columnError(int col, std::string_view what) const {
  return errors::Errorf("column {} ({}): {}", col, ColumnName(col), what);
}

bool Row::IsNull(int col) const {
  if (!checkColumn(col)) return true;
  return PQgetisnull(res_.get(), index_, col) != 0;
}

std::string_view Row::Value(int col) const {
  if (!checkColumn(col) || PQgetisnull(res_.get(), index_, col)) return {};
  return std::string_view(PQgetvalue(res_.get(), index_, col),
                          static_cast<size_t>(PQgetlength(res_.get(), index_, col)));
}

errors::Result<std::string> Row::Text(int col) const {
  if (auto st = checkColumn(col); !st) return errors::Fail(st.error());
  if (IsNull(col)) return errors::Fail(columnError(col, "cannot read NULL as text"));
  return std::string(Value(col));
}

errors::Result<std::optional<std::string>> Row::NullableText(int col) const {
  if (auto st = checkColumn(col); !st) return errors::Fail(st.error());
  if (IsNull(col)) return std::optional<std::string>();
  return std::optional<std::string>(std::string(Value(col)));
}

errors::Result<int64_t> Row::Int64(int col) const {
  if (auto st = checkColumn(col); !st) return errors::Fail(st.error());
  if (IsNull(col)) return errors::Fail(columnError(col, "cannot read NULL as int64"));
  std::string_view v = Value(col);
  int64_t out = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || p != v.data() + v.size()) {
    return errors::Fail(columnError(col, fmt::format("cannot read {} as int64", text::Quote(v))));
  }
  return out;
}

errors::Result<bool> Row::Bool(int col) const {
  if (auto st = checkColumn(col); !st) return errors::Fail(st.error());
  if (IsNull(col)) return errors::Fail(columnError(col, "cannot read NULL as bool"));
  std::string_view v = Value(col);
  if (v == "t" || v == "true") return true;
  if (v == "f" || v == "false") return false;
  return errors::Fail(columnError(col, fmt::format("cannot read {} as bool", text::Quote(v))));
}

errors::Result<double> Row::Double(int col) const {
  if (auto st = checkColumn(col); !st) return errors::Fail(st.error());
  if (IsNull(col)) return errors::Fail(columnError(col, "cannot read NULL as double"));
  std::string v(Value(col));
  if (v == "NaN") return std::nan("");
  if (v == "Infinity") return HUGE_VAL;
  if (v == "-Infinity") return -HUGE_VAL;
  errno = 0;
  char* endp = nullptr;
  double out = std::strtod(v.c_str(), &endp);
  if (v.empty() || endp != v.c_str() + v.size() || errno == ERANGE) {
    return errors::Fail(columnError(col, fmt::format("cannot read {} as double", text::Quote(v))));
  }
  return out;
}

errors::Result<NullTime> Row::NullableTime(int col) const {
  if (auto st = checkColumn(col); !st) return errors::Fail(st.error());
  if (IsNull(col)) return NullTime{};
  auto t = ParseTimestamp(Value(col));
  if (!t) return errors::Fail(columnError(col, fmt::format("cannot read {} as timestamp", text::Quote(Value(col)))));
  return *t;
}

errors::Result<text::Time> Row::Time(int col) const {
  auto t = NullableTime(col);
  if (!t) return errors::Fail(t.error());
  if (!t->Valid) return errors::Fail(columnError(col, "cannot read NULL as time"));
  if (t->Modifier != InfinityModifier::Finite) return errors::Fail(columnError(col, "cannot read infinity as time"));
  return t->Time;
}

errors::Result<std::string> Row::UUID(int col) const {
  if (auto st = checkColumn(col); !st) return errors::Fail(st.error());
  if (IsNull(col)) return errors::Fail(columnError(col, "cannot read NULL as uuid"));
  std::string_view v = Value(col);
  std::string out;
  out.reserve(36);
  // Accept the server's canonical form and the hex-only form; always write the canonical one.
  std::string hex;
  for (char c : v) {
    if (c == '-' || c == '{' || c == '}') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) {
      hex.clear();
      break;
    }
    hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (hex.size() != 32) return errors::Fail(columnError(col, fmt::format("cannot read {} as uuid", text::Quote(v))));
  out = hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' + hex.substr(16, 4) + '-' +
        hex.substr(20);
  return out;
}

errors::Result<std::string> Row::JSON(int col) const {
  if (auto st = checkColumn(col); !st) return errors::Fail(st.error());
  return std::string(Value(col));
}

errors::Result<std::vector<std::string>> Row::TextArray(int col) const {
  if (auto st = checkColumn(col); !st) return errors::Fail(st.error());
  if (IsNull(col)) return std::vector<std::string>{};
  auto out = ParseTextArray(Value(col));
  if (!out) return errors::Fail(errors::Errorf("column {} ({}): {}", col, ColumnName(col), out.error()));
  return out;
}

// ---- Rows ----

Rows::Rows(ResultPtr res) : res_(std::move(res)) {}

bool Rows::Next() {
  if (!res_ || next_ >= PQntuples(res_.get())) return false;
  current_ = Row(res_, next_++);
  return true;
}

void Rows::Close() {
  current_ = Row();
  res_.reset();
}

int Rows::Size() const { return res_ ? PQntuples(res_.get()) : 0; }
int Rows::Columns() const { return res_ ? PQnfields(res_.get()) : 0; }

std::string_view Rows::ColumnName(int col) const {
  if (!res_ || col < 0 || col >= Columns()) return {};
  return PQfname(res_.get(), col);
}

std::string Rows::CommandTag() const { return res_ ? PQcmdStatus(res_.get()) : ""; }

}  // namespace database
