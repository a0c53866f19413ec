// Authentication answers of the registry binary: the refusals of a production registry,
// routes that need no token, the detailed refusal text in debug mode, and a registry that
// has no provider at all.
#include "registry/e2e/e2e.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <thread>

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Key-set requests the identity provider received so far (its request log).
int keySetDownloads(e2e::Registry& reg) {
  int n = 0;
  for (const auto& line : testsupport::Lines(reg.IdentityProvider()->Stdout())) {
    if (line.find(R"("path":"/realms/test/protocol/openid-connect/certs")") != std::string::npos) ++n;
  }
  return n;
}

TEST(AuthE2E, RefusalsAndPublicRoutesOfAProductionRegistry) {
  e2e::Registry reg({.Name = "e2e_auth_prod"});
  if (!e2e::Started(reg)) return;
  struct Case {
    e2e::Headers headers;
    int status;
    std::string body;
  } cases[] = {
      {{}, 401, R"({"error":"authentication required","success":false})"},
      {{"Authorization: bearer x"}, 401, R"({"error":"invalid authorization header format","success":false})"},
      {{"Authorization: Bearer "}, 401, R"({"error":"invalid authorization header format","success":false})"},
      {{"Authorization: Basic dTpw"}, 401, R"({"error":"invalid authorization header format","success":false})"},
      {{reg.Bearer("--claim-json exp=1000")}, 401, R"({"error":"invalid token","success":false})"},
      {{"Authorization: Bearer " + reg.Token("", "someone-else")}, 401, R"({"error":"invalid token","success":false})"},
      {{"Authorization: Bearer  " + reg.Token()}, 401, R"({"error":"invalid token","success":false})"},
  };
  for (const auto& c : cases) {
    auto a = e2e::Request("GET", reg.Base() + "/v1/servers", c.headers);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.Header("Content-Type"), "application/json; charset=utf-8");
  }
  auto ok = e2e::Request("GET", reg.Base() + "/v1/servers", {reg.Bearer()});
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, R"({"data":[],"metadata":{"total":0,"page":1,"limit":10,"has_next":false},"success":true})");

  auto health = e2e::Request("GET", reg.Base() + "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "OK");
  auto ui = e2e::Request("GET", reg.Base() + "/swagger/index.html");
  EXPECT_EQ(ui.status, 200);
  EXPECT_EQ(ui.Header("Content-Type"), "text/html; charset=utf-8");
  auto doc = e2e::Request("GET", reg.Base() + "/swagger/doc.json");
  EXPECT_EQ(doc.status, 200);
  EXPECT_EQ(doc.JSON().at("swagger"), json::Value("2.0"));
  EXPECT_EQ(e2e::Request("GET", reg.Base() + "/swagger/nothing-here").status, 404);
}

TEST(AuthE2E, DebugModeAnswersTheValidatorsTextAndProductionOnlyInvalidToken) {
  for (const std::string env : {"development", "production"}) {
    SCOPED_TRACE(env);
    e2e::Registry reg({.Name = "e2e_auth", .Environment = env});
    if (!e2e::Started(reg)) return;
    auto expired = e2e::Request("GET", reg.Base() + "/v1/servers", {reg.Bearer("--claim-json exp=1000")});
    EXPECT_EQ(expired.status, 401);
    auto v = expired.JSON();
    ASSERT_TRUE(v.is_object()) << expired.body;
    std::string text(v.at("error").as_string());
    if (env == "production") {
      EXPECT_EQ(expired.body, R"({"error":"invalid token","success":false})");
    } else {
      EXPECT_THAT(text, StartsWith("failed to parse token: "));
      EXPECT_THAT(text, HasSubstr("expired"));
    }
    // Either way the log says why, without the token (the fixture checks the latter).
    auto logged = reg.Logs("Token validation failed");
    if (env == "production") {
      ASSERT_EQ(logged.size(), 1u) << reg.Output();
      EXPECT_THAT(std::string(logged[0].at("error_details").as_string()), StartsWith("failed to parse token: "));
    } else {
      EXPECT_THAT(reg.Output(), HasSubstr("Token validation failed"));
    }
    EXPECT_EQ(e2e::Request("GET", reg.Base() + "/v1/servers", {reg.Bearer()}).status, 200);
  }
}

TEST(AuthE2E, WithoutAProviderAWellFormedHeaderIsAServerFault) {
  e2e::Registry reg({.Name = "e2e_noauth", .Auth = false});
  if (!e2e::Started(reg)) return;
  EXPECT_FALSE(reg.Logs("Failed to initialize auth provider").empty()) << reg.Output();

  auto configured = e2e::Request("GET", reg.Base() + "/v1/servers", {reg.Bearer()});
  EXPECT_EQ(configured.status, 500);
  EXPECT_EQ(configured.body, R"({"error":"authentication service not configured","success":false})");
  EXPECT_EQ(reg.Logs("Auth provider not configured").size(), 1u);

  // The header checks come first: no header or a malformed one is still the caller's fault.
  auto none = e2e::Request("GET", reg.Base() + "/v1/servers");
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.body, R"({"error":"authentication required","success":false})");
  EXPECT_EQ(e2e::Request("GET", reg.Base() + "/v1/servers", {"Authorization: Token abc"}).status, 401);
  // Public routes need no provider.
  EXPECT_EQ(e2e::Request("GET", reg.Base() + "/health").status, 200);
  EXPECT_EQ(e2e::Request("GET", reg.Base() + "/swagger/index.html").status, 200);
}

// The key-set download belongs to the registry's key cache. The identity provider rotates
// in a new key and answers the key set slowly (1 s); the first request with a token of the
// new key starts the download and its client disconnects at 0.2 s. The four requests
// waiting for the same download are answered 200, and a token of that key 2 s later is
// checked with the cached key, without another download.
TEST(AuthE2E, AClientThatLeavesDoesNotFailTheKeySetDownloadOfTheOthers) {
  testsupport::TempDir keys;
  const std::string nextKey = keys.path() + "/next.pem";
  e2e::Registry reg({.Name = "e2e_auth_rotation",
                     .Settings = {{"auth.jwks_refresh_cooldown", "1s"}},
                     .IdentityProviderArgs = {"--jwks-delay", "1s", "--next-key", nextKey}});
  if (!e2e::Started(reg)) return;
  const std::string url = reg.Base() + "/v1/servers";

  // The key cache holds the first key; the new one is not in it.
  ASSERT_EQ(e2e::Request("GET", url, {reg.Bearer()}).status, 200);
  ASSERT_EQ(keySetDownloads(reg), 1);
  std::this_thread::sleep_for(1200ms);  // past the cool-down for unknown key IDs
  testsupport::Process keygen({testsupport::BuildPath("tools/dev-idp/dev-idp"), "keygen", "--out", nextKey});
  ASSERT_EQ(keygen.Wait(60s), 0) << keygen.Stderr();
  std::vector<std::string> tokens;
  for (int i = 0; i < 6; ++i) tokens.push_back(reg.TokenSignedWith(nextKey));

  e2e::Answer first;
  std::thread firstCaller([&] { first = e2e::Request("GET", url, {"Authorization: Bearer " + tokens[0]}, "", 200ms); });
  for (int i = 0; i < 400 && keySetDownloads(reg) < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(keySetDownloads(reg), 2) << "the first request started no download";
  std::vector<e2e::Answer> others(4);
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < 4; ++i) {
      callers.emplace_back(
          [&, i] { others[i] = e2e::Request("GET", url, {"Authorization: Bearer " + tokens[1 + i]}); });
    }
    // The waiting requests are suspended, not their I/O threads: the registry answers
    // meanwhile (with the threads held, not before the download's end, 0.8 s later).
    std::this_thread::sleep_for(50ms);
    auto health = e2e::Request("GET", reg.Base() + "/health", {}, "", 500ms);
    EXPECT_EQ(health.status, 200) << health.body;
    firstCaller.join();
  }
  EXPECT_EQ(first.status, 0) << "the first client was to leave before the answer: " << first.body;
  for (const auto& a : others) EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(keySetDownloads(reg), 2);

  std::this_thread::sleep_for(2s);
  auto later = e2e::Request("GET", url, {"Authorization: Bearer " + tokens[5]});
  EXPECT_EQ(later.status, 200) << later.body;
  EXPECT_EQ(keySetDownloads(reg), 2) << "a token of a key downloaded 2 s ago needed another download";
}

// A download nobody waits for any more is the key cache's to end: with the identity
// provider hung (stopped: connections are accepted and never answered), a registry asked
// to stop ends at once instead of waiting out the download's 60 s time-out.
TEST(AuthE2E, AHungKeySetDownloadDoesNotHoldUpShutdown) {
  e2e::Registry reg({.Name = "e2e_auth_hung_idp"});
  if (!e2e::Started(reg)) return;
  const std::string bearer = reg.Bearer();
  reg.IdentityProvider()->Signal(SIGSTOP);
  auto gone = e2e::Request("GET", reg.Base() + "/v1/servers", {bearer}, "", 500ms);
  EXPECT_EQ(gone.status, 0) << gone.body;

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(reg.Stop(), 0) << reg.Output();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  reg.IdentityProvider()->Signal(SIGCONT);
}

}  // namespace
