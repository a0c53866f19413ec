// The registry's change events: an entry approved or redeployed ("registry.server.updated")
// and an entry soft-deleted ("registry.server.deleted"), built here and written to the
// outbox in the transaction of the change they announce.
#include "common/messaging/bus.hpp"
#include "common/messaging/message.hpp"
#include "registry/database/gen/outbox.hpp"
#include "registry/service/registry_service.hpp"

namespace service {

namespace {

// Sent as the reason of every deleted event.
constexpr std::string_view kDeletedReason = "server_deleted";

// Stored lists cannot tell NULL from empty; both go out as null.
std::optional<std::vector<std::string>> listOrNull(const std::vector<std::string>& v) {
  if (v.empty()) return std::nullopt;
  return v;
}

// Copies the top-level members of a present package object. An absent one gives an empty map, and
// the event then carries no config key.
std::map<std::string, json::Value> configOf(const model::FreeMap& package) {
  std::map<std::string, json::Value> out;
  if (const auto* obj = package.Get()) {
    for (const auto& member : *obj) out.emplace(std::string(member.key()), member.value());
  }
  return out;
}

}  // namespace

// Builds the record shared by approvals and redeploys. approvedBy holds the reviewer or the
// deployer, and redeploy tells the two apart. approvedAt comes from the caller; the message
// builders below pass the current time.
messaging::ServerUpdatedEvent serverUpdatedEvent(const model::Server& server, std::string approvedBy, bool redeploy,
                                                 text::Time approvedAt) {
  messaging::ServerUpdatedEvent ev;
  ev.ServerID = server.ID.String();
  ev.ServerName = server.Name;
  ev.Description = server.Description;
  ev.ProtocolVersion = server.ProtocolVersion;
  ev.Version = server.Version;
  ev.RegistryURL = server.RegistryURL;
  ev.Changelog = server.Changelog;
  // An empty Groups list goes out as null, not as an empty array.
  ev.Groups = listOrNull(server.Groups);
  ev.IsKorvaneInstance = server.IsKorvaneInstance;
  ev.RemoteURL = server.RemoteURL;
  ev.RequiresSecrets = server.RequiresSecrets;
  ev.SecretsRequiredFor = server.SecretsRequiredFor;
  ev.Config = configOf(server.Package);
  // UpdatedAt is the entry's own time, separate from ApprovedAt.
  ev.UpdatedAt = server.UpdatedAt;
  ev.ApprovedBy = std::move(approvedBy);
  ev.ApprovedAt = approvedAt;
  ev.CreatedBy = server.CreatedBy;
  ev.Redeploy = redeploy;
  ev.Adapters = listOrNull(server.Adapters);
  // Packages and ExternalID are not copied, so they never appear in the event.
  ev.SecretTemplate = server.SecretTemplate;
  return ev;
}

// Carries only identity, version, the given time and the fixed reason.
model::ServerDeletedEvent serverDeletedEvent(const model::Server& server, text::Time deletedAt) {
  return model::ServerDeletedEvent{.ServerID = server.ID.String(),
                                   .ServerName = server.Name,
                                   .Version = server.Version,
                                   .DeletedAt = deletedAt,
                                   .Reason = std::string(kDeletedReason)};
}

errors::Result<messaging::Message> changeEvents::serverApprovedMessage(const model::Server& server,
                                                                      std::string_view reviewerID) const {
  // false marks an approval; the reviewer ID becomes ApprovedBy and the time is taken now.
  auto event = serverUpdatedEvent(server, std::string(reviewerID), false, text::Time::Now());
  auto message = messaging::NewMessage(messaging::TopicServerUpdated,
                                       messaging::ServerPayload<messaging::ServerUpdatedEvent>{std::move(event)});
  // On failure the error is logged and returned as it is.
  if (!message) {
    log.Error("Failed to create server approved message",
              {logger::String("server_name", server.Name), logger::Err(message.error())});
    return errors::Fail(message.error());
  }
  // This method only builds and logs; sending the message, for instance through enqueueEvent, is
  // left to the caller.
  log.Info("Publishing server approved event",
           {logger::String("server_name", server.Name), logger::String("version", server.Version),
            logger::String("server_id", server.ID.String()), logger::String("approved_by", reviewerID),
            logger::String("remote_url", server.RemoteURL), logger::Raw("config", json::Marshal(server.Package))});
  return message;
}

errors::Result<messaging::Message> changeEvents::serverRedeployMessage(const model::Server& server,
                                                                      std::string_view deployerID) const {
  // Same as an approval, but with redeploy set and the deployer recorded as ApprovedBy; its log
  // line leaves out the config.
  auto event = serverUpdatedEvent(server, std::string(deployerID), true, text::Time::Now());
  auto message = messaging::NewMessage(messaging::TopicServerUpdated,
                                       messaging::ServerPayload<messaging::ServerUpdatedEvent>{std::move(event)});
  if (!message) {
    log.Error("Failed to create server redeploy message",
              {logger::String("server_name", server.Name), logger::Err(message.error())});
    return errors::Fail(message.error());
  }
  log.Info("Publishing server redeploy event",
           {logger::String("server_name", server.Name), logger::String("version", server.Version),
            logger::String("server_id", server.ID.String()), logger::String("deployed_by", deployerID),
            logger::String("remote_url", server.RemoteURL)});
  return message;
}

errors::Result<messaging::Message> changeEvents::serverDeletedMessage(const model::Server& server) const {
  // Goes to the deleted topic, stamped with the current time as deletedAt.
  auto message = messaging::NewMessage(
      messaging::TopicServerDeleted,
      messaging::ServerPayload<model::ServerDeletedEvent>{serverDeletedEvent(server, text::Time::Now())});
  if (!message) {
    log.Error("Failed to create server deleted message",
              {logger::String("server_name", server.Name), logger::Err(message.error())});
    return errors::Fail(message.error());
  }
  log.Info("Publishing server deleted event",
           {logger::String("server_name", server.Name), logger::String("version", server.Version),
            logger::String("server_id", server.ID.String())});
  return message;
}

// Marshals the message and writes one outbox row for the entry, with the topic, message ID and
// data, through db, so the row belongs to whatever transaction db runs.
errors::Result<int64_t> enqueueEvent(const ctx::Context& c, database::Executor& db, const model::UUID& entry,
                                     const messaging::Message& message) {
  auto data = message.Marshal();
  // A marshalling failure returns before anything is written.
  if (!data) return errors::Fail(data.error());
  return gen::EnqueueEvent(c, db, entry.String(), message.Topic, message.ID, *data);
}

}  // namespace service
