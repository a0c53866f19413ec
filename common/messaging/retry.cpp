#include "common/messaging/retry.hpp"

#include "common/messaging/errors.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <random>

namespace messaging {

using namespace std::chrono_literals;

bool DefaultShouldRetry(const errors::Error& err) {
  if (const auto* be = errors::As<Error>(err)) {
    return be->Type == ErrorTypeTemporary || be->Type == ErrorTypeConnection;
  }
  for (const auto* target : {&ErrConnectionFailed, &ErrPublishFailed, &ErrSubscribeFailed, &ErrAcknowledgeFailed,
                             &ErrTimeout, &ErrConsumerGroupFailed}) {
    if (errors::Is(err, *target)) return true;
  }
  return false;
}

RetryPolicy DefaultRetryPolicy() {
  return RetryPolicy{3, 500ms, 30s, 2.0, DefaultShouldRetry};
}

double DefaultRandom() {
  static std::mutex mu;  // guards gen
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lk(mu);
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

bool DefaultSleep(const ctx::Context& c, std::chrono::nanoseconds d) {
  if (d.count() <= 0) return c.Done();
  return c.Wait(std::chrono::duration_cast<ctx::Clock::duration>(d));
}

std::chrono::nanoseconds CalculateBackoff(int attempt, const RetryPolicy& policy) {
  return CalculateBackoff(attempt, policy, DefaultRandom);
}

std::chrono::nanoseconds CalculateBackoff(int attempt, const RetryPolicy& policy, const RandomSource& random) {
  double b = static_cast<double>(policy.InitialBackoff.count());
  for (int i = 0; i < attempt; ++i) {
    b *= policy.BackoffMultiplier;
    if (std::isinf(b)) break;
  }
  double cap = static_cast<double>(policy.MaxBackoff.count());
  if (b > cap) b = cap;
  double r = random ? random() : DefaultRandom();
  double jittered = b + (0.5 - r) * (0.2 * b);
  // Truncation toward zero, kept within the range of the nanosecond count.
  constexpr double kMax = static_cast<double>(std::numeric_limits<int64_t>::max());
  if (std::isnan(jittered)) return 0ns;
  if (jittered >= kMax) return std::chrono::nanoseconds(std::numeric_limits<int64_t>::max());
  if (jittered <= -kMax) return std::chrono::nanoseconds(std::numeric_limits<int64_t>::min());
  return std::chrono::nanoseconds(static_cast<int64_t>(std::trunc(jittered)));
}

errors::Status RunWithRetry(const ctx::Context& c, const Operation& operation, const RetryPolicy& policy,
                            const RetryHooks& hooks) {
  const Sleeper& sleep = hooks.Sleep ? hooks.Sleep : Sleeper(DefaultSleep);
  std::optional<errors::Error> last;
  for (int attempt = 0; attempt <= policy.MaxRetries; ++attempt) {
    if (attempt > 0) {
      auto wait = CalculateBackoff(attempt - 1, policy, hooks.Random);
      if (sleep(c, wait)) {
        auto why = c.Err().value_or(ctx::ErrCanceled);
        return errors::Fail(errors::Errorf("operation cancelled during retry: {}", why));
      }
    }
    auto st = operation(c);
    if (st) return {};
    if (!policy.ShouldRetry || !policy.ShouldRetry(st.error())) return st;
    last = st.error();
  }
  // A negative MaxRetries runs nothing: that is no success either.
  if (!last) return errors::Fail(ErrRetryExhausted);
  return errors::Fail(errors::Errorf("{}: {}", ErrRetryExhausted, *last));
}

}  // namespace messaging
