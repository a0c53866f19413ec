/*
 * Implements both retry loops and the Backoff arithmetic they share. RetryWithBackoff wraps the
 * caller's context in an overall budget deadline taken from the chosen Clock, and inside that
 * gives each probe its own shorter deadline. Each failed probe is followed by a doubling wait on
 * the same clock, until the budget or the caller ends the loop. RunWithRetry instead counts
 * attempts, asks the policy whether each error is worth retrying, and draws jittered waits through
 * CalculateBackoff.
 */
#include "common/utils/retry.hpp"

#include "common/text/text.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <random>

namespace utils {

using namespace std::chrono_literals;

const errors::Error ErrRetryExhausted = errors::New("retry attempts exhausted");
const errors::Error ErrPermanent = errors::New("permanent failure");

// The message text is unchanged, and both the original error and ErrPermanent go into the chain,
// so errors::Is finds either one.
errors::Error Permanent(const errors::Error& err) { return errors::Error::make(err.message(), {err, ErrPermanent}); }

double DefaultRandom() {
  // The generator is shared by every thread and mt19937_64 has no internal locking, so each draw
  // is serialised.
  static std::mutex mu;  // guards gen
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lk(mu);
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

std::chrono::nanoseconds Backoff::Delay(int n, double r) const {
  double b = static_cast<double>(Initial.count());
  // A negative n skips the loop and so behaves as 0. Stopping at infinity ends the multiplying
  // early, and the cap below brings the value back to Max. For example, 1s initial with multiplier
  // 2 and n = 3 gives 8s.
  for (int i = 0; i < n; ++i) {
    b *= Multiplier;
    if (std::isinf(b)) break;
  }
  double cap = static_cast<double>(Max.count());
  if (b > cap) b = cap;
  // An r of 0.5 leaves b unchanged, r = 0 adds Jitter*b, and r near 1 takes off almost Jitter*b.
  // With b = 10s and Jitter 0.1 the result lies between 9s and 11s.
  double jittered = b + (0.5 - r) * (2 * Jitter * b);
  // Truncation toward zero, kept within the range of the nanosecond count.
  constexpr double kMax = static_cast<double>(std::numeric_limits<int64_t>::max());
  // Casting NaN or an out-of-range double to int64 is undefined, so NaN maps to zero and the ends
  // are clamped.
  if (std::isnan(jittered)) return 0ns;
  if (jittered >= kMax) return std::chrono::nanoseconds(std::numeric_limits<int64_t>::max());
  if (jittered <= -kMax) return std::chrono::nanoseconds(std::numeric_limits<int64_t>::min());
  return std::chrono::nanoseconds(static_cast<int64_t>(std::trunc(jittered)));
}

errors::Status RetryWithBackoff(const ctx::Context& c, std::string_view name, const Check& check,
                                const RetryOptions& opts) {
  // An empty std::function cannot be called, so it is refused before any wait.
  if (!check) return errors::Fail(errors::Errorf("{}: no readiness check given", name));
  Clock& clock = opts.clock != nullptr ? *opts.clock : RealClock();
  // A fixed doubling with no jitter makes the wait sequence exact: 2s, 4s, 8s, 16s, then 30s with
  // the defaults.
  const Backoff backoff{opts.InitialDelay, opts.MaxDelay, 2.0, 0.0};

  const TimePoint start = clock.Now();
  // The budget is a context deadline, so both the probes and the waits see it end.
  auto [retryCtx, cancelRetry] =
      clock.WithDeadline(c, start + std::chrono::duration_cast<ctx::Clock::duration>(opts.MaxElapsed));
  // Releases the budget deadline on every return path.
  ctx::ScopedCancel releaseRetry(cancelRetry);

  auto elapsed = [&] {
    return text::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now() - start));
  };
  auto exhausted = [&](const errors::Error& last) {
    return errors::Fail(errors::Errorf("{} not available after {} (last error: {})", name, elapsed(), last));
  };

  std::optional<errors::Error> lastErr;
  // The wait count drives Delay(waits + 1), so with a 1s InitialDelay the waits are 2s, 4s, 8s,
  // 16s and then the 30s cap.
  for (int waits = 0; !retryCtx.Done(); ++waits) {
    errors::Status result;
    {
      // Derived from retryCtx, so the probe is also cut if the budget or the caller ends before
      // AttemptTimeout.
      auto [attemptCtx, cancelAttempt] = clock.WithDeadline(
          retryCtx, clock.Now() + std::chrono::duration_cast<ctx::Clock::duration>(opts.AttemptTimeout));
      // The inner scope cancels the attempt's context as soon as check returns, before any wait
      // starts.
      ctx::ScopedCancel releaseAttempt(cancelAttempt);
      result = check(attemptCtx);
    }
    if (result) return {};
    lastErr = result.error();
    // A Permanent error skips the wait and reports at once.
    if (errors::Is(*lastErr, ErrPermanent)) return exhausted(*lastErr);

    // The first wait is already one doubling past InitialDelay.
    auto delay = backoff.Delay(waits + 1);
    // True means retryCtx ended during the wait (budget spent or caller cancelled), so the last
    // probe error is reported.
    if (clock.WaitUntil(retryCtx, clock.Now() + std::chrono::duration_cast<ctx::Clock::duration>(delay))) {
      return exhausted(*lastErr);
    }
  }
  // Reached when retryCtx was already done at the loop check. Without any probe, the message has
  // no last error.
  if (lastErr) return exhausted(*lastErr);
  return errors::Fail(errors::Errorf("{} not available after {}", name, elapsed()));
}

Backoff BackoffOf(const RetryPolicy& policy) {
  return Backoff{policy.InitialBackoff, policy.MaxBackoff, policy.BackoffMultiplier, 0.1};
}

std::chrono::nanoseconds CalculateBackoff(int attempt, const RetryPolicy& policy, const RandomSource& random) {
  return BackoffOf(policy).Delay(attempt, random ? random() : DefaultRandom());
}

errors::Status RunWithRetry(const ctx::Context& c, const Operation& operation, const RetryPolicy& policy,
                            const RetryHooks& hooks) {
  Clock& clock = hooks.clock != nullptr ? *hooks.clock : RealClock();
  std::optional<errors::Error> last;
  for (int attempt = 0; attempt <= policy.MaxRetries; ++attempt) {
    if (attempt > 0) {
      // Using attempt - 1 makes the first retry wait InitialBackoff, give or take the jitter.
      auto wait = CalculateBackoff(attempt - 1, policy, hooks.Random);
      // A wait of zero or less skips the clock and only checks whether c has already ended.
      bool done = wait.count() <= 0
                      ? c.Done()
                      : clock.WaitUntil(c, clock.Now() + std::chrono::duration_cast<ctx::Clock::duration>(wait));
      if (done) {
        // The context error is preferred, with ErrCanceled used only if Err is empty.
        auto why = c.Err().value_or(ctx::ErrCanceled);
        return errors::Fail(errors::Errorf("operation cancelled during retry: {}", why));
      }
    }
    auto st = operation(c);
    if (st) return {};
    // An empty ShouldRetry means never retry, and the error is returned unchanged.
    if (!policy.ShouldRetry || !policy.ShouldRetry(st.error())) return st;
    last = st.error();
  }
  // A negative MaxRetries runs nothing: that is no success either.
  if (!last) return errors::Fail(ErrRetryExhausted);
  return errors::Fail(errors::Errorf("{}: {}", ErrRetryExhausted, *last));
}

}  // namespace utils
