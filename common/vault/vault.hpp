// Secret templates: which secrets an MCP server needs and how each one reaches it.
// Shared with the services that run servers, which read these records from the bus.
// Only descriptions travel here, never secret values; Method, Type and Format are
// passed through as given.
#pragma once

#include "common/errors/errors.hpp"
#include "common/json/json.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace vault {

// How one secret is delivered: a header, an environment variable or a query parameter.
struct SecretInjection {
  std::string Method{};
  std::string HeaderName{};  // "Authorization", "X-API-Key"
  std::string Format{};      // template of the delivered value; "{value}" stands for the secret
  std::string EnvName{};
  std::string QueryParam{};

  static constexpr auto jsonFields() {
    return std::make_tuple(json::Field("method", &SecretInjection::Method),
                           json::Field("header_name", &SecretInjection::HeaderName, json::OmitEmpty),
                           json::Field("format", &SecretInjection::Format, json::OmitEmpty),
                           json::Field("env_name", &SecretInjection::EnvName, json::OmitEmpty),
                           json::Field("query_param", &SecretInjection::QueryParam, json::OmitEmpty));
  }
  friend bool operator==(const SecretInjection&, const SecretInjection&) = default;
};

// One secret a server needs.
struct SecretSpec {
  std::string Name{};
  std::string Type{};
  bool Required = false;
  std::string Adapter{};  // the server adapter this secret belongs to
  SecretInjection Injection{};

  static constexpr auto jsonFields() {
    // A nested record held by value is written even when it is empty.
    return std::make_tuple(json::Field("name", &SecretSpec::Name, json::OmitEmpty),
                           json::Field("type", &SecretSpec::Type, json::OmitEmpty),
                           json::Field("required", &SecretSpec::Required, json::OmitEmpty),
                           json::Field("adapter", &SecretSpec::Adapter, json::OmitEmpty),
                           json::Field("injection", &SecretSpec::Injection, json::OmitEmpty));
  }
  friend bool operator==(const SecretSpec&, const SecretSpec&) = default;
};

// A list of secrets that may be absent (stored and sent as JSON null) or present.
using SecretList = std::optional<std::vector<SecretSpec>>;

// The secrets one server needs.
struct SecretTemplate {
  std::string ServerID{};  // UUID text
  std::string Name{};
  std::string Description{};
  SecretList Secrets{};

  static constexpr auto jsonFields() {
    return std::make_tuple(json::Field("server_id", &SecretTemplate::ServerID, json::OmitEmpty),
                           json::Field("name", &SecretTemplate::Name, json::OmitEmpty),
                           json::Field("description", &SecretTemplate::Description, json::OmitEmpty),
                           json::Field("secrets", &SecretTemplate::Secrets, json::OmitEmpty));
  }
  friend bool operator==(const SecretTemplate&, const SecretTemplate&) = default;
};

// The stored form of a template's secrets: a JSON list, or null when the list is absent.
std::string MarshalSecrets(const SecretList& secrets);
// Reads the stored form back; null gives an absent list.
errors::Result<SecretList> UnmarshalSecrets(std::string_view text);

}  // namespace vault

// An empty present list is as empty as an absent one, so "secrets" is left out for both.
template <>
inline bool json::IsEmpty<vault::SecretList>(const vault::SecretList& v) {
  return !v.has_value() || v->empty();
}
