/*
 * Builds identity-provider token validators and runs the check on each token. NewAuthProvider
 * checks the settings, derives the key-set download timeout and wires a JWKSManager and an
 * optional verified-token cache into an IDPProvider. ValidateToken first looks the token's digest
 * up in that cache, rechecking only time claims on a hit. On a miss, validate parses the token
 * with keyFor supplying the public key and then checks issuer and audience. The result is cached
 * while the key it was checked with stays fresh.
 */
#include "common/auth/auth.hpp"

namespace auth {

const errors::Error ErrIDPConfig = errors::New("IDP configuration error");
const errors::Error ErrIDPTokenInvalid = errors::New("IDP token is invalid");
const errors::Error ErrNoUserInContext = errors::New("no user found in context");

namespace {

constexpr auto kJWKSPath = "/protocol/openid-connect/certs";

bool allowedMethod(std::string_view alg) { return alg == "RS256" || alg == "RS384" || alg == "RS512"; }

// The header's "alg" as written, for the refusal message.
std::string algText(const Token& token) {
  auto it = token.Header->find("alg");
  if (it == token.Header->end()) return "<nil>";
  if (it->value().is_string()) return std::string(it->value().get_string());
  // A non-string "alg" is written back as JSON text so the refusal message still shows it.
  json::Writer w;
  w.Any(it->value());
  return w.take();
}

}  // namespace

// A non-positive TTL or one of 60s or more gives 60s; otherwise half the TTL, but never under 10s.
// For example, 30s gives 15s, and 12s gives 6s, raised to 10s.
std::chrono::nanoseconds JWKSTimeoutFor(std::chrono::nanoseconds ttl) {
  using namespace std::chrono_literals;
  if (ttl <= 0ns || ttl >= 60s) return 60s;
  auto half = std::chrono::nanoseconds(ttl.count() / 2);
  return half < 10s ? std::chrono::nanoseconds(10s) : half;
}

errors::Result<std::shared_ptr<IDPProvider>> NewAuthProvider(const IDP& settings) {
  return NewAuthProvider(settings, ProviderOptions{});
}

errors::Result<std::shared_ptr<IDPProvider>> NewAuthProvider(const IDP& settings, ProviderOptions options) {
  // Both checks fail with ErrIDPConfig before anything is built; the key set URL is the issuer
  // followed by the certs path.
  if (settings.Issuer.empty()) return errors::Fail(errors::Errorf("{}: issuer is required", ErrIDPConfig));
  if (settings.Audience.empty())
    return errors::Fail(errors::Errorf("{}: at least one audience is required", ErrIDPConfig));
  auto timeout = JWKSTimeoutFor(settings.CacheTTL);
  auto manager = std::make_unique<JWKSManager>(settings.Issuer + kJWKSPath, settings.CacheTTL, timeout,
                                              settings.JWKSRefreshCooldown);
  manager->SetStaleGrace(settings.KeyGrace, options.OnStaleKey);
  manager->SetOnDownloadFailed(options.OnKeySetDownloadFailed);
  return std::make_shared<IDPProvider>(settings.Name, settings.Issuer, settings.Audience, std::move(manager),
                                       std::move(options));
}

// A TokenCacheSize of zero leaves tokenCache null, which turns the verified-token cache off
// everywhere; a null Clock falls back to the real clock.
IDPProvider::IDPProvider(std::string name, std::string issuer, std::vector<std::string> audience,
                         std::unique_ptr<JWKSManager> manager, ProviderOptions options)
    : Name(std::move(name)),
      Issuer(std::move(issuer)),
      Audience(std::move(audience)),
      jwksManager(std::move(manager)),
      tokenCache(options.TokenCacheSize > 0 ? std::make_unique<TokenCache>(options.TokenCacheSize) : nullptr),
      clock(options.Clock != nullptr ? options.Clock : &utils::RealClock()) {}

void IDPProvider::ClearCache() const {
  // Both caches are emptied, so the next validation goes through a key lookup and the full check.
  jwksManager->ClearCache();
  if (tokenCache) tokenCache->Clear();
}

// Runs as the key callback of ParseToken and fills found with the key's freshness and generation,
// which ValidateToken then uses to decide whether to cache the result.
errors::Result<std::shared_ptr<const RSAPublicKey>> IDPProvider::keyFor(const ctx::Context& ctx, const Token& token,
                                                                        JWKSManager::KeyLookup& found) const {
  // The method is checked before any key is looked for: "none", HMAC with the public key
  // as secret and every other family are refused here.
  if (!allowedMethod(token.Method)) return errors::Fail(errors::New("unexpected signing method: " + algText(token)));
  // A missing or non-string kid is refused before the manager is asked for any key.
  auto kid = token.Header->find("kid");
  if (kid == token.Header->end()) return errors::Fail(errors::New("token missing key ID (kid) in header"));
  if (!kid->value().is_string()) return errors::Fail(errors::New("key ID (kid) is not a string"));
  auto key = jwksManager->LookupKey(ctx, std::string_view(kid->value().get_string()));
  if (!key) return errors::Fail(errors::Errorf("failed to get public key: {}", key.error()));
  found.FreshUntil = key->FreshUntil;  // the key itself goes to the parser: one reference fewer to count
  found.Generation = key->Generation;
  return std::move(key->Key);
}

errors::Result<std::shared_ptr<const Claims>> IDPProvider::ValidateToken(const ctx::Context& ctx,
                                                                         std::string_view tokenString) const {
  std::optional<TokenCache::Digest> digest;
  // The digest is only computed when a cache exists; without one every call takes the full path.
  if (tokenCache) digest = TokenCache::Hash(tokenString);
  if (digest) {
    // The current key generation is passed with the lookup time; on a hit only time claims are
    // rechecked, and an expired entry is erased so later calls revalidate fully.
    if (auto claims = tokenCache->Get(*digest, TokenCache::Clock::now(), jwksManager->Generation())) {
      // Signature, issuer and audience cannot change for the same text and key; time can.
      if (auto st = CheckTimeClaims(*claims, now()); !st) {
        tokenCache->Erase(*digest);
        return errors::Fail(errors::Errorf("failed to parse token: {}", st.error()));
      }
      return claims;
    }
  }

  JWKSManager::KeyLookup key;
  // key is filled by keyFor during parsing; a failed validation is never cached.
  auto claims = validate(ctx, tokenString, now(), key);
  // Kept only while the key it was checked with would still be used without a download.
  if (claims && digest && TokenCache::Clock::now() < key.FreshUntil)
    tokenCache->Put(*digest, TokenCache::Entry{*claims, key.FreshUntil, key.Generation});
  return claims;
}

errors::Result<std::shared_ptr<const Claims>> IDPProvider::validate(const ctx::Context& ctx,
                                                                    std::string_view tokenString, NumericDate now,
                                                                    JWKSManager::KeyLookup& key) const {
  auto token = ParseToken(tokenString, [&](const Token& t) { return keyFor(ctx, t, key); }, now);
  if (!token) return errors::Fail(errors::Errorf("failed to parse token: {}", token.error()));
  // A token that parsed but is not marked Valid is refused as invalid rather than as a parse
  // failure.
  if (!token->Valid) return errors::Fail(errors::Errorf("{}: token is not valid", ErrIDPTokenInvalid));

  auto claims = ParseClaims(*token);
  if (!claims) return errors::Fail(errors::Errorf("failed to parse claims: {}", claims.error()));
  const Claims& c = **claims;

  if (c.Issuer != Issuer)
    return errors::Fail(errors::Errorf("{}: invalid issuer, expected {} got {}", ErrIDPTokenInvalid, Issuer, c.Issuer));

  // Accepted when any configured audience equals any audience in the token; otherwise an azp equal
  // to a configured audience also passes. For example, Audience {"registry"}, aud ["account"] and
  // azp "registry" is accepted.
  bool audienceOK = false;
  for (const auto& want : Audience) {
    for (const auto& got : c.Audience) {
      if (got == want) {
        audienceOK = true;
        break;
      }
    }
    if (audienceOK) break;
  }
  // A token issued to this client through another audience names it as authorized party.
  if (!audienceOK && !c.AuthorizedParty.empty()) {
    for (const auto& want : Audience) {
      if (c.AuthorizedParty == want) {
        audienceOK = true;
        break;
      }
    }
  }
  if (!audienceOK) return errors::Fail(errors::Errorf("{}: invalid audience", ErrIDPTokenInvalid));
  return std::shared_ptr<const Claims>(std::move(*claims));
}

// Fills the fallbacks in place on the token's own Claims object and returns that same pointer:
// Username from PreferredUsername and UserID from Subject, each only when empty.
errors::Result<std::shared_ptr<Claims>> IDPProvider::ParseClaims(const Token& token) const {
  if (!token.Claims) return errors::Fail(errors::New("invalid claims type"));
  Claims& c = *token.Claims;
  if (c.Username.empty() && !c.PreferredUsername.empty()) c.Username = c.PreferredUsername;
  if (c.UserID.empty() && !c.Subject.empty()) c.UserID = c.Subject;
  return token.Claims;
}

}  // namespace auth
