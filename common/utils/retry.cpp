#include "common/utils/retry.hpp"

#include "common/text/text.hpp"

#include <optional>

namespace utils {

errors::Status RetryWithBackoff(const ctx::Context& c, std::string_view name, const Check& check,
                                const RetryOptions& opts) {
  if (!check) return errors::Fail(errors::Errorf("{}: no readiness check given", name));
  Clock& clock = opts.clock != nullptr ? *opts.clock : RealClock();

  const TimePoint start = clock.Now();
  auto [retryCtx, cancelRetry] =
      clock.WithDeadline(c, start + std::chrono::duration_cast<ctx::Clock::duration>(opts.MaxElapsed));
  ctx::ScopedCancel releaseRetry(cancelRetry);

  auto elapsed = [&] {
    return text::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now() - start));
  };
  auto exhausted = [&](const errors::Error& last) {
    return errors::Fail(errors::Errorf("{} not available after {} (last error: {})", name, elapsed(), last));
  };

  std::chrono::nanoseconds delay = opts.InitialDelay;
  std::optional<errors::Error> lastErr;
  while (!retryCtx.Done()) {
    errors::Status result;
    {
      auto [attemptCtx, cancelAttempt] = clock.WithDeadline(
          retryCtx, clock.Now() + std::chrono::duration_cast<ctx::Clock::duration>(opts.AttemptTimeout));
      ctx::ScopedCancel releaseAttempt(cancelAttempt);
      result = check(attemptCtx);
    }
    if (result) return {};
    lastErr = result.error();

    delay = std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(delay.count()) * 2.0));
    if (delay > opts.MaxDelay) delay = opts.MaxDelay;
    if (clock.WaitUntil(retryCtx, clock.Now() + std::chrono::duration_cast<ctx::Clock::duration>(delay))) {
      return exhausted(*lastErr);
    }
  }
  if (lastErr) return exhausted(*lastErr);
  return errors::Fail(errors::Errorf("{} not available after {}", name, elapsed()));
}

}  // namespace utils
