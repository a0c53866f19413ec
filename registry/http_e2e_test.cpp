// The real registry binary over HTTP, with the development identity provider issuing
// tokens: public routes, the authentication answers, and a catalogue round trip.
#include "common/json/json.hpp"
#include "common/testsupport/testsupport.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// status stays 0 when curl could not be started; headers holds the raw header block that curl
// writes with -D.
struct Answer {
  int status = 0;
  std::string body;
  std::string headers;
};

// Wraps s in single quotes for the shell and turns each embedded ' into '\'' (close, escaped
// quote, reopen), so a header or URL reaches curl as one argument.
std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// One request through the curl command line (no redirects followed).
Answer request(const std::string& method, const std::string& url, const std::vector<std::string>& headers = {},
               const std::string& body = "") {
  // The response body, the response headers and any request body travel through files in a
  // temporary directory, so curl's stdout carries only the status code printed by -w.
  testsupport::TempDir dir;
  std::string cmd = "curl -s -X " + method + " -o " + dir.path() + "/body -D " + dir.path() +
                    "/headers -w '%{http_code}' --max-time 20";
  for (const auto& h : headers) cmd += " -H " + quote(h);
  if (!body.empty()) cmd += " --data-binary @" + dir.Write("req", body);
  cmd += " " + quote(url);
  Answer a;
  // popen runs the command through the shell; if it cannot start, status stays 0, and output that
  // is not a number also becomes 0 through atoi.
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[64] = {0};
    size_t n = fread(buf, 1, sizeof buf - 1, p);
    pclose(p);
    a.status = std::atoi(std::string(buf, n).c_str());
  }
  // A file that is missing reads back as an empty string.
  auto read = [&](const std::string& name) {
    std::string out;
    if (FILE* f = std::fopen((dir.path() + "/" + name).c_str(), "rb")) {
      char b[4096];
      size_t n;
      while ((n = fread(b, 1, sizeof b, f)) > 0) out.append(b, n);
      std::fclose(f);
    }
    return out;
  };
  a.body = read("body");
  a.headers = read("headers");
  return a;
}

class RegistryHTTP : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    svc = testsupport::FromEnvironment();
    // Without PostgreSQL and Redis nothing is started, registry stays null and SetUp skips every
    // test.
    if (!svc.havePostgres() || !svc.haveRedis()) return;
    dir = new testsupport::TempDir();
    std::string idpBin = testsupport::BuildPath("tools/dev-idp/dev-idp");
    key = dir->path() + "/idp.pem";
    // The development identity provider picks its own port and prints JSON on stdout; the issuer
    // from its first line is what the registry's config and every token must name.
    idp = new testsupport::Process({idpBin, "serve", "--port", "0", "--issuer-path", "/realms/test", "--key", key});
    ASSERT_TRUE(idp->WaitForOutput("\"issuer\"", 30s)) << idp->Stderr();
    auto line = testsupport::Lines(idp->Stdout()).front();
    issuer = std::string(json::Parse(line)->as_object().at("issuer").as_string());

    db = testsupport::CreateDatabase(svc, "e2e_http");
    port = testsupport::FreePort();
    // The registry gets a fresh database, a free port, the test Redis and the dev provider's
    // issuer with audience registry; passwords are quoted in the YAML.
    std::string yaml = "environment: production\nserver:\n  host: 127.0.0.1\n  port: " + std::to_string(port) +
                       "\n  shutdown_grace: 5s\ndatabase:\n  host: " + svc.pgHost +
                       "\n  port: " + std::to_string(svc.pgPort) + "\n  user: " + svc.pgUser + "\n  password: \"" +
                       svc.pgPassword + "\"\n  name: " + db + "\n  migration: " + testsupport::SourceDir() +
                       "/registry/database/schema\nredis:\n  address: " + svc.redisAddr + "\n  password: \"" +
                       svc.redisPassword + "\"\nauth:\n  provider: dev\n  issuer: " + issuer +
                       "\n  audience: [registry]\n";
    std::string path = dir->Write("registry.yaml", yaml);
    registry = new testsupport::Process({testsupport::BuildPath("registry/registry"), "-config", path},
                                        {{"PATH", "/usr/bin:/bin"}}, dir->path(), false);
    // The startup log line can come before the listener accepts, so /health is polled up to 200
    // times at 50 ms, about 10 seconds more; the loop ends quietly if it never answers 200.
    ASSERT_TRUE(registry->WaitForOutput("Starting registry server", 60s)) << registry->Stdout();
    for (int i = 0; i < 200 && request("GET", base() + "/health").status != 200; ++i) {
      std::this_thread::sleep_for(50ms);
    }
  }

  static void TearDownTestSuite() {
    if (registry) {
      // After SIGTERM and a zero exit code, the combined output is searched for every token issued
      // and for both service passwords, none of which may appear.
      registry->Signal(SIGTERM);
      EXPECT_EQ(registry->Wait(30s), 0) << registry->Stdout();
      std::string all = registry->Stdout() + registry->Stderr();
      for (const auto& t : tokens) EXPECT_THAT(all, Not(HasSubstr(t))) << "a token reached the log";
      EXPECT_THAT(all, Not(HasSubstr(svc.pgPassword)));
      EXPECT_THAT(all, Not(HasSubstr(svc.redisPassword)));
      delete registry;
    }
    delete idp;
    if (!db.empty()) testsupport::DropDatabase(svc, db);
    delete dir;
  }

  void SetUp() override {
    if (!registry) GTEST_SKIP() << "needs the test PostgreSQL and Redis";
  }

  static std::string base() { return "http://127.0.0.1:" + std::to_string(port); }

  // Mints a one-hour token for subject alice through the dev-idp command line; extra adds flags
  // and aud replaces the audience. Each token is kept in tokens so that teardown can check the log
  // never shows it.
  static std::string token(const std::string& extra = "", const std::string& aud = "registry") {
    std::string cmd = testsupport::BuildPath("tools/dev-idp/dev-idp") + " token --key " + key + " --issuer " + issuer +
                      " --aud " + aud + " --sub alice --claim preferred_username=alice --ttl 1h " + extra;
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char b[8192];
      size_t n;
      while ((n = fread(b, 1, sizeof b, p)) > 0) out.append(b, n);
      pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    EXPECT_FALSE(out.empty()) << cmd;
    tokens.push_back(out);
    return out;
  }

  static inline testsupport::Services svc;
  static inline testsupport::TempDir* dir = nullptr;
  static inline testsupport::Process* idp = nullptr;
  static inline testsupport::Process* registry = nullptr;
  static inline std::string key, issuer, db;
  static inline int port = 0;
  static inline std::vector<std::string> tokens;
};

// The health check, the Swagger UI and its document, and metrics all answer without a token; an
// unknown Swagger file gives 404.
TEST_F(RegistryHTTP, PublicRoutesNeedNoToken) {
  auto health = request("GET", base() + "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "OK");
  EXPECT_THAT(health.headers, HasSubstr("X-Content-Type-Options: nosniff"));
  auto ui = request("GET", base() + "/swagger/index.html");
  EXPECT_EQ(ui.status, 200);
  EXPECT_THAT(ui.headers, HasSubstr("text/html; charset=utf-8"));
  auto doc = request("GET", base() + "/swagger/doc.json");
  EXPECT_EQ(doc.status, 200);
  auto parsed = json::Parse(doc.body);
  ASSERT_TRUE(parsed && parsed->is_object());
  EXPECT_EQ(parsed->as_object().at("swagger").as_string(), "2.0");
  EXPECT_EQ(request("GET", base() + "/swagger/nothing-here").status, 404);
  EXPECT_EQ(request("GET", base() + "/metrics").status, 200);
}

// Each case calls the protected list route. They cover no header, a lowercase scheme, an empty
// token, a token whose exp claim is 1000 seconds after the epoch, and a wrong audience, and each
// expects an exact 401 body.
TEST_F(RegistryHTTP, AuthenticationAnswers) {
  struct Case {
    std::vector<std::string> headers;
    int status;
    std::string body;
  } cases[] = {
      {{}, 401, R"({"error":"authentication required","success":false})"},
      {{"Authorization: bearer x"}, 401, R"({"error":"invalid authorization header format","success":false})"},
      {{"Authorization: Bearer "}, 401, R"({"error":"invalid authorization header format","success":false})"},
      {{"Authorization: Bearer " + token("--claim-json exp=1000")}, 401, R"({"error":"invalid token","success":false})"},
      {{"Authorization: Bearer " + token("", "someone-else")}, 401, R"({"error":"invalid token","success":false})"},
  };
  for (const auto& c : cases) {
    auto a = request("GET", base() + "/v1/servers", c.headers);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.body, c.body);
  }
}

// One valid token lists, creates, reads and deletes an entry, checking the status and body at each
// step.
TEST_F(RegistryHTTP, ValidTokenReachesTheCatalogue) {
  std::string auth = "Authorization: Bearer " + token();
  auto list = request("GET", base() + "/v1/servers", {auth});
  EXPECT_EQ(list.status, 200) << list.body;
  EXPECT_THAT(list.body, HasSubstr("\"success\":true"));

  auto created = request("POST", base() + "/v1/servers", {auth, "Content-Type: application/json"},
                         R"({"name":"e2e-fs","description":"files <&>","version":"1.0.0","protocol_version":"2025-03-26"})");
  ASSERT_EQ(created.status, 201) << created.body;
  auto v = json::Parse(created.body);
  ASSERT_TRUE(v && v->is_object()) << created.body;
  std::string id(v->as_object().at("data").as_object().at("id").as_string());
  EXPECT_THAT(created.body, HasSubstr("files \\u003c\\u0026\\u003e"));

  auto read = request("GET", base() + "/v1/servers/" + id, {auth});
  EXPECT_EQ(read.status, 200) << read.body;
  EXPECT_THAT(read.body, HasSubstr("\"name\":\"e2e-fs\""));

  // An unrouted method gives 404, and a trailing slash redirects: 301 for GET, 307 for DELETE.
  EXPECT_EQ(request("PATCH", base() + "/v1/servers/" + id, {auth}).status, 404);
  auto redirect = request("GET", base() + "/v1/servers/", {auth});
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(request("DELETE", base() + "/v1/servers/" + id + "/", {auth}).status, 307);

  auto deleted = request("DELETE", base() + "/v1/servers/" + id, {auth});
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  // Once the entry is deleted, reading the same id gives 404.
  EXPECT_EQ(request("GET", base() + "/v1/servers/" + id, {auth}).status, 404);

  auto metrics = request("GET", base() + "/metrics");
  // Metrics label requests by route pattern rather than by the concrete id.
  EXPECT_THAT(metrics.body, HasSubstr("path=\"/v1/servers/:serverId\""));
}

}  // namespace
