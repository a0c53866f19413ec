// Retries with exponential backoff and ±10 % jitter around the bus's stream operations.
//
//   auto st = messaging::RunWithRetry(ctx, [&](const ctx::Context& c) { return attempt(c); },
//                                     messaging::DefaultRetryPolicy());
#pragma once

#include "common/ctx/ctx.hpp"
#include "common/errors/errors.hpp"

#include <chrono>
#include <functional>

namespace messaging {

struct RetryPolicy {
  int MaxRetries = 0;  // retries after the first attempt
  std::chrono::nanoseconds InitialBackoff{0};
  std::chrono::nanoseconds MaxBackoff{0};
  double BackoffMultiplier = 1.0;
  std::function<bool(const errors::Error&)> ShouldRetry;  // empty: never retry
};

// 3 retries, 500ms initial backoff, 30s cap, factor 2, DefaultShouldRetry.
RetryPolicy DefaultRetryPolicy();

// Retries a bus Error record (the first in the chain) unless it is permanent; otherwise
// retries errors that are or wrap ErrConnectionFailed, ErrPublishFailed,
// ErrSubscribeFailed, ErrAcknowledgeFailed, ErrTimeout or ErrConsumerGroupFailed.
bool DefaultShouldRetry(const errors::Error& err);

// A draw from [0, 1). Must be safe to call from several threads.
using RandomSource = std::function<double()>;
// Waits d or until c is done; true when c is done.
using Sleeper = std::function<bool(const ctx::Context& c, std::chrono::nanoseconds d)>;

// The process-wide pseudo-random source (thread-safe) and the real sleeper.
double DefaultRandom();
bool DefaultSleep(const ctx::Context& c, std::chrono::nanoseconds d);

// Test seams for the waits and the jitter; empty members take the defaults above.
struct RetryHooks {
  RandomSource Random;
  Sleeper Sleep;
};

// InitialBackoff × BackoffMultiplier^attempt, capped at MaxBackoff, then b ± up to 10 %.
std::chrono::nanoseconds CalculateBackoff(int attempt, const RetryPolicy& policy);
std::chrono::nanoseconds CalculateBackoff(int attempt, const RetryPolicy& policy, const RandomSource& random);

using Operation = std::function<errors::Status(const ctx::Context&)>;

// Runs operation up to MaxRetries + 1 times. Returns success, the first error that is not
// to be retried (unchanged), "<ErrRetryExhausted>: <last error>", or, when c ends during a
// wait, "operation cancelled during retry: <context error>".
errors::Status RunWithRetry(const ctx::Context& c, const Operation& operation, const RetryPolicy& policy,
                            const RetryHooks& hooks = {});

}  // namespace messaging
