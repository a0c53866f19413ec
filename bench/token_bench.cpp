// Token validations per second with a cached signing key.
//
//   bench_token --benchmark_format=json --benchmark_min_time=3
//
// BM_ValidateToken is the whole check the authentication middleware runs for a token it
// has not seen (split, base64url, JSON, key lookup in the cache, RSA signature, time
// claims, issuer, audience), on a provider whose verified-token cache is off: the RSA
// path, one token repeated. BM_ValidateTokenDistinct is the same over many distinct tokens
// (768 per thread, some 600 KB), so that each one comes from memory rather than the
// nearest CPU caches, as a token read from the network does. BM_ValidateTokenMiss takes
// the same distinct tokens with the verified-token cache on but every lookup missing
// (more tokens than the cache holds): the RSA path plus hashing the token, storing it and
// evicting another. BM_ValidateTokenCached repeats one token, as a client does between
// renewals: the hash, one cache lookup and the time checks.
// The other two split the RSA path up: BM_VerifyRSA is the signature step alone (digest
// and verify context included), BM_RawVerify is a bare EVP_PKEY_verify over a prepared
// context, the operation `openssl speed rsa2048` times.
//
// The key set is served by a loopback responder and each provider downloads it once while
// warming up; the counter extra_key_downloads counts any later download, which would make
// the figure not a cached-key figure.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/auth/auth.hpp"
#include "common/auth/jwt.hpp"
#include "common/auth/testing.hpp"
#include "common/httpclient/testserver.hpp"

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kRealm = "/realms/bench";
constexpr std::string_view kKeyID = "bench-key";
constexpr std::string_view kAudience = "registry";
// BM_ValidateTokenMiss: a cache split into shards as a large one is (two of 256 entries);
// each thread takes its own distinct tokens in turn, half as many again as the cache holds,
// so that in LRU order every lookup misses and every store evicts.
constexpr std::size_t kMissCacheSize = 512;
constexpr std::size_t kMissTokensPerThread = 768;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_token: %s\n", what.c_str());
  std::exit(1);
}

// Everything the benchmarks share, built once before the first one runs.
struct Fixture {
  std::unique_ptr<httpclient::testing::Server> idp;
  int warmupDownloads = 0;
  std::shared_ptr<auth::IDPProvider> provider;        // token cache off
  std::shared_ptr<auth::IDPProvider> missProvider;    // a cache of kMissCacheSize entries
  std::shared_ptr<auth::IDPProvider> cachedProvider;  // the default cache
  std::string token;
  std::vector<std::string> missTokens;
  std::string signingInput;
  std::string signature;
  std::shared_ptr<const auth::RSAPublicKey> key;
  int keyBits = 2048;

  static Fixture& Get() {
    static Fixture f = build();
    return f;
  }

 private:
  static Fixture build() {
    Fixture f;
    if (const char* bits = std::getenv("BENCH_RSA_BITS")) f.keyBits = std::atoi(bits);
    auto key = auth::testing::RSAKey::Generate(f.keyBits);
    if (!key) die("failed to generate key: " + key.error().message());
    std::string doc = auth::testing::JWKSDocument({key->PublicJWK(std::string(kKeyID))});
    std::string certs = std::string(kRealm) + "/protocol/openid-connect/certs";

    auto srv = httpclient::testing::Server::Start(
        [doc, certs](const httpclient::testing::Incoming& r, const ctx::Context&) {
          if (r.Target != certs) return httpclient::testing::Reply{.Status = 404, .Header = {}, .Body = "not found"};
          return httpclient::testing::Reply{.Status = 200, .Header = {{"Content-Type", "application/json"}},
                                            .Body = doc};
        });
    if (!srv) die("failed to start the key set responder: " + srv.error().message());
    f.idp = std::move(*srv);
    std::string issuer = f.idp->URL() + std::string(kRealm);

    auth::IDP settings;
    settings.Name = "bench";
    settings.Issuer = issuer;
    settings.Audience = {std::string(kAudience)};
    settings.CacheTTL = 1h;  // the key stays fresh for the whole run
    auto newProvider = [&](std::size_t cacheSize) {
      auto p = auth::NewAuthProvider(settings, auth::ProviderOptions{.TokenCacheSize = cacheSize, .Clock = nullptr});
      if (!p) die("failed to build the provider: " + p.error().message());
      return *p;
    };
    f.provider = newProvider(0);
    f.missProvider = newProvider(kMissCacheSize);
    f.cachedProvider = newProvider(auth::kDefaultTokenCacheSize);

    // A token shaped like an identity provider's access token: a few dozen claims bytes
    // beyond the registered ones, valid for an hour.
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                   .count();
    std::string claims = fmt::format(
        R"({{"exp":{},"iat":{},"jti":"6f1c2a9e-3b7d-4c55-9a0e-1d2f3b4c5d6e","iss":"{}","aud":"{}",)"
        R"("sub":"3c9d2e4f-8a1b-4c7d-9e0f-a1b2c3d4e5f6","typ":"Bearer","azp":"registry",)"
        R"("preferred_username":"bench-user","email":"bench@example.com","name":"Bench User"}})",
        now + 3600, now, issuer, kAudience);
    auto sign = [&](const std::string& claimsJSON) {
      auto token = auth::testing::SignToken(*key, "RS256", auth::testing::Header("RS256", kKeyID), claimsJSON);
      if (!token) die("failed to sign the token: " + token.error().message());
      return *token;
    };
    f.token = sign(claims);
    // Tokens of the same shape and size that differ in their "jti".
    for (std::size_t i = 0; i < 2 * kMissTokensPerThread; ++i) {
      std::string c = claims;
      auto jti = c.find("6f1c2a9e");
      std::string n = fmt::format("{:08x}", i);
      c.replace(jti, n.size(), n);
      f.missTokens.push_back(sign(c));
    }

    for (const auto* p : {&f.provider, &f.missProvider, &f.cachedProvider}) {
      auto first = (*p)->ValidateToken(ctx::Context::Background(), f.token);
      if (!first) die("the token was refused: " + first.error().message());
    }
    f.warmupDownloads = f.idp->Requests();
    if (f.warmupDownloads != 3) die("expected one key set download per provider before the run");

    auto dot = f.token.rfind('.');
    f.signingInput = f.token.substr(0, dot);
    auto sig = auth::DecodeBase64URL(std::string_view(f.token).substr(dot + 1));
    if (!sig) die("failed to decode the signature");
    f.signature = *sig;
    auto pk = f.provider->PublicKey(ctx::Context::Background(), kKeyID);
    if (!pk) die("the key is not cached: " + pk.error().message());
    f.key = *pk;
    return f;
  }
};

void countDownloads(benchmark::State& state, const Fixture& f) {
  if (state.thread_index() == 0) state.counters["extra_key_downloads"] = f.idp->Requests() - f.warmupDownloads;
}

// Validates nextToken() until the run ends.
template <typename NextToken>
void validate(benchmark::State& state, const auth::IDPProvider& provider, NextToken nextToken) {
  auto& f = Fixture::Get();
  const auto bg = ctx::Context::Background();
  for (auto _ : state) {
    auto claims = provider.ValidateToken(bg, nextToken());
    if (!claims) {
      state.SkipWithError("token refused");
      break;
    }
    benchmark::DoNotOptimize(claims);
  }
  state.SetItemsProcessed(state.iterations());
  countDownloads(state, f);
}

// Every thread validates the same token again and again.
void validateRepeated(benchmark::State& state, const auth::IDPProvider& provider) {
  validate(state, provider, [&f = Fixture::Get()]() -> const std::string& { return f.token; });
}

// Each thread takes its own distinct tokens in turn.
void validateDistinct(benchmark::State& state, const auth::IDPProvider& provider) {
  const std::size_t first = static_cast<std::size_t>(state.thread_index() % 2) * kMissTokensPerThread;
  validate(state, provider, [&f = Fixture::Get(), first, i = std::size_t{0}]() mutable -> const std::string& {
    return f.missTokens[first + i++ % kMissTokensPerThread];
  });
}

void BM_ValidateToken(benchmark::State& state) { validateRepeated(state, *Fixture::Get().provider); }
void BM_ValidateTokenDistinct(benchmark::State& state) { validateDistinct(state, *Fixture::Get().provider); }
void BM_ValidateTokenMiss(benchmark::State& state) { validateDistinct(state, *Fixture::Get().missProvider); }
void BM_ValidateTokenCached(benchmark::State& state) { validateRepeated(state, *Fixture::Get().cachedProvider); }

void BM_VerifyRSA(benchmark::State& state) {
  auto& f = Fixture::Get();
  for (auto _ : state) {
    auto st = auth::VerifyRSA("RS256", *f.key, f.signingInput, f.signature);
    if (!st) {
      state.SkipWithError("signature refused");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// The bare public-key operation over a SHA-256 digest computed once, with a context made
// once per thread: the work `openssl speed` counts as one verify.
void BM_RawVerify(benchmark::State& state) {
  auto& f = Fixture::Get();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLen = 0;
  EVP_Digest(f.signingInput.data(), f.signingInput.size(), digest, &digestLen, EVP_sha256(), nullptr);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> pctx(EVP_PKEY_CTX_new(f.key->PKey.get(), nullptr),
                                                                    EVP_PKEY_CTX_free);
  if (!pctx || EVP_PKEY_verify_init(pctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(pctx.get(), EVP_sha256()) != 1) {
    state.SkipWithError("verify context set-up failed");
    return;
  }
  const auto* sig = reinterpret_cast<const unsigned char*>(f.signature.data());
  for (auto _ : state) {
    if (EVP_PKEY_verify(pctx.get(), sig, f.signature.size(), digest, digestLen) != 1) {
      state.SkipWithError("signature refused");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// Real time, so that items_per_second with two threads is the combined rate.
BENCHMARK(BM_ValidateToken)->UseRealTime()->Threads(1)->Threads(2);
BENCHMARK(BM_ValidateTokenDistinct)->UseRealTime()->Threads(1)->Threads(2);
BENCHMARK(BM_ValidateTokenMiss)->UseRealTime()->Threads(1)->Threads(2);
BENCHMARK(BM_ValidateTokenCached)->UseRealTime()->Threads(1)->Threads(2);
BENCHMARK(BM_VerifyRSA)->UseRealTime()->Threads(1)->Threads(2);
BENCHMARK(BM_RawVerify)->UseRealTime()->Threads(1)->Threads(2);

}  // namespace

BENCHMARK_MAIN();
