/*
 * Gives Message a per-message key-value store, a JSON form and a constructor for a JSON payload.
 * The store sits behind a shared_ptr with its own mutex, so copies of a Message share one map
 * until ResetInternal gives a copy a fresh one. writeJSON and readJSON mirror each other over id,
 * topic, timestamp and payload, with the payload sent as base64 text, or as null when it is empty.
 */
#include "common/messaging/message.hpp"

#include "common/utils/random.hpp"

#include <array>
#include <cstdint>

namespace messaging {

// ---- internal map ----

void Message::SetInternal(std::string_view key, std::any value) {
  // The map is created on the first write. Copies taken before this hold no map and do not see the
  // value.
  if (!internal_) internal_ = std::make_shared<InternalMap>();
  std::lock_guard lk(internal_->mu);
  internal_->values.insert_or_assign(std::string(key), std::move(value));
}

std::optional<std::any> Message::Internal(std::string_view key) const {
  if (!internal_) return std::nullopt;
  std::lock_guard lk(internal_->mu);
  auto it = internal_->values.find(key);
  if (it == internal_->values.end()) return std::nullopt;
  // This returns a copy of the stored std::any, not a reference into the map.
  return it->second;
}

std::optional<std::string> Message::InternalString(std::string_view key) const {
  auto v = Internal(key);
  if (!v) return std::nullopt;
  // Only an exact std::string matches. A value stored as, for example, a const char* yields
  // nullopt.
  if (const auto* s = std::any_cast<std::string>(&*v)) return *s;
  return std::nullopt;
}

void Message::ResetInternal() { internal_ = std::make_shared<InternalMap>(); }

// ---- JSON form ----

void Message::writeJSON(json::Writer& w) const {
  w.BeginObject();
  w.Key("id").String(ID);
  w.Key("topic").String(Topic);
  w.Key("timestamp").Time(Timestamp);
  w.Key("payload");
  // An empty payload is written as null. readJSON leaves Payload empty for null or a missing key,
  // so the round trip keeps it empty.
  if (Payload.empty()) {
    w.Null();
  } else {
    w.String(text::EncodeBase64(Payload));
  }
  w.EndObject();
}

errors::Result<Message> Message::readJSON(const json::Value& v) {
  if (!v.is_object()) return errors::Fail(json::TypeError(v, "", "Message"));
  const auto& obj = v.get_object();
  Message m;
  // Each key is optional; a missing key leaves the field at its default value.
  if (const auto* f = json::FindKey(obj, "id")) {
    if (auto st = json::Read(*f, m.ID, "id"); !st) return errors::Fail(st.error());
  }
  if (const auto* f = json::FindKey(obj, "topic")) {
    if (auto st = json::Read(*f, m.Topic, "topic"); !st) return errors::Fail(st.error());
  }
  if (const auto* f = json::FindKey(obj, "timestamp")) {
    if (auto st = json::Read(*f, m.Timestamp, "timestamp"); !st) return errors::Fail(st.error());
  }
  if (const auto* f = json::FindKey(obj, "payload"); f != nullptr && !f->is_null()) {
    if (!f->is_string()) return errors::Fail(json::TypeError(*f, "payload", "[]uint8"));
    auto bytes = text::DecodeBase64(std::string_view(f->get_string()));
    if (!bytes) return errors::Fail(bytes.error());
    m.Payload = std::move(*bytes);
  }
  return m;
}

errors::Result<std::string> Message::Marshal() const { return json::Marshal(*this); }

Message NewMessageFromJSON(std::string topic, std::string payloadJSON) {
  Message m;
  m.ID = utils::NewUUIDv4String();
  m.Topic = std::move(topic);
  m.Timestamp = text::Time::Now();
  m.Payload = std::move(payloadJSON);
  // The payload text is stored as given, without parsing. The fresh map means this message shares
  // no internal values with any other.
  m.ResetInternal();
  return m;
}

}  // namespace messaging
