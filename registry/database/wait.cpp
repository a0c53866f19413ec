/*
 * Opens a PostgreSQL connection under utils::RetryWithBackoff, giving each attempt its own
 * context. ConnectWhenReady hands the first connection that opens to the caller, and
 * WaitForPostgres closes that connection at once. A rejected server certificate is marked
 * permanent, so the retry loop stops instead of repeating an attempt that cannot succeed.
 */
#include "registry/database/wait.hpp"

#include "registry/database/conn.hpp"

namespace database {

errors::Result<std::shared_ptr<Connection>> ConnectWhenReady(const ctx::Context& c, const Config& config,
                                                             const utils::RetryOptions& opts) {
  // Only the successful attempt fills this, through the lambda's reference capture, so it is
  // non-null whenever the retry status succeeds.
  std::shared_ptr<Connection> opened;
  auto st = utils::RetryWithBackoff(
      c, "PostgreSQL",
      [&config, &opened](const ctx::Context& attempt) -> errors::Status {
        auto conn = NewConnection(attempt, config);
        if (!conn) {
          auto err = errors::Errorf("failed to connect: {}", conn.error());
          // A certificate that fails verification fails every later attempt as well.
          if (errors::Is(err, ErrCertificateRejected)) err = utils::Permanent(err);
          return errors::Fail(err);
        }
        opened = std::move(*conn);
        return {};
      },
      opts);
  if (!st) return errors::Fail(st.error());
  return opened;
}

errors::Status WaitForPostgres(const ctx::Context& c, const Config& config, const utils::RetryOptions& opts) {
  auto conn = ConnectWhenReady(c, config, opts);
  if (!conn) return errors::Fail(conn.error());
  return (*conn)->Close();
}

}  // namespace database
