#include "common/messaging/message.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace messaging {

// ---- internal map ----

void Message::SetInternal(std::string_view key, std::any value) {
  if (!internal_) internal_ = std::make_shared<InternalMap>();
  std::lock_guard lk(internal_->mu);
  internal_->values.insert_or_assign(std::string(key), std::move(value));
}

std::optional<std::any> Message::Internal(std::string_view key) const {
  if (!internal_) return std::nullopt;
  std::lock_guard lk(internal_->mu);
  auto it = internal_->values.find(key);
  if (it == internal_->values.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Message::InternalString(std::string_view key) const {
  auto v = Internal(key);
  if (!v) return std::nullopt;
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
  if (Payload.empty()) {
    w.Null();
  } else {
    w.String(EncodeBase64(Payload));
  }
  w.EndObject();
}

errors::Result<Message> Message::readJSON(const json::Value& v) {
  if (!v.is_object()) return errors::Fail(json::TypeError(v, "", "Message"));
  const auto& obj = v.get_object();
  Message m;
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
    auto bytes = DecodeBase64(std::string_view(f->get_string()));
    if (!bytes) return errors::Fail(bytes.error());
    m.Payload = std::move(*bytes);
  }
  return m;
}

errors::Result<std::string> Message::Marshal() const { return json::Marshal(*this); }

Message NewMessageFromJSON(std::string topic, std::string payloadJSON) {
  Message m;
  m.ID = NewUUIDString();
  m.Topic = std::move(topic);
  m.Timestamp = text::Time::Now();
  m.Payload = std::move(payloadJSON);
  m.ResetInternal();
  return m;
}

// ---- base64 ----

namespace {
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> decodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& x : t) x = -1;
  for (size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kDecode = decodeTable();

errors::Error illegalAt(size_t pos) { return errors::Errorf("illegal base64 data at input byte {}", pos); }
}  // namespace

std::string EncodeBase64(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t n = (static_cast<uint8_t>(data[i]) << 16) | (static_cast<uint8_t>(data[i + 1]) << 8) |
                 static_cast<uint8_t>(data[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t n = static_cast<uint8_t>(data[i]) << 16;
    if (rest == 2) n |= static_cast<uint8_t>(data[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

errors::Result<std::string> DecodeBase64(std::string_view text) {
  // Positions refer to the input as given, line breaks included.
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t quad[4];
  size_t have = 0;
  size_t pads = 0;
  size_t lastPos = 0;
  for (size_t pos = 0; pos < text.size(); ++pos) {
    char c = text[pos];
    if (c == '\r' || c == '\n') continue;
    lastPos = pos;
    if (c == '=') {
      // Padding only in the last two places of a quantum, and only at the very end.
      if (have < 2) return errors::Fail(illegalAt(pos));
      ++pads;
      quad[have++] = 0;
      if (have == 4) {
        for (size_t rest = pos + 1; rest < text.size(); ++rest) {
          if (text[rest] != '\r' && text[rest] != '\n') return errors::Fail(illegalAt(rest));
        }
        break;
      }
      continue;
    }
    if (pads > 0) return errors::Fail(illegalAt(pos));
    int8_t d = kDecode[static_cast<unsigned char>(c)];
    if (d < 0) return errors::Fail(illegalAt(pos));
    quad[have++] = static_cast<uint32_t>(d);
    if (have == 4) {
      uint32_t n = (quad[0] << 18) | (quad[1] << 12) | (quad[2] << 6) | quad[3];
      out += static_cast<char>((n >> 16) & 0xff);
      out += static_cast<char>((n >> 8) & 0xff);
      out += static_cast<char>(n & 0xff);
      have = 0;
    }
  }
  if (pads > 0) {
    if (have != 4) return errors::Fail(illegalAt(lastPos + 1));
    uint32_t n = (quad[0] << 18) | (quad[1] << 12) | (quad[2] << 6) | quad[3];
    out += static_cast<char>((n >> 16) & 0xff);
    if (pads == 1) out += static_cast<char>((n >> 8) & 0xff);
    return out;
  }
  if (have != 0) return errors::Fail(illegalAt(text.size()));
  return out;
}

// ---- UUID ----

std::string NewUUIDString() {
  std::array<uint8_t, 16> b{};
  size_t got = 0;
  while (got < b.size()) {
    ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Identifiers that others rely on being unique have no safe fallback.
      std::fputs("messaging: getrandom failed; cannot make message IDs\n", stderr);
      std::abort();
    }
    got += static_cast<size_t>(n);
  }
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += hex[b[i] >> 4];
    s += hex[b[i] & 15];
  }
  return s;
}

}  // namespace messaging
