#include "registry/database/wait.hpp"

#include "registry/database/conn.hpp"
#include "registry/database/postgres.hpp"

namespace database {

errors::Status WaitForPostgres(const ctx::Context& c, const Config& config, const utils::RetryOptions& opts) {
  return utils::RetryWithBackoff(
      c, "PostgreSQL",
      [config](const ctx::Context& attempt) -> errors::Status {
        auto conn = NewConnection(attempt, config);
        if (!conn) {
          auto err = errors::Errorf("failed to connect: {}", conn.error());
          // A certificate that fails verification fails every later attempt as well.
          if (errors::Is(err, ErrCertificateRejected)) err = utils::Permanent(err);
          return errors::Fail(err);
        }
        return (*conn)->Close();
      },
      opts);
}

}  // namespace database
