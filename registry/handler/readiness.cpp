#include "registry/handler/readiness.hpp"

#include <algorithm>

namespace handler {

namespace {

constexpr size_t kMaxReason = 200;

}  // namespace

Readiness::Readiness(std::vector<Dependency> deps, logger::Logger log, Options opts)
    : deps_(std::move(deps)),
      log_(std::move(log)),
      opts_(opts),
      failing_(deps_.size(), false),
      stopCtx_(ctx::Context::Background()) {
  std::tie(stopCtx_, stop_) = ctx::WithCancel(ctx::Context::Background());
}

Readiness::~Readiness() { Stop(); }

std::string Readiness::ShortReason(std::string_view error) {
  std::string_view s = error.substr(0, error.find_first_of("\r\n"));
  if (s.size() > kMaxReason) {
    size_t cut = kMaxReason;
    // Not inside a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    s = s.substr(0, cut);
  }
  return std::string(s);
}

void Readiness::Start() {
  std::lock_guard lk(threadMu_);
  if (started_) return;
  started_ = true;
  // So that the first probe after start-up already has an answer of its own.
  round();
  thread_ = std::thread([this] { loop(); });
}

void Readiness::Stop() {
  if (stop_) stop_();
  std::lock_guard lk(threadMu_);
  if (thread_.joinable()) thread_.join();
}

Readiness::State Readiness::Current() const {
  std::lock_guard lk(mu_);
  return state_;
}

void Readiness::round() {
  State next{true, {}};
  for (size_t i = 0; i < deps_.size(); ++i) {
    const auto& d = deps_[i];
    errors::Status st;
    {
      auto [c, cancel] =
          ctx::WithTimeout(stopCtx_, std::chrono::duration_cast<ctx::Clock::duration>(opts_.Timeout));
      ctx::ScopedCancel release(cancel);
      st = d.Check ? d.Check(c) : errors::Status{};
    }
    // A check cut short by Stop says nothing about the dependency.
    if (stopCtx_.Done()) return;
    if (st) {
      if (failing_[i]) log_.Info("Readiness check passed again", {logger::String("dependency", d.Name)});
      failing_[i] = false;
      continue;
    }
    if (!failing_[i]) {
      log_.Warn("Readiness check failed", {logger::String("dependency", d.Name), logger::Err(st.error())});
    }
    failing_[i] = true;
    next.Ready = false;
    if (!next.Reason.empty()) next.Reason += "; ";
    next.Reason += d.Name + " unavailable: " + ShortReason(st.error().message());
  }
  std::lock_guard lk(mu_);
  state_ = std::move(next);
}

void Readiness::loop() {
  const auto period = std::chrono::duration_cast<ctx::Clock::duration>(opts_.Period);
  auto started = ctx::Clock::now();
  for (;;) {
    // One round per period at most, counted from the starts of rounds; a round that took
    // longer than the period is followed at once by the next.
    if (stopCtx_.WaitUntil(std::max(started + period, ctx::Clock::now()))) return;
    started = ctx::Clock::now();
    round();
  }
}

}  // namespace handler
