// Signing keys past their freshness while the identity provider cannot be reached: usable
// for the configured grace, refused after it, and never for a key the cache never had.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "common/auth/auth.hpp"
#include "common/auth/testing.hpp"
#include "common/httpclient/testserver.hpp"

namespace {

using namespace std::chrono_literals;
using httpclient::testing::Incoming;
using httpclient::testing::Reply;

constexpr std::string_view kCertsPath = "/realms/test/protocol/openid-connect/certs";

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

const auth::testing::RSAKey& key(int which) {
  static const auth::testing::RSAKey a = *auth::testing::RSAKey::Generate(2048);
  static const auth::testing::RSAKey b = *auth::testing::RSAKey::Generate(2048);
  return which == 0 ? a : b;
}

// The key set endpoint; down() makes it answer 503 (the provider's own failure), as a
// stopped provider behind a gateway would.
class KeySet {
 public:
  KeySet() {
    auto s = httpclient::testing::Server::Start([this](const Incoming& r, const ctx::Context&) -> Reply {
      if (r.Target != kCertsPath) return Reply{404, {}, "not found"};
      ++downloads;
      if (isDown) return Reply{503, {}, "unavailable"};
      std::lock_guard lk(mu);
      return Reply{200, {{"Content-Type", "application/json"}}, doc};
    });
    EXPECT_TRUE(s.has_value());
    srv = std::move(*s);
  }
  std::string issuer() const { return srv->URL() + "/realms/test"; }

  std::mutex mu;  // guards doc
  std::string doc = auth::testing::JWKSDocument({key(0).PublicJWK("k1")});
  std::atomic<bool> isDown{false};
  std::atomic<int> downloads{0};
  std::unique_ptr<httpclient::testing::Server> srv;
};

std::string token(const KeySet& ks, std::string_view kid, int which) {
  json::Writer w;
  w.Any(json::Object{{"iss", ks.issuer()}, {"aud", "registry"}, {"sub", "u1"}, {"exp", unixNow() + 300}});
  auto t = auth::testing::SignToken(key(which), "RS256", auth::testing::Header("RS256", kid), w.take());
  EXPECT_TRUE(t.has_value());
  return *t;
}

struct Provider {
  std::shared_ptr<auth::IDPProvider> p;
  std::vector<std::string> warned;  // one "kid: error" per failed download that served a stale key
  std::vector<std::string> failed;  // one error per failed download
  std::mutex mu;

  Provider(const KeySet& ks, std::chrono::nanoseconds ttl, std::chrono::nanoseconds grace) {
    auth::IDP cfg;
    cfg.Issuer = ks.issuer();
    cfg.Audience = {"registry"};
    cfg.CacheTTL = ttl;
    cfg.KeyGrace = grace;
    auth::ProviderOptions opts;
    opts.OnStaleKey = [this](std::string_view kid, const errors::Error& err) {
      std::lock_guard lk(mu);
      warned.push_back(std::string(kid) + ": " + err.message());
    };
    opts.OnKeySetDownloadFailed = [this](const errors::Error& err) {
      std::lock_guard lk(mu);
      failed.push_back(err.message());
    };
    auto made = auth::NewAuthProvider(cfg, opts);
    EXPECT_TRUE(made.has_value());
    p = *made;
  }
  bool accepts(const std::string& t) { return p->ValidateToken(ctx::Context::Background(), t).has_value(); }
};

TEST(KeyGrace, StaleKnownKeyServesWithinTheGraceOnlyWhileTheKeySetIsDown) {
  KeySet ks;
  Provider prov(ks, 200ms, 1500ms);
  const std::string known = token(ks, "k1", 0);
  ASSERT_TRUE(prov.accepts(known));

  ks.isDown = true;
  ctx::Context::Background().Wait(300ms);  // past the freshness
  EXPECT_TRUE(prov.accepts(known));
  EXPECT_TRUE(prov.accepts(known));
  {
    std::lock_guard lk(prov.mu);
    ASSERT_EQ(prov.warned.size(), 2u);  // once per download attempt
    EXPECT_NE(prov.warned[0].find("k1: failed to fetch JWKS: JWKS endpoint returned status 503"), std::string::npos)
        << prov.warned[0];
  }
  // A key the cache never had is refused, grace or not.
  EXPECT_FALSE(prov.accepts(token(ks, "k9", 1)));

  ctx::Context::Background().Wait(1500ms);  // past the grace
  auto late = prov.p->ValidateToken(ctx::Context::Background(), known);
  ASSERT_FALSE(late.has_value());
  EXPECT_NE(late.error().message().find("failed to fetch JWKS"), std::string::npos) << late.error().message();
}

TEST(KeyGrace, ASuccessfulDownloadReplacesTheStaleKeys) {
  KeySet ks;
  Provider prov(ks, 200ms, 1h);
  const std::string old = token(ks, "k1", 0);
  ASSERT_TRUE(prov.accepts(old));
  ks.isDown = true;
  ctx::Context::Background().Wait(300ms);
  EXPECT_TRUE(prov.accepts(old));

  // Back, with k1 now holding other numbers: the old signature no longer verifies.
  {
    std::lock_guard lk(ks.mu);
    ks.doc = auth::testing::JWKSDocument({key(1).PublicJWK("k1")});
  }
  ks.isDown = false;
  EXPECT_FALSE(prov.accepts(old));
  EXPECT_TRUE(prov.accepts(token(ks, "k1", 1)));
}

// The hook behind the key-set failure counter: every failed download once, whether or not
// a stale key covered for it; neither a good download nor a caller that left.
TEST(KeySetDownloadFailures, EachFailedDownloadIsToldOnce) {
  KeySet ks;
  Provider prov(ks, 200ms, 1h);
  const std::string known = token(ks, "k1", 0);
  ASSERT_TRUE(prov.accepts(known));
  {
    std::lock_guard lk(prov.mu);
    EXPECT_TRUE(prov.failed.empty());
  }

  ks.isDown = true;
  ctx::Context::Background().Wait(300ms);
  EXPECT_TRUE(prov.accepts(known));                 // served stale
  EXPECT_FALSE(prov.accepts(token(ks, "k9", 1)));   // nothing to serve
  EXPECT_EQ(ks.downloads.load(), 3);

  // A caller that is gone before the download: not the provider's failure.
  auto [gone, cancel] = ctx::WithCancel(ctx::Context::Background());
  cancel();
  EXPECT_FALSE(prov.p->ValidateToken(gone, token(ks, "k8", 1)).has_value());

  std::lock_guard lk(prov.mu);
  ASSERT_EQ(prov.failed.size(), 2u);
  for (const auto& f : prov.failed) EXPECT_NE(f.find("JWKS endpoint returned status 503"), std::string::npos) << f;
  EXPECT_EQ(prov.warned.size(), 1u);
}

TEST(KeyGrace, ZeroGraceRefusesAsBefore) {
  KeySet ks;
  Provider prov(ks, 200ms, 0ns);
  const std::string known = token(ks, "k1", 0);
  ASSERT_TRUE(prov.accepts(known));
  ks.isDown = true;
  ctx::Context::Background().Wait(300ms);
  EXPECT_FALSE(prov.accepts(known));
  std::lock_guard lk(prov.mu);
  EXPECT_TRUE(prov.warned.empty());
}

}  // namespace
