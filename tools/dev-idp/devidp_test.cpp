#include "tools/dev-idp/devidp.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <vector>
#include <fstream>
#include <sstream>

#include "common/auth/auth.hpp"
#include "common/httpclient/httpclient.hpp"

namespace {

namespace fs = std::filesystem;

class DevIDPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("dev-idp-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::shared_ptr<auth::IDPProvider> providerFor(const std::string& issuer) {
    auth::IDP cfg;
    cfg.Name = "dev";
    cfg.Issuer = issuer;
    cfg.Audience = {"registry"};
    cfg.CacheTTL = std::chrono::hours(1);
    return *auth::NewAuthProvider(cfg);
  }

  fs::path dir_;
};

TEST_F(DevIDPTest, KeyFileIsCreatedPrivateAndReused) {
  auto path = (dir_ / "key.pem").string();
  auto first = devidp::LoadOrCreateKey(path);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  auto second = devidp::LoadOrCreateKey(path);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(first->Thumbprint(), second->Thumbprint());

  std::ofstream(dir_ / "broken.pem") << "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  auto broken = devidp::LoadOrCreateKey((dir_ / "broken.pem").string());
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().message().find("AAAA"), std::string::npos);
}

TEST_F(DevIDPTest, MintedTokensValidateAgainstTheServedKeySet) {
  auto key = devidp::LoadOrCreateKey("");
  ASSERT_TRUE(key.has_value());
  auto srv = devidp::StartServer(*key, key->Thumbprint(), "/realms/dev", 0);
  ASSERT_TRUE(srv.has_value()) << srv.error().message();
  const std::string issuer = (*srv)->URL() + "/realms/dev";
  auto provider = providerFor(issuer);

  devidp::TokenOptions o;
  o.Issuer = issuer;
  o.Audience = {"account", "registry"};
  o.Subject = "alice";
  o.TTL = std::chrono::minutes(5);
  o.Extra["preferred_username"] = "alice.a";
  o.Extra["roles"] = json::Array{"admin"};
  auto token = devidp::MintToken(*key, o);
  ASSERT_TRUE(token.has_value());
  auto claims = provider->ValidateToken(ctx::Context::Background(), *token);
  ASSERT_TRUE(claims.has_value()) << claims.error().message();
  EXPECT_EQ((*claims)->UserID, "alice");
  EXPECT_EQ((*claims)->Username, "alice.a");
  EXPECT_EQ((*claims)->Roles, std::vector<std::string>{"admin"});
  EXPECT_EQ((*claims)->Audience, (std::vector<std::string>{"account", "registry"}));
  EXPECT_FALSE((*claims)->ID.empty());
  ASSERT_TRUE((*claims)->ExpiresAt.has_value());

  httpclient::Client client;
  auto discovery = client.Get(ctx::Context::Background(), issuer + "/.well-known/openid-configuration");
  ASSERT_TRUE(discovery.has_value());
  EXPECT_EQ(discovery->Status, 200);
  EXPECT_NE(discovery->Body.find(R"("jwks_uri":")" + issuer + "/protocol/openid-connect/certs\""), std::string::npos)
      << discovery->Body;
  auto other = client.Get(ctx::Context::Background(), (*srv)->URL() + "/realms/other/protocol/openid-connect/certs");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->Status, 404);
}

// What the end-to-end tests drive a rotation and a slow provider with: the next key is
// published once its file exists, every key-set answer waits for the delay, and each
// request is told to the request log as it arrives.
TEST_F(DevIDPTest, RotationDelayAndRequestLog) {
  auto key = devidp::LoadOrCreateKey("");
  ASSERT_TRUE(key.has_value());
  const std::string nextPath = (dir_ / "next.pem").string();
  std::mutex mu;
  std::vector<std::string> logged;  // guarded by mu
  devidp::ServeOptions o;
  o.IssuerPath = "/realms/dev";
  o.KeyID = "first";
  o.KeySetDelay = std::chrono::milliseconds(300);
  o.NextKeyPath = nextPath;
  o.RequestLog = [&](const std::string& line) {
    std::lock_guard lk(mu);
    logged.push_back(line);
  };
  auto srv = devidp::StartServer(*key, o);
  ASSERT_TRUE(srv.has_value()) << srv.error().message();
  const std::string certs = (*srv)->URL() + "/realms/dev/protocol/openid-connect/certs";
  httpclient::Client client;
  auto kids = [&] {
    auto a = client.Get(ctx::Context::Background(), certs);
    EXPECT_TRUE(a.has_value());
    auto set = json::Unmarshal<auth::JWKS>(a ? a->Body : "");
    EXPECT_TRUE(set.has_value());
    std::vector<std::string> out;
    if (set)
      for (const auto& k : set->Keys) out.push_back(k.KeyID);
    return out;
  };

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(kids(), std::vector<std::string>{"first"});
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));

  std::ostringstream out, err;
  ASSERT_EQ(devidp::Run({"keygen", "--out", nextPath}, out, err), 0) << err.str();
  const std::string nextKid = out.str().substr(0, out.str().find('\n'));  // keygen prints the thumbprint
  EXPECT_EQ(kids(), (std::vector<std::string>{"first", nextKid}));

  // A token signed with the next key validates against the rotated set.
  auto next = devidp::LoadOrCreateKey(nextPath);
  ASSERT_TRUE(next.has_value());
  const std::string issuer = (*srv)->URL() + "/realms/dev";
  devidp::TokenOptions t;
  t.Issuer = issuer;
  t.Audience = {"registry"};
  t.Subject = "carol";
  auto token = devidp::MintToken(*next, t);
  ASSERT_TRUE(token.has_value());
  auto claims = providerFor(issuer)->ValidateToken(ctx::Context::Background(), *token);
  EXPECT_TRUE(claims.has_value()) << claims.error().message();

  std::lock_guard lk(mu);
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0], R"({"method":"GET","path":"/realms/dev/protocol/openid-connect/certs"})");
}

TEST_F(DevIDPTest, CommandLine) {
  auto keyPath = (dir_ / "key.pem").string();
  std::ostringstream out, err;
  ASSERT_EQ(devidp::Run({"keygen", "--out", keyPath}, out, err), 0) << err.str();
  auto key = devidp::LoadOrCreateKey(keyPath);
  ASSERT_TRUE(key.has_value());
  auto srv = devidp::StartServer(*key, "dev-key", "/realms/dev", 0);
  ASSERT_TRUE(srv.has_value());
  const std::string issuer = (*srv)->URL() + "/realms/dev";

  out.str("");
  int rc =
      devidp::Run({"token", "--key", keyPath, "--issuer", issuer, "--aud", "registry", "--sub", "bob", "--ttl", "10m",
                   "--kid", "dev-key", "--claim", "email=bob@example.com", "--claim-json", R"(group=["g1","g2"])"},
                  out, err);
  ASSERT_EQ(rc, 0) << err.str();
  std::string token = out.str();
  ASSERT_FALSE(token.empty());
  token.pop_back();  // newline
  auto claims = providerFor(issuer)->ValidateToken(ctx::Context::Background(), token);
  ASSERT_TRUE(claims.has_value()) << claims.error().message();
  EXPECT_EQ((*claims)->Email, "bob@example.com");
  EXPECT_EQ((*claims)->Group, (std::vector<std::string>{"g1", "g2"}));

  struct Case {
    std::vector<std::string> args;
    int want;
  };
  for (const auto& tc : std::vector<Case>{
           {{"token", "--key", keyPath, "--issuer", issuer, "--aud", "registry"}, 2},  // no --sub
           {{"token", "--key", keyPath, "--issuer", issuer, "--aud", "r", "--sub", "s", "--ttl", "soon"}, 2},
           {{"token", "--key", keyPath, "--issuer", issuer, "--aud", "r", "--sub", "s", "--bogus", "1"}, 2},
           {{"token", "--key", keyPath, "--issuer", issuer, "--aud", "r", "--sub", "s", "--claim-json", "x={"}, 2},
           {{"token", "--key", (dir_ / "missing.pem").string(), "--issuer", issuer, "--aud", "r", "--sub", "s"}, 1},
           {{"keygen", "--out", keyPath}, 1},  // never overwrites a key
           {{"serve", "--issuer-path", "realms/dev"}, 2},
           {{"serve", "--issuer-path", "/realms/dev", "--jwks-delay", "soon"}, 2},
           {{"serve", "--issuer-path", "/realms/dev", "--next-kid", "k2"}, 2},  // no --next-key
           {{"frobnicate"}, 2},
       }) {
    std::ostringstream o, e;
    EXPECT_EQ(devidp::Run(tc.args, o, e), tc.want) << tc.args[0] << " " << e.str();
  }
  EXPECT_FALSE(fs::exists(dir_ / "missing.pem"));
}

}  // namespace
