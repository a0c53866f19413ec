// Identity provider settings, filled from the "auth.*" keys.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace auth {

struct IDP {
  std::string Name;
  std::string Issuer;
  std::vector<std::string> Audience;
  std::chrono::nanoseconds CacheTTL{0};
  // A key ID not in the cache starts a key-set download only when none ended within this
  // period ("auth.jwks_refresh_cooldown"); zero: every unknown key ID downloads.
  std::chrono::nanoseconds JWKSRefreshCooldown{0};
  // How long a cached key stays usable past its freshness while the key set cannot be
  // downloaded; zero: not at all. A download that succeeds replaces the cached keys.
  std::chrono::nanoseconds KeyGrace{0};
  std::string ServerURL;
  std::string ClientID;
  std::string ClientSecret;
  bool IsDebug = false;
};

}  // namespace auth
