// CORS and the security headers.
#include "common/middleware/middleware.hpp"

#include "common/text/text.hpp"

#include <memory>

namespace middleware {

namespace {

// Builds each header value from a list by putting ", " between the items. An empty list gives
// empty text. For example, {"GET", "POST"} becomes "GET, POST".
std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

// Everything the CORS step needs per request, prepared once.
struct corsState {
  std::vector<std::string> origins;  // trimmed, lower case, in order
  bool credentials = false;
  // The header values below are joined and formatted once, when the handler is built, so a request
  // only copies them into its answer.
  std::string methods;
  std::string headers;
  std::string expose;
  std::string maxAge;
};

}  // namespace

CORSConfig DefaultCORSConfig() {
  CORSConfig c;
  c.AllowOrigins = {"*"};
  c.AllowMethods = {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"};
  c.AllowHeaders = {"Origin", "Content-Type", "Accept", "Authorization", "X-Requested-With", "mcp-session-id"};
  c.ExposeHeaders = {"Content-Length", "Content-Type", "WWW-Authenticate", "mcp-Session-Id"};
  c.MaxAge = 86400;
  return c;
}

// Each empty list, and a MaxAge of zero or less, is taken from DefaultCORSConfig. The handler's
// copies all share one state object through a shared pointer, which the requests only read.
http::Handler CORS(CORSConfig config) {
  const CORSConfig defaults = DefaultCORSConfig();
  if (config.AllowOrigins.empty()) config.AllowOrigins = defaults.AllowOrigins;
  if (config.AllowMethods.empty()) config.AllowMethods = defaults.AllowMethods;
  if (config.AllowHeaders.empty()) config.AllowHeaders = defaults.AllowHeaders;
  if (config.ExposeHeaders.empty()) config.ExposeHeaders = defaults.ExposeHeaders;
  // A negative or zero age falls back to the default. For example, MaxAge = -5 gives "86400".
  if (config.MaxAge <= 0) config.MaxAge = defaults.MaxAge;

  auto st = std::make_shared<corsState>();
  for (const auto& o : config.AllowOrigins) st->origins.push_back(text::ToLower(text::TrimSpace(o)));
  st->credentials = config.AllowCredentials;
  st->methods = join(config.AllowMethods);
  st->headers = join(config.AllowHeaders);
  st->expose = join(config.ExposeHeaders);
  st->maxAge = std::to_string(config.MaxAge);

  return [st](http::Exchange& x) {
    std::string_view origin = x.GetHeader("Origin");
    if (!origin.empty()) {
      const std::string lower = text::ToLower(origin);
      for (const auto& allowed : st->origins) {
        if (allowed == "*") {
          // A wildcard cannot be combined with credentials: echo the origin instead.
          x.Header("Access-Control-Allow-Origin", st->credentials ? origin : std::string_view("*"));
          break;
        }
        if (allowed == lower) {
          // The origin is echoed with the case it was sent in, not the lowered form used to match
          // it.
          x.Header("Access-Control-Allow-Origin", origin);
          break;
        }
      }
    }
    // These headers are set on every answer, whether or not the request carried an Origin header.
    x.Header("Access-Control-Allow-Methods", st->methods);
    x.Header("Access-Control-Allow-Headers", st->headers);
    x.Header("Access-Control-Max-Age", st->maxAge);
    if (st->credentials) x.Header("Access-Control-Allow-Credentials", "true");
    if (!st->expose.empty()) x.Header("Access-Control-Expose-Headers", st->expose);

    // A preflight ends here. Next is never called, so the later steps (security headers, request
    // id, logging) do not run for it, and the route does not need to exist.
    if (x.Method() == "OPTIONS") {
      x.AbortWithStatus(200);
      return;
    }
    x.Next();
  };
}

http::Handler SecurityHeaders(SecurityConfig config) {
  // The settings are captured by value. Each request only reads them.
  return [config](http::Exchange& x) {
    x.Header("X-Content-Type-Options", "nosniff");
    x.Header("X-Frame-Options", "DENY");
    x.Header("Referrer-Policy", "strict-origin-when-cross-origin");

    const std::string& path = x.Path();
    std::string_view policy;
    // The Swagger prefix is checked first, so its policy applies whatever StrictCSP and AllowOAuth
    // say. A path like "/swagger-ui" lacks the trailing slash and falls through to the later
    // branches.
    if (path.starts_with("/swagger/")) {
      policy = SwaggerContentSecurityPolicy;
    } else if (config.AllowOAuth && path.starts_with("/.well-known/")) {
      policy = "default-src 'self'; connect-src 'self' https://*; frame-ancestors 'none'";
    } else if (config.StrictCSP) {
      policy = "default-src 'self'";
    } else {
      policy = "default-src 'self'; img-src 'self' data:";
    }
    // The headers are set before Next, so they stay on answers written by later steps, including
    // error and recovery answers.
    x.Header("Content-Security-Policy", policy);
    x.Next();
  };
}

}  // namespace middleware
