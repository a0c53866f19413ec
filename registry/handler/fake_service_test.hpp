// A service for tests: forwards to an inner service when one is given, and lets a test
// replace single operations. Without an inner service every operation not replaced
// fails with failure (ErrNoService unless the test gives an error of some kind), so a
// test that reaches the service unexpectedly sees a clear error.
#pragma once

#include "registry/service/service.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace handler::testing {

// The error every non-replaced operation returns when there is no inner service and the test has
// not set failure; its text names the situation.
inline const errors::Error ErrNoService = errors::New("no service in this test");

// Each override follows one order: a replacement function set by the test wins, then the fixed
// failure when there is no inner service, then forwarding to the inner one. Only approve, reject,
// redeploy, secretTemplate and serverByID can be replaced; the context is never passed to a
// replacement.
class OverlayService : public service::RegistryService {
 public:
  // A null inner service, the default, makes every operation that has no replacement return
  // failure.
  explicit OverlayService(std::shared_ptr<service::RegistryService> inner = nullptr) : inner_(std::move(inner)) {}

  using Action = std::function<errors::Status(const model::UUID&, std::string_view user, std::string_view comment)>;
  // Replace ApproveServer and RejectServer; each gets the id, the reviewer and the comment. An
  // empty function falls back to the inner service or to failure.
  Action approve, reject;
  // Replaces RedeployServer with the id and the deployer's name.
  std::function<errors::Status(const model::UUID&, std::string_view deployer)> redeploy;
  std::function<errors::Result<std::optional<vault::SecretTemplate>>(const model::UUID&)> secretTemplate;
  // A replacement may return an empty optional for an entry that is absent. The route test clears
  // this between cases so one case's replacement does not carry over.
  std::function<errors::Result<std::optional<model::Server>>(const model::UUID&)> serverByID;
  // Read at each call, so a test may change it between requests; the route test sets a kind-marked
  // error here to send each kind through every route.
  errors::Error failure = ErrNoService;

  // Cannot be replaced: with no inner service it always fails with failure.
  errors::Result<std::vector<gen::ApprovalHistory>> ApprovalHistory(const ctx::Context& c,
                                                                    const model::UUID& id) override {
    if (!inner_) return errors::Fail(failure);
    return inner_->ApprovalHistory(c, id);
  }
  // approve is checked before inner_, so a replacement overrides even a real inner service.
  errors::Status ApproveServer(const ctx::Context& c, const model::UUID& id, std::string_view reviewer,
                               std::string_view comment) override {
    if (approve) return approve(id, reviewer, comment);
    if (!inner_) return errors::Fail(failure);
    return inner_->ApproveServer(c, id, reviewer, comment);
  }
  errors::Status CreateApprovalHistory(const ctx::Context& c, const model::ApprovalHistory& a) override {
    if (!inner_) return errors::Fail(failure);
    return inner_->CreateApprovalHistory(c, a);
  }
  errors::Status CreateSecretTemplate(const ctx::Context& c, const model::UUID& id,
                                      const vault::SecretTemplate& t) override {
    if (!inner_) return errors::Fail(failure);
    return inner_->CreateSecretTemplate(c, id, t);
  }
  errors::Result<model::Server> CreateServer(const ctx::Context& c, const model::Server& s) override {
    if (!inner_) return errors::Fail(failure);
    return inner_->CreateServer(c, s);
  }
  errors::Status DeleteSecretTemplate(const ctx::Context& c, const model::UUID& id) override {
    if (!inner_) return errors::Fail(failure);
    return inner_->DeleteSecretTemplate(c, id);
  }
  errors::Status DeleteServer(const ctx::Context& c, const model::UUID& id) override {
    if (!inner_) return errors::Fail(failure);
    return inner_->DeleteServer(c, id);
  }
  errors::Result<std::vector<std::string>> DistinctGroups(const ctx::Context& c) override {
    if (!inner_) return errors::Fail(failure);
    return inner_->DistinctGroups(c);
  }
  errors::Result<service::ServerPage> ListServers(const ctx::Context& c, int64_t offset, int64_t limit,
                                                  std::string_view query) override {
    if (!inner_) return errors::Fail(failure);
    return inner_->ListServers(c, offset, limit, query);
  }
  errors::Status RedeployServer(const ctx::Context& c, const model::UUID& id, std::string_view deployer) override {
    if (redeploy) return redeploy(id, deployer);
    if (!inner_) return errors::Fail(failure);
    return inner_->RedeployServer(c, id, deployer);
  }
  errors::Status RejectServer(const ctx::Context& c, const model::UUID& id, std::string_view reviewer,
                              std::string_view comment) override {
    if (reject) return reject(id, reviewer, comment);
    if (!inner_) return errors::Fail(failure);
    return inner_->RejectServer(c, id, reviewer, comment);
  }
  errors::Result<std::optional<vault::SecretTemplate>> SecretTemplate(const ctx::Context& c,
                                                                      const model::UUID& id) override {
    if (secretTemplate) return secretTemplate(id);
    if (!inner_) return errors::Fail(failure);
    return inner_->SecretTemplate(c, id);
  }
  // When set, the entry read succeeds while a later UpdateServer, with no inner service, still
  // fails with failure; that is how a test makes a change fail after a good read.
  errors::Result<std::optional<model::Server>> ServerByID(const ctx::Context& c, const model::UUID& id) override {
    if (serverByID) return serverByID(id);
    if (!inner_) return errors::Fail(failure);
    return inner_->ServerByID(c, id);
  }
  errors::Result<std::optional<model::Server>> ServerByName(const ctx::Context& c, std::string_view name) override {
    if (!inner_) return errors::Fail(failure);
    return inner_->ServerByName(c, name);
  }
  errors::Status UpdateServer(const ctx::Context& c, const model::Server& s) override {
    if (!inner_) return errors::Fail(failure);
    return inner_->UpdateServer(c, s);
  }

 private:
  // May be null; shared with the test that built it.
  std::shared_ptr<service::RegistryService> inner_;
};

}  // namespace handler::testing
