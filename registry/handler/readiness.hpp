// Whether the registry can serve, for load balancers (GET /ready): each dependency's last
// check. A thread of its own runs the checks, one round at most every period (1s), so that
// the probe answers from memory: a burst of probes costs PostgreSQL and Redis nothing, and
// no probe waits on them, not even on a server that hangs.
//
//   auto ready = std::make_shared<handler::Readiness>(std::vector<handler::Readiness::Dependency>{
//       {"database", [pool](const ctx::Context& c) { return pool->Ping(c); }},
//       {"redis", [bus](const ctx::Context& c) { return bus->Health(c); }}}, log);
//   ready->Start();               // the first round runs before Start returns
//   auto now = ready->Current();  // {Ready, Reason}
//   ready->Stop();                // before the dependencies close
//
// A dependency that starts failing is logged once at warning level ("Readiness check
// failed", with "dependency" and "error"), and once at info level when it passes again
// ("Readiness check passed again").
#pragma once

#include "common/ctx/ctx.hpp"
#include "common/errors/errors.hpp"
#include "common/logger/logger.hpp"

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace handler {

class Readiness {
 public:
  struct Dependency {
    std::string Name;  // as the reason names it: "<Name> unavailable: <error>"
    // Success when the dependency answers; given a context that ends at the check's timeout.
    std::function<errors::Status(const ctx::Context&)> Check;
  };
  struct Options {
    // Between the starts of two rounds: the most checks any dependency sees per period,
    // and how stale an answer may be (plus a round's own time).
    std::chrono::nanoseconds Period = std::chrono::seconds(1);
    // One check at most, so that a hanging server shows as unavailable within about a
    // period and a timeout.
    std::chrono::nanoseconds Timeout = std::chrono::seconds(1);
  };
  struct State {
    bool Ready = false;
    // Empty when ready; otherwise "<name> unavailable: <first line of the error>" for each
    // failing dependency, joined by "; ".
    std::string Reason;
  };

  Readiness(std::vector<Dependency> deps, logger::Logger log, Options opts);
  Readiness(std::vector<Dependency> deps, logger::Logger log) : Readiness(std::move(deps), std::move(log), Options{}) {}
  ~Readiness();
  Readiness(const Readiness&) = delete;
  Readiness& operator=(const Readiness&) = delete;

  // Runs a first round, then starts the thread. A second call does nothing.
  void Start();
  // Ends the thread (a check in progress is cancelled) and waits for it. The last state
  // stays readable. Later calls do nothing.
  void Stop();
  // The last round's outcome; before the first round, not ready. Cheap, never waits on a
  // dependency: safe on an I/O thread.
  State Current() const;

  // How an error appears in a reason: its first line, at most 200 bytes.
  static std::string ShortReason(std::string_view error);

 private:
  void round();
  void loop();

  const std::vector<Dependency> deps_;
  const logger::Logger log_;
  const Options opts_;
  // Which dependencies failed their last check; only the checking thread (or Start,
  // before it exists) touches it.
  std::vector<bool> failing_;

  mutable std::mutex mu_;  // guards state_
  State state_{false, "readiness not checked yet"};

  ctx::Context stopCtx_;
  ctx::CancelFunc stop_;
  std::mutex threadMu_;  // guards thread_ and started_ (started once, joined once)
  std::thread thread_;
  bool started_ = false;
};

}  // namespace handler
