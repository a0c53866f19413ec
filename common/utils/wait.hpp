// Start-up waits for the registry's dependencies: each probes with a real connection
// attempt under RetryWithBackoff and leaves nothing open behind it.
#pragma once

#include "common/ctx/ctx.hpp"
#include "common/errors/errors.hpp"
#include "common/messaging/config.hpp"
#include "common/utils/retry.hpp"
#include "registry/database/config.hpp"

namespace utils {

// "PostgreSQL": opens a database::Connection (connection string, pool, ping) and closes it.
errors::Status WaitForPostgres(const ctx::Context& c, const database::Config& config, const RetryOptions& opts = {});

// "Redis": messaging::NewClient (connect, AUTH, SELECT, PING) and closes it.
errors::Status WaitForRedis(const ctx::Context& c, const messaging::RedisConfig& config, const RetryOptions& opts = {});

}  // namespace utils
