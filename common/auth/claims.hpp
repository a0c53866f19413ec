// The decoded payload of an access token.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/errors.hpp"
#include "common/json/json.hpp"

namespace auth {

// A JWT time: seconds since the Unix epoch on the wire.
using NumericDate = std::chrono::sys_time<std::chrono::nanoseconds>;

// The "token_type" claim.
using TokenType = std::string;

struct Claims {
  // Registered claims; each may be absent (empty text, empty list, no time).
  std::string Issuer;                    // "iss"
  std::string Subject;                   // "sub"
  std::vector<std::string> Audience;     // "aud": one text or a list of texts
  std::optional<NumericDate> ExpiresAt;  // "exp"
  std::optional<NumericDate> NotBefore;  // "nbf"
  std::optional<NumericDate> IssuedAt;   // "iat"
  std::string ID;                        // "jti"

  std::string UserID;              // "user_id"
  std::string Username;            // "username"
  std::string Email;               // "email"
  std::vector<std::string> Roles;  // "roles"
  std::vector<std::string> Group;  // "group"
  ::auth::TokenType TokenType;     // "token_type"
  std::string TenantID;            // "tenant_id"
  std::string Resource;            // "resource"
  std::string Scope;               // "scope"
  std::string PreferredUsername;   // "preferred_username"
  std::string GivenName;           // "given_name"
  std::string FamilyName;          // "family_name"
  bool EmailVerified = false;      // "email_verified"
  std::string Name;                // "name"
  std::string AuthorizedParty;     // "azp"

  const std::vector<std::string>& GetAudience() const { return Audience; }
  std::optional<NumericDate> GetExpirationTime() const { return ExpiresAt; }
  std::optional<NumericDate> GetIssuedAt() const { return IssuedAt; }
  std::optional<NumericDate> GetNotBefore() const { return NotBefore; }
  const std::string& GetIssuer() const { return Issuer; }
  const std::string& GetSubject() const { return Subject; }

  // Empty members are left out; "aud" is written as a list, times as seconds.
  void writeJSON(json::Writer& w) const;
  // Unknown members are ignored; a member of the wrong type fails.
  static errors::Result<Claims> readJSON(const json::Value& v);
};

// Why DecodeClaims failed.
struct ClaimsDecodeError {
  bool NotJSON = false;  // the text is not JSON (json::Parse's texts), rather than not claims
  errors::Error Err;
};

// Reads a token payload from its JSON text: the same record, or the same error texts, as
// json::Parse followed by Claims::readJSON. A payload of the usual shape is read without
// building its JSON tree.
std::expected<Claims, ClaimsDecodeError> DecodeClaims(std::string_view payload);

}  // namespace auth
