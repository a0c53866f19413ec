/*
 * Probes PostgreSQL under RetryWithBackoff: each attempt opens a database connection from the
 * given config, then closes it straight away.
 */
#include "common/utils/wait.hpp"
#include "registry/database/postgres.hpp"

namespace utils {

errors::Status WaitForPostgres(const ctx::Context& c, const database::Config& config, const RetryOptions& opts) {
  return RetryWithBackoff(
      c, "PostgreSQL",
      [config](const ctx::Context& attempt) -> errors::Status {
        auto conn = database::NewConnection(attempt, config);
        if (!conn) return errors::Fail(errors::Errorf("failed to connect: {}", conn.error()));
        // The status of Close is the attempt's result, so a failing close also fails the attempt.
        return (*conn)->Close();
      },
      opts);
}

}  // namespace utils
