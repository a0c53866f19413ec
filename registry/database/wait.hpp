// The start-up wait for PostgreSQL: probes with a real connection attempt under
// utils::RetryWithBackoff and leaves nothing open behind it.
#pragma once

#include "common/ctx/ctx.hpp"
#include "common/errors/errors.hpp"
#include "common/utils/retry.hpp"
#include "registry/database/config.hpp"

namespace database {

// "PostgreSQL": opens a database::Connection (connection string, pool, ping) and closes it.
// A server certificate that fails verification (ErrCertificateRejected) ends the wait at
// once instead of being retried.
errors::Status WaitForPostgres(const ctx::Context& c, const Config& config, const utils::RetryOptions& opts = {});

}  // namespace database
