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
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/auth/jwt.hpp"
#include "common/ctx/ctx.hpp"
#include "common/ctx/suspend.hpp"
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

// Longest key ID looked up; a longer one is refused before any lookup or download.
inline constexpr std::size_t kMaxKeyIDBytes = 256;
// How much of a key ID an error text quotes: the ID comes from an unverified token.
inline constexpr std::size_t kQuotedKeyIDBytes = 64;

// Fetches the key set over HTTP and keeps its RSA keys by key ID until they go stale.
// Safe for concurrent use; at most one download is in flight at a time, and requests
// that need one while it runs wait for it and share its result.
//
// The download belongs to the cache, not to the request that asked for it: it runs on the
// cache's own download thread (started on first use, joined by the destructor) under a
// context of the cache's, bounded by the download time-out and ended when the cache is
// destroyed. Every caller, the one that asked included, waits for it with its own context
// and may leave on its own (its call then fails with its context's error); the download
// goes on, stores the keys and serves the callers still waiting and those that come
// later. Inside a request's coroutine the wait suspends it (ctx::Cond), so no I/O thread
// is held; the transfer runs through httpclient on the download thread, never on an I/O
// thread. One thread per cache: it is idle but for downloads, and one download at a time
// is all a cache ever runs. A thread rather than a coroutine spawned on the asking
// request's I/O thread: the download must outlive that request, run the same for callers
// on plain threads, and be ended and joined by the destructor whether or not the I/O
// threads still run.
//
// Unknown key IDs cost a download each, and any caller can make up key IDs: with a
// refresh cool-down, a key ID that is not in the cache starts a download only when none
// ended within the cool-down; otherwise it joins the download under way, if any, or is
// refused at once. The cool-down counts from the end of a download, so a slow download
// does not use it up. Keys that a successful download no longer lists are dropped at
// once (and the generation moves, so results checked with them are forgotten). A caller
// whose context has already ended starts no download.
class JWKSManager {
 public:
  // httpTimeout bounds each download (client time-out and derived context); cacheTTL is
  // how long a fetched key stays fresh (zero or negative: stale at once); refreshCooldown
  // is the cool-down for unknown key IDs (zero or negative: none, every unknown key ID
  // downloads).
  JWKSManager(std::string jwksURI, std::chrono::nanoseconds cacheTTL, std::chrono::nanoseconds httpTimeout,
              std::chrono::nanoseconds refreshCooldown = std::chrono::nanoseconds::zero());
  // Ends a download under way (its waiters, if any, are told it was cancelled) and joins
  // the download thread.
  ~JWKSManager();
  JWKSManager(const JWKSManager&) = delete;
  JWKSManager& operator=(const JWKSManager&) = delete;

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
  // onFailed is told of every download that fails, once (not once per waiting request),
  // on the download thread; a download ended because the cache is being destroyed is not
  // the provider's failure and is not told. Set before first use.
  void SetOnDownloadFailed(std::function<void(const errors::Error& err)> onFailed);

  void ClearCache();
  std::size_t CacheSize() const;
  // Drops entries whose freshness deadline (and grace) has passed.
  void CleanupExpiredKeys();

  const std::string& JWKSURI() const { return jwksURI; }
  std::chrono::nanoseconds CacheTTL() const { return cacheTTL; }
  std::chrono::nanoseconds HTTPTimeout() const { return httpTimeout; }

 private:
  // One download; the requests that wait for it read its outcome.
  struct Flight {
    std::mutex mu;  // guards done, err, keys and generation
    ctx::Cond cv;   // waiters may be request coroutines
    bool done = false;
    std::optional<errors::Error> err;
    // After a successful download: the keys it brought and the generation they belong to.
    std::map<std::string, cachedKey, std::less<>> keys;
    uint64_t generation = 0;
    // Whether a waiter served a stale key for this failed download and said so.
    std::atomic<bool> staleTold{false};
    // Waits until the download is over or c is done (then c's error).
    errors::Status wait(const ctx::Context& c);
    void finish(std::optional<errors::Error> e);
  };

  // The download thread: runs each download asked for, one at a time, until destruction.
  void downloadLoop();
  // Runs a download under the cache's context and stores its keys.
  errors::Status refresh(Flight& flight);
  bool known(std::string_view keyID) const;
  // A cached key past its freshness but within the grace, for when downloads fail.
  std::optional<KeyLookup> staleKey(std::string_view keyID) const;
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
  std::chrono::nanoseconds httpTimeout;
  std::chrono::nanoseconds refreshCooldown;
  // The cache's own context: every download runs under it (with the time-out on top); the
  // destructor ends it.
  ctx::Context life;
  ctx::CancelFunc endLife;
  // flightMutex guards inflight, asked, lastDownloadEnd, downloaded, stopping and the start
  // of downloader. Held only for a few steps, never across a wait or a download (the
  // download thread's wait on downloadWanted releases it); lock order: flightMutex before
  // cacheMutex, never the reverse.
  std::mutex flightMutex;
  std::shared_ptr<Flight> inflight;  // the download running or asked for, if any
  std::shared_ptr<Flight> asked;     // a download asked for that the thread has not taken yet
  Clock::time_point lastDownloadEnd;  // end of the latest download
  bool downloaded = false;            // whether lastDownloadEnd is set
  bool stopping = false;              // the destructor runs: no new download
  std::condition_variable downloadWanted;  // wakes the download thread (asked, stopping)
  std::thread downloader;
  std::chrono::nanoseconds staleGrace{0};
  std::function<void(std::string_view, const errors::Error&)> onStale;
  std::function<void(const errors::Error&)> onDownloadFailed;
};

}  // namespace auth
