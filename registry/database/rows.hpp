// Statement results: rows with column access by index and typed readers.
//
// Results are read in text form. The session time zone is UTC, but the timestamp
// reader honours any offset the server writes, so times are exact either way.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/errors.hpp"
#include "common/text/text.hpp"

struct pg_result;

namespace database {

// The single-row read found no row.
extern const errors::Error ErrNoRows;  // "no rows in result set"

// A server-reported error, carried as the payload of an errors::Error
// (errors::As<database::PgError>(err)). Text: "ERROR: message (SQLSTATE code)".
struct PgError {
  std::string Severity;
  std::string Code;
  std::string Message;
  std::string Detail;
  std::string Hint;
  std::string SchemaName;
  std::string TableName;
  std::string ColumnName;
  std::string ConstraintName;
};

// True when err carries a server error with the given SQLSTATE code.
bool HasSQLState(const errors::Error& err, std::string_view code);

// Infinite timestamps ('infinity', '-infinity') are markers, not times.
enum class InfinityModifier : int8_t { NegativeInfinity = -1, Finite = 0, Infinity = 1 };

// A timestamp column that may be NULL or infinite.
struct NullTime {
  text::Time Time;
  InfinityModifier Modifier = InfinityModifier::Finite;
  bool Valid = false;  // false for NULL
  bool operator==(const NullTime&) const = default;
};

// Owns one result; shared by the rows that read from it.
using ResultPtr = std::shared_ptr<pg_result>;

// One row of a result. Column indexes start at 0.
class Row {
 public:
  Row() = default;
  Row(ResultPtr res, int index) : res_(std::move(res)), index_(index) {}

  int Columns() const;
  std::string_view ColumnName(int col) const;
  // The column's type OID (25 text, 20 int8, 16 bool, 1184 timestamptz, ...).
  uint32_t ColumnType(int col) const;

  bool IsNull(int col) const;
  // The raw text value; empty for NULL.
  std::string_view Value(int col) const;

  // Readers that need a value fail on NULL with a message naming the column.
  errors::Result<std::string> Text(int col) const;
  // NULL gives an empty optional.
  errors::Result<std::optional<std::string>> NullableText(int col) const;
  errors::Result<int64_t> Int64(int col) const;
  errors::Result<bool> Bool(int col) const;
  errors::Result<double> Double(int col) const;
  // A finite timestamp (with or without time zone, or a date) as a UTC time.
  errors::Result<text::Time> Time(int col) const;
  // NULL, infinite or finite.
  errors::Result<NullTime> NullableTime(int col) const;
  // Canonical lower-case hyphenated UUID text.
  errors::Result<std::string> UUID(int col) const;
  // The document's JSON text; NULL gives an empty text (a nil document).
  errors::Result<std::string> JSON(int col) const;
  // A one-dimensional text array; NULL gives an empty list (check IsNull to tell them
  // apart). NULL elements fail.
  errors::Result<std::vector<std::string>> TextArray(int col) const;

 private:
  errors::Status checkColumn(int col) const;
  errors::Error columnError(int col, std::string_view what) const;
  ResultPtr res_;
  int index_ = 0;
};

// A cursor over the rows of a result. The whole result is received before the
// statement returns, so the cursor holds no connection and Close only frees memory.
class Rows {
 public:
  Rows() = default;
  explicit Rows(ResultPtr res);

  // Advances to the next row; false at the end.
  bool Next();
  // The current row (valid after Next returned true).
  const Row& Current() const { return current_; }
  // The error met while reading, if any (always empty: results arrive whole).
  std::optional<errors::Error> Err() const { return std::nullopt; }
  void Close();

  int Size() const;
  int Columns() const;
  std::string_view ColumnName(int col) const;
  // The command status ("SELECT 3", "UPDATE 1").
  std::string CommandTag() const;

 private:
  ResultPtr res_;
  int next_ = 0;
  Row current_;
};

// Parsers for the server's text forms, exposed for tests and for callers that hold text.
std::optional<NullTime> ParseTimestamp(std::string_view s);
errors::Result<std::vector<std::string>> ParseTextArray(std::string_view s);

}  // namespace database
