// The catalogue's records as callers see them: the server entry with its packages,
// paging metadata, field validation messages, review records and the deletion event.
// Each record declares its JSON form once in jsonFields(); json::Marshal and
// json::Unmarshal (common/json) do the rest.
#pragma once

#include "common/json/json.hpp"
#include "common/text/text.hpp"
#include "common/vault/vault.hpp"
#include "registry/model/freemap.hpp"
#include "registry/model/uuid.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace model {

// An argument for a package's runtime or for the package itself.
struct Argument {
  std::string Type{};  // "positional" or "named"
  std::string Name{};
  std::string Value{};
  std::string Description{};
  bool IsRequired = false;
  bool IsSecret = false;
  std::string Format{};  // "string", "number", "boolean" or "filepath"
  std::string Default{};
  std::vector<std::string> Choices{};
  FreeMap Variables{};

  static constexpr auto jsonFields() {
    return std::make_tuple(json::Field("type", &Argument::Type),
                           json::Field("name", &Argument::Name, json::OmitEmpty),
                           json::Field("value", &Argument::Value, json::OmitEmpty),
                           json::Field("description", &Argument::Description, json::OmitEmpty),
                           json::Field("is_required", &Argument::IsRequired, json::OmitEmpty),
                           json::Field("is_secret", &Argument::IsSecret, json::OmitEmpty),
                           json::Field("format", &Argument::Format, json::OmitEmpty),
                           json::Field("default", &Argument::Default, json::OmitEmpty),
                           json::Field("choices", &Argument::Choices, json::OmitEmpty),
                           json::Field("variables", &Argument::Variables, json::OmitEmpty));
  }
  friend bool operator==(const Argument&, const Argument&) = default;
};

// An environment variable a package reads.
struct KeyValueInput {
  std::string Name{};
  std::string Value{};
  std::string Description{};
  bool IsRequired = false;
  bool IsSecret = false;
  std::string Format{};
  FreeMap Variables{};

  static constexpr auto jsonFields() {
    return std::make_tuple(json::Field("name", &KeyValueInput::Name),
                           json::Field("value", &KeyValueInput::Value, json::OmitEmpty),
                           json::Field("description", &KeyValueInput::Description, json::OmitEmpty),
                           json::Field("is_required", &KeyValueInput::IsRequired, json::OmitEmpty),
                           json::Field("is_secret", &KeyValueInput::IsSecret, json::OmitEmpty),
                           json::Field("format", &KeyValueInput::Format, json::OmitEmpty),
                           json::Field("variables", &KeyValueInput::Variables, json::OmitEmpty));
  }
  friend bool operator==(const KeyValueInput&, const KeyValueInput&) = default;
};

// One installable package of a server.
struct Package {
  std::string RegistryType{};  // "npm", "pypi", "docker-hub", ...
  std::string RegistryBaseURL{};
  std::string Identifier{};
  std::string Version{};
  std::vector<Argument> RuntimeArguments{};
  std::vector<Argument> PackageArguments{};
  std::vector<KeyValueInput> EnvironmentVariables{};

  static constexpr auto jsonFields() {
    return std::make_tuple(json::Field("registry_type", &Package::RegistryType),
                           json::Field("registry_base_url", &Package::RegistryBaseURL, json::OmitEmpty),
                           json::Field("identifier", &Package::Identifier),
                           json::Field("version", &Package::Version),
                           json::Field("runtime_arguments", &Package::RuntimeArguments, json::OmitEmpty),
                           json::Field("package_arguments", &Package::PackageArguments, json::OmitEmpty),
                           json::Field("environment_variables", &Package::EnvironmentVariables, json::OmitEmpty));
  }
  friend bool operator==(const Package&, const Package&) = default;
};

// One failed field check: the member's JSON key and a message for the caller.
struct ValidationError {
  std::string Field{};
  std::string Message{};

  static constexpr auto jsonFields() {
    return std::make_tuple(json::Field("field", &ValidationError::Field),
                           json::Field("message", &ValidationError::Message));
  }
  friend bool operator==(const ValidationError&, const ValidationError&) = default;
};

// A catalogue entry.
struct Server {
  UUID ID{};  // assigned by the database on first store
  std::string Name{};
  std::string Description{};
  std::string Version{};
  std::string Status{};  // review status text; the database sets the initial value
  std::string RegistryURL{};
  std::string RegistrySource{};
  std::optional<std::vector<model::Package>> Packages{};  // absent is written as null
  text::Time CreatedAt{};
  text::Time UpdatedAt{};
  std::optional<text::Time> DeletedAt{};  // set by the soft delete
  bool IsKorvaneInstance = false;
  std::string RemoteURL{};
  bool RequiresSecrets = false;
  std::string SecretsRequiredFor{};
  std::string ProtocolVersion{};
  text::Time PublishedAt{};
  bool IsLatest = false;
  text::Time ReleaseDate{};
  FreeMap Package{};  // one package description as an arbitrary object
  std::string Changelog{};
  std::vector<std::string> Groups{};
  std::string CreatedBy{};
  std::optional<vault::SecretTemplate> SecretTemplate{};
  std::string ExternalID{};
  std::vector<std::string> Adapters{};

  // Longest name accepted, in bytes.
  static constexpr std::size_t kMaxNameBytes = 1024;
  // Field checks run on every create and update body; empty when the entry passes.
  // Name (present, at most kMaxNameBytes), then protocol version (present).
  std::vector<ValidationError> Validate() const;

  static constexpr auto jsonFields() {
    return std::make_tuple(json::Field("id", &Server::ID),
                           json::Field("name", &Server::Name),
                           json::Field("description", &Server::Description),
                           json::Field("version", &Server::Version),
                           json::Field("status", &Server::Status),
                           json::Field("registry_url", &Server::RegistryURL),
                           json::Field("registry_source", &Server::RegistrySource),
                           json::Field("packages", &Server::Packages),
                           json::Field("created_at", &Server::CreatedAt),
                           json::Field("updated_at", &Server::UpdatedAt),
                           json::Field("deleted_at", &Server::DeletedAt, json::OmitEmpty),
                           json::Field("is_korvane_instance", &Server::IsKorvaneInstance),
                           json::Field("remote_url", &Server::RemoteURL, json::OmitEmpty),
                           json::Field("requires_secrets", &Server::RequiresSecrets),
                           json::Field("secrets_required_for", &Server::SecretsRequiredFor, json::OmitEmpty),
                           json::Field("protocol_version", &Server::ProtocolVersion),
                           json::Field("published_at", &Server::PublishedAt),
                           json::Field("is_latest", &Server::IsLatest),
                           json::Field("release_date", &Server::ReleaseDate),
                           json::Field("package", &Server::Package),
                           json::Field("changelog", &Server::Changelog, json::OmitEmpty),
                           json::Field("groups", &Server::Groups, json::OmitEmpty),
                           json::Field("created_by", &Server::CreatedBy),
                           json::Field("secret_template", &Server::SecretTemplate, json::OmitEmpty),
                           json::Field("external_id", &Server::ExternalID, json::OmitEmpty),
                           json::Field("adapters", &Server::Adapters, json::OmitEmpty));
  }
  friend bool operator==(const Server&, const Server&) = default;
};

// Paging information of a list answer.
struct Metadata {
  int64_t Total = 0;
  int64_t Page = 0;
  int64_t Limit = 0;
  bool HasNext = false;

  static constexpr auto jsonFields() {
    return std::make_tuple(json::Field("total", &Metadata::Total), json::Field("page", &Metadata::Page),
                           json::Field("limit", &Metadata::Limit), json::Field("has_next", &Metadata::HasNext));
  }
  friend bool operator==(const Metadata&, const Metadata&) = default;
};

// One review decision as a caller hands it to the service.
struct ApprovalHistory {
  UUID ID{};
  UUID EntityID{};  // the reviewed entry
  std::string EntityType{};
  std::string Status{};  // the decision, such as "approved"
  std::string Comment{};
  std::string Reviewer{};
  text::Time CreatedAt{};

  static constexpr auto jsonFields() {
    return std::make_tuple(json::Field("id", &ApprovalHistory::ID),
                           json::Field("entity_id", &ApprovalHistory::EntityID),
                           json::Field("entity_type", &ApprovalHistory::EntityType),
                           json::Field("status", &ApprovalHistory::Status),
                           json::Field("comment", &ApprovalHistory::Comment),
                           json::Field("reviewer", &ApprovalHistory::Reviewer),
                           json::Field("created_at", &ApprovalHistory::CreatedAt));
  }
  friend bool operator==(const ApprovalHistory&, const ApprovalHistory&) = default;
};

// The body of an approve or reject request. The reviewer is the authenticated caller,
// so ReviewerID and Environment are accepted but not used.
struct ServerApprovalRequest {
  std::string ReviewerID{};
  std::string Comments{};
  std::string Environment{};  // target environment for deployment

  static constexpr auto jsonFields() {
    return std::make_tuple(json::Field("reviewer_id", &ServerApprovalRequest::ReviewerID),
                           json::Field("comments", &ServerApprovalRequest::Comments),
                           json::Field("environment", &ServerApprovalRequest::Environment));
  }
  friend bool operator==(const ServerApprovalRequest&, const ServerApprovalRequest&) = default;
};

// Payload record of the "server deleted" event.
struct ServerDeletedEvent {
  std::string ServerID{};  // UUID text
  std::string ServerName{};
  std::string Version{};
  text::Time DeletedAt{};
  std::string Reason{};

  static constexpr auto jsonFields() {
    return std::make_tuple(json::Field("server_id", &ServerDeletedEvent::ServerID),
                           json::Field("server_name", &ServerDeletedEvent::ServerName),
                           json::Field("version", &ServerDeletedEvent::Version),
                           json::Field("deleted_at", &ServerDeletedEvent::DeletedAt),
                           json::Field("reason", &ServerDeletedEvent::Reason));
  }
  friend bool operator==(const ServerDeletedEvent&, const ServerDeletedEvent&) = default;
};

}  // namespace model
