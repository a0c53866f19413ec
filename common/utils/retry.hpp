// A bounded readiness loop: probe a dependency until it answers, backing off between
// attempts, and give up after a fixed total time with an error naming the dependency.
#pragma once

#include "common/ctx/ctx.hpp"
#include "common/errors/errors.hpp"
#include "common/utils/clock.hpp"

#include <chrono>
#include <functional>
#include <string_view>

namespace utils {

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

// Runs check at once and then after waits of 2s, 4s, 8s, 16s, 30s, 30s ... until it
// succeeds or the budget (or c) ends. Fails with "<name> not available after <elapsed>
// (last error: <probe error>)", or "<name> not available after <elapsed>" when no probe ran.
errors::Status RetryWithBackoff(const ctx::Context& c, std::string_view name, const Check& check,
                                const RetryOptions& opts = {});

}  // namespace utils
