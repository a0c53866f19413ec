// The start-up wait for PostgreSQL: probes with a real connection attempt under
// utils::RetryWithBackoff.
#pragma once

#include "common/ctx/ctx.hpp"
#include "common/errors/errors.hpp"
#include "common/utils/retry.hpp"
#include "registry/database/config.hpp"
#include "registry/database/postgres.hpp"

#include <memory>

namespace database {

// "PostgreSQL": opens a database::Connection (connection string, pool, ping) until one
// succeeds, and returns it, so that the wait's connection is the one the caller goes on
// with (each new session costs the server a process start and a password exchange). A
// server certificate that fails verification (ErrCertificateRejected) ends the wait at
// once instead of being retried.
errors::Result<std::shared_ptr<Connection>> ConnectWhenReady(const ctx::Context& c, const Config& config,
                                                             const utils::RetryOptions& opts = {});

// The same wait, leaving nothing open behind it.
errors::Status WaitForPostgres(const ctx::Context& c, const Config& config, const utils::RetryOptions& opts = {});

}  // namespace database
