#include "common/auth/token_cache.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <iterator>

namespace auth {

namespace {

// A small cache is one shard and so one exact LRU order; a large one is split so that two
// validations seldom meet on a lock, each shard keeping its own LRU order.
constexpr std::size_t kMaxShards = 16;
constexpr std::size_t kMinPerShard = 256;

}  // namespace

TokenCache::TokenCache(std::size_t capacity) {
  capacity = std::max<std::size_t>(capacity, 1);
  std::size_t shards = 1;
  while (shards * 2 <= kMaxShards && shards * 2 * kMinPerShard <= capacity) shards *= 2;
  perShard_ = capacity / shards;
  shards_.reserve(shards);
  for (std::size_t i = 0; i < shards; ++i) shards_.push_back(std::make_unique<Shard>());
}

std::optional<TokenCache::Digest> TokenCache::Hash(std::string_view token) {
  // A cryptographic digest: a hit skips the signature check, so two texts must never share
  // an entry, even when someone crafts them to.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  // A context per thread, set up again for each token: cheaper than a new one each time.
  thread_local std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> mctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  Digest d{};
  unsigned int len = 0;
  if (sha256 == nullptr || !mctx || EVP_DigestInit_ex2(mctx.get(), sha256, nullptr) != 1 ||
      EVP_DigestUpdate(mctx.get(), token.data(), token.size()) != 1 ||
      EVP_DigestFinal_ex(mctx.get(), d.data(), &len) != 1 || len != d.size()) {
    ERR_clear_error();
    return std::nullopt;
  }
  return d;
}

std::size_t TokenCache::DigestHash::operator()(const Digest& d) const {
  std::size_t h;
  std::memcpy(&h, d.data(), sizeof h);
  return h;
}

TokenCache::Shard& TokenCache::shardFor(const Digest& d) {
  // Other bytes than the map's hash, so that one shard's keys still spread over its map.
  return *shards_[d[sizeof(std::size_t)] & (shards_.size() - 1)];
}

std::shared_ptr<const Claims> TokenCache::Get(const Digest& digest, Clock::time_point now, uint64_t generation) {
  Shard& s = shardFor(digest);
  std::lock_guard lk(s.mu);
  auto it = s.index.find(digest);
  if (it == s.index.end()) return nullptr;
  auto node = it->second;
  if (!(now < node->entry.KeyFreshUntil) || node->entry.KeyGeneration != generation) {
    s.lru.erase(node);
    s.index.erase(it);
    return nullptr;
  }
  s.lru.splice(s.lru.begin(), s.lru, node);
  return node->entry.Claims;
}

void TokenCache::Put(const Digest& digest, Entry entry) {
  Shard& s = shardFor(digest);
  std::list<Node> evicted;  // released after the lock: freeing claims takes a while
  std::lock_guard lk(s.mu);
  if (auto it = s.index.find(digest); it != s.index.end()) {
    std::swap(it->second->entry, entry);
    s.lru.splice(s.lru.begin(), s.lru, it->second);
    return;
  }
  if (s.index.size() >= perShard_) {
    s.index.erase(s.lru.back().digest);
    evicted.splice(evicted.begin(), s.lru, std::prev(s.lru.end()));
  }
  s.lru.push_front(Node{digest, std::move(entry)});
  s.index.emplace(digest, s.lru.begin());
}

void TokenCache::Erase(const Digest& digest) {
  Shard& s = shardFor(digest);
  std::lock_guard lk(s.mu);
  if (auto it = s.index.find(digest); it != s.index.end()) {
    s.lru.erase(it->second);
    s.index.erase(it);
  }
}

void TokenCache::Clear() {
  for (auto& s : shards_) {
    std::list<Node> dropped;
    {
      std::lock_guard lk(s->mu);
      s->index.clear();
      dropped.swap(s->lru);
    }
    // The claims are released outside the lock.
  }
}

std::size_t TokenCache::Size() const {
  std::size_t n = 0;
  for (const auto& s : shards_) {
    std::lock_guard lk(s->mu);
    n += s->index.size();
  }
  return n;
}

}  // namespace auth
