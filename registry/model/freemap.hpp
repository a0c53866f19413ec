// A free-form JSON object held by a catalogue record (a package description, the
// variables of an argument). It is either absent (written as null) or an object, which
// may be empty (written as {}). Keys are written in ascending byte order and every
// number inside is held as a double, so a value reads back the same after a
// store-and-read cycle.
#pragma once

#include "common/errors/errors.hpp"
#include "common/json/json.hpp"

#include <cstddef>
#include <optional>
#include <string_view>

namespace model {

class FreeMap {
 public:
  // Absent.
  FreeMap() = default;
  // Present; numbers anywhere inside become doubles.
  explicit FreeMap(json::Object obj);

  // A present map without members.
  static FreeMap Empty();
  // null gives an absent map, an object a present one; anything else fails with a
  // type-mismatch message naming field (or "value" when field is empty).
  static errors::Result<FreeMap> FromValue(const json::Value& v, std::string_view field = "");

  bool Present() const { return obj_.has_value(); }
  // Absent or without members.
  bool IsEmpty() const { return !obj_ || obj_->empty(); }
  size_t Size() const { return obj_ ? obj_->size() : 0; }

  // The object, or null when absent.
  const json::Object* Get() const { return obj_ ? &*obj_ : nullptr; }
  // The member named key (exact match), or null.
  const json::Value* Find(std::string_view key) const;
  // Sets a member, making the map present first; numbers inside become doubles.
  void Set(std::string_view key, json::Value v);

  // As a JSON value: null when absent.
  json::Value ToValue() const;

  void writeJSON(json::Writer& w) const;
  static errors::Result<FreeMap> readJSON(const json::Value& v) { return FromValue(v); }

  friend bool operator==(const FreeMap& a, const FreeMap& b) { return a.obj_ == b.obj_; }

 private:
  std::optional<json::Object> obj_;
};

}  // namespace model

// Omitted-when-empty treats an absent map and an empty one alike; decoding names the
// member in a type-mismatch message.
namespace json {
template <>
inline bool IsEmpty<model::FreeMap>(const model::FreeMap& v) {
  return v.IsEmpty();
}
template <>
errors::Status Read<model::FreeMap>(const Value& v, model::FreeMap& out, std::string_view field);
}  // namespace json
