// The review workflow: approve, reject, redeploy, and the approval history.
//
// The status change is the decision; the history row is best effort. Each operation runs
// in one transaction that first locks the entry's row, so that an entry's changes and
// their outbox rows commit in order; the announcement is written in that transaction and
// sent by the relay after the call has returned, so a slow or unreachable bus never holds
// up the reviewer's request and never loses the announcement.
#include "registry/service/registry_service.hpp"

namespace service {

gen::CreateApprovalHistoryParams registryService::historyParams(const model::UUID& serverID, std::string status,
                                                                std::string_view comment, std::string_view reviewer) {
  gen::CreateApprovalHistoryParams params;
  params.ServerID = serverID;
  params.Status = gen::Status(std::move(status));
  params.Comments = gen::NullText::NonEmpty(std::string(comment));
  params.Reviewer = std::string(reviewer);
  params.CreatedAt = text::Time::Now();
  return params;
}

errors::Status registryService::ApproveServer(const ctx::Context& c, const model::UUID& serverID,
                                              std::string_view reviewerID, std::string_view comment) {
  if (!pool_) return errors::Fail(errors::New("failed to approve server: no database pool"));
  // The decision, its history row and its announcement commit together, or not at all;
  // every statement, the read-back included, runs on the transaction's one connection.
  auto tx = pool_->Begin(c);
  if (!tx) return errors::Fail(errors::Errorf("failed to approve server: {}", storeError(tx.error())));
  rollbackGuard rollback{*tx, c};
  auto q = queries_->WithTx(*tx);

  auto unreadable = [&](const errors::Error& err) {
    log_.Error("Failed to get server data for event", {logger::Err(err)});
    return errors::Fail(errors::Errorf("failed to get server data for event: {}", err));
  };
  // An unknown entry, or one deleted meanwhile, is left alone: nothing is written.
  if (auto st = lockServer(c, q, serverID); !st) return unreadable(st.error());
  if (auto st = q.UpdateServerStatus(c, {.ID = serverID, .Status = gen::StatusApproved}); !st) {
    return errors::Fail(errors::Errorf("failed to approve server: {}", storeError(st.error())));
  }
  // The history row is best effort: a failed insert must not undo the decision.
  if (auto sp = tx->Exec(c, "SAVEPOINT approval_history"); !sp) {
    return errors::Fail(errors::Errorf("failed to approve server: {}", storeError(sp.error())));
  }
  if (auto row = q.CreateApprovalHistory(c, historyParams(serverID, "approved", comment, reviewerID)); !row) {
    log_.Error("Failed to create approval history", {logger::Err(row.error())});
    if (auto back = tx->Exec(c, "ROLLBACK TO SAVEPOINT approval_history"); !back) {
      return errors::Fail(errors::Errorf("failed to approve server: {}", storeError(back.error())));
    }
  }

  // Read back after the status change: the announcement carries the new updated_at.
  auto server = serverByID(c, q, serverID);
  if (server && !*server) server = errors::Fail(WithKind(ErrorKind::NotFound, database::ErrNoRows));
  if (!server) return unreadable(server.error());

  std::optional<int64_t> eventID;
  if (relay_) {
    auto message = events_.serverApprovedMessage(**server, reviewerID);
    if (!message) return errors::Fail(errors::Errorf("failed to approve server: {}", message.error()));
    auto id = enqueueEvent(c, *tx, serverID, *message);
    if (!id) return errors::Fail(errors::Errorf("failed to approve server: {}", storeError(id.error())));
    eventID = *id;
  }
  if (auto st = tx->Commit(c); !st) {
    return errors::Fail(errors::Errorf("failed to approve server: {}", storeError(st.error())));
  }
  if (eventID) relay_->Wake();

  log_.Info("Server approved",
            {logger::String("server_id", serverID.String()), logger::String("reviewer", reviewerID)});
  return {};
}

errors::Status registryService::RejectServer(const ctx::Context& c, const model::UUID& serverID,
                                             std::string_view reviewerID, std::string_view comment) {
  if (!pool_) return errors::Fail(errors::New("failed to reject server: no database pool"));
  auto tx = pool_->Begin(c);
  if (!tx) return errors::Fail(errors::Errorf("failed to reject server: {}", storeError(tx.error())));
  rollbackGuard rollback{*tx, c};
  auto q = queries_->WithTx(*tx);

  // The entry's lock orders this decision's history among the entry's other changes. An
  // unknown entry is not a failure here: the status statement changes nothing, and the
  // history row is written for the id as given.
  if (auto locked = q.LockServer(c, serverID); !locked && !errors::Is(locked.error(), database::ErrNoRows)) {
    return errors::Fail(errors::Errorf("failed to reject server: {}", storeError(locked.error())));
  }
  if (auto st = q.UpdateServerStatus(c, {.ID = serverID, .Status = gen::StatusRejected}); !st) {
    return errors::Fail(errors::Errorf("failed to reject server: {}", storeError(st.error())));
  }
  if (auto sp = tx->Exec(c, "SAVEPOINT approval_history"); !sp) {
    return errors::Fail(errors::Errorf("failed to reject server: {}", storeError(sp.error())));
  }
  if (auto row = q.CreateApprovalHistory(c, historyParams(serverID, "rejected", comment, reviewerID)); !row) {
    log_.Error("Failed to create approval history", {logger::Err(row.error())});
    if (auto back = tx->Exec(c, "ROLLBACK TO SAVEPOINT approval_history"); !back) {
      return errors::Fail(errors::Errorf("failed to reject server: {}", storeError(back.error())));
    }
  }
  if (auto st = tx->Commit(c); !st) {
    return errors::Fail(errors::Errorf("failed to reject server: {}", storeError(st.error())));
  }
  log_.Info("Server rejected",
            {logger::String("server_id", serverID.String()), logger::String("reviewer", reviewerID)});
  return {};
}

errors::Status registryService::RedeployServer(const ctx::Context& c, const model::UUID& serverID,
                                               std::string_view deployerID) {
  if (!pool_) return errors::Fail(errors::New("failed to redeploy server: no database pool"));
  auto tx = pool_->Begin(c);
  if (!tx) return errors::Fail(errors::Errorf("failed to redeploy server: {}", storeError(tx.error())));
  rollbackGuard rollback{*tx, c};
  auto q = queries_->WithTx(*tx);

  // Under the entry's lock: a deletion committed first makes this an unknown id; one that
  // comes later waits for this commit, so its announcement follows this one.
  auto server = [&]() -> errors::Result<std::optional<model::Server>> {
    if (auto st = lockServer(c, q, serverID); !st) return errors::Fail(st.error());
    return serverByID(c, q, serverID);
  }();
  if (server && !*server) server = errors::Fail(WithKind(ErrorKind::NotFound, database::ErrNoRows));
  if (!server) return errors::Fail(errors::Errorf("failed to get server: {}", server.error()));
  const model::Server& entry = **server;
  if (entry.Status != gen::StatusApproved.String()) {
    return errors::Fail(WithKind(ErrorKind::Conflict,
                                 errors::Errorf("can only redeploy approved servers, current status: {}", entry.Status)));
  }

  if (relay_) {
    // A redeploy changes nothing in the catalogue: the outbox row is the whole change.
    auto message = events_.serverRedeployMessage(entry, deployerID);
    if (!message) return errors::Fail(errors::Errorf("failed to redeploy server: {}", message.error()));
    auto id = enqueueEvent(c, *tx, serverID, *message);
    if (!id) return errors::Fail(errors::Errorf("failed to redeploy server: {}", storeError(id.error())));
  }
  if (auto st = tx->Commit(c); !st) {
    return errors::Fail(errors::Errorf("failed to redeploy server: {}", storeError(st.error())));
  }
  if (relay_) relay_->Wake();

  log_.Info("Server redeploy triggered",
            {logger::String("server_id", entry.ID.String()), logger::String("server_name", entry.Name),
             logger::String("deployer", deployerID)});
  return {};
}

errors::Status registryService::CreateApprovalHistory(const ctx::Context& c, const model::ApprovalHistory& approval) {
  // The record's own ID, entity type and time are not used: the row is new and made now.
  auto row = queries_->CreateApprovalHistory(
      c, historyParams(approval.EntityID, approval.Status, approval.Comment, approval.Reviewer));
  if (!row) {
    log_.Error("failed to create approval history", {logger::Err(row.error())});
    return errors::Fail(storeError(row.error()));
  }
  return {};
}

errors::Result<std::vector<gen::ApprovalHistory>> registryService::ApprovalHistory(const ctx::Context& c,
                                                                                   const model::UUID& serverID) {
  auto rows = queries_->ApprovalHistory(c, serverID);
  if (!rows) {
    log_.Error("failed to get approval history", {logger::Err(rows.error())});
    return errors::Fail(storeError(rows.error()));
  }
  return std::move(*rows);
}

}  // namespace service
