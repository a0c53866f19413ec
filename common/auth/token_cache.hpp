// Verified tokens by the SHA-256 of their compact text, so that a token seen again skips
// the RSA check. Only a token's digest and its claims are kept, never the token itself.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/auth/claims.hpp"

namespace auth {

class TokenCache {
 public:
  using Clock = std::chrono::steady_clock;
  using Digest = std::array<unsigned char, 32>;

  // What a fully verified token left behind. The entry is usable while the signing key's
  // cache entry is fresh (KeyFreshUntil) and the key cache is still in KeyGeneration; the
  // time claims are not checked here, the caller checks them at every use.
  struct Entry {
    std::shared_ptr<const ::auth::Claims> Claims;
    Clock::time_point KeyFreshUntil;
    uint64_t KeyGeneration = 0;
  };

  // Holds at most capacity entries (at least 1); the least recently used one makes room
  // (within its shard, when a large cache is split into shards).
  explicit TokenCache(std::size_t capacity);

  // The SHA-256 of the token text; none when OpenSSL fails (the cache is then bypassed).
  static std::optional<Digest> Hash(std::string_view token);

  // The claims stored under digest, or null. An entry whose key went stale, or whose key
  // generation is not generation, is dropped and not returned.
  std::shared_ptr<const Claims> Get(const Digest& digest, Clock::time_point now, uint64_t generation);
  void Put(const Digest& digest, Entry entry);
  void Erase(const Digest& digest);
  void Clear();

  std::size_t Size() const;
  std::size_t Capacity() const { return shards_.size() * perShard_; }

 private:
  struct DigestHash {
    std::size_t operator()(const Digest& d) const;
  };
  struct Node {
    Digest digest;
    Entry entry;
  };
  // One lock per shard: validations of different tokens seldom meet on a lock.
  struct Shard {
    mutable std::mutex mu;  // guards lru and index
    std::list<Node> lru;    // most recently used first
    std::unordered_map<Digest, std::list<Node>::iterator, DigestHash> index;
  };

  Shard& shardFor(const Digest& d);

  std::size_t perShard_;
  std::vector<std::unique_ptr<Shard>> shards_;
};

}  // namespace auth
