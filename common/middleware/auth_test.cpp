/*
 * Tests AuthMiddleware through a router against a provider that trusts a locally served key set,
 * and tests the context helpers directly. A process-wide IDP serves one RSA public key from a test
 * HTTP server and signs tokens with the matching private key. Guarded puts the middleware in front
 * of one endpoint on several paths and records what that endpoint found in the context, together
 * with the captured log lines. The cases cover refusal bodies and log levels, detailed error text,
 * skip paths and OPTIONS, the user fields taken from claims, and credentials kept out of every log
 * line.
 */
#include "common/middleware/auth.hpp"

#include "common/auth/testing.hpp"
#include "common/http/router.hpp"
#include "common/httpclient/testserver.hpp"
#include "common/middleware/testutil_test.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace {

using namespace std::chrono_literals;
using middleware::testing::FieldKeys;
using middleware::testing::LogCapture;
using middleware::testing::Req;
using middleware::testing::Str;

// Seconds since the Unix epoch, used to compute the exp claim.
int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Created once and reused for the key set document and for every signed token, so the two always
// match; the dereference assumes Generate succeeded.
const auth::testing::RSAKey& signingKey() {
  static const auth::testing::RSAKey key = *auth::testing::RSAKey::Generate();
  return key;
}

// A key set endpoint with one RSA key ("k1") and a provider that trusts it.
struct IDP {
  std::unique_ptr<httpclient::testing::Server> srv;
  std::shared_ptr<auth::IDPProvider> provider;

  IDP() {
    std::string doc = auth::testing::JWKSDocument({signingKey().PublicJWK("k1")});
    // Only the certs path of the "test" realm answers with the key set; any other target gets 404.
    auto s = httpclient::testing::Server::Start([doc](const httpclient::testing::Incoming& r, const ctx::Context&) {
      if (r.Target != "/realms/test/protocol/openid-connect/certs") return httpclient::testing::Reply{.Status = 404};
      return httpclient::testing::Reply{.Body = doc};
    });
    EXPECT_TRUE(s.has_value());
    srv = std::move(*s);
    auto p = auth::NewAuthProvider(
        auth::IDP{.Name = "test", .Issuer = Issuer(), .Audience = {"registry"}, .CacheTTL = std::chrono::hours(1)});
    EXPECT_TRUE(p.has_value());
    provider = *p;
  }
  // The issuer depends on the server's URL, so the server must be started before any token is
  // made.
  std::string Issuer() const { return srv->URL() + "/realms/test"; }

  // A token signed with the trusted key; extra holds more members of the payload.
  std::string Token(std::string_view extra, int64_t expiresIn = 300) const {
    // With extra "\"sub\":\"alice\"" and expiresIn 300 the payload is
    // {"iss":"<url>/realms/test","aud":"registry","exp":<now+300>,"sub":"alice"}. An empty extra
    // drops the comma, and the doubled braces are fmt's escape for literal braces.
    std::string claims = fmt::format(R"({{"iss":"{}","aud":"registry","exp":{}{}{}}})", Issuer(),
                                     unixNow() + expiresIn, extra.empty() ? "" : ",", extra);
    // The header names RS256 and key id "k1", the id under which the key set publishes the public
    // key.
    auto t = auth::testing::SignToken(signingKey(), "RS256", auth::testing::Header("RS256", "k1"), claims);
    EXPECT_TRUE(t.has_value());
    // On a signing failure the expectation above already fails the test; the empty token lets the
    // test run on.
    return t ? *t : std::string{};
  }
};

// One key server and one provider are shared by every test in the process and started on first
// use.
IDP& idp() {
  static IDP instance;
  return instance;
}

// The authentication step in front of one guarded route that reports what it saw.
struct Guarded {
  LogCapture logs;
  std::unique_ptr<http::Router> router;
  // Set when the endpoint found a user; otherwise userErr holds the reader's error.
  std::optional<middleware::User> user;
  std::optional<errors::Error> userErr;
  std::shared_ptr<const auth::Claims> claims;
  // Counts the endpoint's calls; it stays 0 whenever the middleware refuses a request.
  int reached = 0;

  explicit Guarded(std::shared_ptr<const auth::Provider> provider, bool detailed = false) {
    http::SetDebugMode(false);
    router = std::make_unique<http::Router>();
    router->Use(middleware::AuthMiddleware({.AuthProvider = std::move(provider),
                                            .DetailedErrors = detailed,
                                            .SkipPaths = {"/health", "/swagger"},
                                            .Logger = logs.log}));
    // Records the user, any user error and the claims exactly as a real endpoint would read them,
    // then answers 200 "reached".
    auto endpoint = [this](http::Exchange& x) {
      ++reached;
      auto u = middleware::UserFromContext(x.Context());
      if (u) user = *u;
      else userErr = u.error();
      claims = middleware::ClaimsFromContext(x.Context());
      x.String(200, "reached");
    };
    // GET and OPTIONS are both routed on every path, so skipped, OPTIONS and guarded requests can
    // all reach the endpoint.
    for (const char* p : {"/v1/servers", "/health", "/swagger", "/swagger/index.html"}) {
      router->GET(p, endpoint);
      router->OPTIONS(p, endpoint);
    }
  }

  std::unique_ptr<http::Exchange> Serve(std::string method, std::string path, http::HeaderList headers = {}) {
    auto x = std::make_unique<http::Exchange>(Req(std::move(method), std::move(path), std::move(headers)));
    router->ServeHTTP(*x);
    return x;
  }
  std::unique_ptr<http::Exchange> WithAuth(std::string value) {
    return Serve("GET", "/v1/servers", {{"Authorization", std::move(value)}});
  }
};

TEST(AuthMiddleware, RefusalAnswers) {
  const std::string valid = idp().Token(R"("sub":"alice")");
  const std::string expired = idp().Token(R"("sub":"alice")", -60);
  struct Case {
    const char* name;
    bool withProvider;
    bool detailed;
    std::optional<std::string> authorization;
    int status;
    std::string body;  // "" = reached the endpoint
    const char* logMsg;
    const char* level;
  };
  // "two blanks" passes the format check because the extra blank ends up in the token, so
  // validation refuses it. "no provider, no header" gets 401 because the header checks run before
  // the provider check.
  const Case cases[] = {
      {"no header", true, false, std::nullopt, 401, R"({"error":"authentication required","success":false})",
       "Missing authorization header", "warn"},
      {"empty header", true, false, "", 401, R"({"error":"authentication required","success":false})",
       "Missing authorization header", "warn"},
      {"lower-case scheme", true, false, "bearer x", 401,
       R"({"error":"invalid authorization header format","success":false})", "Invalid authorization header format",
       "warn"},
      {"nothing after the blank", true, false, "Bearer ", 401,
       R"({"error":"invalid authorization header format","success":false})", "Invalid authorization header format",
       "warn"},
      {"other scheme", true, false, "Basic dXNlcjpwYXNz", 401,
       R"({"error":"invalid authorization header format","success":false})", "Invalid authorization header format",
       "warn"},
      {"two blanks", true, false, "Bearer  " + valid, 401, R"({"error":"invalid token","success":false})",
       "Token validation failed", "warn"},
      {"expired", true, false, "Bearer " + expired, 401, R"({"error":"invalid token","success":false})",
       "Token validation failed", "warn"},
      {"garbage", true, false, "Bearer not.a.token", 401, R"({"error":"invalid token","success":false})",
       "Token validation failed", "warn"},
      {"no provider", false, false, "Bearer " + valid, 500,
       R"({"error":"authentication service not configured","success":false})", "Auth provider not configured",
       "error"},
      {"no provider, no header", false, false, std::nullopt, 401,
       R"({"error":"authentication required","success":false})", "Missing authorization header", "warn"},
  };
  for (const auto& tc : cases) {
    // A fresh Guarded for each case, so the log capture and the counters start empty.
    Guarded g(tc.withProvider ? idp().provider : nullptr, tc.detailed);
    http::HeaderList h;
    if (tc.authorization) h.push_back({"Authorization", *tc.authorization});
    auto x = g.Serve("GET", "/v1/servers", h);
    EXPECT_EQ(x->ResponseStatus(), tc.status) << tc.name;
    EXPECT_EQ(x->ResponseBody(), tc.body) << tc.name;
    EXPECT_EQ(x->ResponseHeader("Content-Type"), "application/json; charset=utf-8") << tc.name;
    // Refusals never send a WWW-Authenticate header.
    EXPECT_EQ(x->ResponseHeader("WWW-Authenticate"), "") << tc.name;
    EXPECT_EQ(g.reached, 0) << tc.name;
    auto logged = g.logs.With(tc.logMsg);
    // Each refusal writes exactly one line with its message.
    ASSERT_EQ(logged.size(), 1u) << tc.name;
    EXPECT_EQ(Str(logged[0], "level"), tc.level) << tc.name;
  }
}

TEST(AuthMiddleware, ValidationFailureDetailsAndLogFields) {
  const std::string expired = idp().Token(R"("sub":"alice")", -60);
  // The same expired token is tried with detailed errors off and on.
  for (bool detailed : {false, true}) {
    Guarded g(idp().provider, detailed);
    auto x = g.WithAuth("Bearer " + expired);
    ASSERT_EQ(x->ResponseStatus(), 401);
    auto body = json::Parse(x->ResponseBody());
    ASSERT_TRUE(body.has_value());
    std::string answer(body->as_object().at("error").as_string());
    if (detailed) {
      // In detailed mode the body carries the provider's error text, which for an expired token
      // begins "failed to parse token: ".
      EXPECT_TRUE(answer.starts_with("failed to parse token: ")) << answer;
    } else {
      EXPECT_EQ(answer, "invalid token");
    }
    auto logged = g.logs.With("Token validation failed");
    ASSERT_EQ(logged.size(), 1u);
    // The fields appear in this order, and "error" carries the same text as "error_details".
    EXPECT_EQ(FieldKeys(logged[0]), (std::vector<std::string>{"path", "remote_addr", "error_details", "error"}));
    EXPECT_EQ(Str(logged[0], "path"), "/v1/servers");
    EXPECT_EQ(Str(logged[0], "remote_addr"), "192.0.2.10");
    EXPECT_TRUE(Str(logged[0], "error_details").starts_with("failed to parse token: "));
    EXPECT_EQ(Str(logged[0], "error"), Str(logged[0], "error_details"));
  }

  Guarded g(idp().provider);
  // A request with no header logs only path and remote_addr.
  g.Serve("GET", "/v1/servers");
  auto missing = g.logs.With("Missing authorization header");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(FieldKeys(missing[0]), (std::vector<std::string>{"path", "remote_addr"}));
}

TEST(AuthMiddleware, PassesWithoutToken) {
  // A null provider shows that skip paths and OPTIONS never reach the provider check.
  Guarded g(nullptr);
  for (const char* path : {"/health", "/swagger"}) {
    auto x = g.Serve("GET", path);
    EXPECT_EQ(x->ResponseStatus(), 200) << path;
  }
  auto pre = g.Serve("OPTIONS", "/v1/servers");
  EXPECT_EQ(pre->ResponseStatus(), 200);
  // 3 = the two skip paths plus the OPTIONS request.
  EXPECT_EQ(g.reached, 3);
  // Skip paths match exactly: a path below "/swagger" is guarded here.
  EXPECT_EQ(g.Serve("GET", "/swagger/index.html")->ResponseStatus(), 401);
  // The refused request never reached the endpoint, and no earlier request had a token, so no user
  // was recorded.
  EXPECT_FALSE(g.user.has_value());
}

TEST(AuthMiddleware, ValidTokenPutsTheUserInTheContext) {
  // The claim names the provider reads: user_id, preferred_username, email, roles, group,
  // tenant_id.
  const std::string token = idp().Token(
      R"("sub":"sub-1","user_id":"u-42","preferred_username":"alice","email":"a@example.com",)"
      R"("roles":["admin","reviewer"],"group":["team-a","team-b"],"tenant_id":"t-1")");
  Guarded g(idp().provider);
  auto x = g.WithAuth("Bearer " + token);
  ASSERT_EQ(x->ResponseStatus(), 200) << x->ResponseBody();
  ASSERT_TRUE(g.user.has_value());
  EXPECT_EQ(g.user->ID, "u-42");
  EXPECT_EQ(g.user->Username, "alice");  // from preferred_username
  EXPECT_EQ(g.user->Email, "a@example.com");
  EXPECT_EQ(g.user->Roles, (std::vector<std::string>{"admin", "reviewer"}));
  EXPECT_EQ(g.user->Groups, (std::vector<std::string>{"team-a", "team-b"}));
  EXPECT_EQ(g.user->TenantID, "t-1");
  ASSERT_NE(g.claims, nullptr);
  // The subject stays in the claims even though the user id came from user_id.
  EXPECT_EQ(g.claims->Subject, "sub-1");

  // The subject stands in for a missing user id; without both the request is admitted
  // but has no user.
  Guarded bySub(idp().provider);
  bySub.WithAuth("Bearer " + idp().Token(R"("sub":"only-sub")"));
  ASSERT_TRUE(bySub.user.has_value());
  EXPECT_EQ(bySub.user->ID, "only-sub");

  Guarded anonymous(idp().provider);
  // With empty extra the payload holds only iss, aud and exp.
  auto a = anonymous.WithAuth("Bearer " + idp().Token(""));
  EXPECT_EQ(a->ResponseStatus(), 200);
  EXPECT_EQ(anonymous.reached, 1);
  ASSERT_TRUE(anonymous.userErr.has_value());
  // The request is admitted, but the endpoint finds no user.
  EXPECT_TRUE(errors::Is(*anonymous.userErr, auth::ErrNoUserInContext));
}

TEST(AuthMiddleware, TokenNeverLogged) {
  const std::string token = idp().Token(R"("sub":"alice")");
  const std::string expired = idp().Token(R"("sub":"alice")", -60);
  // The signature is the part after the last dot; it is the part of the token that header and
  // payload alone cannot reproduce.
  const std::string signature = token.substr(token.rfind('.') + 1);
  const std::string expiredSignature = expired.substr(expired.rfind('.') + 1);
  for (bool detailed : {false, true}) {
    Guarded g(idp().provider, detailed);
    // The lower-case "authorization" must still be treated as a credential, and the two spellings
    // of X-Custom must merge under one canonical key.
    http::HeaderList h{{"authorization", "Bearer " + token},
                       {"Proxy-Authorization", "Basic cHJveHk6c2VjcmV0"},
                       {"Cookie", "session=cookie-secret"},
                       {"Accept", "application/json"},
                       {"x-custom", "one"},
                       {"X-Custom", "two"}};
    g.Serve("GET", "/v1/servers", h);
    g.WithAuth("Bearer " + expired);
    // A tampered token fails validation, so with detailed errors its failure text reaches the logs
    // too.
    g.WithAuth("Bearer " + token + "tampered");

    auto headers = g.logs.With("headers");
    // One "headers" debug line per request: three requests, three lines.
    ASSERT_EQ(headers.size(), 3u);
    EXPECT_EQ(Str(headers[0], "level"), "debug");
    // headers[0] comes from the first request, the one that carried all six headers.
    const auto& map = headers[0].obj.at("headers").as_object();
    EXPECT_EQ(map.if_contains("Authorization"), nullptr);
    EXPECT_EQ(map.if_contains("Proxy-Authorization"), nullptr);
    EXPECT_EQ(map.if_contains("Cookie"), nullptr);
    EXPECT_EQ(json::Marshal(map.at("Accept")), R"(["application/json"])");
    EXPECT_EQ(json::Marshal(map.at("X-Custom")), R"(["one","two"])");

    // Every captured line is checked, including the validation failures logged with detailed text.
    for (const auto& line : g.logs.Lines()) {
      EXPECT_EQ(line.find(signature), std::string::npos) << line;
      EXPECT_EQ(line.find(expiredSignature), std::string::npos) << line;
      EXPECT_EQ(line.find("cHJveHk6c2VjcmV0"), std::string::npos) << line;
      EXPECT_EQ(line.find("cookie-secret"), std::string::npos) << line;
    }
  }
}

TEST(UserContext, WithUserAndReaders) {
  // A cancellable base lets the test show that derived contexts follow the parent's cancellation.
  auto [base, cancel] = ctx::WithCancel(ctx::Context::Background());
  EXPECT_TRUE(errors::Is(middleware::UserFromContext(base).error(), auth::ErrNoUserInContext));
  EXPECT_TRUE(errors::Is(middleware::UserIDFromContext(base).error(), auth::ErrNoUserInContext));

  auto unchanged = middleware::WithUser(base, std::nullopt);
  // Comparing state() shows the very same context comes back, not a copy.
  EXPECT_EQ(unchanged.state(), base.state());
  EXPECT_EQ(middleware::WithClaims(base, nullptr).state(), base.state());

  // Email, Groups and TenantID are left empty and must read back as empty values.
  middleware::User u{.ID = "u1", .Username = "bob", .Roles = {"r"}};
  auto c = middleware::WithUser(base, u);
  auto got = middleware::UserFromContext(c);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ID, "u1");
  EXPECT_EQ(got->Username, "bob");
  EXPECT_EQ(got->Email, "");
  EXPECT_EQ(got->Roles, (std::vector<std::string>{"r"}));
  EXPECT_TRUE(got->Groups.empty());
  EXPECT_EQ(*middleware::UserIDFromContext(c), "u1");
  // WithUser alone stores no claims entry.
  EXPECT_EQ(middleware::ClaimsFromContext(c), nullptr);

  // An empty id is no user.
  auto empty = middleware::WithUser(base, middleware::User{.Username = "nobody"});
  EXPECT_TRUE(errors::Is(middleware::UserFromContext(empty).error(), auth::ErrNoUserInContext));

  // Claims are shared, not copied; the derived context still follows the parent's cancellation.
  auto claims = std::make_shared<auth::Claims>();
  claims->UserID = "u2";
  // The claims' Group field is what fills the user's Groups.
  claims->Group = {"g1", "g2"};
  auto withClaims = middleware::WithClaims(base, claims);
  // The context holds the same Claims object, not a copy.
  EXPECT_EQ(middleware::ClaimsFromContext(withClaims).get(), claims.get());
  EXPECT_EQ(middleware::UserFromContext(withClaims)->Groups, (std::vector<std::string>{"g1", "g2"}));
  // Deriving with values does not cancel the context; cancelling the base does.
  EXPECT_FALSE(withClaims.Done());
  cancel();
  EXPECT_TRUE(withClaims.Done());
}

}  // namespace
