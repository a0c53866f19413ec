// The unit carried on the event bus: an envelope around an already-encoded JSON payload.
//
//   auto msg = messaging::NewMessage("registry.server.updated", payloadRecord);
//   publisher->Publish(ctx, *msg);
//   auto id = msg->InternalString("redis_message_id");   // set by the publisher
//
// On a stream a message is one entry with the field "data" holding its JSON form:
//   {"id":"<uuid>","topic":"<stream>","timestamp":"<RFC 3339 UTC>","payload":"<base64>"}
#pragma once

#include "common/errors/errors.hpp"
#include "common/json/json.hpp"
#include "common/text/text.hpp"

#include <any>
#include <concepts>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace messaging {

// The internal-map key under which the bus records a message's stream entry ID.
inline constexpr std::string_view RedisMessageIDKey = "redis_message_id";

struct Message {
  std::string ID;         // random v4 UUID, canonical lower-case text
  std::string Topic;      // the stream (Redis key) carrying the message
  text::Time Timestamp;   // creation time, UTC
  std::string Payload;    // the event record's JSON bytes; empty writes null

  // Bus-private values, never written to JSON. Copies of a message share the map; a
  // message without a map gets its own on the first SetInternal.
  void SetInternal(std::string_view key, std::any value);
  std::optional<std::any> Internal(std::string_view key) const;
  // The value under key when it is text.
  std::optional<std::string> InternalString(std::string_view key) const;
  // Gives this copy a fresh, empty map of its own (no longer shared with other copies).
  void ResetInternal();
  bool HasInternal() const { return internal_ != nullptr; }

  // The JSON form above.
  errors::Result<std::string> Marshal() const;

  // Decodes the payload bytes as JSON into target.
  template <class T>
  errors::Status UnmarshalPayload(T& target) const {
    auto v = json::Parse(Payload);
    if (!v) return errors::Fail(v.error());
    return json::Read(*v, target);
  }

  void writeJSON(json::Writer& w) const;
  static errors::Result<Message> readJSON(const json::Value& v);

 private:
  struct InternalMap {
    std::mutex mu;  // guards values: copies on different threads may touch the same map
    std::map<std::string, std::any, std::less<>> values;
  };
  std::shared_ptr<InternalMap> internal_;
};

// A payload type whose encoding can fail provides
//   errors::Result<std::string> MarshalJSON() const;
// every other type is encoded with json::Marshal.
template <class T>
concept FallibleJSON = requires(const T& t) {
  { t.MarshalJSON() } -> std::same_as<errors::Result<std::string>>;
};

// A message with a new ID, the current UTC time and the given JSON bytes as payload.
Message NewMessageFromJSON(std::string topic, std::string payloadJSON);

// Encodes payload as JSON and wraps it in a new message. An encoding failure is returned
// unchanged and no message is made.
template <class T>
errors::Result<Message> NewMessage(std::string topic, const T& payload) {
  if constexpr (FallibleJSON<T>) {
    auto encoded = payload.MarshalJSON();
    if (!encoded) return errors::Fail(encoded.error());
    return NewMessageFromJSON(std::move(topic), std::move(*encoded));
  } else {
    return NewMessageFromJSON(std::move(topic), json::Marshal(payload));
  }
}

}  // namespace messaging
