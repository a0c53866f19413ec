/*
 * Implements FreeMap's construction, lookup, mutation and JSON output, plus the json::Read hook
 * that decodes one. The constructor and Set both run normalizeNumbers on what they store, so
 * integers become doubles at any depth before the map holds them. An absent map has no object:
 * Find returns nullptr, ToValue returns null, writeJSON writes null, and Set makes the map present
 * before adding the member.
 */
#include "registry/model/freemap.hpp"

#include <algorithm>
#include <vector>

namespace model {

namespace {

// Integers become doubles so that a map holds numbers in one form only.
void normalizeNumbers(json::Value& v) {
  switch (v.kind()) {
    case boost::json::kind::int64: v = static_cast<double>(v.get_int64()); break;
    case boost::json::kind::uint64: v = static_cast<double>(v.get_uint64()); break;
    // Arrays and objects are walked recursively, so nested numbers are converted too; strings,
    // booleans, doubles and null fall to default unchanged.
    case boost::json::kind::array:
      for (auto& e : v.get_array()) normalizeNumbers(e);
      break;
    case boost::json::kind::object:
      for (auto& kv : v.get_object()) normalizeNumbers(kv.value());
      break;
    default: break;
  }
}

}  // namespace

FreeMap::FreeMap(json::Object obj) {
  for (auto& kv : obj) normalizeNumbers(kv.value());
  obj_ = std::move(obj);
}

FreeMap FreeMap::Empty() { return FreeMap(json::Object{}); }

errors::Result<FreeMap> FreeMap::FromValue(const json::Value& v, std::string_view field) {
  // null gives an absent map rather than an empty one, so the member is written back as null and
  // not as {}.
  if (v.is_null()) return FreeMap{};
  if (!v.is_object()) return errors::Fail(json::TypeError(v, field, "object"));
  return FreeMap(v.get_object());
}

const json::Value* FreeMap::Find(std::string_view key) const {
  if (!obj_) return nullptr;
  return obj_->if_contains(key);
}

void FreeMap::Set(std::string_view key, json::Value v) {
  if (!obj_) obj_.emplace();
  normalizeNumbers(v);
  (*obj_)[key] = std::move(v);
}

json::Value FreeMap::ToValue() const {
  if (!obj_) return nullptr;
  return json::Value(*obj_);
}

void FreeMap::writeJSON(json::Writer& w) const {
  if (!obj_) {
    w.Null();
    return;
  }
  std::vector<const boost::json::key_value_pair*> members;
  members.reserve(obj_->size());
  for (const auto& kv : *obj_) members.push_back(&kv);
  // Sorting pointers by key gives ascending byte order whatever the insertion order; members added
  // as b then a are written as {"a":...,"b":...}.
  std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
  w.BeginObject();
  for (const auto* kv : members) {
    w.Key(kv->key());
    w.Any(kv->value());
  }
  w.EndObject();
}

}  // namespace model

namespace json {
template <>
errors::Status Read<model::FreeMap>(const Value& v, model::FreeMap& out, std::string_view field) {
  // Goes through FromValue so that a type mismatch names the member being decoded.
  auto m = model::FreeMap::FromValue(v, field);
  if (!m) return errors::Fail(m.error());
  out = std::move(*m);
  return {};
}
}  // namespace json
