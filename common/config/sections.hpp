// Section records shared by the platform's services.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace common::config {

// Filled from the server.cors.* keys; empty lists and zeros mean the keys were absent.
struct CORSConfig {
  std::vector<std::string> AllowOrigins;
  std::vector<std::string> AllowMethods;
  std::vector<std::string> AllowHeaders;
  std::vector<std::string> ExposeHeaders;
  bool AllowCredentials = false;
  int MaxAge = 0;  // seconds
};

// Filled from server.rate_limit.*; a zero rate or burst is left for the service to default.
struct RateLimiterConfig {
  bool Enabled = false;
  int RequestsPerMinute = 0;
  int BurstSize = 0;
  std::vector<std::string> SkipPaths;
};

// Zero values mean "not configured". The timeouts are held in nanoseconds, as the store's duration
// conversion returns them.
struct Server {
  std::string Host;
  int Port = 0;
  std::chrono::nanoseconds ReadTimeout{0};
  std::chrono::nanoseconds WriteTimeout{0};
  std::chrono::nanoseconds ShutdownGrace{0};
  bool Debug = false;
  std::string BasePath;
  CORSConfig Cors;
  RateLimiterConfig RateLimit;
};

}  // namespace common::config
