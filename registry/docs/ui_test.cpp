/*
 * Checks the file server two ways: directly through MatchName, Serve and IndexPage, and mounted on
 * a router through SwaggerHandler. The direct tests pin down which name each URI selects. They
 * also check content types, embedded bytes against the distribution directory given by
 * REGISTRY_DOCS_UI_DIST, the 404 answers, the document and the 500 for an unregistered instance,
 * the page settings and their escaping, and the inlined redirect script. The router fixture then
 * requires the handler's status, Content-Type and body to equal Serve's for the same targets.
 */
#include "registry/docs/ui.hpp"

#include "common/http/router.hpp"
#include "common/json/json.hpp"
#include "registry/docs/docs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Reads the whole file in binary mode; a missing file yields an empty string, which the callers
// assert against.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(SwaggerUI, NameMatching) {
  struct Case {
    std::string uri;
    std::string name;
  };
  // Each case is a raw URI and the name it must select, with an empty name meaning no match.
  const Case cases[] = {
      {"/swagger/index.html", "index.html"},
      {"/swagger/index.html?foo=bar", "index.html"},
      {"/swagger/doc.json", "doc.json"},
      {"/swagger/swagger-ui.css", "swagger-ui.css"},
      {"/swagger/swagger-ui.css.map", "swagger-ui.css.map"},
      {"/swagger/swagger-ui-bundle.js", "swagger-ui-bundle.js"},
      {"/swagger/swagger-ui-standalone-preset.js.map", "swagger-ui-standalone-preset.js.map"},
      {"/swagger/oauth2-redirect.html", "/oauth2-redirect.html"},
      {"/swagger/favicon-32x32.png", "favicon-32x32.png"},
      // The name that occurs last decides.
      {"/swagger/index.html/doc.json", "doc.json"},
      {"/swagger/doc.json?next=index.html", "index.html"},
      {"/swagger/swagger-ui.js/../favicon-16x16.png", "favicon-16x16.png"},
      // Contained, not necessarily a whole segment.
      {"/swagger/myindex.html", "index.html"},
      // Not listed.
      {"/swagger/", ""},
      {"/swagger/index.htm", ""},
      {"/swagger/oauth2-redirect.js", ""},
      {"/swagger/index.css", ""},
      {"/swagger/swagger-initializer.js", ""},
      {"/swagger/INDEX.HTML", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(docs::MatchName(c.uri), c.name) << c.uri;
  }
}

// Each listed file must answer 200 with its exact content type and a non-empty body. Cases with
// distFile set must also match the distribution file byte for byte.
TEST(SwaggerUI, ServesEveryListedFileWithItsType) {
  struct Case {
    std::string uri;
    std::string type;
    std::string distFile;  // compared byte for byte when set
  };
  const Case cases[] = {
      {"/swagger/swagger-ui.css", "text/css; charset=utf-8", "swagger-ui.css"},
      {"/swagger/swagger-ui.js", "application/javascript", "swagger-ui.js"},
      {"/swagger/swagger-ui-bundle.js", "application/javascript", "swagger-ui-bundle.js"},
      {"/swagger/swagger-ui-standalone-preset.js", "application/javascript", "swagger-ui-standalone-preset.js"},
      {"/swagger/favicon-16x16.png", "image/png", "favicon-16x16.png"},
      {"/swagger/favicon-32x32.png", "image/png", "favicon-32x32.png"},
      {"/swagger/index.html", "text/html; charset=utf-8", ""},
      {"/swagger/oauth2-redirect.html", "text/html; charset=utf-8", ""},
      {"/swagger/doc.json", "application/json; charset=utf-8", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    docs::Answer a = docs::Serve(c.uri);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.contentType, c.type);
    EXPECT_FALSE(a.body.empty());
    if (!c.distFile.empty()) {
      std::string want = readFile(std::filesystem::path(REGISTRY_DOCS_UI_DIST) / c.distFile);
      ASSERT_FALSE(want.empty());
      // The bodies are compared with == rather than EXPECT_EQ, so a mismatch reports only the two
      // sizes instead of printing megabytes of script.
      EXPECT_TRUE(a.body == want) << "embedded bytes differ from the pinned distribution's "
                                  << a.body.size() << " vs " << want.size();
    }
  }
  // The body must begin with the standard eight-byte PNG signature; the explicit length keeps the
  // embedded NUL-free bytes from being cut short.
  EXPECT_EQ(docs::Serve("/swagger/favicon-32x32.png").body.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

TEST(SwaggerUI, UnknownNamesAndSourceMapsAnswer404) {
  // The ".map" names are selected by MatchName but have no body, so they must answer exactly like
  // names that match nothing.
  for (std::string uri : {"/swagger/", "/swagger/nope", "/swagger/index.css", "/swagger/oauth2-redirect.js",
                          "/swagger/swagger-ui.css.map", "/swagger/swagger-ui-bundle.js.map",
                          "/swagger/../etc/passwd"}) {
    SCOPED_TRACE(uri);
    docs::Answer a = docs::Serve(uri);
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, "404 page not found");
    EXPECT_EQ(a.contentType, "text/plain; charset=utf-8");
  }
}

// Expects the default configuration to serve the document registered as "swagger", and that
// document to parse as a Swagger 2.0 JSON object.
TEST(SwaggerUI, DocJsonIsTheRegisteredDocument) {
  docs::Answer a = docs::Serve("/swagger/doc.json");
  auto registered = docs::ReadDoc("swagger");
  ASSERT_TRUE(registered.has_value());
  EXPECT_EQ(a.body, *registered);
  auto v = json::Parse(a.body);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->at("swagger").as_string(), "2.0");

  // An instance name with no registration must give 500 with both the body and the content type
  // empty.
  docs::UIConfig other;
  other.InstanceName = "ui-test-not-registered";
  docs::Answer missing = docs::Serve("/swagger/doc.json", other);
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.body, "");
  EXPECT_EQ(missing.contentType, "");
}

TEST(SwaggerUI, IndexPageSettings) {
  std::string page = docs::Serve("/swagger/index.html").body;
  EXPECT_THAT(page, HasSubstr("url: \"doc.json\","));
  EXPECT_THAT(page, HasSubstr("deepLinking: true,"));
  EXPECT_THAT(page, HasSubstr("docExpansion: \"list\","));
  EXPECT_THAT(page, HasSubstr("defaultModelsExpandDepth: 1,"));
  // The page must not point at an outside validator.
  EXPECT_THAT(page, HasSubstr("validatorUrl: null"));
  // Everything the page loads is served by this file server, under the names it answers to.
  for (std::string_view ref : {"./swagger-ui.css", "./swagger-ui-bundle.js", "./swagger-ui-standalone-preset.js",
                               "./favicon-32x32.png", "./favicon-16x16.png"}) {
    EXPECT_THAT(page, HasSubstr(std::string("\"") + std::string(ref) + "\"")) << ref;
    // substr(2) drops the leading "./", so each reference the page loads is checked against the
    // same server.
    EXPECT_EQ(docs::Serve(std::string("/swagger/") + std::string(ref.substr(2))).status, 200) << ref;
  }
  // No absolute http or https link may appear, so the page loads nothing from another origin.
  EXPECT_THAT(page, Not(HasSubstr("http://")));
  EXPECT_THAT(page, Not(HasSubstr("https://")));

  docs::UIConfig cfg;
  cfg.URL = "other.json</script><script>alert(1)";
  cfg.DeepLinking = false;
  cfg.DocExpansion = "none";
  cfg.DefaultModelsExpandDepth = -1;
  std::string custom = docs::IndexPage(cfg);
  EXPECT_THAT(custom, HasSubstr("url: \"other.json\\u003c/script\\u003e\\u003cscript\\u003ealert(1)\","));
  EXPECT_THAT(custom, HasSubstr("deepLinking: false,"));
  EXPECT_THAT(custom, HasSubstr("docExpansion: \"none\","));
  EXPECT_THAT(custom, HasSubstr("defaultModelsExpandDepth: -1,"));
}

TEST(SwaggerUI, OAuth2RedirectPageInlinesItsScript) {
  std::string page = docs::Serve("/swagger/oauth2-redirect.html").body;
  // The page must not load the script by src; it must contain the distribution's script text
  // instead.
  EXPECT_THAT(page, Not(HasSubstr("src=\"oauth2-redirect.js\"")));
  std::string script = readFile(std::filesystem::path(REGISTRY_DOCS_UI_DIST) / "oauth2-redirect.js");
  ASSERT_FALSE(script.empty());
  EXPECT_THAT(page, HasSubstr(script));
}

// Through the router, as the registry mounts it.
class SwaggerRoute : public ::testing::Test {
 protected:
  // Debug mode is turned off before the routes are registered, so the router behaves as in
  // production.
  SwaggerRoute() {
    http::SetDebugMode(false);
    router_ = std::make_unique<http::Router>();
    router_->GET("/swagger/*any", docs::SwaggerHandler());
  }

  struct Result {
    int status;
    std::string type;
    std::string body;
  };
  // Runs one GET through the router in-process and collects the status, the Content-Type header
  // and the body.
  Result get(std::string target) {
    http::Request req;
    req.method = "GET";
    req.target = std::move(target);
    http::Exchange x(std::move(req));
    router_->ServeHTTP(x);
    return {x.ResponseStatus(), std::string(x.ResponseHeader("Content-Type")), x.ResponseBody()};
  }

  std::unique_ptr<http::Router> router_;
};

TEST_F(SwaggerRoute, AnswersLikeServe) {
  for (std::string target : {"/swagger/index.html", "/swagger/doc.json", "/swagger/swagger-ui-bundle.js",
                             "/swagger/favicon-16x16.png", "/swagger/oauth2-redirect.html",
                             "/swagger/index.html?x=1", "/swagger/nope", "/swagger/swagger-ui.js.map"}) {
    SCOPED_TRACE(target);
    // Serve with a default UIConfig is the reference, because the fixture mounts SwaggerHandler
    // with its defaults.
    docs::Answer want = docs::Serve(target);
    Result got = get(target);
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.type, want.contentType);
    EXPECT_TRUE(got.body == want.body);
  }
}

TEST_F(SwaggerRoute, MissingDocumentIs500WithoutBody) {
  docs::UIConfig cfg;
  cfg.InstanceName = "ui-test-absent";
  // A second handler with an unregistered instance name is mounted under another prefix, next to
  // the default one.
  router_->GET("/other/*any", docs::SwaggerHandler(cfg));
  Result r = get("/other/doc.json");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
  Result page = get("/other/index.html");
  // The pages are built without the document, so only doc.json fails.
  EXPECT_EQ(page.status, 200) << "only the document needs the registration";
}

}  // namespace
