// The catalogue operations: create, read, list, update, soft delete and groups.
#include "registry/service/registry_service.hpp"

#include <algorithm>

namespace service {

namespace {

// The longest a deletion waits for its announcement to reach the stream before answering;
// the outbox sends it later when this runs out.
constexpr auto kDeletedEventWait = std::chrono::seconds(5);

// Keeps the low 32 bits, as the statement's integer parameters take them.
int32_t low32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

}  // namespace

// Builds the service. When no relay is passed and a bus is set, the constructor creates a relay
// and starts it, if NewOutboxRelay returns one.
std::shared_ptr<RegistryService> NewRegistryService(std::shared_ptr<gen::Queries> queries,
                                                    std::shared_ptr<database::Pool> pool,
                                                    std::shared_ptr<messaging::MessageBus> bus, logger::Logger log,
                                                    std::shared_ptr<OutboxRelay> relay) {
  return std::make_shared<registryService>(std::move(queries), std::move(pool), std::move(bus), std::move(log),
                                           std::move(relay));
}

errors::Result<model::Server> registryService::CreateServer(const ctx::Context& c, const model::Server& req) {
  // A validation failure is marked Invalid here, not through storeError, so its kind never depends
  // on the store's error values.
  if (auto st = validateServer(req); !st) return errors::Fail(WithKind(ErrorKind::Invalid, st.error()));
  auto row = queries_->CreateServer(c, createServerParams(req));
  if (!row) {
    log_.Error("failed to create server", {logger::Err(row.error())});
    // The store's failure keeps its text and gets the kind storeKind gives it. For example,
    // SQLSTATE 23505 becomes Conflict.
    return errors::Fail(storeError(row.error()));
  }
  // serverFromRow fails when the package column does not decode. That error gets no mark here, so
  // KindOf reports Internal unless it already carries one.
  return serverFromRow(*row);
}

errors::Result<std::optional<model::Server>> registryService::ServerByID(const ctx::Context& c, const model::UUID& id) {
  return serverByID(c, *queries_, id);
}

// Shared by ServerByID and DeleteServer. Given a transaction's statements, both the read and the
// template lookup run inside that transaction, behind any row lock it holds.
errors::Result<std::optional<model::Server>> registryService::serverByID(const ctx::Context& c, const gen::Queries& q,
                                                                         const model::UUID& id) {
  auto row = q.Server(c, id);
  // A no-rows error from the store is marked NotFound by storeError.
  if (!row) {
    log_.Error("failed to get server", {logger::Err(row.error())});
    return errors::Fail(storeError(row.error()));
  }
  auto server = serverFromRow(*row);
  if (!server) return errors::Fail(server.error());
  // This runs after decoding. A template that cannot be read is only logged, and the entry is
  // still returned without it.
  attachSecretTemplate(c, q, *server);
  return std::optional<model::Server>(std::move(*server));
}

errors::Status registryService::lockServer(const ctx::Context& c, const gen::Queries& q, const model::UUID& id) {
  // Only success matters: the locked row's value is dropped. A failure is logged under the same
  // message as a failed read.
  if (auto locked = q.LockServer(c, id); !locked) {
    log_.Error("failed to get server", {logger::Err(locked.error())});
    return errors::Fail(storeError(locked.error()));
  }
  return {};
}

errors::Result<std::optional<model::Server>> registryService::ServerByName(const ctx::Context& c,
                                                                           std::string_view name) {
  // The name is wrapped as a JSON string through gen::Any, the form the statement's parameter
  // takes.
  auto row = queries_->ServerByName(c, gen::Any(boost::json::string(name)));
  if (!row) {
    log_.Error("failed to get server", {logger::Err(row.error())});
    return errors::Fail(storeError(row.error()));
  }
  auto server = serverFromRow(*row);
  if (!server) return errors::Fail(server.error());
  // Unlike ServerByID, no secret template is attached here.
  return std::optional<model::Server>(std::move(*server));
}

errors::Result<ServerPage> registryService::ListServers(const ctx::Context& c, int64_t offset, int64_t limit,
                                                        std::string_view query) {
  gen::ListServersParams params;
  // low32 keeps the low bits without clamping. A limit of 2^32 + 1 becomes 1, and 2^31 becomes
  // -2147483648.
  params.Limit = low32(limit);
  params.Offset = low32(offset);
  params.Query = gen::Any(boost::json::string(query));
  auto rows = queries_->ListServers(c, params);
  if (!rows) {
    log_.Error("failed to list servers", {logger::Err(rows.error())});
    return errors::Fail(errors::Errorf("failed to list  servers: {}", storeError(rows.error())));
  }
  ServerPage page;
  page.Servers.reserve(rows->size());
  for (const auto& row : *rows) {
    // ExternalID stays unset for listed entries, since withExternalID is false.
    auto server = serverFromRow(row, /*withExternalID=*/false);
    if (!server) return errors::Fail(server.error());
    // Each entry that requires secrets costs one more template read through the pool's statements.
    attachSecretTemplate(c, *queries_, *server);
    page.Servers.push_back(std::move(*server));
  }
  // Count is the number of entries on this page, not a total across pages.
  page.Count = static_cast<int64_t>(page.Servers.size());
  return page;
}

errors::Status registryService::UpdateServer(const ctx::Context& c, const model::Server& server) {
  auto row = queries_->UpdateServer(c, updateServerParams(server));
  // No lock, transaction or event is involved. The store failure is marked and then wrapped, and
  // KindOf still finds the mark through the wrap.
  if (!row) return errors::Fail(errors::Errorf("failed to update server: {}", storeError(row.error())));
  return {};
}

errors::Status registryService::DeleteServer(const ctx::Context& c, const model::UUID& id) {
  // Without a pool no transaction can begin. This error carries no mark, so KindOf reads it as
  // Internal.
  if (!pool_) {
    auto err = errors::New("no database pool to begin a transaction on");
    log_.Error("error while starting transaction", {logger::Err(err)});
    return errors::Fail(err);
  }
  auto tx = pool_->Begin(c);
  if (!tx) {
    log_.Error("error while starting transaction", {logger::Err(tx.error())});
    return errors::Fail(storeError(tx.error()));
  }
  // Declared before every later return, so each failure path rolls the transaction back. After
  // Commit it does nothing.
  rollbackGuard rollback{*tx, c};
  // Every read and write below goes through q, so all of them run in this transaction.
  auto q = queries_->WithTx(*tx);

  // The entry is read under its row lock, so that the announcement names what was deleted
  // and a change racing this one commits wholly before or after it.
  auto gone = [&](const errors::Error& err) {
    log_.Error("error while getting server for deletion", {logger::Err(err)});
    return errors::Fail(errors::Errorf("failed to get server for deletion: {}", err));
  };
  if (auto st = lockServer(c, q, id); !st) return gone(st.error());
  auto server = serverByID(c, q, id);
  // An empty optional becomes a NotFound-marked no-rows error, so a missing entry takes the same
  // failure path as a failed read.
  if (server && !*server) server = errors::Fail(WithKind(ErrorKind::NotFound, database::ErrNoRows));
  if (!server) return gone(server.error());

  // n is the number of rows the delete changed.
  auto n = q.DeleteServer(c, id);
  if (!n) {
    log_.Error("error while deleting server", {logger::Err(n.error())});
    return errors::Fail(errors::Errorf("failed to delete  server: {}", storeError(n.error())));
  }
  // Not reached while the lock is held; a second delete is answered as an unknown id is.
  if (*n == 0) return gone(storeError(database::ErrNoRows));

  const model::Server& deleted = **server;
  std::optional<int64_t> eventID;
  // With no relay, nothing is written to the outbox and the deletion commits without an
  // announcement.
  if (relay_) {
    auto message = events_.serverDeletedMessage(deleted);
    if (!message) return errors::Fail(message.error());
    // The event row is written in the same transaction as the delete, so both commit together or
    // neither does.
    auto row = enqueueEvent(c, *tx, id, *message);
    if (!row) {
      log_.Error("error while storing the server deleted event", {logger::Err(row.error())});
      return errors::Fail(errors::Errorf("failed to delete  server: {}", storeError(row.error())));
    }
    // The row's id is what WaitSent later compares against the relay's sent range.
    eventID = *row;
  }
  // After Commit the deletion stands, even if the wait below fails.
  if (auto st = tx->Commit(c); !st) {
    log_.Error("error while committing transaction", {logger::Err(st.error())});
    return errors::Fail(storeError(st.error()));
  }

  // The caller waits for the announcement's first attempt, so that with the bus up the
  // deletion is on its stream before it is answered; the outbox row covers a failure.
  if (eventID) {
    // The wait ends at the earlier of the caller's deadline and kDeletedEventWait.
    auto [wc, cancel] = ctx::WithTimeout(c, kDeletedEventWait);
    ctx::ScopedCancel guard(cancel);
    // A failed or timed-out wait is only logged. The deletion has committed, and the unsent outbox
    // row remains for later relay rounds.
    if (auto st = relay_->WaitSent(wc, *eventID); !st) {
      log_.Warn("failed to publish server deleted event",
                {logger::String("server_id", deleted.ID.String()), logger::String("server_name", deleted.Name),
                 logger::Err(st.error())});
    }
  }
  return {};
}

errors::Result<std::vector<std::string>> registryService::DistinctGroups(const ctx::Context& c) {
  auto values = queries_->Groups(c);
  if (!values) {
    log_.Error("failed to fetch groups", {logger::Err(values.error())});
    return errors::Fail(errors::Errorf("failed to fetch groups: {}", storeError(values.error())));
  }
  std::vector<std::string> groups;
  groups.reserve(values->size());
  for (const auto& v : *values) {
    // Values that are not JSON strings, such as nulls, are skipped.
    if (v.is_string()) groups.emplace_back(v.get_string());
  }
  // std::sort orders the groups by byte comparison of the strings.
  std::sort(groups.begin(), groups.end());
  return groups;
}

void registryService::attachSecretTemplate(const ctx::Context& c, const gen::Queries& q, model::Server& server) {
  // Entries that do not require secrets never trigger a template read.
  if (!server.RequiresSecrets) return;
  auto tmpl = secretTemplate(c, q, server.ID);
  if (!tmpl) {
    log_.Warn("failed to get secret templates for server",
              {logger::String("server_id", server.ID.String()), logger::Err(tmpl.error())});
    return;
  }
  server.SecretTemplate = std::move(*tmpl);
}

}  // namespace service
