// The implementation of RegistryService and its helpers. Callers outside this module
// use service.hpp; this header is for the service's own sources and tests.
#pragma once

#include "common/messaging/events.hpp"
#include "common/messaging/message.hpp"
#include "registry/service/relay.hpp"
#include "registry/service/service.hpp"

namespace service {

// The kind of a failure of the store (the database layer or the request's context):
// no rows is NotFound, an integrity violation (SQLSTATE class 23) Conflict, a data
// exception (class 22) Invalid; a closed pool, a connection that could not be had in
// time or broke, a silent server, a connection-class or shutdown SQLSTATE and a passed
// deadline are Unavailable; anything else Internal.
ErrorKind storeKind(const errors::Error& err);

// err marked with storeKind(err).
errors::Error storeError(const errors::Error& err);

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

// The change-event record of an approved entry (redeploy false) or of a redeploy request
// (redeploy true). approvedAt is the time the record is built.
messaging::ServerUpdatedEvent serverUpdatedEvent(const model::Server& server, std::string approvedBy, bool redeploy,
                                                 text::Time approvedAt);
// The change-event record of a soft-deleted entry, deleted at deletedAt.
model::ServerDeletedEvent serverDeletedEvent(const model::Server& server, text::Time deletedAt);

// Builds the change-event messages and writes them to the outbox. A message carries its
// own id, topic and time: the relay appends its JSON form unchanged, on every attempt.
struct changeEvents {
  std::shared_ptr<messaging::MessageBus> bus;  // null: nothing is announced, nothing fails
  logger::Logger log;

  // {"server": <ServerUpdatedEvent>} on "registry.server.updated".
  errors::Result<messaging::Message> serverApprovedMessage(const model::Server& server,
                                                           std::string_view reviewerID) const;
  // The same with "redeploy": true and the deployer as "approved_by".
  errors::Result<messaging::Message> serverRedeployMessage(const model::Server& server,
                                                           std::string_view deployerID) const;
  // {"server": <ServerDeletedEvent>} on "registry.server.deleted".
  errors::Result<messaging::Message> serverDeletedMessage(const model::Server& server) const;
};

// Writes the message to the outbox through db (the change's transaction, which holds the
// entry's row lock), keyed by the entry it announces; the row's id.
errors::Result<int64_t> enqueueEvent(const ctx::Context& c, database::Executor& db, const model::UUID& entry,
                                     const messaging::Message& message);

// Rolls the transaction back on every way out of a scope; after a commit it does nothing.
struct rollbackGuard {
  database::Tx& tx;
  const ctx::Context& c;
  ~rollbackGuard() { (void)tx.Rollback(c); }
};

class registryService final : public RegistryService {
 public:
  registryService(std::shared_ptr<gen::Queries> queries, std::shared_ptr<database::Pool> pool,
                  std::shared_ptr<messaging::MessageBus> messageBus, logger::Logger log,
                  std::shared_ptr<OutboxRelay> relay)
      : queries_(std::move(queries)),
        pool_(std::move(pool)),
        log_(std::move(log)),
        events_{std::move(messageBus), log_},
        relay_(std::move(relay)) {
    if (!relay_ && events_.bus) {
      relay_ = NewOutboxRelay(pool_, events_.bus, log_);
      if (relay_) relay_->Start();
    }
  }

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
  // ServerByID over the given statements (the pool's, or a transaction's).
  errors::Result<std::optional<model::Server>> serverByID(const ctx::Context& c, const gen::Queries& q,
                                                          const model::UUID& id);

  // Takes the live entry's row lock in the transaction q runs on, before anything of the
  // change is written: one entry's changes, and so its outbox rows, then commit in the
  // order their ids were taken. An entry deleted meanwhile fails with the no-rows error
  // (logged as a failed read, as an unknown id is).
  errors::Status lockServer(const ctx::Context& c, const gen::Queries& q, const model::UUID& id);

  // Attaches the entry's secret template when it requires secrets, read through q; a
  // template that cannot be read only costs a warning.
  void attachSecretTemplate(const ctx::Context& c, const gen::Queries& q, model::Server& server);
  errors::Result<std::optional<vault::SecretTemplate>> secretTemplate(const ctx::Context& c, const gen::Queries& q,
                                                                      const model::UUID& serverID);

  // The history row of a decision: comments NULL when empty, created now in UTC.
  static gen::CreateApprovalHistoryParams historyParams(const model::UUID& serverID, std::string status,
                                                        std::string_view comment, std::string_view reviewer);

  std::shared_ptr<gen::Queries> queries_;
  std::shared_ptr<database::Pool> pool_;  // begins the soft delete's transaction
  logger::Logger log_;
  changeEvents events_;                      // the bus may be null
  // Sends the outbox's rows; null without a bus, and then nothing is written to the outbox.
  std::shared_ptr<OutboxRelay> relay_;
};

}  // namespace service
