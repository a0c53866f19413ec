// Retries with exponential back-off, the one home of the back-off policy:
//   RetryWithBackoff: a bounded readiness loop that probes a dependency until it answers
//     and gives up after a fixed total time with an error naming the dependency;
//   RunWithRetry: an operation retried a fixed number of times while its errors say so,
//     with jittered waits (the message bus's stream operations).
// Both wait on a Clock, so that tests run them on a FakeClock without waiting.
#pragma once

#include "common/ctx/ctx.hpp"
#include "common/errors/errors.hpp"
#include "common/utils/clock.hpp"

#include <chrono>
#include <functional>
#include <string_view>

namespace utils {

// A draw from [0, 1). Must be safe to call from several threads.
using RandomSource = std::function<double()>;

// The process-wide pseudo-random source (thread-safe).
double DefaultRandom();

// The wait before retry n (0-based): Initial × Multiplier^n, capped at Max, then moved by
// up to ±Jitter of itself (r is the random draw; 0.5 moves nothing), truncated to whole
// nanoseconds. A negative n counts as 0.
struct Backoff {
  std::chrono::nanoseconds Initial{0};
  std::chrono::nanoseconds Max{0};
  double Multiplier = 2.0;
  double Jitter = 0.0;  // 0.1: ±10 %

  std::chrono::nanoseconds Delay(int n, double r = 0.5) const;
};

// ---- readiness ----

// A probe: success means the dependency is ready. It gets a context that ends at the
// attempt's deadline.
using Check = std::function<errors::Status(const ctx::Context&)>;

struct RetryOptions {
  std::chrono::nanoseconds MaxElapsed = std::chrono::minutes(3);      // the whole budget
  std::chrono::nanoseconds AttemptTimeout = std::chrono::seconds(10);  // one probe at most
  // The delay starts here and doubles before each wait (so the first wait is twice this),
  // up to MaxDelay.
  std::chrono::nanoseconds InitialDelay = std::chrono::seconds(1);
  std::chrono::nanoseconds MaxDelay = std::chrono::seconds(30);
  Clock* clock = nullptr;  // null: RealClock()
};

// "permanent failure": marks a probe's error as one that waiting cannot cure (a server
// certificate that fails verification), so that the wait ends at once.
extern const errors::Error ErrPermanent;
// err with the mark: the same text, err and ErrPermanent both in its chain.
errors::Error Permanent(const errors::Error& err);

// Runs check at once and then after waits of 2s, 4s, 8s, 16s, 30s, 30s ... until it
// succeeds, a probe fails with a Permanent error, or the budget (or c) ends. Fails with
// "<name> not available after <elapsed> (last error: <probe error>)", or "<name> not
// available after <elapsed>" when no probe ran.
errors::Status RetryWithBackoff(const ctx::Context& c, std::string_view name, const Check& check,
                                const RetryOptions& opts = {});

// ---- retried operations ----

// "retry attempts exhausted"
extern const errors::Error ErrRetryExhausted;

struct RetryPolicy {
  int MaxRetries = 0;  // retries after the first attempt
  std::chrono::nanoseconds InitialBackoff{0};
  std::chrono::nanoseconds MaxBackoff{0};
  double BackoffMultiplier = 1.0;
  std::function<bool(const errors::Error&)> ShouldRetry;  // empty: never retry
};

// The policy's Backoff with ±10 % jitter.
Backoff BackoffOf(const RetryPolicy& policy);

// BackoffOf(policy).Delay(attempt, draw), the draw from random (DefaultRandom when empty).
std::chrono::nanoseconds CalculateBackoff(int attempt, const RetryPolicy& policy, const RandomSource& random = {});

// Test seams for the waits and the jitter; empty members take RealClock() and DefaultRandom.
struct RetryHooks {
  RandomSource Random;
  Clock* clock = nullptr;
};

using Operation = std::function<errors::Status(const ctx::Context&)>;

// Runs operation up to MaxRetries + 1 times. Returns success, the first error that is not
// to be retried (unchanged), "<ErrRetryExhausted>: <last error>", or, when c ends during a
// wait, "operation cancelled during retry: <context error>".
errors::Status RunWithRetry(const ctx::Context& c, const Operation& operation, const RetryPolicy& policy,
                            const RetryHooks& hooks = {});

}  // namespace utils
