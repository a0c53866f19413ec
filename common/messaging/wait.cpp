#include "common/messaging/wait.hpp"

#include "common/messaging/redis.hpp"

namespace messaging {

errors::Status WaitForRedis(const ctx::Context& c, const RedisConfig& config, const utils::RetryOptions& opts) {
  return utils::RetryWithBackoff(
      c, "Redis",
      [config](const ctx::Context& attempt) -> errors::Status {
        auto client = NewClient(attempt, config);
        if (!client) return errors::Fail(errors::Errorf("failed to connect: {}", client.error()));
        return (*client)->Close();
      },
      opts);
}

}  // namespace messaging
