// The review workflow: approve, reject, redeploy, and the approval history.
//
// The status change is the decision; the history row and the announcement after it are
// best effort. Approval and redeploy announcements run on the executor after the call
// has returned, so a slow or unreachable bus never holds up the reviewer's request.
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
  // An ID without a live entry changes nothing here; the read-back below reports it.
  if (auto st = queries_->UpdateServerStatus(c, {.ID = serverID, .Status = gen::StatusApproved}); !st) {
    return errors::Fail(errors::Errorf("failed to approve server: {}", st.error()));
  }
  if (auto row = queries_->CreateApprovalHistory(c, historyParams(serverID, "approved", comment, reviewerID)); !row) {
    log_.Error("Failed to create approval history", {logger::Err(row.error())});
  }

  auto server = ServerByID(c, serverID);
  if (server && !*server) server = errors::Fail(database::ErrNoRows);
  if (!server) {
    log_.Error("Failed to get server data for event", {logger::Err(server.error())});
    return errors::Fail(errors::Errorf("failed to get server data for event: {}", server.error()));
  }

  if (executor_) {
    auto task = [events = events_, server = **server, reviewer = std::string(reviewerID)](const ctx::Context& tc) {
      if (auto st = events.publishServerApprovedEvent(tc, server, reviewer); !st) {
        events.log.Warn("Failed to publish server approved event", {logger::Err(st.error())});
      }
    };
    if (auto st = executor_->Submit(std::move(task)); !st) {
      log_.Warn("Failed to publish server approved event", {logger::Err(st.error())});
    }
  }

  log_.Info("Server approved",
            {logger::String("server_id", serverID.String()), logger::String("reviewer", reviewerID)});
  return {};
}

errors::Status registryService::RejectServer(const ctx::Context& c, const model::UUID& serverID,
                                             std::string_view reviewerID, std::string_view comment) {
  if (auto st = queries_->UpdateServerStatus(c, {.ID = serverID, .Status = gen::StatusRejected}); !st) {
    return errors::Fail(errors::Errorf("failed to reject server: {}", st.error()));
  }
  if (auto row = queries_->CreateApprovalHistory(c, historyParams(serverID, "rejected", comment, reviewerID)); !row) {
    log_.Error("Failed to create approval history", {logger::Err(row.error())});
  }
  log_.Info("Server rejected",
            {logger::String("server_id", serverID.String()), logger::String("reviewer", reviewerID)});
  return {};
}

errors::Status registryService::RedeployServer(const ctx::Context& c, const model::UUID& serverID,
                                               std::string_view deployerID) {
  auto server = ServerByID(c, serverID);
  if (server && !*server) server = errors::Fail(database::ErrNoRows);
  if (!server) return errors::Fail(errors::Errorf("failed to get server: {}", server.error()));
  const model::Server& entry = **server;
  if (entry.Status != gen::StatusApproved.String()) {
    return errors::Fail(errors::Errorf("can only redeploy approved servers, current status: {}", entry.Status));
  }

  if (executor_) {
    auto task = [events = events_, server = entry, deployer = std::string(deployerID)](const ctx::Context& tc) {
      if (auto st = events.publishServerRedeployEvent(tc, server, deployer); !st) {
        events.log.Warn("Failed to publish server redeploy event",
                        {logger::String("server_id", server.ID.String()), logger::Err(st.error())});
      }
    };
    if (auto st = executor_->Submit(std::move(task)); !st) {
      log_.Warn("Failed to publish server redeploy event",
                {logger::String("server_id", entry.ID.String()), logger::Err(st.error())});
    }
  }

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
    return errors::Fail(row.error());
  }
  return {};
}

errors::Result<std::vector<gen::ApprovalHistory>> registryService::ApprovalHistory(const ctx::Context& c,
                                                                                   const model::UUID& serverID) {
  auto rows = queries_->ApprovalHistory(c, serverID);
  if (!rows) {
    log_.Error("failed to get approval history", {logger::Err(rows.error())});
    return errors::Fail(rows.error());
  }
  return std::move(*rows);
}

}  // namespace service
