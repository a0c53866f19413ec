// Bearer-token validation against an OpenID Connect identity provider's RSA keys.
//
//   auto provider = auth::NewAuthProvider(cfg.Auth);        // auth::IDP settings
//   auto claims = (*provider)->ValidateToken(requestCtx, token);
//
// The validator does not log; callers log what it returns. Error texts never carry the
// token or key material.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/auth/claims.hpp"
#include "common/auth/config.hpp"
#include "common/auth/jwks.hpp"
#include "common/auth/jwt.hpp"
#include "common/ctx/ctx.hpp"
#include "common/errors/errors.hpp"

namespace auth {

extern const errors::Error ErrIDPConfig;        // "IDP configuration error"
extern const errors::Error ErrIDPTokenInvalid;  // "IDP token is invalid"
extern const errors::Error ErrNoUserInContext;  // "no user found in context"

// A token validator. Implementations are safe for concurrent use.
class Provider {
 public:
  virtual ~Provider() = default;
  virtual const std::vector<std::string>& GetAudience() const = 0;
  virtual const std::string& GetIssuer() const = 0;
  virtual const std::string& GetName() const = 0;
  // The token's claims, or why it is refused. ctx bounds a key download the token needs.
  virtual errors::Result<std::shared_ptr<const Claims>> ValidateToken(const ctx::Context& ctx,
                                                                      std::string_view tokenString) const = 0;
};

// The provider built from the IDP settings (auth::IDP, config.hpp); read-only after
// construction except for its key cache.
class IDPProvider final : public Provider {
 public:
  IDPProvider(std::string name, std::string issuer, std::vector<std::string> audience,
              std::unique_ptr<JWKSManager> manager);

  const std::vector<std::string>& GetAudience() const override { return Audience; }
  const std::string& GetIssuer() const override { return Issuer; }
  const std::string& GetName() const override { return Name; }
  errors::Result<std::shared_ptr<const Claims>> ValidateToken(const ctx::Context& ctx,
                                                              std::string_view tokenString) const override;

  // The token's claims with the fallbacks applied: "preferred_username" for an empty
  // Username, the subject for an empty UserID.
  errors::Result<std::shared_ptr<Claims>> ParseClaims(const Token& token) const;

  const std::string& JWKSURI() const { return jwksManager->JWKSURI(); }
  errors::Result<std::shared_ptr<const RSAPublicKey>> PublicKey(const ctx::Context& ctx, std::string_view keyID) const {
    return jwksManager->PublicKey(ctx, keyID);
  }
  void ClearCache() const { jwksManager->ClearCache(); }
  std::size_t CacheSize() const { return jwksManager->CacheSize(); }
  // The key download's time-out, derived from the cache TTL.
  std::chrono::nanoseconds HTTPTimeout() const { return jwksManager->HTTPTimeout(); }

 private:
  // The key lookup handed to the token parser.
  errors::Result<std::shared_ptr<const RSAPublicKey>> keyFor(const ctx::Context& ctx, const Token& token) const;

  std::string Name;
  std::string Issuer;
  std::vector<std::string> Audience;
  std::unique_ptr<JWKSManager> jwksManager;
};

// The key download's time-out for a cache TTL: 60 s when the TTL is not positive or is
// 60 s or more; otherwise half the TTL, at least 10 s.
std::chrono::nanoseconds JWKSTimeoutFor(std::chrono::nanoseconds cacheTTL);

// Checks the settings and builds the provider; the keys are fetched on first use.
errors::Result<std::shared_ptr<IDPProvider>> NewAuthProvider(const IDP& settings);

}  // namespace auth
