// Random bytes from the kernel's CSPRNG and the random (version 4) UUIDs made from them:
// request ids, message ids, catalogue identifiers and trace ids all draw from here.
//
//   std::string id = utils::NewUUIDv4String();  // "1b4e28ba-2fa1-4d2e-883f-0016d3cca427"
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace utils {

// Fills out from getrandom. Terminates the process if the kernel's generator is
// unusable: identifiers that others rely on being unguessable and unique have no safe
// fallback.
void RandomBytes(std::span<uint8_t> out);

using UUIDBytes = std::array<uint8_t, 16>;

// 16 random bytes with the version (4) and the RFC 4122 variant bits set.
UUIDBytes NewUUIDv4();

// Canonical form: 36 characters, lower-case hexadecimal, hyphens at 8, 13, 18 and 23.
std::string FormatUUID(const UUIDBytes& b);

// FormatUUID(NewUUIDv4()).
std::string NewUUIDv4String();

}  // namespace utils
