/*
 * Probes Redis under RetryWithBackoff: each attempt opens a messaging client from the given
 * config, then closes it straight away.
 */
#include "common/messaging/redis.hpp"
#include "common/utils/wait.hpp"

namespace utils {

errors::Status WaitForRedis(const ctx::Context& c, const messaging::RedisConfig& config, const RetryOptions& opts) {
  return RetryWithBackoff(
      c, "Redis",
      [config](const ctx::Context& attempt) -> errors::Status {
        auto client = messaging::NewClient(attempt, config);
        // A connect error is returned wrapped with a "failed to connect:" prefix, so the attempt
        // fails.
        if (!client) return errors::Fail(errors::Errorf("failed to connect: {}", client.error()));
        return (*client)->Close();
      },
      opts);
}

}  // namespace utils
