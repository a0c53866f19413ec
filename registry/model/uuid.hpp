// Identifiers: 128-bit UUIDs, written as canonical lower-case hyphenated text.
//
//   auto id = model::ParseUUID("{6BA7B810-9DAD-11D1-80B4-00C04FD430C8}");  // -> 6ba7b810-9dad-...
//   auto fresh = model::NewUUID();                                           // random, version 4
#pragma once

#include "common/errors/errors.hpp"
#include "common/json/json.hpp"

#include <fmt/format.h>

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace model {

struct UUID {
  std::array<uint8_t, 16> Bytes{};

  // Canonical form: 36 characters, lower-case hexadecimal, hyphens at 8, 13, 18 and 23.
  std::string String() const;
  // True for the all-zero identifier.
  bool IsNil() const;

  friend bool operator==(const UUID&, const UUID&) = default;
  friend auto operator<=>(const UUID&, const UUID&) = default;

  void writeJSON(json::Writer& w) const;
  static errors::Result<UUID> readJSON(const json::Value& v);
};

// Accepts exactly these forms (hexadecimal digits in either case):
//   xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx
//   the same with one enclosing character on each side, as in {...}
//   urn:uuid:xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx (prefix in any case)
//   32 hexadecimal digits without hyphens
// Errors: "invalid UUID length: N", "invalid UUID format", "invalid urn prefix: \"...\"".
errors::Result<UUID> ParseUUID(std::string_view s);

// A random (version 4, RFC 4122 variant) identifier from the operating system's CSPRNG.
// Terminates the process if the kernel's random source is unusable: there is no safe
// fallback for identifiers that others rely on being unguessable.
UUID NewUUID();

}  // namespace model

// Inside a record an identifier that does not parse fails decoding with the parser's text;
// a JSON value that is not a string fails with the usual type-mismatch message.
namespace json {
template <>
errors::Status Read<model::UUID>(const Value& v, model::UUID& out, std::string_view field);
}  // namespace json

template <>
struct std::hash<model::UUID> {
  size_t operator()(const model::UUID& u) const noexcept;
};

template <>
struct fmt::formatter<model::UUID> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const model::UUID& u, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(u.String(), ctx);
  }
};
