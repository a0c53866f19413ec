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
  std::string ServerURL;
  std::string ClientID;
  std::string ClientSecret;
  bool IsDebug = false;
};

}  // namespace auth
