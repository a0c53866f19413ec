#include "common/auth/jwks.hpp"

#include <limits>

namespace auth {

namespace {

// Key sets are a few kilobytes; anything near this size is not one.
constexpr std::size_t kMaxJWKSBytes = 1u << 20;

std::chrono::milliseconds toMillis(std::chrono::nanoseconds d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d);
  if (ms < d) ms += std::chrono::milliseconds(1);  // round up: never cut a download short
  return ms;
}

}  // namespace

errors::Status JWKSManager::refreshLock::lock(const ctx::Context& c) {
  auto s = s_;
  // Registered before taking s->mu: the callback runs at once when c is already done.
  ctx::Registration reg = c.OnDone([s] {
    std::lock_guard lk(s->mu);
    s->cv.notify_all();
  });
  std::unique_lock lk(s->mu);
  s->cv.wait(lk, [&] { return !s->held || c.Done(); });
  if (!s->held) {
    s->held = true;
    return {};
  }
  return errors::Fail(c.Err().value_or(ctx::ErrCanceled));
}

void JWKSManager::refreshLock::unlock() {
  {
    std::lock_guard lk(s_->mu);
    s_->held = false;
  }
  s_->cv.notify_all();
}

JWKSManager::JWKSManager(std::string uri, std::chrono::nanoseconds ttl, std::chrono::nanoseconds timeout)
    : httpClient(httpclient::Options{toMillis(timeout), kMaxJWKSBytes}),
      cacheTTL(ttl),
      jwksURI(std::move(uri)),
      httpTimeout(timeout) {}

JWKSManager::Clock::time_point JWKSManager::freshUntil(Clock::time_point now) const {
  // A TTL of zero or less makes keys stale at once; absurdly long ones saturate.
  if (cacheTTL <= std::chrono::nanoseconds::zero()) return now;
  auto room = Clock::time_point::max() - now;
  if (cacheTTL > std::chrono::duration_cast<std::chrono::nanoseconds>(room)) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(cacheTTL);
}

JWKSManager::KeyLookup JWKSManager::lookupFresh(std::string_view keyID) const {
  std::shared_lock lk(cacheMutex);
  auto it = cache.find(keyID);
  if (it != cache.end() && Clock::now() < it->second.ExpiresAt)
    return KeyLookup{it->second.Key, it->second.ExpiresAt, generation.load(std::memory_order_relaxed)};
  return {};
}

errors::Result<std::shared_ptr<const RSAPublicKey>> JWKSManager::PublicKey(const ctx::Context& c,
                                                                           std::string_view keyID) {
  auto found = LookupKey(c, keyID);
  if (!found) return errors::Fail(std::move(found.error()));
  return std::move(found->Key);
}

errors::Result<JWKSManager::KeyLookup> JWKSManager::LookupKey(const ctx::Context& c, std::string_view keyID) {
  if (auto found = lookupFresh(keyID); found.Key) return found;
  return fetchAndCacheKey(c, keyID);
}

errors::Result<JWKSManager::KeyLookup> JWKSManager::fetchAndCacheKey(const ctx::Context& c, std::string_view keyID) {
  if (auto st = refreshMutex.lock(c); !st)
    return errors::Fail(errors::Errorf("waiting for JWKS download: {}", st.error()));
  struct Unlock {
    refreshLock& l;
    ~Unlock() { l.unlock(); }
  } unlock{refreshMutex};

  // Another task may have stored the key while this one waited for the lock.
  if (auto found = lookupFresh(keyID); found.Key) return found;

  auto set = fetchJWKS(c);
  if (!set) {
    auto err = errors::Errorf("failed to fetch JWKS: {}", set.error());
    // The provider is unreachable: a key known a moment ago keeps working for the grace.
    if (staleGrace > std::chrono::nanoseconds::zero()) {
      std::shared_lock lk(cacheMutex);
      auto it = cache.find(keyID);
      auto now = Clock::now();
      if (it != cache.end() && now - std::chrono::duration_cast<Clock::duration>(staleGrace) < it->second.ExpiresAt) {
        KeyLookup stale{it->second.Key, it->second.ExpiresAt, generation.load(std::memory_order_relaxed)};
        lk.unlock();
        if (onStale) onStale(keyID, err);
        return stale;
      }
    }
    return errors::Fail(err);
  }

  KeyLookup found;
  {
    std::unique_lock lk(cacheMutex);
    bool replaced = false;  // an entry got other numbers: results checked with the old ones are void
    for (const auto& jwk : set->Keys) {
      if (jwk.KeyType != "RSA") continue;
      auto key = jwkToRSAPublicKey(jwk);
      if (!key) continue;  // an unusable key is skipped; it surfaces as "not found" if asked for
      auto shared = std::make_shared<const RSAPublicKey>(std::move(*key));
      auto expires = freshUntil(Clock::now());
      auto& entry = cache[jwk.KeyID];
      if (entry.Key && !entry.Key->SameNumbers(*shared)) replaced = true;
      entry = cachedKey{shared, expires, jwk.KeyID};
      if (jwk.KeyID == keyID) found = KeyLookup{shared, expires, 0};
    }
    if (replaced) generation.fetch_add(1, std::memory_order_release);
    found.Generation = generation.load(std::memory_order_relaxed);
  }
  if (!found.Key) return errors::Fail(errors::New("key with ID " + std::string(keyID) + " not found in JWKS"));
  return found;
}

errors::Result<JWKS> JWKSManager::fetchJWKS(const ctx::Context& c) {
  auto [dc, cancel] = ctx::WithTimeout(c, std::chrono::duration_cast<ctx::Clock::duration>(httpTimeout));
  ctx::ScopedCancel release(cancel);

  if (auto st = httpclient::CheckURL(jwksURI); !st)
    return errors::Fail(errors::Errorf("failed to create request: {}", st.error()));
  httpclient::Request req{jwksURI, {{"Accept", "application/json"}, {"User-Agent", "korvane-tools/1.0"}}, true};

  auto resp = httpClient.Do(dc, req);
  if (!resp) {
    if (errors::Is(resp.error(), httpclient::ErrBodyTooLarge))
      return errors::Fail(errors::Errorf("failed to read JWKS response: {}", resp.error()));
    return errors::Fail(errors::Errorf("failed to fetch JWKS: {}", resp.error()));
  }
  if (resp->Status != 200)
    return errors::Fail(errors::New(fmt::format("JWKS endpoint returned status {}", resp->Status)));

  auto set = json::Unmarshal<JWKS>(resp->Body);
  if (!set) return errors::Fail(errors::Errorf("failed to parse JWKS: {}", set.error()));
  return std::move(*set);
}

errors::Result<RSAPublicKey> JWKSManager::jwkToRSAPublicKey(const JWK& jwk) {
  auto n = DecodeBase64URL(jwk.N);
  if (!n) return errors::Fail(errors::Errorf("failed to decode modulus: {}", n.error()));
  auto e = DecodeBase64URL(jwk.E);
  if (!e) return errors::Fail(errors::Errorf("failed to decode exponent: {}", e.error()));
  uint64_t exp = 0;
  for (unsigned char b : *e) exp = (exp << 8) | b;  // keeps the low 64 bits
  return RSAPublicKey::FromNumbers(std::move(*n), exp);
}

void JWKSManager::ClearCache() {
  std::unique_lock lk(cacheMutex);
  cache = {};
  generation.fetch_add(1, std::memory_order_release);
}

std::size_t JWKSManager::CacheSize() const {
  std::shared_lock lk(cacheMutex);
  return cache.size();
}

void JWKSManager::CleanupExpiredKeys() {
  std::unique_lock lk(cacheMutex);
  auto cutoff = Clock::now() - std::chrono::duration_cast<Clock::duration>(staleGrace);
  std::erase_if(cache, [&](const auto& kv) { return kv.second.ExpiresAt < cutoff; });
}

void JWKSManager::SetStaleGrace(std::chrono::nanoseconds grace,
                                std::function<void(std::string_view, const errors::Error&)> stale) {
  staleGrace = grace > std::chrono::nanoseconds::zero() ? grace : std::chrono::nanoseconds::zero();
  onStale = std::move(stale);
}

}  // namespace auth
