// Compact JWS tokens signed with RSASSA-PKCS1-v1_5: decoding, signature check, time checks.
//
// The parser only ever verifies with RS256, RS384 or RS512; the key lookup decides which
// keys and methods it accepts before a key is looked for. No error text carries the token
// or key material.
#pragma once

#include <openssl/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/auth/claims.hpp"
#include "common/errors/errors.hpp"
#include "common/json/json.hpp"

namespace auth {

// Kinds of parser failure (each error carries one of these as a cause).
extern const errors::Error ErrTokenMalformed;         // "token is malformed"
extern const errors::Error ErrTokenUnverifiable;      // "token is unverifiable"
extern const errors::Error ErrTokenSignatureInvalid;  // "token signature is invalid"
extern const errors::Error ErrTokenExpired;           // "token has expired"
extern const errors::Error ErrTokenNotValidYet;       // "token is not valid yet"

// base64url (RFC 4648 section 5) without padding. Decoding is strict: no "=", no
// characters outside the alphabet, no stray bits in the last character.
std::string EncodeBase64URL(std::string_view bytes);
errors::Result<std::string> DecodeBase64URL(std::string_view text);

// An RSA public key: the numbers as published and the OpenSSL key built from them once.
struct RSAPublicKey {
  std::string N;   // modulus, big-endian bytes as decoded
  uint64_t E = 0;  // public exponent (low 64 bits of the published value)
  // Null when OpenSSL refused the numbers; the signature check then fails.
  std::shared_ptr<EVP_PKEY> PKey;
  // Verify contexts set up once for RS256, RS384 and RS512 (padding and digest chosen):
  // setting one up costs a good part of an RSA check. They are never used directly; each
  // thread checks with its own duplicate, made on first use, so that threads share the key
  // without a lock. Null entries (a key made by hand, or refused by OpenSSL) are set up per
  // check instead.
  std::array<std::shared_ptr<EVP_PKEY_CTX>, 3> Verifiers;

  // Builds the key from its numbers. Never fails: a bad key fails at the signature check.
  static RSAPublicKey FromNumbers(std::string modulus, uint64_t exponent);

  // Whether both hold the same numbers.
  bool SameNumbers(const RSAPublicKey& other) const { return E == other.E && N == other.N; }
};

// Verifies an RSASSA-PKCS1-v1_5 signature with the digest of alg ("RS256", "RS384", "RS512").
errors::Status VerifyRSA(std::string_view alg, const RSAPublicKey& key, std::string_view signingInput,
                         std::string_view signature);

// A decoded token.
struct Token {
  // Never null in a token ParseToken returns; shared, as tokens signed alike share it.
  std::shared_ptr<const json::Object> Header;
  // The header's "alg" value (empty when absent or not a text).
  std::string Method;
  std::shared_ptr<::auth::Claims> Claims;
  std::string Signature;  // decoded bytes
  // Set once the signature and the time claims were checked.
  bool Valid = false;
};

using KeyFunc = std::function<errors::Result<std::shared_ptr<const RSAPublicKey>>(const Token&)>;

// The time checks of a verified token: "exp" must lie after now and "nbf" must not lie
// after it, without leeway; absent claims pass. Fails with ErrTokenExpired or
// ErrTokenNotValidYet themselves.
errors::Status CheckTimeClaims(const Claims& claims, NumericDate now);

// The current time as the time checks read it.
inline NumericDate SystemNow() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// Splits and decodes the token, calls keyFunc for the key, verifies the signature with it
// and checks "exp" (must lie after now) and "nbf" (must not lie after now), without leeway.
// Absent time claims pass; "iat", issuer and audience are not checked here.
errors::Result<Token> ParseToken(std::string_view token, const KeyFunc& keyFunc, NumericDate now = SystemNow());

}  // namespace auth
