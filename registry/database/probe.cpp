#include "registry/database/probe.hpp"

namespace database {

errors::Status Probe::Check(const ctx::Context& c) {
  std::lock_guard lk(mu_);
  if (conn_ == nullptr || !conn_->Healthy() || !conn_->StillOpen()) {
    conn_.reset();
    auto opened = Conn::Connect(c, cfg_);
    if (!opened) return errors::Fail(opened.error());
    conn_ = std::move(*opened);
  }
  auto st = conn_->Ping(c);
  if (!st) conn_.reset();
  return st;
}

}  // namespace database
