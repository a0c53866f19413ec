#include "common/messaging/wait.hpp"

#include "common/messaging/redis.hpp"
#include "common/messaging/tls.hpp"

namespace messaging {

errors::Status WaitForRedis(const ctx::Context& c, const RedisConfig& config, utils::RetryOptions opts) {
  return utils::RetryWithBackoff(
      c, "Redis",
      [config](const ctx::Context& attempt) -> errors::Status {
        auto client = NewClient(attempt, config);
        if (!client) {
          auto err = errors::Errorf("failed to connect: {}", client.error());
          // A certificate that fails verification (or TLS files that do not load) fails the
          // same way on every attempt: no point waiting minutes for it.
          if (errors::As<CertificateError>(client.error()) != nullptr) err = utils::Permanent(err);
          return errors::Fail(err);
        }
        return (*client)->Close();
      },
      opts);
}

}  // namespace messaging
