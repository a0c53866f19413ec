#include "common/messaging/wait.hpp"

#include "common/messaging/redis.hpp"

namespace messaging {

errors::Status WaitForRedis(const ctx::Context& c, const RedisConfig& config, utils::RetryOptions opts) {
  // A certificate that fails verification (or TLS files that do not load) fails the same
  // way on every attempt: no point waiting minutes for it.
  if (!opts.ShouldRetry) {
    opts.ShouldRetry = [](const errors::Error& e) { return errors::As<CertificateError>(e) == nullptr; };
  }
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
