// The API browser's file server for "/swagger/*any".
//
// The raw request URI selects a file by the names it contains (when several occur, the
// one that starts last wins; of two that start at the same place, the longer):
//   "index.html"            the browser page, set up by UIConfig
//   "doc.json"              the registered document (ReadDoc in docs.hpp); 500 without
//                           a body when it cannot be read
//   "/oauth2-redirect.html" the OAuth2 redirect page (its script inlined)
//   "favicon-16x16.png", "favicon-32x32.png", "swagger-ui.css", "swagger-ui.js",
//   "swagger-ui-bundle.js", "swagger-ui-standalone-preset.js"
//                           the static files of the pinned browser distribution
//   the ".map" companions of the css and js files: recognised, but source maps are not
//   embedded, so they answer 404
// Anything else answers 404 "404 page not found". Every file lives in the binary.
//
// Content types by the name's ending: ".html" text/html; charset=utf-8, ".css"
// text/css; charset=utf-8, ".js" application/javascript, ".json" application/json;
// charset=utf-8, ".png" image/png.
#pragma once

#include "common/http/exchange.hpp"
#include "registry/docs/docs.hpp"

#include <string>
#include <string_view>

namespace docs {

// Settings of the browser page.
struct UIConfig {
  // Where the page loads the document from, relative to the page.
  std::string URL = "doc.json";
  // Operations and tags get addressable fragments ("#/servers/...").
  bool DeepLinking = true;
  // "list": tags open with their operations listed; "full"; "none".
  std::string DocExpansion = "list";
  // How deep the models section opens; -1 hides it.
  int DefaultModelsExpandDepth = 1;
  // Keep an entered token across page reloads (in the browser's local storage).
  bool PersistAuthorization = false;
  // The registered document that "doc.json" serves.
  std::string InstanceName = std::string(kInstanceName);
};

// The name in the list above that rawURI selects; empty when it contains none.
std::string_view MatchName(std::string_view rawURI);

// The content type for a name, by its ending.
std::string_view ContentType(std::string_view name);

// The browser page for cfg.
std::string IndexPage(const UIConfig& cfg);

// What the file server answers for one request.
struct Answer {
  int status = 200;
  std::string contentType;  // empty: no Content-Type
  std::string body;
};

// The answer for a raw request URI ("/swagger/index.html?x=1"), without HTTP around it.
Answer Serve(std::string_view rawURI, const UIConfig& cfg = {});

// The handler for the route "/swagger/*any". The page is built once, here; files are
// served from the binary without copying them first; the document is read per request.
http::Handler SwaggerHandler(UIConfig cfg = {});

}  // namespace docs
