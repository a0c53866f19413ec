// A check that PostgreSQL answers, on a session of its own outside the serving pool.
//
// Readiness asks whether the database is up, not whether the pool has a connection to
// spare: with every pooled connection held by requests waiting on a lock, a check through
// the pool would wait its whole timeout and report an outage, and every instance would
// turn unready at the same moment. The probe keeps one session, opened on first use and
// again after a failure, and sends it an empty statement; a server that does not answer
// before the caller's context ends costs the session (Conn's cancellation), never a wait.
//
// One more PostgreSQL connection per instance. Safe for concurrent use (calls take turns).
#pragma once

#include "common/ctx/ctx.hpp"
#include "common/errors/errors.hpp"
#include "registry/database/conn.hpp"

#include <memory>
#include <mutex>

namespace database {

class Probe {
 public:
  explicit Probe(ConnConfig cfg) : cfg_(std::move(cfg)) {}

  // Success when the server answers before c ends.
  errors::Status Check(const ctx::Context& c);

 private:
  const ConnConfig cfg_;
  std::mutex mu_;  // guards conn_; held across the check (callers are plain threads)
  std::unique_ptr<Conn> conn_;
};

}  // namespace database
