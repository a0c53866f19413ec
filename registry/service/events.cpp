// The registry's change events: an entry approved or redeployed ("registry.server.updated")
// and an entry soft-deleted ("registry.server.deleted").
#include "common/messaging/bus.hpp"
#include "common/messaging/message.hpp"
#include "common/messaging/publisher.hpp"
#include "registry/service/registry_service.hpp"

namespace service {

namespace {

constexpr std::string_view kDeletedReason = "server_deleted";

// Stored lists cannot tell NULL from empty; both go out as null.
std::optional<std::vector<std::string>> listOrNull(const std::vector<std::string>& v) {
  if (v.empty()) return std::nullopt;
  return v;
}

std::map<std::string, json::Value> configOf(const model::FreeMap& package) {
  std::map<std::string, json::Value> out;
  if (const auto* obj = package.Get()) {
    for (const auto& member : *obj) out.emplace(std::string(member.key()), member.value());
  }
  return out;
}

// Takes the topic's publisher and appends the message. Publishers hold nothing that
// needs releasing, so a new one per event is fine.
errors::Status publish(const ctx::Context& c, messaging::MessageBus& bus, const std::string& topic,
                       const messaging::Message& message) {
  auto publisher = bus.Publisher(topic);
  if (!publisher) return errors::Fail(errors::New("no publisher for " + topic));
  return publisher->Publish(c, message);
}

}  // namespace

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
  ev.Groups = listOrNull(server.Groups);
  ev.IsKorvaneInstance = server.IsKorvaneInstance;
  ev.RemoteURL = server.RemoteURL;
  ev.RequiresSecrets = server.RequiresSecrets;
  ev.SecretsRequiredFor = server.SecretsRequiredFor;
  ev.Config = configOf(server.Package);
  ev.UpdatedAt = server.UpdatedAt;
  ev.ApprovedBy = std::move(approvedBy);
  ev.ApprovedAt = approvedAt;
  ev.CreatedBy = server.CreatedBy;
  ev.Redeploy = redeploy;
  ev.Adapters = listOrNull(server.Adapters);
  ev.SecretTemplate = server.SecretTemplate;
  return ev;
}

model::ServerDeletedEvent serverDeletedEvent(const model::Server& server, text::Time deletedAt) {
  return model::ServerDeletedEvent{.ServerID = server.ID.String(),
                                   .ServerName = server.Name,
                                   .Version = server.Version,
                                   .DeletedAt = deletedAt,
                                   .Reason = std::string(kDeletedReason)};
}

errors::Status changeEvents::publishServerApprovedEvent(const ctx::Context& c, const model::Server& server,
                                                        std::string_view reviewerID) const {
  if (!bus) return {};
  auto event = serverUpdatedEvent(server, std::string(reviewerID), false, text::Time::Now());
  auto message = messaging::NewMessage(messaging::TopicServerUpdated,
                                       messaging::ServerPayload<messaging::ServerUpdatedEvent>{std::move(event)});
  if (!message) {
    log.Error("Failed to create server approved message",
              {logger::String("server_name", server.Name), logger::Err(message.error())});
    return errors::Fail(message.error());
  }
  log.Info("Publishing server approved event",
           {logger::String("server_name", server.Name), logger::String("version", server.Version),
            logger::String("server_id", server.ID.String()), logger::String("approved_by", reviewerID),
            logger::String("remote_url", server.RemoteURL), logger::Raw("config", json::Marshal(server.Package))});
  return publish(c, *bus, messaging::TopicServerUpdated, *message);
}

errors::Status changeEvents::publishServerRedeployEvent(const ctx::Context& c, const model::Server& server,
                                                        std::string_view deployerID) const {
  if (!bus) return {};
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
  return publish(c, *bus, messaging::TopicServerUpdated, *message);
}

errors::Status changeEvents::publishServerDeletedEvent(const ctx::Context& c, const model::Server& server) const {
  if (!bus) return {};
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
  return publish(c, *bus, messaging::TopicServerDeleted, *message);
}

}  // namespace service
