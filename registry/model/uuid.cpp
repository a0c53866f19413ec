/*
 * Parses and formats 16-byte identifiers and connects them to JSON and std::hash. ParseUUID sorts
 * its input by byte length into the canonical, urn-prefixed, enclosed or bare-hex form. It reduces
 * the first three to the hyphenated layout, then decodes each byte at the offsets in kByteOffsets.
 * Errors come only from the length, the urn prefix, the hyphen positions or a non-hex digit.
 */
#include "registry/model/uuid.hpp"

#include "common/text/text.hpp"
#include "common/utils/random.hpp"

namespace model {

namespace {

// Byte offsets in the 36-character form where each of the 16 bytes starts.
constexpr std::array<size_t, 16> kByteOffsets = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};

// Maps one hex digit in either case to 0 to 15. Any other byte, including any byte of a multi-byte
// UTF-8 sequence, gives -1.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes out only when both digits are valid; for example, 'c' and '8' give 12 << 4 | 8 = 200.
bool hexByte(char hi, char lo, uint8_t& out) {
  int h = hexValue(hi);
  int l = hexValue(lo);
  if (h < 0 || l < 0) return false;
  out = static_cast<uint8_t>(h << 4 | l);
  return true;
}

errors::Error formatError() { return errors::New("invalid UUID format"); }

// Folds only A to Z, so the urn prefix matches in any letter case. Strings of different length
// never match.
bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::string UUID::String() const { return utils::FormatUUID(Bytes); }

bool UUID::IsNil() const {
  for (auto b : Bytes) {
    if (b != 0) return false;
  }
  return true;
}

void UUID::writeJSON(json::Writer& w) const { w.String(String()); }

errors::Result<UUID> UUID::readJSON(const json::Value& v) {
  if (!v.is_string()) return errors::Fail(json::TypeError(v, "", "UUID"));
  return ParseUUID(std::string_view(v.get_string()));
}

errors::Result<UUID> ParseUUID(std::string_view s) {
  UUID id;
  constexpr std::string_view kURN = "urn:uuid:";
  switch (s.size()) {
    case 36:
      break;
    // 45 characters: the first nine are compared with urn:uuid: and, when they differ, quoted in
    // the error.
    case 36 + kURN.size():
      if (!equalFoldASCII(s.substr(0, kURN.size()), kURN))
        return errors::Fail(errors::New("invalid urn prefix: " + text::Quote(s.substr(0, kURN.size()))));
      s.remove_prefix(kURN.size());
      break;
    case 36 + 2:
      s.remove_prefix(1);  // the enclosing characters are not inspected
      break;
    // 32 characters are read as consecutive hex pairs with no hyphen check, so a hyphen in this
    // form fails as a bad digit.
    case 32:
      for (size_t i = 0; i < id.Bytes.size(); ++i) {
        if (!hexByte(s[i * 2], s[i * 2 + 1], id.Bytes[i])) return errors::Fail(formatError());
      }
      return id;
    default:
      return errors::Fail(errors::New(fmt::format("invalid UUID length: {}", s.size())));
  }
  // All three 36-character layouts meet here, and the hyphens are checked before any digit. In the
  // 38-character form s still carries its trailing character, which no offset reaches.
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return errors::Fail(formatError());
  for (size_t i = 0; i < id.Bytes.size(); ++i) {
    if (!hexByte(s[kByteOffsets[i]], s[kByteOffsets[i] + 1], id.Bytes[i])) return errors::Fail(formatError());
  }
  return id;
}

UUID NewUUID() { return UUID{utils::NewUUIDv4()}; }

}  // namespace model

namespace json {
template <>
errors::Status Read<model::UUID>(const Value& v, model::UUID& out, std::string_view field) {
  if (v.is_null()) return {};  // null leaves the member as it was
  if (!v.is_string()) return errors::Fail(TypeError(v, field, "UUID"));
  auto id = model::ParseUUID(std::string_view(v.get_string()));
  if (!id) return errors::Fail(id.error());
  out = *id;
  return {};
}
}  // namespace json

// Folds the two 8-byte halves into one 64-bit value; memcpy reads them without any alignment
// requirement.
size_t std::hash<model::UUID>::operator()(const model::UUID& u) const noexcept {
  uint64_t a = 0;
  uint64_t b = 0;
  std::memcpy(&a, u.Bytes.data(), 8);
  std::memcpy(&b, u.Bytes.data() + 8, 8);
  return std::hash<uint64_t>{}(a ^ (b * 0x9e3779b97f4a7c15ULL));
}
