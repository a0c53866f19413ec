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

errors::Status JWKSManager::Flight::wait(const ctx::Context& c) {
  std::unique_lock lk(mu);
  while (!done && !c.Done()) cv.Wait(lk, c);
  if (done) return {};
  return errors::Fail(c.Err().value_or(ctx::ErrCanceled));
}

void JWKSManager::Flight::finish(std::optional<errors::Error> e) {
  {
    std::lock_guard lk(mu);
    done = true;
    err = std::move(e);
  }
  cv.NotifyAll();
}

JWKSManager::JWKSManager(std::string uri, std::chrono::nanoseconds ttl, std::chrono::nanoseconds timeout,
                         std::chrono::nanoseconds cooldown)
    : httpClient(httpclient::Options{.Timeout = toMillis(timeout), .MaxBodyBytes = kMaxJWKSBytes, .Destinations = {}}),
      cacheTTL(ttl),
      jwksURI(std::move(uri)),
      httpTimeout(timeout),
      refreshCooldown(cooldown),
      life(ctx::Context::Background()) {
  auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
  life = std::move(c);
  endLife = std::move(cancel);
}

JWKSManager::~JWKSManager() {
  {
    std::lock_guard lk(flightMutex);
    stopping = true;
  }
  endLife();  // a download under way ends now
  downloadWanted.notify_all();
  if (downloader.joinable()) downloader.join();
}

void JWKSManager::downloadLoop() {
  std::unique_lock lk(flightMutex);
  for (;;) {
    downloadWanted.wait(lk, [&] { return stopping || asked; });
    if (stopping) break;
    std::shared_ptr<Flight> flight = std::move(asked);
    asked.reset();
    lk.unlock();

    auto st = refresh(*flight);
    // A download ended by the cache's destruction is not the provider's failure.
    if (!st && onDownloadFailed && !life.Done()) onDownloadFailed(st.error());

    lk.lock();
    inflight.reset();
    lastDownloadEnd = Clock::now();  // the cool-down counts from here
    downloaded = true;
    lk.unlock();
    flight->finish(st ? std::nullopt : std::optional<errors::Error>(st.error()));
    lk.lock();
  }
  // Asked for but never started: its waiters are told rather than left waiting.
  std::shared_ptr<Flight> left = std::move(asked);
  inflight.reset();
  lk.unlock();
  if (left) left->finish(errors::Errorf("key cache closed: {}", ctx::ErrCanceled));
}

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

bool JWKSManager::known(std::string_view keyID) const {
  std::shared_lock lk(cacheMutex);
  return cache.find(keyID) != cache.end();
}

std::optional<JWKSManager::KeyLookup> JWKSManager::staleKey(std::string_view keyID) const {
  if (staleGrace <= std::chrono::nanoseconds::zero()) return std::nullopt;
  std::shared_lock lk(cacheMutex);
  auto it = cache.find(keyID);
  if (it == cache.end() || Clock::now() - std::chrono::duration_cast<Clock::duration>(staleGrace) >= it->second.ExpiresAt)
    return std::nullopt;
  return KeyLookup{it->second.Key, it->second.ExpiresAt, generation.load(std::memory_order_relaxed)};
}

errors::Result<JWKSManager::KeyLookup> JWKSManager::LookupKey(const ctx::Context& c, std::string_view keyID) {
  if (keyID.size() > kMaxKeyIDBytes)
    return errors::Fail(errors::Errorf("key ID longer than {} bytes", kMaxKeyIDBytes));
  auto notFound = [&] {
    return errors::Fail(errors::New("key with ID " + std::string(keyID.substr(0, kQuotedKeyIDBytes)) +
                                    (keyID.size() > kQuotedKeyIDBytes ? "..." : "") + " not found in JWKS"));
  };
  for (;;) {
    if (auto found = lookupFresh(keyID); found.Key) return found;
    // A request that is gone buys no download.
    if (auto gone = c.Err()) return errors::Fail(errors::Errorf("waiting for JWKS download: {}", *gone));

    std::shared_ptr<Flight> flight;
    bool mine = false;
    bool wake = false;
    {
      std::lock_guard lk(flightMutex);
      auto now = Clock::now();
      bool cooling = refreshCooldown > std::chrono::nanoseconds::zero() && downloaded &&
                     now - lastDownloadEnd < refreshCooldown;
      if (inflight) {
        // Joining the download under way costs nothing extra, whatever the key ID.
        flight = inflight;
      } else if (cooling && !known(keyID)) {
        // A made-up key ID must not buy a download.
        return notFound();
      } else if (stopping) {
        return errors::Fail(errors::Errorf("failed to fetch JWKS: key cache closed: {}", ctx::ErrCanceled));
      } else {
        flight = inflight = asked = std::make_shared<Flight>();
        mine = true;
        wake = true;
        // Started once, on the first download; a thread start is no wait on the network.
        if (!downloader.joinable()) downloader = std::thread([this] { downloadLoop(); });
      }
    }
    if (wake) downloadWanted.notify_one();

    if (auto st = flight->wait(c); !st)
      return errors::Fail(errors::Errorf("waiting for JWKS download: {}", st.error()));

    // Without a cool-down a waiter whose download began before it came asks again, as
    // the key may have been published in between.
    bool again = !mine && refreshCooldown <= std::chrono::nanoseconds::zero();
    // The download's own result, not the cache: with a TTL of zero its keys are stale at once.
    std::unique_lock lk(flight->mu);
    if (flight->err) {
      if (again) continue;
      auto err = errors::Errorf("failed to fetch JWKS: {}", *flight->err);
      lk.unlock();
      // The provider is unreachable: a key known a moment ago keeps working for the grace.
      if (auto stale = staleKey(keyID)) {
        // Once per failed download, by whichever of its waiters served a stale key first.
        if (onStale && !flight->staleTold.exchange(true)) onStale(keyID, err);
        return *stale;
      }
      return errors::Fail(err);
    }
    if (auto it = flight->keys.find(keyID); it != flight->keys.end())
      return KeyLookup{it->second.Key, it->second.ExpiresAt, flight->generation};
    if (again) continue;
    return notFound();
  }
}

errors::Status JWKSManager::refresh(Flight& flight) {
  auto set = fetchJWKS(life);
  if (!set) return errors::Fail(set.error());

  std::unique_lock lk(cacheMutex);
  // A key that changed numbers or left the set voids results checked with it.
  bool changed = false;
  std::map<std::string, cachedKey, std::less<>> next;
  for (const auto& jwk : set->Keys) {
    if (jwk.KeyType != "RSA") continue;
    auto key = jwkToRSAPublicKey(jwk);
    if (!key) continue;  // an unusable key is skipped; it surfaces as "not found" if asked for
    auto shared = std::make_shared<const RSAPublicKey>(std::move(*key));
    auto old = cache.find(jwk.KeyID);
    if (old != cache.end() && old->second.Key && !old->second.Key->SameNumbers(*shared)) changed = true;
    next[jwk.KeyID] = cachedKey{shared, freshUntil(Clock::now()), jwk.KeyID};
  }
  for (const auto& [kid, entry] : cache) {
    if (!next.contains(kid)) changed = true;
  }
  if (changed) generation.fetch_add(1, std::memory_order_release);
  {
    // Read by the download's waiters only after finish().
    std::lock_guard flk(flight.mu);
    flight.keys = next;
    flight.generation = generation.load(std::memory_order_relaxed);
  }
  cache = std::move(next);
  return {};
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

void JWKSManager::SetOnDownloadFailed(std::function<void(const errors::Error&)> onFailed) {
  onDownloadFailed = std::move(onFailed);
}

void JWKSManager::SetStaleGrace(std::chrono::nanoseconds grace,
                                std::function<void(std::string_view, const errors::Error&)> stale) {
  staleGrace = grace > std::chrono::nanoseconds::zero() ? grace : std::chrono::nanoseconds::zero();
  onStale = std::move(stale);
}

}  // namespace auth
