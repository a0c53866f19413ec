// The identity provider's signing keys: download of the key set and a cache by key ID.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/auth/jwt.hpp"
#include "common/ctx/ctx.hpp"
#include "common/errors/errors.hpp"
#include "common/httpclient/httpclient.hpp"

namespace auth {

// One key of a JSON Web Key Set; only RSA keys are used.
struct JWK {
  std::string KeyType;    // "kty"
  std::string Use;        // "use"
  std::string KeyID;      // "kid"
  std::string Algorithm;  // "alg"
  std::string N;          // "n": modulus, base64url
  std::string E;          // "e": exponent, base64url

  static constexpr auto jsonFields() {
    return std::make_tuple(json::Field("kty", &JWK::KeyType), json::Field("use", &JWK::Use, json::OmitEmpty),
                           json::Field("kid", &JWK::KeyID), json::Field("alg", &JWK::Algorithm, json::OmitEmpty),
                           json::Field("n", &JWK::N), json::Field("e", &JWK::E));
  }
};

struct JWKS {
  std::vector<JWK> Keys;  // "keys"

  static constexpr auto jsonFields() { return std::make_tuple(json::Field("keys", &JWKS::Keys)); }
};

// One cache entry.
struct cachedKey {
  std::shared_ptr<const RSAPublicKey> Key;
  std::chrono::steady_clock::time_point ExpiresAt;
  std::string KeyID;
};

// Fetches the key set over HTTP and keeps its RSA keys by key ID until they go stale.
// Safe for concurrent use; at most one download is in flight at a time.
class JWKSManager {
 public:
  // httpTimeout bounds each download (client time-out and derived context); cacheTTL is
  // how long a fetched key stays fresh (zero or negative: stale at once).
  JWKSManager(std::string jwksURI, std::chrono::nanoseconds cacheTTL, std::chrono::nanoseconds httpTimeout);

  using Clock = std::chrono::steady_clock;

  // A key as found in the cache, with what bounds the trust in a result checked with it.
  struct KeyLookup {
    std::shared_ptr<const RSAPublicKey> Key;
    // The key's entry stays fresh until then; a fresh entry is used without a download.
    Clock::time_point FreshUntil;
    // Generation() when the key was read.
    uint64_t Generation = 0;
  };

  // The key with this ID: from the cache when fresh, otherwise after downloading the set.
  errors::Result<std::shared_ptr<const RSAPublicKey>> PublicKey(const ctx::Context& c, std::string_view keyID);
  // The same, with the entry's freshness deadline and the cache generation.
  errors::Result<KeyLookup> LookupKey(const ctx::Context& c, std::string_view keyID);

  // Changes whenever a cached key may have been dropped or replaced by different numbers
  // before its freshness deadline (ClearCache, a download that changed a key). A result
  // checked with a key read in generation G, while the generation is still G and the
  // entry fresh, is the result a new check would give.
  uint64_t Generation() const { return generation.load(std::memory_order_acquire); }

  // While a download fails, a cached key whose freshness ran out less than grace ago is
  // still handed out (never as fresh), and onStale is told once per failed download that
  // served it. Keys the cache never had are refused as before. Set before first use.
  void SetStaleGrace(std::chrono::nanoseconds grace,
                     std::function<void(std::string_view keyID, const errors::Error& err)> onStale);

  void ClearCache();
  std::size_t CacheSize() const;
  // Drops entries whose freshness deadline (and grace) has passed.
  void CleanupExpiredKeys();

  const std::string& JWKSURI() const { return jwksURI; }
  std::chrono::nanoseconds CacheTTL() const { return cacheTTL; }
  std::chrono::nanoseconds HTTPTimeout() const { return httpTimeout; }

 private:
  // A mutual-exclusion lock whose waiters give up when their context ends.
  class refreshLock {
   public:
    errors::Status lock(const ctx::Context& c);
    void unlock();

   private:
    struct State {
      std::mutex mu;  // guards held
      std::condition_variable cv;
      bool held = false;
    };
    std::shared_ptr<State> s_ = std::make_shared<State>();
  };

  errors::Result<KeyLookup> fetchAndCacheKey(const ctx::Context& c, std::string_view keyID);
  errors::Result<JWKS> fetchJWKS(const ctx::Context& c);
  static errors::Result<RSAPublicKey> jwkToRSAPublicKey(const JWK& jwk);
  // The fresh entry for keyID under the read lock (a null Key when there is none).
  KeyLookup lookupFresh(std::string_view keyID) const;
  Clock::time_point freshUntil(Clock::time_point now) const;

  httpclient::Client httpClient;
  // cacheMutex guards cache: shared for lookups, exclusive for stores and removals.
  std::map<std::string, cachedKey, std::less<>> cache;
  mutable std::shared_mutex cacheMutex;
  // Written under cacheMutex held exclusively; read without it.
  std::atomic<uint64_t> generation{0};
  std::chrono::nanoseconds cacheTTL;
  std::string jwksURI;
  // Serialises downloads. Lock order: refreshMutex before cacheMutex, never the reverse.
  refreshLock refreshMutex;
  std::chrono::nanoseconds httpTimeout;
  std::chrono::nanoseconds staleGrace{0};
  std::function<void(std::string_view, const errors::Error&)> onStale;
};

}  // namespace auth
