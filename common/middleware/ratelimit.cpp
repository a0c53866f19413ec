/*
 * Limits request rates per client with token buckets, one bucket per client IP, and answers 429
 * with a JSON body once a client's bucket is empty. TokenBucket keeps the count up to date lazily:
 * each call first brings the count forward to the time it is given, then takes or gives back
 * tokens under the bucket's own mutex. RateLimiter owns the map from client IP to bucket behind a
 * shared mutex. Middleware looks up the bucket and calls Allow, and on refusal reserves and then
 * cancels a token, which reads the wait without spending anything. The returned handler holds a
 * shared_ptr to the limiter.
 */
#include "common/middleware/ratelimit.hpp"

#include "common/json/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace middleware {

// ---- TokenBucket ----

TokenBucket::TokenBucket(double limit, int burst, Clock::time_point now)
    : limit_(limit), burst_(burst), tokens_(static_cast<double>(burst)), last_(now), lastEvent_(now) {}

// Converts a token count to the time it takes to refill at limit_ tokens a second. For example,
// 0.75 tokens at limit 1 is 7.5e8 ns. A rate of zero or less, or a result too large for int64
// nanoseconds, gives InfDuration.
std::chrono::nanoseconds TokenBucket::durationFromTokens(double tokens) const {
  if (limit_ <= 0) return InfDuration;
  double ns = tokens / limit_ * 1e9;
  if (ns >= static_cast<double>(std::numeric_limits<int64_t>::max())) return InfDuration;
  return std::chrono::nanoseconds(static_cast<int64_t>(ns));
}

double TokenBucket::tokensFromDuration(std::chrono::nanoseconds d) const {
  if (limit_ <= 0) return 0;
  return static_cast<double>(d.count()) / 1e9 * limit_;
}

// Taking the earlier of last_ and now means a clock that steps back adds no tokens and takes none
// away. The cap means idle time never stores more than burst_ tokens.
double TokenBucket::advance(Clock::time_point now) const {
  Clock::time_point last = std::min(last_, now);
  double tokens = tokens_ + tokensFromDuration(now - last);
  return std::min(tokens, static_cast<double>(burst_));
}

TokenBucket::Reservation TokenBucket::reserve(Clock::time_point now, int n, std::chrono::nanoseconds maxWait) {
  std::lock_guard lock(mu_);
  // The count may go negative. With an empty bucket at limit 1, reserving 1 token 250 ms later
  // gives 0.25 - 1 = -0.75, which is a wait of 750 ms.
  double tokens = advance(now) - n;
  std::chrono::nanoseconds wait{0};
  if (tokens < 0) wait = durationFromTokens(-tokens);
  Reservation r;
  // A request for more than burst_ tokens can never be met. A failed reservation returns before
  // any state changes, so Allow (maxWait 0) leaves the bucket untouched when it refuses.
  r.ok = n <= burst_ && wait <= maxWait;
  r.wait = wait;
  if (!r.ok) return r;
  r.tokens = n;
  r.timeToAct = wait == InfDuration ? Clock::time_point::max() : now + wait;
  last_ = now;
  tokens_ = tokens;
  // Cancel needs lastEvent_ to tell how many tokens later reservations have already counted on.
  lastEvent_ = r.timeToAct;
  return r;
}

bool TokenBucket::Allow(Clock::time_point now) { return reserve(now, 1, std::chrono::nanoseconds{0}).ok; }

TokenBucket::Reservation TokenBucket::Reserve(Clock::time_point now) { return reserve(now, 1, InfDuration); }

void TokenBucket::Cancel(const Reservation& r, Clock::time_point now) {
  // Nothing is given back for a failed or empty reservation, or for one already due before now.
  if (!r.ok || r.tokens == 0 || r.timeToAct < now) return;
  std::lock_guard lock(mu_);
  // Tokens reserved by later reservations (lastEvent_ beyond this one) stay taken.
  double restore = r.tokens - tokensFromDuration(lastEvent_ - r.timeToAct);
  if (restore <= 0) return;
  double tokens = std::min(advance(now) + restore, static_cast<double>(burst_));
  last_ = now;
  tokens_ = tokens;
  // Only the latest reservation moves lastEvent_ back by its own duration, and never to a time
  // before now.
  if (r.timeToAct == lastEvent_) {
    auto back = durationFromTokens(static_cast<double>(r.tokens));
    if (back != InfDuration && r.timeToAct - back >= now) lastEvent_ = r.timeToAct - back;
  }
}

double TokenBucket::Tokens(Clock::time_point now) const {
  std::lock_guard lock(mu_);
  return advance(now);
}

// ---- RateLimiter ----

RateLimiter::RateLimiter(double limit, int burst, std::unordered_set<std::string> skip, size_t maxIPs,
                         logger::Logger log, utils::Clock* clock)
    : limit_(limit),
      burst_(burst),
      logger_(std::move(log)),
      skipMap_(std::move(skip)),
      maxIPs_(maxIPs),
      clock_(clock != nullptr ? clock : &utils::RealClock()) {}

// A shared lock serves known clients. Creating a bucket needs the exclusive lock, so the lookup is
// done again under it.
std::shared_ptr<TokenBucket> RateLimiter::getLimiter(const std::string& key) {
  {
    std::shared_lock lock(mu_);
    if (auto it = limiters_.find(key); it != limiters_.end()) return it->second;
  }
  std::unique_lock lock(mu_);
  // Another request of the same client may have made it meanwhile.
  if (auto it = limiters_.find(key); it != limiters_.end()) return it->second;
  // The whole map is dropped, not the oldest entry. Buckets already handed to requests in flight
  // stay alive through their shared_ptr.
  if (limiters_.size() >= maxIPs_) {
    limiters_ = {};
    logger_.Warn("Rate limiter map cleared due to size limit", {logger::Int("max_ips", static_cast<int64_t>(maxIPs_))});
  }
  auto bucket = std::make_shared<TokenBucket>(limit_, burst_, clock_->Now());
  limiters_.emplace(key, bucket);
  return bucket;
}

std::string RateLimiter::calculateRetryAfter(TokenBucket& limiter) {
  auto now = clock_->Now();
  auto r = limiter.Reserve(now);
  // A reservation is not ok only when burst < 1; that case and a rate of zero or less both report
  // the largest wait.
  auto wait = r.ok ? r.wait : TokenBucket::InfDuration;
  limiter.Cancel(r, now);
  // "{:.0f}" rounds halves to even, so 0.5 s prints "0" and 2.5 s prints "2".
  return fmt::format("{:.0f}", static_cast<double>(wait.count()) / 1e9);
}

size_t RateLimiter::Size() const {
  std::shared_lock lock(mu_);
  return limiters_.size();
}

http::Handler RateLimiter::Middleware() {
  return [self = shared_from_this()](http::Exchange& x) {
    // Skipped paths return before getLimiter, so they never add a client to the table.
    if (self->skipMap_.contains(x.Path())) {
      x.Next();
      return;
    }
    const std::string key = x.ClientIP();
    auto bucket = self->getLimiter(key);
    if (bucket->Allow(self->clock_->Now())) {
      x.Next();
      return;
    }
    self->logger_.Warn("Rate limit exceeded", {logger::String("client_ip", key), logger::String("path", x.Path())});
    json::Writer w;
    w.BeginObject();
    w.Key("error").String("rate limit exceeded");
    w.Key("retry_after").String(self->calculateRetryAfter(*bucket));
    w.Key("success").Bool(false);
    w.EndObject();
    x.AbortWithStatusJSON(429, w.str());
  };
}

const std::unordered_set<std::string>& DefaultRateLimitSkipPaths() {
  static const std::unordered_set<std::string> paths{"/health", "/ready"};
  return paths;
}

std::shared_ptr<RateLimiter> NewRateLimiter(const RateLimiterConfig& config, logger::Logger log,
                                            utils::Clock* clock) {
  // Zero means unset. Negative values pass through unchanged; a negative rate gives a bucket that
  // never refills.
  int perMinute = config.RequestsPerMinute == 0 ? 60 : config.RequestsPerMinute;
  int burst = config.BurstSize == 0 ? 15 : config.BurstSize;
  std::unordered_set<std::string> skip(config.SkipPaths.begin(), config.SkipPaths.end());
  // Any non-empty SkipPaths replaces the defaults entirely.
  if (config.SkipPaths.empty()) skip = DefaultRateLimitSkipPaths();
  return std::make_shared<RateLimiter>(perMinute / 60.0, burst, std::move(skip), DefaultMaxIPs, std::move(log),
                                       clock);
}

}  // namespace middleware
