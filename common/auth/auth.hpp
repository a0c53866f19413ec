// Bearer-token validation against an OpenID Connect identity provider's RSA keys.
//
//   auto provider = auth::NewAuthProvider(cfg.Auth);        // auth::IDP settings
//   auto claims = (*provider)->ValidateToken(requestCtx, token);
//
// The validator does not log; callers log what it returns. Error texts never carry the
// token or key material.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/auth/claims.hpp"
#include "common/auth/config.hpp"
#include "common/auth/jwks.hpp"
#include "common/auth/jwt.hpp"
#include "common/auth/token_cache.hpp"
#include "common/ctx/ctx.hpp"
#include "common/errors/errors.hpp"
#include "common/utils/clock.hpp"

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
  // The token's claims, or why it is refused. ctx bounds the wait for a key download the
  // token needs (the download itself is the key cache's and goes on without this caller).
  virtual errors::Result<std::shared_ptr<const Claims>> ValidateToken(const ctx::Context& ctx,
                                                                      std::string_view tokenString) const = 0;
};

// How many verified tokens a provider keeps by default (see ProviderOptions).
inline constexpr std::size_t kDefaultTokenCacheSize = 10'000;

// Tuning of a provider beyond the IDP settings; the defaults serve the registry.
struct ProviderOptions {
  // Verified tokens kept so that a repeated token skips the signature check: at most this
  // many (the least recently used one makes room); 0 turns the cache off.
  std::size_t TokenCacheSize = kDefaultTokenCacheSize;
  // The clock whose calendar time "exp" and "nbf" are checked against; null:
  // utils::RealClock().
  utils::Clock* Clock = nullptr;
  // Told when a key past its freshness is used because the key set could not be
  // downloaded (IDP::KeyGrace), once per failed download.
  std::function<void(std::string_view keyID, const errors::Error& err)> OnStaleKey;
  // Told once per failed key-set download, whatever the key it was for (see
  // JWKSManager::SetOnDownloadFailed).
  std::function<void(const errors::Error& err)> OnKeySetDownloadFailed;
};

// The provider built from the IDP settings (auth::IDP, config.hpp); read-only after
// construction except for its key cache and its verified-token cache.
//
// A token that passed every check is remembered by the SHA-256 of its text, with its
// claims. Seen again, it is accepted without the RSA check while the key it was checked
// with is still fresh and unchanged in the key cache (so never longer than the key cache
// would trust that key), and only after "exp" and "nbf" are checked again against the
// current time: an expired token is refused exactly as an uncached one. Refused tokens are
// not remembered.
class IDPProvider final : public Provider {
 public:
  IDPProvider(std::string name, std::string issuer, std::vector<std::string> audience,
              std::unique_ptr<JWKSManager> manager, ProviderOptions options = {});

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
  // Empties the key cache, and with it the verified-token cache.
  void ClearCache() const;
  // The number of cached keys.
  std::size_t CacheSize() const { return jwksManager->CacheSize(); }
  // The number of remembered verified tokens.
  std::size_t VerifiedTokenCount() const { return tokenCache ? tokenCache->Size() : 0; }
  // The key download's time-out, derived from the cache TTL.
  std::chrono::nanoseconds HTTPTimeout() const { return jwksManager->HTTPTimeout(); }

 private:
  // The key lookup handed to the token parser; found receives the key's cache details.
  errors::Result<std::shared_ptr<const RSAPublicKey>> keyFor(const ctx::Context& ctx, const Token& token,
                                                             JWKSManager::KeyLookup& found) const;
  // The full check, without the verified-token cache.
  errors::Result<std::shared_ptr<const Claims>> validate(const ctx::Context& ctx, std::string_view tokenString,
                                                         NumericDate now, JWKSManager::KeyLookup& key) const;
  NumericDate now() const { return std::chrono::time_point_cast<std::chrono::nanoseconds>(clock->WallNow()); }

  std::string Name;
  std::string Issuer;
  std::vector<std::string> Audience;
  std::unique_ptr<JWKSManager> jwksManager;
  // Null when turned off. Safe for concurrent use on its own.
  std::unique_ptr<TokenCache> tokenCache;
  utils::Clock* clock;  // never null
};

// The key download's time-out for a cache TTL: 60 s when the TTL is not positive or is
// 60 s or more; otherwise half the TTL, at least 10 s.
std::chrono::nanoseconds JWKSTimeoutFor(std::chrono::nanoseconds cacheTTL);

// Checks the settings and builds the provider; the keys are fetched on first use.
errors::Result<std::shared_ptr<IDPProvider>> NewAuthProvider(const IDP& settings);
errors::Result<std::shared_ptr<IDPProvider>> NewAuthProvider(const IDP& settings, ProviderOptions options);

}  // namespace auth
