// The start-up wait for Redis: probes with a real connection attempt under
// utils::RetryWithBackoff and leaves nothing open behind it.
#pragma once

#include "common/ctx/ctx.hpp"
#include "common/errors/errors.hpp"
#include "common/messaging/config.hpp"
#include "common/utils/retry.hpp"

namespace messaging {

// "Redis": NewClient (connect, TLS handshake, AUTH, SELECT, PING) and closes it. Gives up
// at once on an error that carries a CertificateError.
errors::Status WaitForRedis(const ctx::Context& c, const RedisConfig& config, utils::RetryOptions opts = {});

}  // namespace messaging
