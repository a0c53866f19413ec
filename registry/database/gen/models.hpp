// Row records of the three catalogue tables. Each record's jsonFields() is its column
// list, written once: the names are the column names in table order, Scan reads the
// members in that order, and every statement that returns the row lists the columns
// from it (kServerColumns and its kin below). Adding a column is one more field there.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/errors/errors.hpp"
#include "common/json/json.hpp"
#include "registry/database/gen/types.hpp"
#include "registry/database/rows.hpp"
#include "registry/model/uuid.hpp"

namespace gen {

// One catalogue entry (table servers); live while DeletedAt is not Valid.
struct Server {
  model::UUID ID{};
  std::string Name{};
  std::string Description{};
  gen::Status Status{};
  std::string RegistryUrl{};
  std::string RegistrySource{};
  std::string Version{};
  Bytes Packages{};  // JSON document
  NullTime CreatedAt{};
  NullTime UpdatedAt{};
  NullTime DeletedAt{};
  std::string CreatedBy{};
  std::vector<std::string> Groups{};
  std::string ProtocolVersion{};
  bool IsKorvaneInstance = false;
  bool RequiresSecrets = false;
  NullText RemoteUrl{};
  NullTime PublishedAt{};
  bool IsLatest = false;
  NullTime ReleaseDate{};
  Bytes Package{};  // JSON document
  NullText Changelog{};
  NullText ExternalID{};
  NullText SecretsRequiredFor{};
  std::vector<std::string> Adapters{};

  // Reads the 25 columns of a servers row, in the order of jsonFields().
  static errors::Result<Server> Scan(const database::Row& row);

  static constexpr auto jsonFields() {
    return std::make_tuple(
        json::Field("id", &Server::ID), json::Field("name", &Server::Name),
        json::Field("description", &Server::Description), json::Field("status", &Server::Status),
        json::Field("registry_url", &Server::RegistryUrl), json::Field("registry_source", &Server::RegistrySource),
        json::Field("version", &Server::Version), json::Field("packages", &Server::Packages),
        json::Field("created_at", &Server::CreatedAt), json::Field("updated_at", &Server::UpdatedAt),
        json::Field("deleted_at", &Server::DeletedAt), json::Field("created_by", &Server::CreatedBy),
        json::Field("groups", &Server::Groups), json::Field("protocol_version", &Server::ProtocolVersion),
        json::Field("is_korvane_instance", &Server::IsKorvaneInstance),
        json::Field("requires_secrets", &Server::RequiresSecrets), json::Field("remote_url", &Server::RemoteUrl),
        json::Field("published_at", &Server::PublishedAt), json::Field("is_latest", &Server::IsLatest),
        json::Field("release_date", &Server::ReleaseDate), json::Field("package", &Server::Package),
        json::Field("changelog", &Server::Changelog), json::Field("external_id", &Server::ExternalID),
        json::Field("secrets_required_for", &Server::SecretsRequiredFor), json::Field("adapters", &Server::Adapters));
  }
  friend bool operator==(const Server&, const Server&) = default;
};

// One review decision (table approval_history).
struct ApprovalHistory {
  model::UUID ID{};
  model::UUID ServerID{};
  gen::Status Status{};
  NullText Comments{};
  std::string Reviewer{};
  text::Time CreatedAt{};

  static errors::Result<ApprovalHistory> Scan(const database::Row& row);

  static constexpr auto jsonFields() {
    return std::make_tuple(
        json::Field("id", &ApprovalHistory::ID), json::Field("server_id", &ApprovalHistory::ServerID),
        json::Field("status", &ApprovalHistory::Status), json::Field("comments", &ApprovalHistory::Comments),
        json::Field("reviewer", &ApprovalHistory::Reviewer), json::Field("created_at", &ApprovalHistory::CreatedAt));
  }
  friend bool operator==(const ApprovalHistory&, const ApprovalHistory&) = default;
};

// One secret template of an entry (table secret_templates).
struct SecretTemplate {
  model::UUID ID{};
  model::UUID ServerID{};
  std::string Name{};
  NullText Description{};
  Bytes Secrets{};  // JSON list of secret specs
  NullTime CreatedAt{};
  NullTime UpdatedAt{};

  static errors::Result<SecretTemplate> Scan(const database::Row& row);

  static constexpr auto jsonFields() {
    return std::make_tuple(
        json::Field("id", &SecretTemplate::ID), json::Field("server_id", &SecretTemplate::ServerID),
        json::Field("name", &SecretTemplate::Name), json::Field("description", &SecretTemplate::Description),
        json::Field("secrets", &SecretTemplate::Secrets), json::Field("created_at", &SecretTemplate::CreatedAt),
        json::Field("updated_at", &SecretTemplate::UpdatedAt));
  }
  friend bool operator==(const SecretTemplate&, const SecretTemplate&) = default;
};

// ---- column lists and statement texts built at compile time ----

namespace detail {

// The record's field names joined by ", ", in a static array.
template <class T>
struct ColumnList {
  static constexpr std::size_t size = [] {
    std::size_t n = 0;
    std::apply([&](const auto&... f) { ((n += f.name.size() + 2), ...); }, T::jsonFields());
    return n - 2;
  }();
  static constexpr std::array<char, size> storage = [] {
    std::array<char, size> a{};
    std::size_t i = 0;
    auto add = [&](std::string_view name) {
      if (i > 0) {
        a[i++] = ',';
        a[i++] = ' ';
      }
      for (char c : name) a[i++] = c;
    };
    std::apply([&](const auto&... f) { (add(f.name), ...); }, T::jsonFields());
    return a;
  }();
  static constexpr std::string_view value{storage.data(), storage.size()};
};

// The texts Parts() returns, joined into one static array: a statement whose pieces
// include a column list is still one constant.
template <auto Parts>
struct Joined {
  static constexpr std::size_t size = [] {
    std::size_t n = 0;
    for (std::string_view p : Parts()) n += p.size();
    return n;
  }();
  static constexpr std::array<char, size> storage = [] {
    std::array<char, size> a{};
    std::size_t i = 0;
    for (std::string_view p : Parts()) {
      for (char c : p) a[i++] = c;
    }
    return a;
  }();
  static constexpr std::string_view value{storage.data(), storage.size()};
};

}  // namespace detail

inline constexpr std::string_view kServerColumns = detail::ColumnList<Server>::value;
inline constexpr std::string_view kApprovalHistoryColumns = detail::ColumnList<ApprovalHistory>::value;
inline constexpr std::string_view kSecretTemplateColumns = detail::ColumnList<SecretTemplate>::value;

}  // namespace gen
