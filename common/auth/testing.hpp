// Token minting for tests and the development identity provider: RSA keys, their public
// JWK, and signed compact tokens. Not used by the registry itself.
//
//   auto key = auth::testing::RSAKey::Generate();
//   auto jwt = auth::testing::SignToken(*key, "RS256", auth::testing::Header("RS256", "k1"),
//                                       R"({"iss":"http://idp/realms/dev","sub":"alice"})");
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/auth/jwks.hpp"
#include "common/errors/errors.hpp"

namespace auth::testing {

class RSAKey {
 public:
  static errors::Result<RSAKey> Generate(int bits = 2048);
  // A private RSA key in PEM (PKCS#8 or PKCS#1).
  static errors::Result<RSAKey> FromPEM(std::string_view pem);

  std::string PrivatePEM() const;
  std::string PublicPEM() const;
  // Modulus and exponent as big-endian bytes.
  std::string Modulus() const;
  std::string Exponent() const;
  // RFC 7638 SHA-256 thumbprint, base64url: a stable key ID for this key.
  std::string Thumbprint() const;
  // The public key as a JWK ("use" "sig", "alg" as given).
  JWK PublicJWK(std::string kid, std::string alg = "RS256") const;
  // RSASSA-PKCS1-v1_5 over input with the digest of alg (RS256, RS384, RS512).
  errors::Result<std::string> Sign(std::string_view alg, std::string_view input) const;

 private:
  std::shared_ptr<EVP_PKEY> pkey_;
};

// {"alg":...,"kid":...,"typ":"JWT"}; no "kid" member when kid is empty.
std::string Header(std::string_view alg, std::string_view kid);

// base64url(header) "." base64url(claims) "." base64url(signature); the two JSON texts are
// encoded exactly as given.
errors::Result<std::string> SignToken(const RSAKey& key, std::string_view alg, std::string_view headerJSON,
                                      std::string_view claimsJSON);
errors::Result<std::string> SignRS256(std::string_view privatePEM, std::string_view headerJSON,
                                      std::string_view claimsJSON);
// HMAC-SHA-256 token with the given secret.
std::string SignHS256(std::string_view secret, std::string_view headerJSON, std::string_view claimsJSON);

// {"keys":[...]}
std::string JWKSDocument(const std::vector<JWK>& keys);

}  // namespace auth::testing
