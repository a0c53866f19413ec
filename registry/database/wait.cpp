#include "registry/database/wait.hpp"

#include "registry/database/postgres.hpp"

namespace database {

errors::Status WaitForPostgres(const ctx::Context& c, const Config& config, const utils::RetryOptions& opts) {
  return utils::RetryWithBackoff(
      c, "PostgreSQL",
      [config](const ctx::Context& attempt) -> errors::Status {
        auto conn = NewConnection(attempt, config);
        if (!conn) return errors::Fail(errors::Errorf("failed to connect: {}", conn.error()));
        return (*conn)->Close();
      },
      opts);
}

}  // namespace database
