/*
 * Converts column values between database rows, positional parameters and JSON for nullable text,
 * nullable timestamps, byte sequences, the review status and free-form values. Readers that must
 * tell value kinds apart check the column's type OID: bytea arrives in its hex text form and is
 * decoded here, while booleans, integers and floating-point values go through the row's typed
 * readers and everything else is taken as text. A NULL column becomes the type's not-Valid or nil
 * value, except for Status, which refuses it. Each writeJSON emits the form its readJSON accepts,
 * with null standing for an absent value.
 */
#include "registry/database/gen/types.hpp"

#include "common/text/text.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace gen {

namespace {

// Type OIDs of the built-in types the readers tell apart.
enum : uint32_t {
  // Only these OIDs are compared against; any other type takes the text path of whichever reader
  // is scanning.
  kBool = 16,
  kBytea = 17,
  kInt8 = 20,
  kInt2 = 21,
  kInt4 = 23,
  kOid = 26,
  kFloat4 = 700,
  kFloat8 = 701,
  kDate = 1082,
  kTimestamp = 1114,
  kTimestamptz = 1184,
  kNumeric = 1700,
};

// The oid type counts as an integer, so ScanAny reads it through Int64.
bool isInteger(uint32_t oid) { return oid == kInt8 || oid == kInt2 || oid == kInt4 || oid == kOid; }
// numeric is grouped with the floating types, so ScanAny reads it through Double.
bool isFloat(uint32_t oid) { return oid == kFloat4 || oid == kFloat8 || oid == kNumeric; }
bool isTime(uint32_t oid) { return oid == kDate || oid == kTimestamp || oid == kTimestamptz; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // -1 marks a non-hex character, and the caller rejects it.
  return -1;
}

// The text form of a bytea value ("\x4869") back to its bytes.
errors::Result<std::string> decodeBytea(std::string_view s) {
  // Only the hex form is accepted. "\x" plus two digits per byte makes the size even, and
  // rejecting odd sizes here keeps s[i + 1] inside the string. For example, "\x0aff" (size 6)
  // yields the bytes 10 and 255, and "\x" alone yields an empty string.
  if (s.size() < 2 || s[0] != '\\' || s[1] != 'x' || s.size() % 2 != 0) {
    return errors::Fail(errors::New("cannot read bytea value: unsupported text form"));
  }
  std::string out;
  out.reserve((s.size() - 2) / 2);
  for (size_t i = 2; i < s.size(); i += 2) {
    int hi = hexValue(s[i]), lo = hexValue(s[i + 1]);
    if (hi < 0 || lo < 0) return errors::Fail(errors::New("cannot read bytea value: invalid hexadecimal digit"));
    // hi * 16 + lo is in 0..255 and is narrowed to char, one byte per digit pair.
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

}  // namespace

// ---- NullText ----

errors::Result<NullText> NullText::Scan(const database::Row& row, int col) {
  // The outer result carries reader errors such as a bad column. An empty inner optional means the
  // column was NULL.
  auto v = row.NullableText(col);
  if (!v) return errors::Fail(v.error());
  if (!*v) return NullText{};
  return NullText::Of(std::move(**v));
}

void NullText::writeJSON(json::Writer& w) const {
  if (Valid)
    w.String(String);
  else
    w.Null();
}

errors::Result<NullText> NullText::readJSON(const json::Value& v) {
  if (v.is_null()) return NullText{};
  if (!v.is_string()) return errors::Fail(json::TypeError(v, "", "string"));
  return NullText::Of(std::string(v.get_string()));
}

// ---- NullTime ----

database::Param NullTime::Bind() const {
  // A NULL ignores Time and the modifier. Infinite values are sent as the literal texts the server
  // accepts for timestamps.
  if (!Valid) return database::Param::Null();
  switch (InfinityModifier) {
    case database::InfinityModifier::Infinity:
      return database::Param("infinity");
    case database::InfinityModifier::NegativeInfinity:
      return database::Param("-infinity");
    case database::InfinityModifier::Finite:
      break;
  }
  return database::Param(Time);
}

errors::Result<NullTime> NullTime::Scan(const database::Row& row, int col) {
  auto v = row.NullableTime(col);
  if (!v) return errors::Fail(v.error());
  // A NULL column comes back with Valid false from the reader and is copied unchanged.
  return NullTime{v->Time, v->Modifier, v->Valid};
}

void NullTime::writeJSON(json::Writer& w) const {
  if (!Valid) {
    w.Null();
    return;
  }
  // The modifier is checked before Time, so an infinite value writes its keyword and never a
  // timestamp.
  switch (InfinityModifier) {
    case database::InfinityModifier::Infinity:
      w.String("infinity");
      return;
    case database::InfinityModifier::NegativeInfinity:
      w.String("-infinity");
      return;
    case database::InfinityModifier::Finite:
      break;
  }
  w.Time(Time);
}

errors::Result<NullTime> NullTime::readJSON(const json::Value& v) {
  if (v.is_null()) return NullTime{};
  if (!v.is_string()) return errors::Fail(json::TypeError(v, "", "time"));
  std::string_view s = v.get_string();
  // These keywords are checked before RFC 3339 parsing, so the text writeJSON produces for
  // infinite values reads back to the same modifier.
  if (s == "infinity") return NullTime{{}, database::InfinityModifier::Infinity, true};
  if (s == "-infinity") return NullTime{{}, database::InfinityModifier::NegativeInfinity, true};
  auto t = text::ParseRFC3339(s);
  if (!t) return errors::Fail(errors::New("parsing time " + text::Quote(s) + " as RFC 3339: invalid format"));
  return NullTime::Of(*t);
}

// ---- Bytes ----

const std::string& Bytes::Data() const {
  // A function-local static lets a nil Bytes return a reference without a member to point at.
  static const std::string empty;
  return data_ ? *data_ : empty;
}

errors::Result<Bytes> Bytes::Scan(const database::Row& row, int col) {
  if (row.IsNull(col)) {
    // IsNull also reports a bad column index; let the reader name that error.
    auto v = row.JSON(col);
    if (!v) return errors::Fail(v.error());
    // A NULL column gives nil, not an empty but present sequence.
    return Bytes{};
  }
  // bytea columns are hex-decoded to raw bytes. Other column types, such as JSON documents, are
  // read through row.JSON as their text.
  if (row.ColumnType(col) == kBytea) {
    auto b = decodeBytea(row.Value(col));
    if (!b) return errors::Fail(b.error());
    return Bytes(std::move(*b));
  }
  auto v = row.JSON(col);
  if (!v) return errors::Fail(v.error());
  return Bytes(std::move(*v));
}

// An empty but present sequence writes "" and nil writes null, so the two stay distinct through
// JSON.
void Bytes::writeJSON(json::Writer& w) const {
  if (data_)
    w.String(text::EncodeBase64(*data_));
  else
    w.Null();
}

errors::Result<Bytes> Bytes::readJSON(const json::Value& v) {
  if (v.is_null()) return Bytes{};
  if (!v.is_string()) return errors::Fail(json::TypeError(v, "", "[]byte"));
  auto d = text::DecodeBase64(v.get_string());
  if (!d) return errors::Fail(d.error());
  return Bytes(std::move(*d));
}

// ---- Status ----

errors::Result<Status> Status::Scan(const database::Row& row, int col) {
  // An out-of-range column is reported by the reader itself.
  if (col < 0 || col >= row.Columns()) {
    // The reader is called only to produce its own out-of-range error. If it succeeds anyway, a
    // generic error is returned instead.
    auto v = row.NullableText(col);
    return errors::Fail(v ? errors::New("no such column") : v.error());
  }
  auto unsupported = [](std::string_view typeName) {
    return errors::Fail(errors::Errorf("unsupported scan type for Status: {}", typeName));
  };
  // NULL fails instead of giving an empty status. The "<nil>" name and the names below are fixed
  // texts in the error message.
  if (row.IsNull(col)) return unsupported("<nil>");
  uint32_t oid = row.ColumnType(col);
  if (oid == kBytea) {
    auto b = decodeBytea(row.Value(col));
    if (!b) return errors::Fail(b.error());
    return Status(std::move(*b));
  }
  if (oid == kBool) return unsupported("bool");
  if (isInteger(oid)) return unsupported("int64");
  if (isFloat(oid)) return unsupported("float64");
  if (isTime(oid)) return unsupported("time.Time");
  // Text, character types, enumerated types and anything else in text form.
  return Status(std::string(row.Value(col)));
}

errors::Result<Status> Status::readJSON(const json::Value& v) {
  // JSON null gives an empty status text, unlike Scan, where a NULL column fails.
  if (v.is_null()) return Status{};
  if (!v.is_string()) return errors::Fail(json::TypeError(v, "", "Status"));
  return Status(std::string(v.get_string()));
}

// ---- any values ----

database::Param BindAny(const Any& v) {
  // Scalars bind as their own C++ type. Arrays and objects leave the switch and are sent as their
  // serialized JSON text.
  switch (v.kind()) {
    case boost::json::kind::null:
      return database::Param::Null();
    case boost::json::kind::string:
      return database::Param(std::string_view(v.get_string()));
    case boost::json::kind::bool_:
      return database::Param(v.get_bool());
    case boost::json::kind::int64:
      return database::Param(v.get_int64());
    case boost::json::kind::uint64:
      return database::Param(v.get_uint64());
    case boost::json::kind::double_:
      return database::Param(v.get_double());
    case boost::json::kind::array:
    case boost::json::kind::object:
      break;
  }
  json::Writer w;
  w.Any(v);
  return database::Param(w.take());
}

errors::Result<Any> ScanAny(const database::Row& row, int col) {
  if (col < 0 || col >= row.Columns()) {
    auto v = row.NullableText(col);
    return errors::Fail(v ? errors::New("no such column") : v.error());
  }
  // NULL is checked before the OID, so a NULL of any type reads as JSON null.
  if (row.IsNull(col)) return Any(nullptr);
  uint32_t oid = row.ColumnType(col);
  if (oid == kBool) {
    auto b = row.Bool(col);
    if (!b) return errors::Fail(b.error());
    return Any(*b);
  }
  if (isInteger(oid)) {
    auto n = row.Int64(col);
    if (!n) return errors::Fail(n.error());
    return Any(*n);
  }
  if (isFloat(oid)) {
    auto d = row.Double(col);
    if (!d) return errors::Fail(d.error());
    return Any(*d);
  }
  if (oid == kBytea) {
    auto b = decodeBytea(row.Value(col));
    if (!b) return errors::Fail(b.error());
    // Decoded bytea bytes go into a JSON string as they are, not as base64 as Bytes::writeJSON
    // would write them.
    return Any(boost::json::string(*b));
  }
  // Dates, timestamps, text and any other type keep the server's text form.
  return Any(boost::json::string(row.Value(col)));
}

errors::Result<model::UUID> ScanUUID(const database::Row& row, int col) {
  auto s = row.UUID(col);
  if (!s) return errors::Fail(s.error());
  // A malformed value fails in ParseUUID, and that error is returned as is.
  return model::ParseUUID(*s);
}

}  // namespace gen
