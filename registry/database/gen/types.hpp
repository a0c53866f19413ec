// Column value types of the query layer: nullable text and timestamps, raw bytes (JSON
// documents travel as the bytes of their text), the review status, and "any value"
// parameters and results. Each binds as a positional parameter and has a JSON form.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/errors/errors.hpp"
#include "common/json/json.hpp"
#include "common/text/text.hpp"
#include "registry/database/param.hpp"
#include "registry/database/rows.hpp"
#include "registry/model/uuid.hpp"

namespace gen {

// A text column that may be NULL. JSON: the text, or null when not Valid.
struct NullText {
  std::string String{};
  bool Valid = false;

  // A present text.
  static NullText Of(std::string s) { return NullText{std::move(s), true}; }
  // A present text when s is not empty, NULL otherwise.
  static NullText NonEmpty(std::string s) {
    bool valid = !s.empty();
    return NullText{std::move(s), valid};
  }

  database::Param Bind() const { return Valid ? database::Param(String) : database::Param::Null(); }
  static errors::Result<NullText> Scan(const database::Row& row, int col);

  void writeJSON(json::Writer& w) const;
  static errors::Result<NullText> readJSON(const json::Value& v);
  friend bool operator==(const NullText&, const NullText&) = default;
};

// A timestamp column that may be NULL or one of the database's infinite timestamps.
// JSON: RFC 3339 text, "infinity" / "-infinity", or null when not Valid.
struct NullTime {
  text::Time Time{};
  database::InfinityModifier InfinityModifier = database::InfinityModifier::Finite;
  bool Valid = false;

  // A present, finite time.
  static NullTime Of(text::Time t) { return NullTime{t, database::InfinityModifier::Finite, true}; }

  database::Param Bind() const;
  static errors::Result<NullTime> Scan(const database::Row& row, int col);

  void writeJSON(json::Writer& w) const;
  static errors::Result<NullTime> readJSON(const json::Value& v);
  friend bool operator==(const NullTime&, const NullTime&) = default;
};

// A byte sequence, such as the text of a JSON document. The nil sequence (default) binds
// as NULL and is what a NULL column reads as; an empty but present sequence binds as the
// empty value. JSON: standard base64 with padding, or null for nil.
class Bytes {
 public:
  Bytes() = default;
  Bytes(std::string data) : data_(std::move(data)) {}
  Bytes(std::string_view data) : data_(std::string(data)) {}
  Bytes(const char* data) : data_(std::string(data)) {}

  bool IsNil() const { return !data_.has_value(); }
  // Nil or of length zero.
  bool Empty() const { return !data_ || data_->empty(); }
  // The bytes; empty for nil.
  const std::string& Data() const;

  database::Param Bind() const { return data_ ? database::Param(*data_) : database::Param::Null(); }
  // A JSON document column: NULL reads as nil, anything else as its text.
  static errors::Result<Bytes> Scan(const database::Row& row, int col);

  void writeJSON(json::Writer& w) const;
  static errors::Result<Bytes> readJSON(const json::Value& v);
  friend bool operator==(const Bytes&, const Bytes&) = default;

 private:
  std::optional<std::string> data_;
};

// The review status of an entry, held as its text ("pending", "approved", "rejected";
// the schema's enumerated type decides which values the database accepts).
struct Status {
  std::string Value{};

  Status() = default;
  Status(std::string v) : Value(std::move(v)) {}
  Status(const char* v) : Value(v) {}

  const std::string& String() const { return Value; }
  database::Param Bind() const { return database::Param(Value); }

  // Reads a status column. A text or a byte sequence is taken over as the status text;
  // any other value, NULL included, fails with
  // "unsupported scan type for Status: <type of the received value>".
  static errors::Result<Status> Scan(const database::Row& row, int col);

  void writeJSON(json::Writer& w) const { w.String(Value); }
  static errors::Result<Status> readJSON(const json::Value& v);
  friend bool operator==(const Status&, const Status&) = default;
};

inline const Status StatusPending{"pending"};
inline const Status StatusApproved{"approved"};
inline const Status StatusRejected{"rejected"};

// "Any value" parameters and results are free-form JSON values: a string binds as text,
// null as NULL, a bool as true/false, a number as its decimal text, and an array or
// object as its JSON text.
using Any = json::Value;
database::Param BindAny(const Any& v);
// Reads a column as a free-form value: NULL as null, booleans as bool, integers as
// int64, floating point as double, everything else as its text.
errors::Result<Any> ScanAny(const database::Row& row, int col);

// Reads a UUID column.
errors::Result<model::UUID> ScanUUID(const database::Row& row, int col);
inline database::Param BindUUID(const model::UUID& id) { return database::Param(id.String()); }

}  // namespace gen
