// The authentication step in front of the API routes, and the caller in the request's
// context.
//
//   api.Use(middleware::AuthMiddleware({.AuthProvider = provider, .DetailedErrors = debug,
//                                       .SkipPaths = {"/health", "/swagger"}, .Logger = log}));
//   ...
//   auto userID = middleware::UserIDFromContext(x.Context());   // in an endpoint
//
// The handler reads "Authorization: Bearer <token>", has the provider validate it and
// answers refusals itself with {"error":"...","success":false} (401, or 500 without a
// provider). On success the request's context is replaced by one carrying the user, the
// claims and the token. The token and the Authorization header are never logged or
// answered.
#pragma once

#include "common/auth/auth.hpp"
#include "common/ctx/ctx.hpp"
#include "common/errors/errors.hpp"
#include "common/http/exchange.hpp"
#include "common/logger/logger.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace middleware {

struct AuthConfig {
  // May be null when building it failed at start: guarded requests then get 500.
  std::shared_ptr<const auth::Provider> AuthProvider;
  // Send the validator's error text to the caller instead of "invalid token".
  bool DetailedErrors = false;
  // Exact request paths that pass without a token.
  std::vector<std::string> SkipPaths;
  logger::Logger Logger;
};

// The caller as the endpoints see it.
struct User {
  std::string ID;
  std::string Username;
  std::string Email;
  std::vector<std::string> Roles;
  std::vector<std::string> Groups;
  std::string TenantID;
};

http::Handler AuthMiddleware(AuthConfig config);

// A context carrying the user's six entries; c itself when user is absent.
ctx::Context WithUser(const ctx::Context& c, const std::optional<User>& user);
// A context carrying the user made from claims and the claims themselves (shared, not
// copied); c itself when claims is null.
ctx::Context WithClaims(const ctx::Context& c, std::shared_ptr<const auth::Claims> claims);

// The user of the request, or auth::ErrNoUserInContext when there is none (no entries,
// or an empty user id).
errors::Result<User> UserFromContext(const ctx::Context& c);
errors::Result<std::string> UserIDFromContext(const ctx::Context& c);
// The validated claims, or null.
std::shared_ptr<const auth::Claims> ClaimsFromContext(const ctx::Context& c);

}  // namespace middleware
