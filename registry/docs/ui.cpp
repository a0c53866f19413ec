/*
 * Resolves a raw request URI to one of a fixed set of file names, then answers with a page built
 * from the configuration, an embedded file or the registered API document. MatchName picks the
 * name; resolve turns it into a Kind and, for static content, a view of the body. Serve and
 * SwaggerHandler turn that into a status, a content type and a body. The index and redirect pages
 * live in a Pages value that must outlive every Resolved pointing into it: Serve builds one per
 * call, while the handler builds one and shares it across all requests.
 */
#include "registry/docs/ui.hpp"

#include "common/json/json.hpp"
#include "registry/docs/assets.hpp"

#include <array>
#include <memory>
#include <utility>

namespace docs {
namespace {

// The names the file server answers to, as request URIs carry them.
constexpr std::array<std::string_view, 13> kNames = {
    "index.html",
    "doc.json",
    "favicon-16x16.png",
    "favicon-32x32.png",
    "/oauth2-redirect.html",
    "swagger-ui.css",
    "swagger-ui.css.map",
    "swagger-ui.js",
    "swagger-ui.js.map",
    "swagger-ui-bundle.js",
    "swagger-ui-bundle.js.map",
    "swagger-ui-standalone-preset.js",
    "swagger-ui-standalone-preset.js.map",
};

// Body of every 404, in Serve and in the handler alike, so the two answer the same bytes.
constexpr std::string_view kNotFound = "404 page not found";

// The size check comes first so that substr never gets a start position past the end of s.
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string jsString(std::string_view s) {
  // The JSON writer escapes '<', '>' and '&', so no value can close the script element.
  std::string out;
  json::AppendString(out, s);
  return out;
}

// The OAuth2 redirect page of the distribution loads "oauth2-redirect.js", a name the
// file server does not answer to; the script is inlined instead.
std::string redirectPage() {
  // When no "oauth2-redirect.js" is embedded, the page is still built, with an empty script
  // element.
  std::string page =
      "<!doctype html>\n<html lang=\"en-US\">\n<head>\n<title>Swagger UI: OAuth2 Redirect</title>\n</head>\n"
      "<body>\n<script>\n";
  if (const auto* js = detail::FindEmbedded("oauth2-redirect.js")) page.append(js->data());
  page.append("\n</script>\n</body>\n</html>\n");
  return page;
}

// What a name resolves to, before HTTP: a static body (embedded or built once), the
// document, or nothing.
enum class Kind { NotFound, Static, Document };
// name and body are views. name points into kNames; body points into a Pages value or the embedded
// data, so it is valid only while those live.
struct Resolved {
  Kind kind = Kind::NotFound;
  std::string_view name;
  std::string_view body;  // Kind::Static
};

// Pages built from the configuration; shared by every request of one handler.
struct Pages {
  std::string index;
  std::string redirect;
};

// An empty name stays NotFound. The two built pages are checked before the embedded lookup, so
// they never come from embedded files. A listed name without an embedded entry (the ".map" names,
// per the tests) also stays NotFound and answers 404.
Resolved resolve(std::string_view rawURI, const Pages& pages) {
  Resolved r;
  r.name = MatchName(rawURI);
  if (r.name.empty()) return r;
  if (r.name == "doc.json") {
    r.kind = Kind::Document;
  } else if (r.name == "index.html") {
    r.kind = Kind::Static;
    r.body = pages.index;
  } else if (r.name == "/oauth2-redirect.html") {
    r.kind = Kind::Static;
    r.body = pages.redirect;
  } else if (const auto* f = detail::FindEmbedded(r.name)) {
    r.kind = Kind::Static;
    r.body = f->data();
  }
  return r;
}

}  // namespace

// Each name's last occurrence is found with rfind. The latest start wins, and a tie goes to the
// longer name. In "/swagger/swagger-ui.css.map", both "swagger-ui.css" and "swagger-ui.css.map"
// start at 9, so the ".map" name wins. In "/swagger/doc.json?next=index.html", "index.html" starts
// at 23, which beats 9. Matching is case-sensitive and by substring, so "myindex.html" selects
// "index.html".
std::string_view MatchName(std::string_view rawURI) {
  std::string_view best;
  size_t bestPos = 0;
  for (std::string_view name : kNames) {
    size_t pos = rawURI.rfind(name);
    if (pos == std::string_view::npos) continue;
    // best.empty() admits the first hit even at position 0, where pos > bestPos could not be true.
    if (best.empty() || pos > bestPos || (pos == bestPos && name.size() > best.size())) {
      best = name;
      bestPos = pos;
    }
  }
  return best;
}

// Only the final ending counts: "swagger-ui.css.map" ends in ".map", so it gets application/json,
// not text/css.
std::string_view ContentType(std::string_view name) {
  if (endsWith(name, ".html")) return http::MIMEHTML;
  if (endsWith(name, ".css")) return "text/css; charset=utf-8";
  if (endsWith(name, ".js")) return "application/javascript";
  if (endsWith(name, ".json")) return "application/json; charset=utf-8";
  if (endsWith(name, ".png")) return "image/png";
  if (endsWith(name, ".map")) return "application/json";
  return "application/octet-stream";
}

// Four configuration values are spliced into fixed HTML. Strings go through jsString, booleans
// become bare true/false, and the depth becomes a decimal, so -1 gives "defaultModelsExpandDepth:
// -1,". Every asset the page loads is a relative name that MatchName selects.
std::string IndexPage(const UIConfig& cfg) {
  std::string page = R"(<!DOCTYPE html>
<html lang="en">
<head>
  <meta charset="UTF-8">
  <title>Swagger UI</title>
  <link rel="stylesheet" type="text/css" href="./swagger-ui.css">
  <link rel="icon" type="image/png" href="./favicon-32x32.png" sizes="32x32">
  <link rel="icon" type="image/png" href="./favicon-16x16.png" sizes="16x16">
  <style>
    html { box-sizing: border-box; overflow-y: scroll; }
    *, *:before, *:after { box-sizing: inherit; }
    body { margin: 0; background: #fafafa; }
  </style>
</head>
<body>
<div id="swagger-ui"></div>
<script src="./swagger-ui-bundle.js" charset="UTF-8"></script>
<script src="./swagger-ui-standalone-preset.js" charset="UTF-8"></script>
<script>
window.onload = function () {
  window.ui = SwaggerUIBundle({
    url: )";
  page += jsString(cfg.URL);
  page += R"(,
    dom_id: "#swagger-ui",
    // No outside validator badge: the page loads nothing from other origins.
    validatorUrl: null,
    oauth2RedirectUrl: new URL("oauth2-redirect.html", window.location.href).href,
    presets: [SwaggerUIBundle.presets.apis, SwaggerUIStandalonePreset],
    plugins: [SwaggerUIBundle.plugins.DownloadUrl],
    layout: "StandaloneLayout",
    deepLinking: )";
  page += cfg.DeepLinking ? "true" : "false";
  page += ",\n    docExpansion: ";
  page += jsString(cfg.DocExpansion);
  page += ",\n    defaultModelsExpandDepth: ";
  page += std::to_string(cfg.DefaultModelsExpandDepth);
  page += ",\n    persistAuthorization: ";
  page += cfg.PersistAuthorization ? "true" : "false";
  page += R"(
  });
};
</script>
</body>
</html>
)";
  return page;
}

Answer Serve(std::string_view rawURI, const UIConfig& cfg) {
  // Both pages are rebuilt on every call. The body view is copied into the Answer before pages
  // goes out of scope.
  const Pages pages{IndexPage(cfg), redirectPage()};
  Resolved r = resolve(rawURI, pages);
  switch (r.kind) {
    case Kind::NotFound:
      return {404, std::string(http::MIMEPlain), std::string(kNotFound)};
    case Kind::Static:
      return {200, std::string(ContentType(r.name)), std::string(r.body)};
    case Kind::Document: {
      auto doc = ReadDoc(cfg.InstanceName);
      // An unreadable document answers 500 with an empty content type (meaning no Content-Type)
      // and an empty body.
      if (!doc) return {500, "", ""};
      return {200, std::string(ContentType(r.name)), std::move(*doc)};
    }
  }
  // Reached only if r.kind holds none of the three enumerators.
  return {404, std::string(http::MIMEPlain), std::string(kNotFound)};
}

http::Handler SwaggerHandler(UIConfig cfg) {
  // Built once per handler and held through shared_ptr<const>, so every copy of the handler shares
  // the same pages. Body views into them stay valid while any copy lives.
  auto pages = std::make_shared<const Pages>(Pages{IndexPage(cfg), redirectPage()});
  auto instance = std::make_shared<const std::string>(cfg.InstanceName);
  return [pages, instance](http::Exchange& x) {
    // The raw target is passed as is, query string included; MatchName looks only for contained
    // names.
    Resolved r = resolve(x.Target(), *pages);
    switch (r.kind) {
      case Kind::NotFound:
        x.String(404, kNotFound);
        return;
      case Kind::Static:
        // r.body points into *pages or the embedded data, so no std::string is built for it first.
        x.Data(200, ContentType(r.name), r.body);
        return;
      case Kind::Document: {
        auto doc = ReadDoc(*instance);
        if (!doc) {
          // Only the status is sent, with no body, which matches Serve's empty 500.
          x.Status(500);
          x.WriteHeaderNow();
          return;
        }
        x.Data(200, ContentType(r.name), *doc);
        return;
      }
    }
  };
}

}  // namespace docs
