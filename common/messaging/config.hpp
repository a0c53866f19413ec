// Redis settings, filled from the "redis.*" keys.
#pragma once

#include "common/errors/errors.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace messaging {

struct TLSConfig {
  bool Enabled = false;
  std::string CertFile;
  std::string KeyFile;
  std::string CAFile;
  bool InsecureSkipVerify = false;
};

struct RedisConfig {
  std::string Address;
  std::string Password;
  int Database = 0;
  int PoolSize = 0;
  int64_t MaxStreamLength = 0;
  int ConsumerBufferSize = 0;
  std::chrono::nanoseconds DialTimeout{0};
  std::chrono::nanoseconds ReadTimeout{0};
  std::chrono::nanoseconds WriteTimeout{0};
  std::chrono::nanoseconds IdleTimeout{0};
  std::chrono::nanoseconds ClaimMinIdleTime{0};
  std::shared_ptr<TLSConfig> TLS;
  int MinIdleConns = 0;
  std::chrono::nanoseconds IdleCheckFreq{0};
  std::string Host;

  // The bus's own checks, in order: an address, then positive dial, read and write timeouts.
  errors::Status Validate() const;
};

}  // namespace messaging
