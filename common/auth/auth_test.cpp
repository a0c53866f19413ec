/*
 * Tests for the bearer-token provider, run against a fake key-set endpoint on a loopback port.
 * FakeIDP serves one JSON document at the certs path; its status, delay and hang settings sit
 * under a mutex, and it counts requests as they arrive and as they are answered. The AuthTest
 * fixture points a provider at that endpoint and signs tokens with two RSA keys that are made once
 * per process. The tests check which tokens are accepted or refused and with what error text, how
 * many downloads the key cache makes and how it handles cool-downs, time-outs and rotation, and
 * how the verified-token cache behaves under a hand-moved clock.
 */
#include "common/auth/auth.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/auth/testing.hpp"
#include "common/httpclient/testserver.hpp"

namespace {

using namespace std::chrono_literals;
using auth::testing::Header;
using auth::testing::RSAKey;
using auth::testing::SignToken;
using httpclient::testing::Incoming;
using httpclient::testing::Reply;

// Issuer() appends kRealm to the server URL. kCertsPath is that issuer path plus
// "/protocol/openid-connect/certs", the suffix the provider adds to build the key-set URI, and it
// is the only target the fake answers.
constexpr std::string_view kRealm = "/realms/test";
constexpr std::string_view kCertsPath = "/realms/test/protocol/openid-connect/certs";

// Whole seconds since the epoch from the system clock, used to build "exp" and "iat". Providers
// built without ProviderOptions::Clock check those claims against the real clock, so the two
// agree.
int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Turns a claim object into the text that becomes the signed payload, so tests can build tokens
// from claims they edit.
std::string jsonText(const json::Object& o) {
  json::Writer w;
  w.Any(o);
  return w.take();
}

// A key set endpoint on a loopback port whose answers the test controls.
class FakeIDP {
 public:
  // The handler captures this. srv_ is the last member declared, so it is destroyed before the
  // mutex and counters that the handler reads.
  FakeIDP() {
    auto s = httpclient::testing::Server::Start(
        [this](const Incoming& r, const ctx::Context& stop) { return handle(r, stop); });
    EXPECT_TRUE(s.has_value());
    srv_ = std::move(*s);
  }

  std::string Issuer() const { return srv_->URL() + std::string(kRealm); }

  void SetKeys(std::string doc) {
    // Setters take mu_ because handle() reads these settings on the server's thread.
    std::lock_guard lk(mu_);
    doc_ = std::move(doc);
  }
  void SetStatus(int status) {
    std::lock_guard lk(mu_);
    status_ = status;
  }
  void SetDelay(std::chrono::milliseconds d) {
    std::lock_guard lk(mu_);
    delay_ = d;
  }
  // Accept and never answer until the server stops.
  void SetHang(bool h) {
    // With hang set, handle() blocks until the server's stop context ends, so a caller gets an
    // answer only through its own deadline, the download time-out or the cache's destructor.
    std::lock_guard lk(mu_);
    hang_ = h;
  }
  // Key-set requests received, and those answered so far.
  int Downloads() const { return downloads_.load(); }
  // downloads_ counts a request as soon as it arrives, before any delay or hang, and answered_
  // counts it just before the reply. A gap between the two means a download is still in flight.
  int Answered() const { return answered_.load(); }
  Incoming LastRequest() {
    // Returns a copy taken under the lock, because the server thread may overwrite last_ at any
    // time.
    std::lock_guard lk(mu_);
    return last_;
  }
  // Used to make the key-set endpoint unreachable for a provider that has already worked against
  // it.
  void Stop() { srv_->Stop(); }

 private:
  Reply handle(const Incoming& r, const ctx::Context& stop) {
    // Requests for any other target get 404 and are not counted, so Downloads() counts key-set
    // fetches only.
    if (r.Target != kCertsPath) return Reply{404, {}, "not found"};
    downloads_++;
    std::string doc;
    int status;
    std::chrono::milliseconds delay;
    bool hang;
    {
      // The settings are copied under the lock and the lock is released before waiting, so setters
      // and LastRequest() never block behind a slow or hung answer.
      std::lock_guard lk(mu_);
      last_ = r;
      doc = doc_;
      status = status_;
      delay = delay_;
      hang = hang_;
    }
    if (hang) stop.WaitDone();
    // The delay waits on the stop context, so stopping the server cuts it short instead of
    // sleeping it out.
    if (delay > 0ms) stop.Wait(delay);
    answered_++;
    return Reply{status, {{"Content-Type", "application/json"}}, doc};
  }

  std::mutex mu_;  // guards the settings below and last_
  // Starts as an empty key set. SetUp publishes "k1" before any provider is built.
  std::string doc_ = R"({"keys":[]})";
  int status_ = 200;
  std::chrono::milliseconds delay_{0};
  bool hang_ = false;
  Incoming last_;
  std::atomic<int> downloads_{0};
  std::atomic<int> answered_{0};
  std::unique_ptr<httpclient::testing::Server> srv_;
};

class AuthTest : public ::testing::Test {
 protected:
  // Every test starts with "k1" published as signingKey()'s public key and with provider_ using a
  // one-hour cache TTL, so a key fetched once stays fresh for the whole test.
  void SetUp() override {
    idp_ = std::make_unique<FakeIDP>();
    idp_->SetKeys(auth::testing::JWKSDocument({signingKey().PublicJWK("k1")}));
    provider_ = newProvider(1h);
  }

  std::shared_ptr<auth::IDPProvider> newProvider(std::chrono::nanoseconds ttl,
                                                 std::vector<std::string> audience = {"registry", "console"}) {
    // Both overloads name the provider "test" and point it at the fake's issuer. The default
    // audience is "registry" and "console", which the audience tests depend on.
    return newProvider(ttl, auth::ProviderOptions{}, std::move(audience));
  }
  std::shared_ptr<auth::IDPProvider> newProvider(std::chrono::nanoseconds ttl, auth::ProviderOptions options,
                                                 std::vector<std::string> audience = {"registry", "console"}) {
    auth::IDP cfg;
    cfg.Name = "test";
    cfg.Issuer = idp_->Issuer();
    cfg.Audience = std::move(audience);
    cfg.CacheTTL = ttl;
    auto p = auth::NewAuthProvider(cfg, std::move(options));
    // EXPECT instead of ASSERT, because ASSERT can only be used in functions returning void.
    EXPECT_TRUE(p.has_value());
    return *p;
  }

  // Claims that pass every check; tests change members.
  json::Object goodClaims() const {
    // Every claim here passes: "exp" is 300 seconds ahead, "aud" is a single configured audience
    // and there is no "nbf". Tests copy this object and change single members.
    return json::Object{{"iss", idp_->Issuer()},
                        {"aud", "registry"},
                        {"sub", "user-123"},
                        {"exp", unixNow() + 300},
                        {"iat", unixNow()},
                        {"preferred_username", "alice"},
                        {"email", "alice@example.com"},
                        {"roles", json::Array{"admin", "reviewer"}},
                        {"group", json::Array{"team-a", "team-b"}},
                        {"email_verified", true}};
  }

  std::string sign(const json::Object& claims, std::string_view alg = "RS256", std::string_view kid = "k1",
                   const RSAKey* key = nullptr) const {
    // The header is built from alg and kid. Passing key lets a token name "k1" while being signed
    // by otherKey(), which is how signature mismatches are made.
    auto t = SignToken(key ? *key : signingKey(), alg, Header(alg, kid), jsonText(claims));
    EXPECT_TRUE(t.has_value());
    return *t;
  }

  // Generated once per process, on first use (key generation dominates the run time).
  static const RSAKey& signingKey() {
    // A function-local static is initialized once, even when several threads call this at the same
    // time, so the concurrent tests all share one key.
    static const RSAKey k = *RSAKey::Generate(2048);
    return k;
  }
  static const RSAKey& otherKey() {
    // A second, independent key. It is published only when a test puts it into the key set, under
    // "k2", "k3" or, for rotation, "k1".
    static const RSAKey k = *RSAKey::Generate(2048);
    return k;
  }
  std::unique_ptr<FakeIDP> idp_;
  std::shared_ptr<auth::IDPProvider> provider_;
};

std::string withSegment(const std::string& token, int index, const std::string& seg) {
  // Splits at the first two dots into header, payload and signature and replaces one part. For
  // example, "a.b.c" with index 1 and "x" becomes "a.x.c". The token must contain two dots.
  auto d1 = token.find('.');
  auto d2 = token.find('.', d1 + 1);
  std::string parts[3] = {token.substr(0, d1), token.substr(d1 + 1, d2 - d1 - 1), token.substr(d2 + 1)};
  parts[index] = seg;
  return parts[0] + "." + parts[1] + "." + parts[2];
}

std::string segment(const std::string& token, int index) {
  // Index 0 gives the header, 1 the payload, and any other index the signature.
  auto d1 = token.find('.');
  auto d2 = token.find('.', d1 + 1);
  if (index == 0) return token.substr(0, d1);
  if (index == 1) return token.substr(d1 + 1, d2 - d1 - 1);
  return token.substr(d2 + 1);
}

TEST(AuthBase64URL, StrictDecoding) {
  // The URL alphabet maps 0xFB 0xFF to "-_8" with no padding. The refused inputs cover padding,
  // the standard alphabet's "+" and "/", a space, a lone trailing character, and leftover bits
  // that are not zero: in "YR" and "-_9" the last character carries set bits beyond the decoded
  // bytes, while "-_8" does not.
  EXPECT_EQ(auth::EncodeBase64URL("\xfb\xff"), "-_8");
  EXPECT_EQ(*auth::DecodeBase64URL("-_8"), "\xfb\xff");
  EXPECT_EQ(*auth::DecodeBase64URL(""), "");
  EXPECT_EQ(*auth::DecodeBase64URL("YWJj"), "abc");
  for (std::string bad : {"YQ==", "YQ=", "+_8", "/w", "YW Jj", "Y", "YR", "-_9"}) {
    auto r = auth::DecodeBase64URL(bad);
    EXPECT_FALSE(r.has_value()) << bad;
  }
}

// The RS256 example of the JWS standard (RFC 7515, appendix A.2): an outside signature
// that the verifier must accept, and the exact expiry boundary.
TEST(AuthKnownAnswer, StandardRS256Example) {
  // An RSA modulus in base64url. With exponent 65537 it forms the key for the fixed token below,
  // and keyFunc returns that key for any token, so no key cache is involved.
  const std::string n =
      "ofgWCuLjybRlzo0tZWJjNiuSfb4p4fAkd_wWJcyQoTbji9k0l8W26mPddxHmfHQp-Vaw-4qPCJrcS2mJPMEzP1Pt0Bm4d4QlL-yRT-SFd2lZS-"
      "pCgNMsD1W_YpRPEwOWvG6b32690r2jZ47soMZo9wGzjb_7OMg0LOL-bSf63kpaSHSXndS5z5rexMdbBYUsLA9e-KXBdQOS-UTo7WTBEMa2R2Ca"
      "pHg665xsmtdVMTBQY4uDZlxvb3qCo5ZwKh9kG4LT6_I5IhlJH7aGhyxXFvUK-DWNmoudF8NAco9_h9iaGNj8q2ethFkMLs91kzk2PAcDTW9gb5"
      "4h4FRWyuXpoQ";
  const std::string token =
      "eyJhbGciOiJSUzI1NiJ9."
      "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ."
      "cC4hiUPoj9Eetdgtv3hF80EGrhuB__dzERat0XF9g2VtQgr9PJbu3XOiZj5RZmh7AAuHIm4Bh-0Qc_lF5YKt_O8W2Fp5jujGbds9uJdbF9CUAr7t"
      "1dnZcAcQjbKBYNX4BAynRFdiuB--f_nZLgrnbyTyWzO75vRK5h6xBArLIARNPvkSjtQBMHlb1L07Qe7K0GarZRmB_eSN9383LcOLn6_dO--xi12j"
      "zDwusC-eOkHWEsqtFZESc6BfI7noOPqvhJ1phCnvWh6IeYI2w9QOYEUipUTI8np6LbgGY9Fs98rqVt5AXLIhWkWywlVmtVrBp0igcN_IoypGlUPQ"
      "Ge77Rw";
  auto key =
      std::make_shared<const auth::RSAPublicKey>(auth::RSAPublicKey::FromNumbers(*auth::DecodeBase64URL(n), 65537));
  auto keyFunc = [&](const auth::Token&) -> errors::Result<std::shared_ptr<const auth::RSAPublicKey>> { return key; };
  // Turns seconds since the epoch into a NumericDate, so expiry can be tested at exact instants
  // without a clock.
  auto at = [](int64_t secs) { return auth::NumericDate(std::chrono::seconds(secs)); };

  // One second before "exp", the token is accepted. The next call, exactly at "exp", is refused as
  // expired: "exp" must be strictly later than now.
  auto ok = auth::ParseToken(token, keyFunc, at(1300819379));
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_TRUE(ok->Valid);
  EXPECT_EQ(ok->Method, "RS256");
  EXPECT_EQ(ok->Claims->Issuer, "joe");

  auto expired = auth::ParseToken(token, keyFunc, at(1300819380));  // "exp" must lie after now
  ASSERT_FALSE(expired.has_value());
  EXPECT_TRUE(errors::Is(expired.error(), auth::ErrTokenExpired));
}

TEST_F(AuthTest, AcceptsRS256RS384RS512AndReadsClaims) {
  // Three algorithms with one key ID and one key. All three are served from a single download, and
  // the request's Accept and User-Agent headers are checked afterwards.
  for (std::string alg : {"RS256", "RS384", "RS512"}) {
    auto claims = provider_->ValidateToken(ctx::Context::Background(), sign(goodClaims(), alg));
    ASSERT_TRUE(claims.has_value()) << alg << ": " << claims.error().message();
    const auth::Claims& c = **claims;
    EXPECT_EQ(c.Issuer, idp_->Issuer());
    EXPECT_EQ(c.Audience, std::vector<std::string>{"registry"});
    EXPECT_EQ(c.Subject, "user-123");
    EXPECT_EQ(c.UserID, "user-123");  // from "sub"
    EXPECT_EQ(c.Username, "alice");   // from "preferred_username"
    EXPECT_EQ(c.Email, "alice@example.com");
    EXPECT_EQ(c.Roles, (std::vector<std::string>{"admin", "reviewer"}));
    EXPECT_EQ(c.Group, (std::vector<std::string>{"team-a", "team-b"}));
    EXPECT_TRUE(c.EmailVerified);
    ASSERT_TRUE(c.GetExpirationTime().has_value());
    // goodClaims() has no "nbf", so the parsed claims report none.
    EXPECT_FALSE(c.GetNotBefore().has_value());
  }
  EXPECT_EQ(idp_->Downloads(), 1);
  auto req = idp_->LastRequest();
  EXPECT_EQ(req.Get("Accept"), "application/json");
  EXPECT_EQ(req.Get("User-Agent"), "korvane-tools/1.0");
}

TEST_F(AuthTest, ExplicitClaimsWinOverFallbacks) {
  // "user_id" and "username" are taken over the "sub" and "preferred_username" fallbacks.
  auto claims = goodClaims();
  claims["user_id"] = "explicit-id";
  claims["username"] = "explicit-name";
  claims.erase("exp");  // no expiry: accepted as far as time goes
  auto got = provider_->ValidateToken(ctx::Context::Background(), sign(claims));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ((*got)->UserID, "explicit-id");
  EXPECT_EQ((*got)->Username, "explicit-name");
}

// "aud" may be a single string or an array, and any exact, case-sensitive match with a configured
// audience accepts the token. Failing that, a non-empty "azp" that is configured still accepts it.
// Every refusal carries the same message.
TEST_F(AuthTest, AudienceRules) {
  struct Case {
    std::string name;
    json::Value aud;  // null: no "aud"
    std::string azp;
    bool ok;
  };
  std::vector<Case> cases = {
      {"single text", "console", "", true},
      {"list with a configured one", json::Array{"other", "registry"}, "", true},
      {"rescued by azp", json::Array{"account"}, "registry", true},
      {"no aud, azp only", nullptr, "console", true},
      {"azp not configured", json::Array{"account"}, "someone", false},
      {"empty azp never rescues", json::Array{"account"}, "", false},
      {"case differs", "Registry", "", false},
  };
  for (const auto& tc : cases) {
    auto claims = goodClaims();
    claims.erase("aud");
    // A null aud means the claim is left out entirely, and an empty azp means no "azp" is set.
    if (!tc.aud.is_null()) claims["aud"] = tc.aud;
    if (!tc.azp.empty()) claims["azp"] = tc.azp;
    auto got = provider_->ValidateToken(ctx::Context::Background(), sign(claims));
    EXPECT_EQ(got.has_value(), tc.ok) << tc.name;
    if (!got) {
      EXPECT_TRUE(errors::Is(got.error(), auth::ErrIDPTokenInvalid)) << tc.name;
      EXPECT_EQ(got.error().message(), "IDP token is invalid: invalid audience") << tc.name;
    }
  }
}

// The issuer is compared byte for byte, so a trailing slash, an upper-case first letter, a leading
// space and an empty string are all refused. The message quotes both the expected and the received
// issuer.
TEST_F(AuthTest, IssuerMustMatchExactly) {
  const std::string issuer = idp_->Issuer();
  std::string upper = issuer;
  // The issuer starts with "http", so this changes only the case of its first letter.
  upper[0] = 'H';
  for (std::string iss : {issuer + "/", upper, std::string(" ") + issuer, std::string("")}) {
    auto claims = goodClaims();
    claims["iss"] = iss;
    auto got = provider_->ValidateToken(ctx::Context::Background(), sign(claims));
    ASSERT_FALSE(got.has_value()) << iss;
    EXPECT_TRUE(errors::Is(got.error(), auth::ErrIDPTokenInvalid));
    EXPECT_EQ(got.error().message(), "IDP token is invalid: invalid issuer, expected " + issuer + " got " + iss);
  }
}

TEST_F(AuthTest, RefusedTokens) {
  const json::Object good = goodClaims();
  const std::string valid = sign(good);
  const std::string pub = signingKey().PublicPEM();

  // The claims change, but the original signature is kept, so only the RSA check can catch it.
  auto tamperedPayload = [&] {
    auto c = good;
    c["sub"] = "admin";
    return withSegment(valid, 1, auth::EncodeBase64URL(jsonText(c)));
  };
  // Flips the lowest bit of byte 10 of the decoded signature and encodes it again, giving a
  // well-formed but wrong signature.
  auto tamperedSignature = [&] {
    auto sig = *auth::DecodeBase64URL(segment(valid, 2));
    sig[10] ^= 0x01;
    return withSegment(valid, 2, auth::EncodeBase64URL(sig));
  };
  // A copy of the good claims with one member replaced, for example "exp" set to a text or to a
  // past time.
  auto claimsWith = [&](std::string_view k, json::Value v) {
    auto c = good;
    c[k] = std::move(v);
    return c;
  };

  struct Case {
    std::string name;
    std::string token;
    std::optional<errors::Error> kind;
    std::string text;  // expected within the message
    bool fetches;      // whether the key set may be downloaded
  };
  // Cases marked false must be refused before any download: bad algorithm, missing or non-string
  // kid, bad segments, bad base64url, undecodable claims. Cases marked true are not held to a
  // download count. Signature and time refusals come only after a key has been found.
  std::vector<Case> cases = {
      {"alg none", auth::EncodeBase64URL(Header("none", "k1")) + "." + auth::EncodeBase64URL(jsonText(good)) + ".",
       auth::ErrTokenUnverifiable, "unexpected signing method: none", false},
      {"HS256 with the public key as secret", auth::testing::SignHS256(pub, Header("HS256", "k1"), jsonText(good)),
       auth::ErrTokenUnverifiable, "unexpected signing method: HS256", false},
      {"PS256", withSegment(valid, 0, auth::EncodeBase64URL(Header("PS256", "k1"))), auth::ErrTokenUnverifiable,
       "unexpected signing method: PS256", false},
      {"ES256", withSegment(valid, 0, auth::EncodeBase64URL(Header("ES256", "k1"))), auth::ErrTokenUnverifiable,
       "unexpected signing method: ES256", false},
      {"missing kid", sign(good, "RS256", ""), auth::ErrTokenUnverifiable, "token missing key ID (kid) in header",
       false},
      {"numeric kid", SignToken(signingKey(), "RS256", R"({"alg":"RS256","kid":7})", jsonText(good)).value(),
       auth::ErrTokenUnverifiable, "key ID (kid) is not a string", false},
      {"unknown kid", sign(good, "RS256", "nope"), auth::ErrTokenUnverifiable,
       "failed to get public key: key with ID nope not found in JWKS", true},
      {"two segments", valid.substr(0, valid.rfind('.')), auth::ErrTokenMalformed, "invalid number of segments", false},
      {"padded payload", withSegment(valid, 1, segment(valid, 1) + "="), auth::ErrTokenMalformed,
       "illegal base64url data", false},
      {"padded signature", withSegment(valid, 2, segment(valid, 2) + "=="), auth::ErrTokenMalformed,
       "illegal base64url data", false},
      {"standard alphabet", withSegment(valid, 2, "+" + segment(valid, 2).substr(1)), auth::ErrTokenMalformed,
       "illegal base64url data", false},
      {"payload not JSON", withSegment(valid, 1, auth::EncodeBase64URL("not json")), auth::ErrTokenMalformed,
       "could not JSON-decode claims", false},
      {"exp not a number", sign(claimsWith("exp", "tomorrow")), auth::ErrTokenMalformed, "could not decode claims",
       false},
      {"tampered payload", tamperedPayload(), auth::ErrTokenSignatureInvalid, "token signature is invalid", true},
      {"tampered signature", tamperedSignature(), auth::ErrTokenSignatureInvalid, "token signature is invalid", true},
      {"signed by another key", sign(good, "RS256", "k1", &otherKey()), auth::ErrTokenSignatureInvalid,
       "token signature is invalid", true},
      {"RS384 header over an RS256 signature", withSegment(valid, 0, auth::EncodeBase64URL(Header("RS384", "k1"))),
       auth::ErrTokenSignatureInvalid, "token signature is invalid", true},
      {"expired", sign(claimsWith("exp", unixNow() - 1)), auth::ErrTokenExpired, "token has expired", true},
      {"not yet valid", sign(claimsWith("nbf", unixNow() + 120)), auth::ErrTokenNotValidYet, "token is not valid yet",
       true},
  };

  for (const auto& tc : cases) {
    // Each case gets a fresh provider, so keys cached or a cool-down started by an earlier case
    // cannot change this case's download count.
    auto p = newProvider(1h);
    int before = idp_->Downloads();
    auto got = p->ValidateToken(ctx::Context::Background(), tc.token);
    ASSERT_FALSE(got.has_value()) << tc.name;
    const std::string& msg = got.error().message();
    // Every refusal is wrapped in "failed to parse token: ", whatever layer produced it.
    EXPECT_TRUE(msg.starts_with("failed to parse token: ")) << tc.name << ": " << msg;
    EXPECT_NE(msg.find(tc.text), std::string::npos) << tc.name << ": " << msg;
    if (tc.kind) {
      EXPECT_TRUE(errors::Is(got.error(), *tc.kind)) << tc.name << ": " << msg;
    }
    if (!tc.fetches) {
      EXPECT_EQ(idp_->Downloads(), before) << tc.name;
    }
    // Neither the token nor any of its parts shows in the error.
    for (int i = 0; i < 3; ++i) {
      std::string seg = segment(tc.token, i);
      // Segments of 8 characters or fewer are skipped. The signature segment of "alg none" is
      // empty, for example, and find() on an empty string always matches at position 0.
      if (seg.size() > 8) {
        EXPECT_EQ(msg.find(seg), std::string::npos) << tc.name << " segment " << i;
      }
    }
    // A 40-character slice of the public key's PEM text, starting at offset 30, must not appear,
    // so the key used as the HS256 secret never leaks into the error.
    EXPECT_EQ(msg.find(pub.substr(30, 40)), std::string::npos) << tc.name;
  }
}

TEST(AuthConfig, RequiresIssuerAndAudience) {
  // The issuer is checked first and then the audience, and each failure wraps ErrIDPConfig.
  auth::IDP cfg;
  auto noIssuer = auth::NewAuthProvider(cfg);
  ASSERT_FALSE(noIssuer.has_value());
  EXPECT_EQ(noIssuer.error().message(), "IDP configuration error: issuer is required");
  EXPECT_TRUE(errors::Is(noIssuer.error(), auth::ErrIDPConfig));

  cfg.Issuer = "https://idp.example/realms/x";
  auto noAudience = auth::NewAuthProvider(cfg);
  ASSERT_FALSE(noAudience.has_value());
  EXPECT_EQ(noAudience.error().message(), "IDP configuration error: at least one audience is required");
  EXPECT_TRUE(errors::Is(noAudience.error(), auth::ErrIDPConfig));

  cfg.Issuer = "https://idp.example/realms/x/";
  cfg.Audience = {"registry"};
  cfg.Name = "main";
  auto p = auth::NewAuthProvider(cfg);
  ASSERT_TRUE(p.has_value());
  // The issuer is kept as given, trailing slash included, and the certs path is appended to it,
  // which gives the double slash. CacheSize 0 shows nothing was fetched at construction.
  EXPECT_EQ((*p)->JWKSURI(), "https://idp.example/realms/x//protocol/openid-connect/certs");
  EXPECT_EQ((*p)->GetName(), "main");
  EXPECT_EQ((*p)->GetIssuer(), "https://idp.example/realms/x/");
  EXPECT_EQ((*p)->GetAudience(), std::vector<std::string>{"registry"});
  EXPECT_EQ((*p)->CacheSize(), 0u);
}

TEST(AuthConfig, DownloadTimeoutFollowsCacheTTL) {
  struct Case {
    std::chrono::nanoseconds ttl, want;
  };
  // Traced through JWKSTimeoutFor: 59 s is under 60 s, so half of it, 29.5 s. 20 s halves to 10 s,
  // and 4 s halves to 2 s, which is raised to the 10 s floor. 60 s, one hour, 0 and −5 s all give
  // 60 s. 21 s plus 1 ns halves to 10.5 s, because integer division drops the odd nanosecond.
  for (auto [ttl, want] : std::vector<Case>{{59s, 29500ms},
                                            {60s, 60s},
                                            {4s, 10s},
                                            {20s, 10s},
                                            {30s, 15s},
                                            {1h, 60s},
                                            {0s, 60s},
                                            {-5s, 60s},
                                            {std::chrono::nanoseconds(21'000'000'001), 10'500'000'000ns}}) {
    EXPECT_EQ(auth::JWKSTimeoutFor(ttl), want) << ttl.count();
    auth::IDP cfg;
    // Port 1 is never contacted, because building a provider does not download keys.
    cfg.Issuer = "http://127.0.0.1:1";
    cfg.Audience = {"a"};
    cfg.CacheTTL = ttl;
    EXPECT_EQ((*auth::NewAuthProvider(cfg))->HTTPTimeout(), want);
  }
}

TEST_F(AuthTest, KeyCacheServesManyValidationsFromOneDownload) {
  auto ec = auth::JWK{"EC", "sig", "ec1", "ES256", "", ""};
  // The set holds "k1", an EC key and "k2". Even i signs with otherKey() as "k2", odd i with
  // signingKey() as "k1", so both RSA keys are used, and all come from one download.
  idp_->SetKeys(auth::testing::JWKSDocument({signingKey().PublicJWK("k1"), ec, otherKey().PublicJWK("k2")}));
  for (int i = 0; i < 20; ++i) {
    auto got = provider_->ValidateToken(ctx::Context::Background(), sign(goodClaims(), "RS256", i % 2 ? "k1" : "k2",
                                                                         i % 2 ? &signingKey() : &otherKey()));
    ASSERT_TRUE(got.has_value()) << got.error().message();
  }
  EXPECT_EQ(idp_->Downloads(), 1);
  EXPECT_EQ(provider_->CacheSize(), 2u);  // the EC key is not kept

  // After ClearCache() the next token has to download the set again, which gives the second
  // download.
  provider_->ClearCache();
  EXPECT_EQ(provider_->CacheSize(), 0u);
  ASSERT_TRUE(provider_->ValidateToken(ctx::Context::Background(), sign(goodClaims())).has_value());
  EXPECT_EQ(idp_->Downloads(), 2);
}

TEST_F(AuthTest, UnknownKeyIDsWithinTheCooldownAreRefusedWithoutADownload) {
  auth::IDP cfg;
  cfg.Name = "test";
  cfg.Issuer = idp_->Issuer();
  cfg.Audience = {"registry"};
  cfg.CacheTTL = 1h;
  // A one-hour cool-down covers the whole test, so only the first unknown key ID triggers a
  // download.
  cfg.JWKSRefreshCooldown = 1h;
  auto p = auth::NewAuthProvider(cfg);
  ASSERT_TRUE(p);
  // The first unknown key ID downloads; every later one within the cool-down is refused at once.
  for (int i = 0; i < 20; ++i) {
    auto r = (*p)->ValidateToken(ctx::Context::Background(), sign(goodClaims(), "RS256", "made-up-" + std::to_string(i)));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("not found in JWKS"), std::string::npos) << r.error().message();
  }
  EXPECT_EQ(idp_->Downloads(), 1);
  // A known key is served from the cache all along.
  ASSERT_TRUE((*p)->ValidateToken(ctx::Context::Background(), sign(goodClaims())).has_value());
  EXPECT_EQ(idp_->Downloads(), 1);

  // An overlong key ID is refused before any lookup; error texts quote at most 64 bytes.
  auto tooLong = (*p)->ValidateToken(ctx::Context::Background(), sign(goodClaims(), "RS256", std::string(257, 'x')));
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().message().find(std::string(65, 'x')), std::string::npos);
  auto longish = (*p)->ValidateToken(ctx::Context::Background(), sign(goodClaims(), "RS256", std::string(200, 'y')));
  ASSERT_FALSE(longish);
  EXPECT_EQ(longish.error().message().find(std::string(65, 'y')), std::string::npos);
  EXPECT_EQ(idp_->Downloads(), 1);
}

TEST_F(AuthTest, KeysDroppedFromTheSetStopBeingTrustedAtOnce) {
  auth::ProviderOptions withCache;
  // A token cache of 64 entries, so the second validation of the same token is served without the
  // RSA check.
  withCache.TokenCacheSize = 64;
  auto p = newProvider(1h, withCache);
  const std::string token = sign(goodClaims());
  ASSERT_TRUE(p->ValidateToken(ctx::Context::Background(), token).has_value());
  ASSERT_TRUE(p->ValidateToken(ctx::Context::Background(), token).has_value());  // now a verified-token cache hit
  // The set rotates: the download for the new key, long before k1 would go stale, drops
  // k1 and with it the verified token.
  idp_->SetKeys(auth::testing::JWKSDocument({otherKey().PublicJWK("k2")}));
  ASSERT_TRUE(p->ValidateToken(ctx::Context::Background(), sign(goodClaims(), "RS256", "k2", &otherKey())).has_value());
  auto gone = p->ValidateToken(ctx::Context::Background(), token);
  // Even the cached token is refused once its key is no longer in the key cache. CacheSize 1 means
  // only "k2" is left.
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(p->CacheSize(), 1u);
}

TEST_F(AuthTest, StaleKeysAreFetchedAgain) {
  // A 300 ms TTL, so the 400 ms wait below leaves "k1" stale.
  auto p = newProvider(300ms);
  const std::string token = sign(goodClaims());
  ASSERT_TRUE(p->ValidateToken(ctx::Context::Background(), token).has_value());
  ASSERT_TRUE(p->ValidateToken(ctx::Context::Background(), token).has_value());
  EXPECT_EQ(idp_->Downloads(), 1);

  // After the freshness deadline the next token refreshes the whole set; a rotated-in key
  // is found and the one no longer listed is dropped from the cache.
  idp_->SetKeys(auth::testing::JWKSDocument({otherKey().PublicJWK("k2")}));
  ctx::Context::Background().Wait(400ms);
  auto rotated = p->ValidateToken(ctx::Context::Background(), sign(goodClaims(), "RS256", "k2", &otherKey()));
  ASSERT_TRUE(rotated.has_value()) << rotated.error().message();
  EXPECT_EQ(idp_->Downloads(), 2);
  EXPECT_EQ(p->CacheSize(), 1u);

  // A stale "k1" is not served from the cache: the set no longer has it.
  auto gone = p->ValidateToken(ctx::Context::Background(), token);
  ASSERT_FALSE(gone.has_value());
  EXPECT_NE(gone.error().message().find("key with ID k1 not found in JWKS"), std::string::npos);
}

TEST_F(AuthTest, ZeroTTLFetchesForEveryToken) {
  // A TTL of zero or below is treated as never fresh. Each of the three tokens therefore
  // downloads, even when the tokens are identical and so would hit the token cache, and the
  // time-out falls back to 60 s.
  for (auto ttl : {0ns, std::chrono::nanoseconds(-1s)}) {
    auto p = newProvider(ttl);
    int before = idp_->Downloads();
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(p->ValidateToken(ctx::Context::Background(), sign(goodClaims())).has_value());
    EXPECT_EQ(idp_->Downloads() - before, 3);
    EXPECT_EQ(p->HTTPTimeout(), 60s);
  }
}

TEST_F(AuthTest, ConcurrentValidationsWithAColdCacheDownloadOnce) {
  // The 200 ms delay keeps the first download open while all eight threads arrive, so each one
  // waits on it instead of starting its own.
  idp_->SetDelay(200ms);
  const std::string token = sign(goodClaims());
  constexpr int kTasks = 8;
  std::atomic<int> ok{0};
  {
    // The jthreads join at the end of this block, before the counters are read.
    std::vector<std::jthread> tasks;
    for (int i = 0; i < kTasks; ++i) {
      tasks.emplace_back([&] {
        if (provider_->ValidateToken(ctx::Context::Background(), token)) ok++;
      });
    }
  }
  EXPECT_EQ(ok.load(), kTasks);
  EXPECT_EQ(idp_->Downloads(), 1);
}

TEST_F(AuthTest, KeySetFailures) {
  const std::string token = sign(goodClaims());
  struct Case {
    std::string name;
    int status;
    std::string doc;
    std::string want;
  };
  std::string paddedN = auth::testing::JWKSDocument({signingKey().PublicJWK("k1")});
  // Inserts "=" just before the value that precedes "e", which is the modulus. That one key is
  // then skipped as a bad key, without rejecting the whole set, so the lookup ends with "not
  // found" instead of a parse failure.
  paddedN.insert(paddedN.find(R"(","e":")"), "=");
  std::vector<Case> cases = {
      {"404", 404, "{}", "failed to fetch JWKS: JWKS endpoint returned status 404"},
      {"not JSON", 200, "<html>", "failed to fetch JWKS: failed to parse JWKS: "},
      {"wrong shape", 200, R"({"keys":[{"kid":5}]})", "failed to fetch JWKS: failed to parse JWKS: "},
      {"kid only as EC key", 200, R"({"keys":[{"kty":"EC","kid":"k1","crv":"P-256","x":"AA","y":"AA"}]})",
       "key with ID k1 not found in JWKS"},
      {"padded modulus", 200, paddedN, "key with ID k1 not found in JWKS"},
  };
  for (const auto& tc : cases) {
    // Set before the provider is built, so the provider's first download sees them.
    idp_->SetStatus(tc.status);
    idp_->SetKeys(tc.doc);
    auto p = newProvider(1h);
    auto got = p->ValidateToken(ctx::Context::Background(), token);
    ASSERT_FALSE(got.has_value()) << tc.name;
    EXPECT_NE(got.error().message().find("failed to get public key: " + tc.want), std::string::npos)
        << tc.name << ": " << got.error().message();
    // Whether the fetch fails or the key is skipped, nothing ends up cached.
    EXPECT_EQ(p->CacheSize(), 0u) << tc.name;
  }
}

TEST_F(AuthTest, UnreachableKeySetNamesEachLayer) {
  const std::string token = sign(goodClaims());
  // One successful validation first, then Stop() and ClearCache(), so the next validation has to
  // download from an endpoint that no longer answers.
  ASSERT_TRUE(provider_->ValidateToken(ctx::Context::Background(), token).has_value());
  idp_->Stop();
  provider_->ClearCache();
  auto got = provider_->ValidateToken(ctx::Context::Background(), token);
  ASSERT_FALSE(got.has_value());
  // Each layer adds its own prefix. "failed to fetch JWKS" appears twice, from two nested layers,
  // before the HTTP method and URL.
  EXPECT_TRUE(got.error().message().starts_with(
      "failed to parse token: token is unverifiable: failed to get public key: failed to fetch JWKS: "
      "failed to fetch JWKS: GET " +
      idp_->Issuer() + "/protocol/openid-connect/certs: "))
      << got.error().message();
}

TEST_F(AuthTest, HungKeySetIsCutOffByTheRequestContext) {
  idp_->SetHang(true);
  // The request's 150 ms deadline is what ends the wait here, and the deadline error stays
  // recognizable through the parse error's wrapping.
  auto [c, cancel] = ctx::WithTimeout(ctx::Context::Background(), 150ms);
  auto got = provider_->ValidateToken(c, sign(goodClaims()));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(errors::Is(got.error(), ctx::ErrDeadlineExceeded)) << got.error().message();
  EXPECT_TRUE(got.error().message().starts_with("failed to parse token: ")) << got.error().message();
}

TEST_F(AuthTest, HungKeySetIsCutOffByTheDownloadTimeout) {
  idp_->SetHang(true);
  // JWKSManager is built directly with a one-hour TTL and a 200 ms download time-out, with no
  // request deadline.
  auth::JWKSManager m(idp_->Issuer() + "/protocol/openid-connect/certs", 1h, 200ms);
  auto got = m.PublicKey(ctx::Context::Background(), "k1");
  ASSERT_FALSE(got.has_value());
  // The client's time-out and the derived context share the same bound; either may fire.
  EXPECT_TRUE(errors::Is(got.error(), httpclient::ErrTimeout) || errors::Is(got.error(), ctx::ErrDeadlineExceeded))
      << got.error().message();
}

TEST_F(AuthTest, WaitersBehindAHungDownloadLeaveWhenTheirContextEnds) {
  idp_->SetHang(true);
  auto [first, cancelFirst] = ctx::WithCancel(ctx::Context::Background());
  std::jthread downloader([&, c = first] { (void)provider_->PublicKey(c, "k1"); });
  ctx::ScopedCancel endDownload(cancelFirst);  // before the thread is joined, on every way out
  // Polls for up to 2000 × 5 ms, that is 10 s, until the hung request reaches the fake.
  for (int i = 0; i < 2000 && idp_->Downloads() == 0; ++i) ctx::Context::Background().Wait(5ms);
  ASSERT_EQ(idp_->Downloads(), 1);

  auto [second, cancelSecond] = ctx::WithTimeout(ctx::Context::Background(), 100ms);
  // The second caller joins the download that is already running. It leaves on its own 100 ms
  // deadline, and no second download is started.
  auto got = provider_->PublicKey(second, "k1");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(errors::Is(got.error(), ctx::ErrDeadlineExceeded)) << got.error().message();
  EXPECT_EQ(idp_->Downloads(), 1);
}

// The download belongs to the key cache, not to the request that started it: that request
// may go away (its client disconnected) while the others waiting for the same download get
// the key, and the keys it brings serve later tokens without another download. Had the
// download ended with its first caller, every waiter would fail and the cool-down would
// then refuse the new key for its whole length.
TEST_F(AuthTest, AFirstCallerThatLeavesDoesNotEndTheSharedDownload) {
  // Both keys are published, and each answer takes 1 s. The token names "k2", which is not cached
  // yet.
  idp_->SetKeys(auth::testing::JWKSDocument({signingKey().PublicJWK("k1"), otherKey().PublicJWK("k2")}));
  idp_->SetDelay(1s);
  auth::IDP cfg;
  cfg.Name = "test";
  cfg.Issuer = idp_->Issuer();
  cfg.Audience = {"registry"};
  cfg.CacheTTL = 1h;
  cfg.JWKSRefreshCooldown = 30s;
  auto made = auth::NewAuthProvider(cfg);
  ASSERT_TRUE(made);
  auto p = *made;
  const std::string token = sign(goodClaims(), "RS256", "k2", &otherKey());

  auto [first, leave] = ctx::WithCancel(ctx::Context::Background());
  ctx::ScopedCancel leaveOnEveryPath(leave);
  std::optional<errors::Error> firstErr;
  int answeredWhenFirstLeft = -1;
  std::jthread firstCaller([&, c = first] {
    auto got = p->ValidateToken(c, token);
    // Read right after the first caller returns. 0 means it left before the fake had answered.
    answeredWhenFirstLeft = idp_->Answered();
    if (!got) firstErr = got.error();
  });
  for (int i = 0; i < 2000 && idp_->Downloads() == 0; ++i) ctx::Context::Background().Wait(5ms);
  ASSERT_EQ(idp_->Downloads(), 1);

  std::mutex mu;
  std::vector<std::string> refused;  // guarded by mu
  std::atomic<int> accepted{0};
  {
    std::vector<std::jthread> others;
    for (int i = 0; i < 4; ++i) {
      others.emplace_back([&] {
        auto got = p->ValidateToken(ctx::Context::Background(), token);
        if (got) {
          ++accepted;
        } else {
          std::lock_guard lk(mu);
          refused.push_back(got.error().message());
        }
      });
    }
    // Gives the four other callers time to queue behind the running download before the first one
    // leaves.
    ctx::Context::Background().Wait(200ms);
    leave();
    firstCaller.join();
    ASSERT_TRUE(firstErr.has_value());
    EXPECT_TRUE(errors::Is(*firstErr, ctx::ErrCanceled)) << firstErr->message();
    EXPECT_EQ(answeredWhenFirstLeft, 0) << "the first caller waited for the download instead of leaving";
  }
  EXPECT_EQ(accepted.load(), 4) << (refused.empty() ? "" : refused.front());
  // All four are served by the one download the departed caller started.
  EXPECT_EQ(idp_->Downloads(), 1);

  // Another token of that key ID afterwards is checked with the cached key.
  auto later = goodClaims();
  later["sub"] = "user-456";
  auto got = p->ValidateToken(ctx::Context::Background(), sign(later, "RS256", "k2", &otherKey()));
  EXPECT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(idp_->Downloads(), 1);
}

// The cool-down for unknown key IDs starts when a download ends: a slow download must not
// use it up, or a made-up key ID could buy a download right after one that took longer
// than the cool-down.
TEST_F(AuthTest, RefreshCooldownCountsFromTheEndOfADownload) {
  idp_->SetDelay(1s);
  // Arguments: a one-hour TTL, a 10 s download time-out and a 1.5 s cool-down. The first download
  // takes 1 s because of the delay.
  auth::JWKSManager m(idp_->Issuer() + "/protocol/openid-connect/certs", 1h, 10s, 1500ms);
  ASSERT_TRUE(m.PublicKey(ctx::Context::Background(), "k1").has_value());
  const auto ended = ctx::Clock::now();  // at or just after the download's end
  idp_->SetDelay(0ms);

  // 0.7 s after the end, 1.7 s after the start: still cooling down.
  ctx::Context::Background().WaitUntil(ended + 700ms);
  // At end + 0.7 s, which is start + 1.7 s, the cool-down counted from the start would already be
  // over. Counted from the end, it still refuses without a download.
  auto refused = m.PublicKey(ctx::Context::Background(), "made-up");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("not found in JWKS"), std::string::npos) << refused.error().message();
  EXPECT_EQ(idp_->Downloads(), 1);

  // Past the cool-down counted from the end, an unknown key ID downloads again.
  ctx::Context::Background().WaitUntil(ended + 1600ms);
  // At end + 1.6 s the cool-down is over, so this downloads. The set still holds only "k1", so
  // "made-up" is still not found.
  EXPECT_FALSE(m.PublicKey(ctx::Context::Background(), "made-up").has_value());
  EXPECT_EQ(idp_->Downloads(), 2);
}

// A download nobody waits for any more runs until it ends or the cache is destroyed; the
// destructor ends it (no waiting for the download time-out) and that is not reported as
// the provider's failure.
TEST_F(AuthTest, DestroyingTheKeyCacheEndsItsDownload) {
  // A hung endpoint and a 60 s download time-out, so only the destructor can end the download
  // within the 30 s bound checked below.
  idp_->SetHang(true);
  std::atomic<int> failures{0};
  auto m = std::make_unique<auth::JWKSManager>(idp_->Issuer() + "/protocol/openid-connect/certs", 1h, 60s);
  m->SetOnDownloadFailed([&](const errors::Error&) { ++failures; });
  auto [c, cancel] = ctx::WithTimeout(ctx::Context::Background(), 100ms);
  auto got = m->PublicKey(c, "k1");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(errors::Is(got.error(), ctx::ErrDeadlineExceeded)) << got.error().message();
  EXPECT_EQ(idp_->Downloads(), 1);

  const auto start = ctx::Clock::now();
  m.reset();
  EXPECT_LT(ctx::Clock::now() - start, 30s) << "the destructor waited for the download time-out";
  // A download cut off by destruction does not reach the OnDownloadFailed callback.
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(AuthTest, CleanupRemovesOnlyExpiredKeys) {
  // A 200 ms TTL with a 10 s download time-out.
  auth::JWKSManager m(idp_->Issuer() + "/protocol/openid-connect/certs", 200ms, 10s);
  ASSERT_TRUE(m.PublicKey(ctx::Context::Background(), "k1").has_value());
  // Right after the fetch the key is fresh, so clean-up keeps it.
  m.CleanupExpiredKeys();
  EXPECT_EQ(m.CacheSize(), 1u);
  ctx::Context::Background().Wait(300ms);
  EXPECT_EQ(m.CacheSize(), 1u);  // a stale entry stays until a fetch or a clean-up
  m.CleanupExpiredKeys();
  EXPECT_EQ(m.CacheSize(), 0u);
}

// ---- the verified-token cache ----

// A clock the test moves by hand, in whole seconds since the epoch.
struct ManualClock {
  // start comes from the real clock, so the claims from goodClaims() fall within the time window
  // the manual clock starts at.
  utils::FakeClock fake;
  const int64_t start = unixNow();
  ManualClock() { set(start); }
  void set(int64_t secs) { fake.SetWall(std::chrono::system_clock::time_point(std::chrono::seconds(secs))); }
  auth::ProviderOptions Options(std::size_t cacheSize = auth::kDefaultTokenCacheSize) {
    // The providers keep a pointer to fake, so this object has to outlive them.
    return auth::ProviderOptions{.TokenCacheSize = cacheSize, .Clock = &fake};
  }
};

// "exp" and "nbf" are checked at every use: the token cache answers exactly as a provider
// without it, step by step, while the clock moves (also backwards), and keeps the token only
// while it is accepted.
TEST_F(AuthTest, CachedTokenAnswersAsAnUncachedOneWhileTheClockMoves) {
  ManualClock clock;
  const int64_t t0 = clock.start;
  // Both providers share the manual clock. The cache size 0 turns the token cache off in the
  // second one, which serves as the reference.
  auto cached = newProvider(1h, clock.Options());
  auto uncached = newProvider(1h, clock.Options(0));

  const std::string expired = "failed to parse token: token has expired";
  const std::string notYet = "failed to parse token: token is not valid yet";
  struct Step {
    int64_t at;         // relative to t0
    std::string error;  // empty: accepted
  };
  struct Case {
    std::string name;
    std::optional<int64_t> nbf, exp;  // relative to t0
    std::vector<Step> steps;
  };
  // Boundaries: a token is refused at "exp" itself, so at +60 with exp +60, and accepted at "nbf"
  // itself, so at +30 with nbf +30. Once the clock goes back, a refused token is accepted again.
  std::vector<Case> cases = {
      {"exp reached", -10, 60, {{0, ""}, {0, ""}, {59, ""}, {60, expired}, {60, expired}, {3600, expired}}},
      {"accepted again when the clock goes back", {}, 60, {{0, ""}, {61, expired}, {59, ""}, {59, ""}}},
      {"nbf in the future", 30, 100,
       {{0, notYet}, {0, notYet}, {29, notYet}, {30, ""}, {31, ""}, {29, notYet}, {50, ""}, {100, expired}}},
      {"no time claims", {}, {}, {{-1'000'000'000, ""}, {0, ""}, {1'000'000'000, ""}}},
  };
  for (const auto& tc : cases) {
    auto claims = goodClaims();
    claims.erase("exp");
    if (tc.nbf) claims["nbf"] = t0 + *tc.nbf;
    if (tc.exp) claims["exp"] = t0 + *tc.exp;
    // A distinct "jti" gives each case its own token text, so entries from earlier cases do not
    // count.
    claims["jti"] = tc.name;  // a token of its own
    const std::string token = sign(claims);
    const std::size_t before = cached->VerifiedTokenCount();
    for (const auto& step : tc.steps) {
      const std::string where = tc.name + " at t0+" + std::to_string(step.at);
      clock.set(t0 + step.at);
      auto fromCache = cached->ValidateToken(ctx::Context::Background(), token);
      auto direct = uncached->ValidateToken(ctx::Context::Background(), token);
      ASSERT_EQ(direct.has_value(), step.error.empty()) << where;
      ASSERT_EQ(fromCache.has_value(), step.error.empty()) << where;
      if (step.error.empty()) {
        EXPECT_EQ((*fromCache)->Subject, "user-123") << where;
        EXPECT_EQ(cached->VerifiedTokenCount(), before + 1) << where;
      } else {
        EXPECT_EQ(fromCache.error().message(), step.error) << where;
        EXPECT_EQ(direct.error().message(), step.error) << where;
        EXPECT_TRUE(errors::Is(fromCache.error(), step.error == expired ? auth::ErrTokenExpired
                                                                        : auth::ErrTokenNotValidYet))
            << where;
        // A refusal also drops a token that was cached earlier. In "exp reached" the count is back
        // to before at +60, after being before + 1 at +59.
        EXPECT_EQ(cached->VerifiedTokenCount(), before) << where << ": a refused token is not kept";
      }
    }
  }
  EXPECT_EQ(uncached->VerifiedTokenCount(), 0u);
  // Even with the clock moved by a billion seconds there is no extra download, so key freshness
  // does not follow the provider's clock.
  EXPECT_EQ(idp_->Downloads(), 2);  // one per provider
}

TEST_F(AuthTest, CacheNeverAcceptsATokenThatWasNotVerified) {
  const json::Object good = goodClaims();
  const std::string valid = sign(good);
  ASSERT_TRUE(provider_->ValidateToken(ctx::Context::Background(), valid).has_value());
  ASSERT_EQ(provider_->VerifiedTokenCount(), 1u);

  // Flips the lowest bit of the last signature byte.
  auto sig = *auth::DecodeBase64URL(segment(valid, 2));
  sig[sig.size() - 1] ^= 0x01;
  std::string spaced = jsonText(good);
  // Inserts a space after the opening brace. The claims stay the same, but the payload text, and
  // so its hash, differ, and the original signature no longer matches.
  spaced.insert(1, " ");  // the same claims, written differently
  struct Case {
    std::string name;
    std::string token;
    errors::Error kind;
  };
  // The unknown "k9" is refused as unverifiable. The other variants reach the RSA check and fail
  // it.
  std::vector<Case> cases = {
      {"last signature byte changed", withSegment(valid, 2, auth::EncodeBase64URL(sig)),
       auth::ErrTokenSignatureInvalid},
      {"same claims, other text", withSegment(valid, 1, auth::EncodeBase64URL(spaced)), auth::ErrTokenSignatureInvalid},
      {"RS384 header over the RS256 signature", withSegment(valid, 0, auth::EncodeBase64URL(Header("RS384", "k1"))),
       auth::ErrTokenSignatureInvalid},
      {"same claims signed by another key", sign(good, "RS256", "k1", &otherKey()), auth::ErrTokenSignatureInvalid},
      {"same claims and signature under another kid",
       withSegment(valid, 0, auth::EncodeBase64URL(Header("RS256", "k9"))), auth::ErrTokenUnverifiable},
  };
  for (int round = 0; round < 2; ++round) {  // the second round would find a refusal if one were cached
    for (const auto& tc : cases) {
      auto got = provider_->ValidateToken(ctx::Context::Background(), tc.token);
      ASSERT_FALSE(got.has_value()) << tc.name;
      EXPECT_TRUE(errors::Is(got.error(), tc.kind)) << tc.name << ": " << got.error().message();
    }
  }
  // Only the original valid token was remembered, and it is still accepted.
  EXPECT_EQ(provider_->VerifiedTokenCount(), 1u);
  EXPECT_TRUE(provider_->ValidateToken(ctx::Context::Background(), valid).has_value());

  // Nor does a token that passed the signature but not issuer or audience get in.
  auto foreign = goodClaims();
  // This one passes the signature check but fails the audience check, and it is not kept either.
  foreign["aud"] = "someone-else";
  for (int i = 0; i < 2; ++i)
    EXPECT_FALSE(provider_->ValidateToken(ctx::Context::Background(), sign(foreign)).has_value());
  EXPECT_EQ(provider_->VerifiedTokenCount(), 1u);
}

TEST_F(AuthTest, CachedTokenFollowsTheKeyCache) {
  const std::string token = sign(goodClaims());
  ASSERT_TRUE(provider_->ValidateToken(ctx::Context::Background(), token).has_value());
  ASSERT_EQ(provider_->VerifiedTokenCount(), 1u);

  // Emptying the key cache empties the token cache: the key must be fetched again.
  provider_->ClearCache();
  EXPECT_EQ(provider_->VerifiedTokenCount(), 0u);
  ASSERT_TRUE(provider_->ValidateToken(ctx::Context::Background(), token).has_value());
  EXPECT_EQ(idp_->Downloads(), 2);

  // The identity provider now publishes other numbers under "k1". Once a download brings
  // them in (here for an unknown "k3"), a token checked with the old "k1" is refused,
  // whether it is in the token cache or not.
  idp_->SetKeys(auth::testing::JWKSDocument({otherKey().PublicJWK("k1"), otherKey().PublicJWK("k3")}));
  // The cached "k1" is still fresh, so nothing is downloaded and the token stands.
  ASSERT_TRUE(provider_->ValidateToken(ctx::Context::Background(), token).has_value());  // key still fresh
  ASSERT_TRUE(
      provider_->ValidateToken(ctx::Context::Background(), sign(goodClaims(), "RS256", "k3", &otherKey())).has_value());
  // The unknown "k3" causes the third download, which brings in the new numbers for "k1".
  EXPECT_EQ(idp_->Downloads(), 3);
  auto got = provider_->ValidateToken(ctx::Context::Background(), token);
  ASSERT_FALSE(got.has_value());
  // The cached token is now checked against the new "k1" and fails its signature.
  EXPECT_TRUE(errors::Is(got.error(), auth::ErrTokenSignatureInvalid)) << got.error().message();

  // Tokens signed with the new numbers are accepted and kept.
  const std::string newToken = sign(goodClaims(), "RS256", "k1", &otherKey());
  ASSERT_TRUE(provider_->ValidateToken(ctx::Context::Background(), newToken).has_value());
  // The second call is a token-cache hit, and neither call downloads.
  EXPECT_TRUE(provider_->ValidateToken(ctx::Context::Background(), newToken).has_value());
  EXPECT_EQ(idp_->Downloads(), 3);
}

TEST_F(AuthTest, CachedTokenIsCheckedAgainOnceItsKeyWentStale) {
  const std::string rotated = auth::testing::JWKSDocument({otherKey().PublicJWK("k1")});  // made before the clock runs
  const std::string token = sign(goodClaims());
  // A 300 ms TTL, so the 400 ms wait below makes "k1" stale.
  auto p = newProvider(300ms);
  ASSERT_TRUE(p->ValidateToken(ctx::Context::Background(), token).has_value());
  ASSERT_EQ(p->VerifiedTokenCount(), 1u);

  // "k1" now has other numbers at the identity provider. While the cached key is fresh
  // nothing is downloaded and the token stands, as it would without the token cache.
  idp_->SetKeys(rotated);
  ASSERT_TRUE(p->ValidateToken(ctx::Context::Background(), token).has_value());
  EXPECT_EQ(idp_->Downloads(), 1);

  // Once the key is stale the token is not taken from the token cache: the key set is
  // downloaded again and the signature no longer matches.
  ctx::Context::Background().Wait(400ms);
  auto got = p->ValidateToken(ctx::Context::Background(), token);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(errors::Is(got.error(), auth::ErrTokenSignatureInvalid)) << got.error().message();
  // The stale key forces a download, the token cache is bypassed, and the refusal also removes the
  // token from the cache.
  EXPECT_EQ(idp_->Downloads(), 2);
  EXPECT_EQ(p->VerifiedTokenCount(), 0u);
}

TEST_F(AuthTest, TokenCacheStaysBoundedAndCanBeTurnedOff) {
  // "small" keeps at most 8 verified tokens and "off" keeps none.
  auto small = newProvider(1h, auth::ProviderOptions{.TokenCacheSize = 8, .Clock = nullptr});
  auto off = newProvider(1h, auth::ProviderOptions{.TokenCacheSize = 0, .Clock = nullptr});
  std::vector<std::string> tokens;
  for (int i = 0; i < 40; ++i) {
    auto claims = goodClaims();
    claims["jti"] = "token-" + std::to_string(i);
    tokens.push_back(sign(claims));
  }
  // With 40 tokens cycled through 8 entries, the second round finds few or none of them cached,
  // and each token is still accepted after a full check.
  for (int round = 0; round < 2; ++round) {
    for (const auto& t : tokens) {
      auto got = small->ValidateToken(ctx::Context::Background(), t);
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_LE(small->VerifiedTokenCount(), 8u);
      ASSERT_TRUE(off->ValidateToken(ctx::Context::Background(), t).has_value());
    }
  }
  EXPECT_GT(small->VerifiedTokenCount(), 0u);
  EXPECT_EQ(off->VerifiedTokenCount(), 0u);
}

TEST_F(AuthTest, ConcurrentValidationsOfOneTokenAgree) {
  const std::string token = sign(goodClaims());
  auto sig = *auth::DecodeBase64URL(segment(token, 2));
  // Flips the top bit of the first signature byte.
  sig[0] ^= 0x80;
  const std::string forged = withSegment(token, 2, auth::EncodeBase64URL(sig));

  constexpr int kThreads = 6, kRounds = 150;
  std::atomic<int> accepted{0}, refused{0}, wrong{0};
  {
    std::vector<std::jthread> tasks;
    for (int t = 0; t < kThreads; ++t) {
      tasks.emplace_back([&, t] {
        for (int i = 0; i < kRounds; ++i) {
          // For each thread, i from 0 to 149 covers every remainder mod 5 thirty times, so each
          // thread sends 30 forged tokens. With 6 threads that makes 180, which is kThreads ×
          // kRounds / 5.
          bool tryForged = (i + t) % 5 == 0;
          auto got = provider_->ValidateToken(ctx::Context::Background(), tryForged ? forged : token);
          if (tryForged) {
            // A forged token that is accepted counts as wrong.
            got ? wrong++ : refused++;
          } else if (got && (*got)->Subject == "user-123" && (*got)->Username == "alice") {
            accepted++;
          } else {
            wrong++;
          }
        }
      });
    }
    // Meanwhile the caches are emptied now and then.
    tasks.emplace_back([&] {
      // Three ClearCache() calls, 20 ms apart, run while the validations are in progress.
      for (int i = 0; i < 3; ++i) {
        ctx::Context::Background().Wait(20ms);
        provider_->ClearCache();
      }
    });
  }
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(accepted.load() + refused.load(), kThreads * kRounds);
  EXPECT_EQ(refused.load(), kThreads * kRounds / 5);
  // Only one token text is ever valid, so the cache holds at most one entry.
  EXPECT_LE(provider_->VerifiedTokenCount(), 1u);
}

}  // namespace
