// The fast paths of token decoding against their plain references: the payload reader
// against json::Parse + Claims::readJSON, base64url error positions, the signature check
// with per-thread contexts, and the verified-token cache's bounds.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/auth/claims.hpp"
#include "common/auth/jwt.hpp"
#include "common/auth/testing.hpp"
#include "common/auth/token_cache.hpp"

namespace {

using namespace std::chrono_literals;

// What json::Parse followed by Claims::readJSON makes of a payload, in DecodeClaims' terms.
std::expected<auth::Claims, auth::ClaimsDecodeError> reference(std::string_view payload) {
  auto tree = json::Parse(payload);
  if (!tree) return std::unexpected(auth::ClaimsDecodeError{true, tree.error()});
  auto read = auth::Claims::readJSON(*tree);
  if (!read) return std::unexpected(auth::ClaimsDecodeError{false, read.error()});
  return *read;
}

// Every member, so that no difference hides behind writeJSON leaving empty ones out.
std::string describe(const auth::Claims& c) {
  auto date = [](const std::optional<auth::NumericDate>& d) {
    return d ? std::to_string(d->time_since_epoch().count()) : std::string("none");
  };
  auto list = [](const std::vector<std::string>& l) {
    std::string out = "[";
    for (const auto& s : l) out += json::Marshal(s) + ",";
    return out + "]";
  };
  return json::Marshal(c.Issuer) + json::Marshal(c.Subject) + list(c.Audience) + date(c.ExpiresAt) +
         date(c.NotBefore) + date(c.IssuedAt) + json::Marshal(c.ID) + json::Marshal(c.UserID) +
         json::Marshal(c.Username) + json::Marshal(c.Email) + list(c.Roles) + list(c.Group) +
         json::Marshal(c.TokenType) + json::Marshal(c.TenantID) + json::Marshal(c.Resource) + json::Marshal(c.Scope) +
         json::Marshal(c.PreferredUsername) + json::Marshal(c.GivenName) + json::Marshal(c.FamilyName) +
         (c.EmailVerified ? "T" : "F") + json::Marshal(c.Name) + json::Marshal(c.AuthorizedParty);
}

void expectSameAsReference(const std::string& payload) {
  auto got = auth::DecodeClaims(payload);
  auto want = reference(payload);
  ASSERT_EQ(got.has_value(), want.has_value()) << payload;
  if (want) {
    EXPECT_EQ(describe(*got), describe(*want)) << payload;
  } else {
    EXPECT_EQ(got.error().NotJSON, want.error().NotJSON) << payload;
    EXPECT_EQ(got.error().Err.message(), want.error().Err.message()) << payload;
  }
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

const std::string kRegular =
    R"({"exp":1900000000,"iat":1800000000.25,"nbf":-5,"jti":"6f1c","iss":"http://idp/realms/a","aud":["registry","x"],)"
    R"("sub":"u-1","typ":"Bearer","azp":"registry","realm_access":{"roles":["r",{"deep":[1,2,{"iss":"no"}]}]},)"
    R"("preferred_username":"b\u00e9a","email":"b@example.com","email_verified":true,"name":"B \"Q\" \\ \n",)"
    R"("roles":["admin",""],"group":[],"scope":"openid","user_id":"id","username":"n","token_type":"t",)"
    R"("tenant_id":"te","resource":"re","given_name":"g","family_name":"f","x":null,"y":[null,true,1e400]})";

TEST(AuthDecodeClaims, MatchesTheTreeReader) {
  enum Outcome { Read, NotClaims, NotJSON };
  struct Case {
    std::string payload;
    Outcome want;  // what the tree reader makes of it; DecodeClaims must agree in detail
  };
  std::vector<Case> cases = {
      {kRegular, Read},
      {"{}", Read},
      {R"({"aud":"single"})", Read},
      // Repeated claims: the tree keeps the last value.
      {R"({"iss":"first","iss":"second"})", Read},
      {R"({"roles":["a"],"roles":"b"})", NotClaims},
      {R"({"roles":"b","roles":["a"]})", Read},
      {R"({"sub":"s","sub":5})", NotClaims},
      // Keys that match only without regard to case, alone and beside the exact key.
      {R"({"ISS":"upper"})", Read},
      {R"({"Iss":"a","ISS":"b","Iss":"c"})", Read},
      {R"({"ISS":"upper","iss":"exact"})", Read},
      {R"({"Email_Verified":true,"EMAIL":"E"})", Read},
      // Nulls and values of other types.
      {R"({"iss":null,"exp":null,"roles":null,"aud":null,"email_verified":null})", Read},
      {R"({"roles":[null,"a"]})", Read},
      {R"({"aud":[null]})", NotClaims},
      {R"({"aud":["a",1]})", NotClaims},
      {R"({"aud":{"a":1}})", NotClaims},
      {R"({"aud":5})", NotClaims},
      {R"({"exp":"tomorrow"})", NotClaims},
      {R"({"exp":true})", NotClaims},
      {R"({"exp":1e400})", NotClaims},
      {R"({"iss":5})", NotClaims},
      {R"({"iss":["a"]})", NotClaims},
      {R"({"iss":{}})", NotClaims},
      {R"({"email_verified":"true"})", NotClaims},
      {R"({"email_verified":1})", NotClaims},
      {R"({"roles":"admin"})", NotClaims},
      {R"({"roles":[["a"]]})", NotClaims},
      {R"({"group":[{"a":1}]})", NotClaims},
      {R"({"group":[true]})", NotClaims},
      {R"({"exp":"x","aud":5})", NotClaims},  // two faults: the first in claim order is named
      // Escapes in keys and values; strings long enough to reach the reader in parts.
      {R"({"i\u0073s":"a\/b","\u0061ud":["\ud83d\ude00"],"n\u0061me":"\t"})", Read},
      {R"({"I\u0053S":"folds to a claim"})", Read},
      {R"({"name":")" + repeat("\\u00e9x", 3000) + R"(","roles":[")" + repeat("\\n", 5000) + R"("]})", Read},
      {R"({")" + repeat("\\u0041", 2000) + R"(":"long unknown key","sub":"s"})", Read},
      // Times as integers, fractions, exponents, negative and far out of range.
      {R"({"exp":1.9e9,"nbf":1900000000.999999999,"iat":-1e300})", Read},
      {R"({"exp":0,"nbf":-0.0,"iat":5e-324})", Read},
      {R"({"exp":18446744073709551615,"nbf":-9223372036854775808,"iat":1e300})", Read},
      {R"({"exp":9223372036854775807,"nbf":9223372036.854775807})", Read},
      // Not an object.
      {"[]", NotClaims},
      {"\"text\"", NotClaims},
      {"5", NotClaims},
      {"null", NotClaims},
      {"true", NotClaims},
      {"{\"iss\":\"a\"}  \n", Read},
      // Not JSON.
      {"", NotJSON},
      {" ", NotJSON},
      {"{", NotJSON},
      {R"({"iss":"a")", NotJSON},
      {R"({"iss":"a"} x)", NotJSON},
      {R"({"iss":"a"}{})", NotJSON},
      {R"({"iss":"\ud800"})", NotJSON},
      {"{\"iss\":\"\xff\"}", NotJSON},
      {R"({"iss":'a'})", NotJSON},
      {R"({"iss":"a",})", NotJSON},
      {std::string(70, '[') + std::string(70, ']'), NotJSON},
      {R"({"x":)" + std::string(70, '[') + std::string(70, ']') + "}", NotJSON},
  };
  for (const auto& tc : cases) {
    expectSameAsReference(tc.payload);
    auto got = auth::DecodeClaims(tc.payload);
    EXPECT_EQ(got.has_value(), tc.want == Read) << tc.payload.substr(0, 80);
    if (!got) {
      EXPECT_EQ(got.error().NotJSON, tc.want == NotJSON) << tc.payload.substr(0, 80);
    }
  }

  // A few texts spelled out, so that the reference itself is pinned down.
  struct Text {
    std::string payload, error;
  };
  for (const auto& [payload, error] : std::vector<Text>{
           {R"({"exp":"x","aud":5})", R"(claim "aud" is neither a text nor a list of texts)"},
           {R"({"aud":["a",1]})", R"(claim "aud" holds a value that is not a text)"},
           {R"({"exp":true})", R"(claim "exp" is not a number)"},
           {"", "unexpected end of JSON input"},
       }) {
    auto got = auth::DecodeClaims(payload);
    ASSERT_FALSE(got.has_value()) << payload;
    EXPECT_EQ(got.error().Err.message(), error) << payload;
  }

  // The values themselves, for the shapes a token usually has.
  auto regular = auth::DecodeClaims(kRegular);
  ASSERT_TRUE(regular.has_value());
  EXPECT_EQ(regular->Audience, (std::vector<std::string>{"registry", "x"}));
  EXPECT_EQ(regular->IssuedAt->time_since_epoch(), std::chrono::nanoseconds(1'800'000'000'250'000'000));
  EXPECT_EQ(regular->NotBefore->time_since_epoch(), -5s);
  EXPECT_EQ(regular->PreferredUsername, "b\xc3\xa9" "a");
  EXPECT_EQ(regular->Name, "B \"Q\" \\ \n");
  EXPECT_EQ(regular->Roles, (std::vector<std::string>{"admin", ""}));
  EXPECT_TRUE(regular->EmailVerified);
  EXPECT_EQ(auth::DecodeClaims(R"({"aud":"single"})")->Audience, std::vector<std::string>{"single"});
}

// Every prefix of a payload and single-character changes at every position: the reader
// must agree with the tree reader on each, whatever the damage.
TEST(AuthDecodeClaims, MatchesTheTreeReaderOnDamagedPayloads) {
  const std::string base = kRegular.substr(0, 420);
  for (std::size_t n = 0; n <= kRegular.size(); ++n) expectSameAsReference(kRegular.substr(0, n));
  for (std::size_t i = 0; i < base.size(); ++i) {
    for (char ch : {'"', '}', ']', '[', 'X', '1', ' ', ',', ':', 'n'}) {
      std::string p = kRegular;
      p[i] = ch;
      expectSameAsReference(p);
    }
  }
}

TEST(AuthBase64URL, ErrorsNameTheFirstBadByte) {
  struct Case {
    std::string text;
    std::string error;  // empty: decodes
    std::string bytes;
  };
  std::vector<Case> cases = {
      {"YWJjZGVm", "", "abcdef"},
      {"YWJjZA", "", "abcd"},
      {"YWJjZGU", "", "abcde"},
      {"YW!j", "illegal base64url data at input byte 2", ""},
      {"YWJjYWJj!WJj", "illegal base64url data at input byte 8", ""},
      {"YWJjYWJjYW!", "illegal base64url data at input byte 10", ""},
      {"YWJjZ", "illegal base64url data at input byte 4", ""},  // one character too many comes first
      {"!WJjZ", "illegal base64url data at input byte 4", ""},
      {"YR", "illegal base64url data at input byte 1", ""},     // stray bits after the last byte
      {"YWR", "illegal base64url data at input byte 2", ""},
      {"Y=", "illegal base64url data at input byte 1", ""},
      {std::string("YW\0j", 4), "illegal base64url data at input byte 2", ""},
      {"YW\xc3\xa9", "illegal base64url data at input byte 2", ""},
  };
  for (const auto& tc : cases) {
    auto got = auth::DecodeBase64URL(tc.text);
    if (tc.error.empty()) {
      ASSERT_TRUE(got.has_value()) << tc.text;
      EXPECT_EQ(*got, tc.bytes);
    } else {
      ASSERT_FALSE(got.has_value()) << tc.text;
      EXPECT_EQ(got.error().message(), tc.error) << tc.text;
    }
  }
  // Every length and every byte value round-trips.
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (std::size_t n = 0; n <= all.size(); n += 7) {
    auto back = auth::DecodeBase64URL(auth::EncodeBase64URL(all.substr(0, n)));
    ASSERT_TRUE(back.has_value()) << n;
    EXPECT_EQ(*back, all.substr(0, n));
  }
}

// More keys than a thread keeps verify contexts for, on several threads at once, with and
// without prepared contexts: every signature checks out with its own key only.
TEST(AuthVerifyRSA, ManyKeysOnManyThreads) {
  constexpr int kKeys = 6;
  struct Signed {
    std::shared_ptr<const auth::RSAPublicKey> key;
    std::string alg, input, sig;
  };
  std::vector<Signed> items;
  const char* algs[] = {"RS256", "RS384", "RS512"};
  for (int k = 0; k < kKeys; ++k) {
    auto priv = auth::testing::RSAKey::Generate(k % 2 ? 2048 : 1024);
    ASSERT_TRUE(priv.has_value());
    auto key = std::make_shared<const auth::RSAPublicKey>(
        auth::RSAPublicKey::FromNumbers(priv->Modulus(), 65537));
    ASSERT_TRUE(key->PKey);
    for (const auto& prepared : key->Verifiers) ASSERT_TRUE(prepared != nullptr);
    std::string input = "header.payload-" + std::to_string(k);
    const char* alg = algs[k % 3];
    items.push_back(Signed{key, alg, input, *priv->Sign(alg, input)});
  }
  // A key made by hand, without prepared contexts, is checked all the same.
  auto bare = std::make_shared<auth::RSAPublicKey>(*items[1].key);
  bare->Verifiers = {};
  items.push_back(Signed{bare, items[1].alg, items[1].input, items[1].sig});

  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int round = 0; round < 20; ++round) {
          for (std::size_t i = 0; i < items.size(); ++i) {
            const auto& it = items[(i + static_cast<std::size_t>(t)) % items.size()];
            const auto& other = items[(i + static_cast<std::size_t>(t) + 2) % items.size()];
            if (!auth::VerifyRSA(it.alg, *it.key, it.input, it.sig)) failures++;
            if (other.key->N != it.key->N && auth::VerifyRSA(it.alg, *other.key, it.input, it.sig)) failures++;
            if (auth::VerifyRSA(it.alg, *it.key, it.input + "x", it.sig)) failures++;
          }
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);

  auto unsupported = auth::VerifyRSA("PS256", *items[0].key, items[0].input, items[0].sig);
  ASSERT_FALSE(unsupported.has_value());
  EXPECT_EQ(unsupported.error().message(), "signing method PS256 is not supported");
  auth::RSAPublicKey none;
  auto unusable = auth::VerifyRSA("RS256", none, items[0].input, items[0].sig);
  ASSERT_FALSE(unusable.has_value());
  EXPECT_EQ(unusable.error().message(), "the RSA public key is not usable");
}

auth::TokenCache::Digest digestOf(int i) { return *auth::TokenCache::Hash("token-" + std::to_string(i)); }

auth::TokenCache::Entry entry(std::chrono::steady_clock::time_point freshUntil, uint64_t generation = 0) {
  return auth::TokenCache::Entry{std::make_shared<const auth::Claims>(), freshUntil, generation};
}

TEST(AuthTokenCache, StaysWithinItsCapacity) {
  const auto later = std::chrono::steady_clock::now() + 1h;
  for (std::size_t capacity : {1u, 5u, 256u, 1000u, 10000u}) {
    auth::TokenCache cache(capacity);
    EXPECT_LE(cache.Capacity(), capacity);
    EXPECT_GE(cache.Capacity(), capacity * 3 / 4);
    for (int i = 0; i < 3 * static_cast<int>(capacity) + 100; ++i) cache.Put(digestOf(i), entry(later));
    EXPECT_LE(cache.Size(), capacity) << capacity;
    EXPECT_GE(cache.Size(), cache.Capacity() / 2) << capacity;  // room is made one entry at a time
    EXPECT_NE(cache.Get(digestOf(3 * static_cast<int>(capacity) + 99), std::chrono::steady_clock::now(), 0), nullptr)
        << capacity;
  }
}

TEST(AuthTokenCache, EvictsTheLeastRecentlyUsedAndDropsStaleEntries) {
  const auto now = std::chrono::steady_clock::now();
  auth::TokenCache cache(2);
  ASSERT_EQ(cache.Capacity(), 2u);
  cache.Put(digestOf(0), entry(now + 1h));
  cache.Put(digestOf(1), entry(now + 1h));
  ASSERT_NE(cache.Get(digestOf(0), now, 0), nullptr);  // now the most recently used
  cache.Put(digestOf(2), entry(now + 1h));
  EXPECT_NE(cache.Get(digestOf(0), now, 0), nullptr);
  EXPECT_EQ(cache.Get(digestOf(1), now, 0), nullptr);
  EXPECT_NE(cache.Get(digestOf(2), now, 0), nullptr);

  // A stale key or another key generation makes an entry useless; it is dropped.
  auth::TokenCache c2(100);
  c2.Put(digestOf(1), entry(now + 10s, 7));
  c2.Put(digestOf(2), entry(now + 10s, 7));
  EXPECT_NE(c2.Get(digestOf(1), now, 7), nullptr);
  EXPECT_EQ(c2.Get(digestOf(1), now + 10s, 7), nullptr);
  EXPECT_EQ(c2.Get(digestOf(2), now, 8), nullptr);
  EXPECT_EQ(c2.Size(), 0u);

  c2.Put(digestOf(3), entry(now + 10s));
  c2.Erase(digestOf(3));
  EXPECT_EQ(c2.Get(digestOf(3), now, 0), nullptr);
  c2.Put(digestOf(4), entry(now + 10s));
  c2.Clear();
  EXPECT_EQ(c2.Size(), 0u);

  // The digest is SHA-256 of the exact text.
  auto d = auth::TokenCache::Hash("abc");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(auth::EncodeBase64URL(std::string_view(reinterpret_cast<const char*>(d->data()), d->size())),
            "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0");
}

}  // namespace
