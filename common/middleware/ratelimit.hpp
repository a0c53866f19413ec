// Per-client rate limiting with token buckets.
//
//   auto limiter = middleware::NewRateLimiter(cfg.RateLimit, log);   // 60/min, burst 15 by default
//   router.Use(limiter->Middleware());
//
// A client is keyed by its IP address (http::Exchange::ClientIP). Over its rate it gets
// 429 {"error":"rate limit exceeded","retry_after":"1","success":false}. The table of
// clients is emptied whole when a new client arrives while it holds maxIPs entries, so
// its memory stays bounded without a sweeper.
#pragma once

#include "common/config/sections.hpp"
#include "common/http/exchange.hpp"
#include "common/logger/logger.hpp"
#include "common/utils/clock.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace middleware {

using RateLimiterConfig = common::config::RateLimiterConfig;

// A token bucket: at most burst tokens, refilled continuously at limit tokens a second
// from its last use. Safe for concurrent use. Times are passed in so that the arithmetic
// can be checked without waiting.
class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;
  // A wait longer than any real one: no refill (limit <= 0) or more than burst tokens.
  static constexpr std::chrono::nanoseconds InfDuration = std::chrono::nanoseconds::max();

  // A full bucket (burst tokens) as of now.
  TokenBucket(double limit, int burst, Clock::time_point now);

  // Takes one token if one is available at now.
  bool Allow(Clock::time_point now);

  // One token promised at a future time; the bucket may go below zero for it.
  struct Reservation {
    bool ok = false;
    int tokens = 0;
    Clock::time_point timeToAct{};
    std::chrono::nanoseconds wait{0};  // timeToAct - the time of reserving
  };
  // Reserves one token at now, allowing any wait (not ok only when burst < 1).
  Reservation Reserve(Clock::time_point now);
  // Gives a reservation's token back as far as no later reservation depends on it.
  void Cancel(const Reservation& r, Clock::time_point now);

  // The token count at now (for tests and diagnostics).
  double Tokens(Clock::time_point now) const;

 private:
  Reservation reserve(Clock::time_point now, int n, std::chrono::nanoseconds maxWait);
  double advance(Clock::time_point now) const;  // tokens at now; requires mu_
  std::chrono::nanoseconds durationFromTokens(double tokens) const;
  double tokensFromDuration(std::chrono::nanoseconds d) const;

  const double limit_;
  const int burst_;
  mutable std::mutex mu_;  // guards tokens_, last_, lastEvent_
  double tokens_;
  Clock::time_point last_;       // when tokens_ was last brought up to date
  Clock::time_point lastEvent_;  // latest time a reservation becomes due
};

class RateLimiter : public std::enable_shared_from_this<RateLimiter> {
 public:
  // clock: the time the buckets fill by; null: utils::RealClock().
  RateLimiter(double limit, int burst, std::unordered_set<std::string> skip, size_t maxIPs, logger::Logger log,
              utils::Clock* clock);

  // The request handler for the router's chain; it keeps the limiter alive. The limiter
  // must be owned by a shared_ptr (as NewRateLimiter makes it).
  http::Handler Middleware();

  // The client's bucket, made (full) when the client is new.
  std::shared_ptr<TokenBucket> getLimiter(const std::string& key);
  // The wait until the bucket's next token, in whole seconds ("%.0f": "1", "0").
  std::string calculateRetryAfter(TokenBucket& limiter);

  double Limit() const { return limit_; }
  int Burst() const { return burst_; }
  size_t MaxIPs() const { return maxIPs_; }
  const std::unordered_set<std::string>& SkipPaths() const { return skipMap_; }
  // Clients tracked now.
  size_t Size() const;

 private:
  std::unordered_map<std::string, std::shared_ptr<TokenBucket>> limiters_;
  mutable std::shared_mutex mu_;  // guards limiters_ (the map, not the buckets)
  const double limit_;
  const int burst_;
  const logger::Logger logger_;
  const std::unordered_set<std::string> skipMap_;
  const size_t maxIPs_;
  utils::Clock* const clock_;  // never null
};

// The paths an empty SkipPaths stands for: the liveness and readiness probes, which load
// balancers call often from few addresses and which answer from memory.
const std::unordered_set<std::string>& DefaultRateLimitSkipPaths();

// The limiter of a configuration: RequestsPerMinute 0 -> 60, BurstSize 0 -> 15, empty
// SkipPaths -> {"/health", "/ready"}; at most 1000 tracked clients. Enabled is not read here: the
// caller decides whether to install the limiter. clock defaults to the real one.
std::shared_ptr<RateLimiter> NewRateLimiter(const RateLimiterConfig& config, logger::Logger log,
                                            utils::Clock* clock = nullptr);

// The number of clients after which the table is emptied.
inline constexpr size_t DefaultMaxIPs = 1000;

}  // namespace middleware
