// The registry service: the one place where the catalogue's rules live. The HTTP
// endpoints call it through RegistryService; it converts between model records and
// database rows, validates new entries, soft-deletes in a transaction, attaches secret
// templates on reads and announces changes on the event bus.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/ctx/ctx.hpp"
#include "common/errors/errors.hpp"
#include "common/logger/logger.hpp"
#include "common/vault/vault.hpp"
#include "registry/database/gen/queries.hpp"
#include "registry/database/pool.hpp"
#include "registry/model/model.hpp"
#include "registry/model/uuid.hpp"
#include "registry/service/kind.hpp"
#include "registry/service/relay.hpp"

namespace messaging {
class MessageBus;
}

namespace service {

// The checks CreateServer runs before storing an entry, in this order.
extern const errors::Error ErrServerNameEmpty;        // "server name cannot be empty"
extern const errors::Error ErrServerNameTooLong;      // "server name too long" (above 255 bytes)
extern const errors::Error ErrProtocolVersionEmpty;   // "protocol version cannot be empty"
extern const errors::Error ErrProtocolVersionFormat;  // "invalid protocol version format"

// One page of ListServers. Count is the number of entries on this page, not the number
// of all matching entries.
struct ServerPage {
  std::vector<model::Server> Servers;
  int64_t Count = 0;
};

// Every operation takes the request's cancellation context first and runs its
// statements with it. A failed operation returns no record, and its error says its kind
// (KindOf, kind.hpp): a missing live entry or template is NotFound whichever operation
// met it, a failure of the store has the kind the store's error gives it, and the
// service's own refusals are named below.
class RegistryService {
 public:
  virtual ~RegistryService() = default;

  // Review workflow.
  virtual errors::Result<std::vector<gen::ApprovalHistory>> ApprovalHistory(const ctx::Context& c,
                                                                            const model::UUID& serverID) = 0;
  virtual errors::Status ApproveServer(const ctx::Context& c, const model::UUID& serverID, std::string_view reviewerID,
                                       std::string_view comment) = 0;
  virtual errors::Status CreateApprovalHistory(const ctx::Context& c, const model::ApprovalHistory& approval) = 0;

  // Stores a secret template for an entry, replacing one of the same name.
  virtual errors::Status CreateSecretTemplate(const ctx::Context& c, const model::UUID& serverID,
                                              const vault::SecretTemplate& tmpl) = 0;
  // Validates and stores a new entry, or overwrites the live entry of the same name. A
  // refused check (ErrServerNameEmpty and the others above) is Invalid.
  virtual errors::Result<model::Server> CreateServer(const ctx::Context& c, const model::Server& req) = 0;
  // Removes every secret template of an entry.
  virtual errors::Status DeleteSecretTemplate(const ctx::Context& c, const model::UUID& serverID) = 0;
  // Soft-deletes a live entry and announces the deletion.
  virtual errors::Status DeleteServer(const ctx::Context& c, const model::UUID& id) = 0;
  // The group names of the live entries, distinct and sorted; never absent.
  virtual errors::Result<std::vector<std::string>> DistinctGroups(const ctx::Context& c) = 0;
  // Live entries matching query (empty: all), by name, skipping offset, at most limit.
  virtual errors::Result<ServerPage> ListServers(const ctx::Context& c, int64_t offset, int64_t limit,
                                                 std::string_view query) = 0;

  // Review workflow. Redeploying an entry that is not approved is a Conflict.
  virtual errors::Status RedeployServer(const ctx::Context& c, const model::UUID& serverID,
                                        std::string_view deployerID) = 0;
  virtual errors::Status RejectServer(const ctx::Context& c, const model::UUID& serverID, std::string_view reviewerID,
                                      std::string_view comment) = 0;

  // The entry's first template by name. Absent only if an implementation has nothing
  // to report and no error; a missing template is reported as a NotFound error.
  virtual errors::Result<std::optional<vault::SecretTemplate>> SecretTemplate(const ctx::Context& c,
                                                                              const model::UUID& serverID) = 0;
  // The live entry, with its secret template when it requires secrets.
  virtual errors::Result<std::optional<model::Server>> ServerByID(const ctx::Context& c, const model::UUID& id) = 0;
  // One live entry whose name contains name in any letter case (no template attached).
  virtual errors::Result<std::optional<model::Server>> ServerByName(const ctx::Context& c, std::string_view name) = 0;
  // Overwrites the described columns of a live entry; no validation.
  virtual errors::Status UpdateServer(const ctx::Context& c, const model::Server& server) = 0;
};

// The service over the shared query set and pool. bus may be null while no event bus is
// configured: nothing is then announced. Approvals, redeploys and deletions write their
// announcement to the outbox in the change's transaction; relay sends it. Give the
// application's relay so that it can be stopped at shutdown before the bus closes; without
// one the service makes and starts its own.
std::shared_ptr<RegistryService> NewRegistryService(std::shared_ptr<gen::Queries> queries,
                                                    std::shared_ptr<database::Pool> pool,
                                                    std::shared_ptr<messaging::MessageBus> bus, logger::Logger log,
                                                    std::shared_ptr<OutboxRelay> relay = nullptr);

}  // namespace service
