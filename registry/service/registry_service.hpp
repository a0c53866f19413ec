// The implementation of RegistryService and its helpers. Callers outside this module
// use service.hpp; this header is for the service's own sources and tests.
#pragma once

#include "registry/service/service.hpp"

namespace service {

// The first failing check decides: empty name, name above 255 bytes, empty protocol
// version, protocol version not 10 bytes long or not beginning with "20".
errors::Status validateServer(const model::Server& server);

// A stored row as a catalogue entry. Packages are never read back; the package column
// decodes as an object (empty when the column is empty or NULL, absent for JSON null),
// and anything else fails with the decoder's error. ExternalID is filled only when
// withExternalID is set.
errors::Result<model::Server> serverFromRow(const gen::Server& row, bool withExternalID = true);

// The insert parameters of a new entry: no packages, empty optional texts and zero
// times as NULL (SecretsRequiredFor always present), the package object as JSON ("{}"
// when absent).
gen::CreateServerParams createServerParams(const model::Server& server);

// The update parameters: as for create, plus the packages list as JSON ("[]" when
// absent). Status, creator and external ID are never written by an update.
gen::UpdateServerParams updateServerParams(const model::Server& server);

class registryService final : public RegistryService {
 public:
  registryService(std::shared_ptr<gen::Queries> queries, std::shared_ptr<database::Pool> pool,
                  std::shared_ptr<messaging::MessageBus> messageBus, logger::Logger log)
      : queries_(std::move(queries)),
        pool_(std::move(pool)),
        messageBus_(std::move(messageBus)),
        log_(std::move(log)) {}

  errors::Result<std::vector<gen::ApprovalHistory>> ApprovalHistory(const ctx::Context& c,
                                                                    const model::UUID& serverID) override;
  errors::Status ApproveServer(const ctx::Context& c, const model::UUID& serverID, std::string_view reviewerID,
                               std::string_view comment) override;
  errors::Status CreateApprovalHistory(const ctx::Context& c, const model::ApprovalHistory& approval) override;
  errors::Status CreateSecretTemplate(const ctx::Context& c, const model::UUID& serverID,
                                      const vault::SecretTemplate& tmpl) override;
  errors::Result<model::Server> CreateServer(const ctx::Context& c, const model::Server& req) override;
  errors::Status DeleteSecretTemplate(const ctx::Context& c, const model::UUID& serverID) override;
  errors::Status DeleteServer(const ctx::Context& c, const model::UUID& id) override;
  errors::Result<std::vector<std::string>> DistinctGroups(const ctx::Context& c) override;
  errors::Result<ServerPage> ListServers(const ctx::Context& c, int64_t offset, int64_t limit,
                                         std::string_view query) override;
  errors::Status RedeployServer(const ctx::Context& c, const model::UUID& serverID,
                                std::string_view deployerID) override;
  errors::Status RejectServer(const ctx::Context& c, const model::UUID& serverID, std::string_view reviewerID,
                              std::string_view comment) override;
  errors::Result<std::optional<vault::SecretTemplate>> SecretTemplate(const ctx::Context& c,
                                                                      const model::UUID& serverID) override;
  errors::Result<std::optional<model::Server>> ServerByID(const ctx::Context& c, const model::UUID& id) override;
  errors::Result<std::optional<model::Server>> ServerByName(const ctx::Context& c, std::string_view name) override;
  errors::Status UpdateServer(const ctx::Context& c, const model::Server& server) override;

 private:
  // Attaches the entry's secret template when it requires secrets; a template that
  // cannot be read only costs a warning.
  void attachSecretTemplate(const ctx::Context& c, model::Server& server);

  // Announces a completed soft delete on "registry.server.deleted". Runs on the calling
  // task with the request's context. Nothing is published until the event bus is wired
  // in; the caller already logs a failure and still reports the delete as done.
  errors::Status publishServerDeletedEvent(const ctx::Context& c, const model::Server& server);

  std::shared_ptr<gen::Queries> queries_;
  std::shared_ptr<database::Pool> pool_;               // begins the soft delete's transaction
  std::shared_ptr<messaging::MessageBus> messageBus_;  // change events; may be null
  logger::Logger log_;
};

}  // namespace service
