/*
 * Implements the bearer-token step and the caller's entries in the request context. AuthMiddleware
 * copies its settings into one shared authState that the returned handler captures. Each request
 * passes on OPTIONS or a skip path; otherwise it needs a "Bearer " header, which the provider
 * validates before the context is replaced through WithClaims plus the token. WithClaims turns the
 * claims into a User and stores it with WithUser under six typed keys. UserFromContext,
 * UserIDFromContext and ClaimsFromContext read those same keys back, so the key types are the only
 * link between the writer and the readers.
 */
#include "common/middleware/auth.hpp"

#include "common/json/json.hpp"

#include <unordered_set>

namespace middleware {

namespace {

// Keys of the caller's entries in the request context. The type is private to this file,
// so no other module's key can reach or collide with these entries.
enum class contextKeyName { UserID, Username, Email, Roles, Groups, TenantID, Claims, Token };
// Each enumerator gives a distinct empty key type, so each name owns exactly one slot in the
// context.
template <contextKeyName N>
struct contextKey {};

using Strings = std::vector<std::string>;

// The entry's value, or an empty one when it is missing or of another type.
template <contextKeyName N, class T>
T entryOr(const ctx::Context& c) {
  // The lookup needs both the key and the stored type; if either differs the pointer is null and a
  // default-constructed T comes back, for example an empty vector for Roles.
  const T* v = c.Value<contextKey<N>, T>();
  return v ? *v : T{};
}

// Credentials that the debug record of the request headers leaves out.
bool credentialHeader(std::string_view name) {
  return http::HeaderNameEquals(name, "Authorization") || http::HeaderNameEquals(name, "Proxy-Authorization") ||
         http::HeaderNameEquals(name, "Cookie");
}

// Groups values by canonical header name into JSON arrays in arrival order, so "x-custom: one" and
// "X-Custom: two" become "X-Custom": ["one","two"].
json::Value headerMap(const http::Exchange& x) {
  json::Object out;
  for (const auto& h : x.RequestHeaders()) {
    if (credentialHeader(h.name)) continue;
    auto& slot = out[http::CanonicalHeaderKey(h.name)];
    // A slot that operator[] has just created is not an array yet; the first value of a name turns
    // it into one.
    if (!slot.is_array()) slot = json::Array{};
    slot.as_array().emplace_back(h.value);
  }
  return out;
}

// Builds {"error":message,"success":false} with the members in that order, which the tests compare
// byte for byte.
std::string refusal(std::string_view message) {
  json::Writer w;
  w.BeginObject();
  w.Key("error").String(message);
  w.Key("success").Bool(false);
  w.EndObject();
  return w.take();
}

// Built once per AuthMiddleware call and shared by every request through the handler's capture;
// requests only read it.
struct authState {
  std::shared_ptr<const auth::Provider> provider;
  bool detailed = false;
  std::unordered_set<std::string> skip;
  logger::Logger log;
};

}  // namespace

http::Handler AuthMiddleware(AuthConfig config) {
  auto st = std::make_shared<authState>();
  st->provider = std::move(config.AuthProvider);
  st->detailed = config.DetailedErrors;
  // Matching is exact set membership, so "/swagger" does not cover "/swagger/index.html".
  st->skip.insert(config.SkipPaths.begin(), config.SkipPaths.end());
  st->log = std::move(config.Logger);

  return [st](http::Exchange& x) {
    // Returning without Abort lets the chain go on, so OPTIONS requests reach the route with no
    // token and no user.
    if (x.Method() == "OPTIONS") return;  // passes on: the chain continues
    if (st->skip.contains(x.Path())) return;

    // The Enabled check avoids building the header map at all when debug logging is off.
    if (st->log.Enabled(logger::Level::Debug)) st->log.Debug("headers", {logger::Any("headers", headerMap(x))});

    std::string_view header = x.GetHeader("Authorization");
    if (header.empty()) {
      st->log.Warn("Missing authorization header",
                   {logger::String("path", x.Path()), logger::String("remote_addr", x.ClientIP())});
      x.AbortWithStatusJSON(401, refusal("authentication required"));
      return;
    }
    // The scheme check is case-sensitive, so "bearer x" is refused. The size check refuses "Bearer
    // " (7 characters), which has nothing after the blank.
    if (header.size() < 8 || !header.starts_with("Bearer ")) {
      st->log.Warn("Invalid authorization header format",
                   {logger::String("path", x.Path()), logger::String("remote_addr", x.ClientIP())});
      x.AbortWithStatusJSON(401, refusal("invalid authorization header format"));
      return;
    }
    // The provider is checked only after the header checks, so a request without a header gets 401
    // even when no provider is configured.
    if (!st->provider) {
      st->log.Error("Auth provider not configured");
      x.AbortWithStatusJSON(500, refusal("authentication service not configured"));
      return;
    }

    // Everything after the 7 characters of "Bearer " becomes the token; for "Bearer  t", a second
    // blank stays in the token and validation then fails.
    std::string token(header.substr(7));
    auto claims = st->provider->ValidateToken(x.Context(), token);
    if (!claims) {
      const errors::Error& err = claims.error();
      st->log.Warn("Token validation failed",
                   {logger::String("path", x.Path()), logger::String("remote_addr", x.ClientIP()),
                    logger::String("error_details", err.message()), logger::Err(err)});
      // With DetailedErrors the caller sees the validator's text; otherwise it sees only "invalid
      // token". The log always carries the full text.
      x.AbortWithStatusJSON(401, refusal(st->detailed ? std::string_view(err.message()) : "invalid token"));
      return;
    }

    // The claims entries are added first and the token is layered on top; the exchange then
    // carries this new context.
    ctx::Context next = WithClaims(x.Context(), *claims);
    x.SetContext(next.WithValue<contextKey<contextKeyName::Token>>(std::move(token)));
  };
}

ctx::Context WithUser(const ctx::Context& c, const std::optional<User>& user) {
  // An absent user returns c itself rather than a copy, so the state stays identical.
  if (!user) return c;
  return c.WithValue<contextKey<contextKeyName::UserID>>(user->ID)
      .WithValue<contextKey<contextKeyName::Username>>(user->Username)
      .WithValue<contextKey<contextKeyName::Email>>(user->Email)
      .WithValue<contextKey<contextKeyName::Roles>>(user->Roles)
      .WithValue<contextKey<contextKeyName::Groups>>(user->Groups)
      .WithValue<contextKey<contextKeyName::TenantID>>(user->TenantID);
}

ctx::Context WithClaims(const ctx::Context& c, std::shared_ptr<const auth::Claims> claims) {
  if (!claims) return c;
  User user{
      .ID = claims->UserID,
      .Username = claims->Username,
      .Email = claims->Email,
      .Roles = claims->Roles,
      .Groups = claims->Group,
      .TenantID = claims->TenantID,
  };
  // The User has already copied what it needs from claims before the pointer is moved in; the
  // context stores the shared pointer, not a copy of the claims.
  return WithUser(c, user).WithValue<contextKey<contextKeyName::Claims>>(std::move(claims));
}

errors::Result<std::string> UserIDFromContext(const ctx::Context& c) {
  const auto* id = c.Value<contextKey<contextKeyName::UserID>, std::string>();
  // An empty id counts as no user, so WithUser with an empty ID and the claims of a token with
  // neither user_id nor sub both read back as ErrNoUserInContext.
  if (id == nullptr || id->empty()) return errors::Fail(auth::ErrNoUserInContext);
  return *id;
}

errors::Result<User> UserFromContext(const ctx::Context& c) {
  auto id = UserIDFromContext(c);
  if (!id) return errors::Fail(id.error());
  // Only the id is required; the other entries fall back to empty values when they are missing.
  return User{
      .ID = std::move(*id),
      .Username = entryOr<contextKeyName::Username, std::string>(c),
      .Email = entryOr<contextKeyName::Email, std::string>(c),
      .Roles = entryOr<contextKeyName::Roles, Strings>(c),
      .Groups = entryOr<contextKeyName::Groups, Strings>(c),
      .TenantID = entryOr<contextKeyName::TenantID, std::string>(c),
  };
}

std::shared_ptr<const auth::Claims> ClaimsFromContext(const ctx::Context& c) {
  const auto* v = c.Value<contextKey<contextKeyName::Claims>, std::shared_ptr<const auth::Claims>>();
  return v ? *v : nullptr;
}

}  // namespace middleware
