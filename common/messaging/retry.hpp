// The bus's retry policy for its stream operations, run by utils::RunWithRetry:
//
//   auto st = utils::RunWithRetry(ctx, [&](const ctx::Context& c) { return attempt(c); },
//                                 messaging::DefaultRetryPolicy());
#pragma once

#include "common/errors/errors.hpp"
#include "common/utils/retry.hpp"

namespace messaging {

// 3 retries, 500ms initial backoff, 30s cap, factor 2, DefaultShouldRetry.
utils::RetryPolicy DefaultRetryPolicy();

// Retries a bus Error record (the first in the chain) unless it is permanent; otherwise
// retries errors that are or wrap ErrConnectionFailed, ErrPublishFailed,
// ErrSubscribeFailed, ErrAcknowledgeFailed, ErrTimeout or ErrConsumerGroupFailed.
bool DefaultShouldRetry(const errors::Error& err);

}  // namespace messaging
