// The registry's change events, read by the platform's proxy and execution services.
//
// The updated stream carries payloads {"server": <ServerUpdatedEvent>}:
//   auto msg = messaging::NewMessage(messaging::TopicServerUpdated, messaging::ServerPayload<ServerUpdatedEvent>{ev});
#pragma once

#include "common/json/json.hpp"
#include "common/text/text.hpp"
#include "common/vault/vault.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace messaging {

inline constexpr char TopicServerUpdated[] = "registry.server.updated";
inline constexpr char TopicServerDeleted[] = "registry.server.deleted";

// An approved (or redeployed) catalogue entry, as the services that run servers need it.
// The members are written in this order.
struct ServerUpdatedEvent {
  std::string ServerID{};         // canonical UUID text
  std::string ServerName{};
  std::string Description{};
  std::string ProtocolVersion{};
  std::string VersionID{};        // not filled by the registry: always ""
  std::string Version{};
  std::string RegistryURL{};
  std::string Changelog{};
  std::optional<std::vector<std::string>> Groups{};  // absent is written as null
  bool IsKorvaneInstance = false;
  std::string RemoteURL{};
  bool RequiresSecrets = false;
  std::string SecretsRequiredFor{};
  std::map<std::string, json::Value> Config{};  // the entry's package object; left out when empty
  text::Time UpdatedAt{};
  std::string ApprovedBy{};  // the reviewer (approval) or the deployer (redeploy)
  text::Time ApprovedAt{};
  std::string CreatedBy{};
  bool Redeploy = false;  // left out when false
  std::optional<std::vector<std::string>> Adapters{};  // absent is written as null
  std::optional<vault::SecretTemplate> SecretTemplate{};

  static constexpr auto jsonFields() {
    using E = ServerUpdatedEvent;
    return std::make_tuple(json::Field("server_id", &E::ServerID), json::Field("server_name", &E::ServerName),
                           json::Field("description", &E::Description),
                           json::Field("protocol_version", &E::ProtocolVersion),
                           json::Field("version_id", &E::VersionID), json::Field("version", &E::Version),
                           json::Field("registry_url", &E::RegistryURL), json::Field("changelog", &E::Changelog),
                           json::Field("groups", &E::Groups),
                           json::Field("is_korvane_instance", &E::IsKorvaneInstance),
                           json::Field("remote_url", &E::RemoteURL),
                           json::Field("requires_secrets", &E::RequiresSecrets),
                           json::Field("secrets_required_for", &E::SecretsRequiredFor, json::OmitEmpty),
                           json::Field("config", &E::Config, json::OmitEmpty),
                           json::Field("updated_at", &E::UpdatedAt), json::Field("approved_by", &E::ApprovedBy),
                           json::Field("approved_at", &E::ApprovedAt), json::Field("created_by", &E::CreatedBy),
                           json::Field("redeploy", &E::Redeploy, json::OmitEmpty),
                           json::Field("adapters", &E::Adapters),
                           json::Field("secret_template", &E::SecretTemplate, json::OmitEmpty));
  }
};

// The envelope of a registry event payload: {"server": <event>}.
template <class T>
struct ServerPayload {
  T Server{};
  static constexpr auto jsonFields() { return std::make_tuple(json::Field("server", &ServerPayload::Server)); }
};

}  // namespace messaging
