// The query layer: every statement the registry runs, as a fixed text with positional
// parameters, its parameter record and one typed call per statement.
//
// Statement kinds:
//   :one   QueryRow, read one row; no row gives database::ErrNoRows, untouched.
//   :many  Query, read every row; a failed read fails the whole call.
//   :exec  Exec; the number of affected rows is not looked at.
// Errors come back exactly as the executor gives them: this layer neither wraps nor logs.
// No statement text is ever built from input. Each connection prepares a statement the
// first time it sees its text and reuses it afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/ctx/ctx.hpp"
#include "common/errors/errors.hpp"
#include "common/json/json.hpp"
#include "registry/database/gen/models.hpp"
#include "registry/database/gen/types.hpp"
#include "registry/database/pool.hpp"
#include "registry/model/uuid.hpp"

namespace gen {

// The executor the statements run on: the pool, a pooled connection or a transaction.
using DBTX = database::Executor;

// ---- statements ----

inline constexpr std::string_view kCreateServer = detail::Joined<[] {
  // Three pieces are joined at compile time into one constant: the statement head up to RETURNING,
  // the Server column list and a newline. The 20 inserted columns take $1..$20; id, status,
  // created_at, updated_at and deleted_at are not supplied. The ON CONFLICT target is limited to
  // deleted_at IS NULL and needs a matching partial unique index. When a live row already has the
  // name, that row is updated instead: every inserted column except name, created_by and
  // external_id is overwritten and updated_at is reset.
  return std::array<std::string_view, 3>{
      "-- name: CreateServer :one\n"
      "INSERT INTO servers (\n"
      "    name, description, version, packages, registry_url, registry_source,\n"
      "    protocol_version, created_by, groups, is_korvane_instance, requires_secrets, remote_url,\n"
      "    package, changelog, published_at, release_date, is_latest, external_id, secrets_required_for, adapters\n"
      ") VALUES (\n"
      "    $1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, $19, $20\n"
      ")\n"
      "ON CONFLICT (name) WHERE deleted_at IS NULL\n"
      "DO UPDATE SET\n"
      "    description = EXCLUDED.description,\n"
      "    version = EXCLUDED.version,\n"
      "    packages = EXCLUDED.packages,\n"
      "    registry_url = EXCLUDED.registry_url,\n"
      "    registry_source = EXCLUDED.registry_source,\n"
      "    protocol_version = EXCLUDED.protocol_version,\n"
      "    groups = EXCLUDED.groups,\n"
      "    is_korvane_instance = EXCLUDED.is_korvane_instance,\n"
      "    requires_secrets = EXCLUDED.requires_secrets,\n"
      "    remote_url = EXCLUDED.remote_url,\n"
      "    package = EXCLUDED.package,\n"
      "    changelog = EXCLUDED.changelog,\n"
      "    published_at = EXCLUDED.published_at,\n"
      "    release_date = EXCLUDED.release_date,\n"
      "    is_latest = EXCLUDED.is_latest,\n"
      "    secrets_required_for = EXCLUDED.secrets_required_for,\n"
      "    adapters = EXCLUDED.adapters,\n"
      "    updated_at = timezone('utc', now())\n"
      "RETURNING ",
      kServerColumns,
      "\n"};
}>::value;

inline constexpr std::string_view kServer = detail::Joined<[] {
  // Only live rows match, so a soft-deleted id gives no-rows; Queries::Server reads it through
  // LookupRow.
  return std::array<std::string_view, 3>{
      "-- name: Server :one\n"
      "SELECT ",
      kServerColumns,
      "\n"
      "FROM servers\n"
      "WHERE id = $1 AND deleted_at IS NULL\n"};
}>::value;

inline constexpr std::string_view kServerByName = detail::Joined<[] {
  // Case-insensitive substring match on name: $1 "Fil" matches "files". The text goes into the
  // LIKE pattern unescaped, so % and _ in it act as wildcards. An empty $1 skips the filter.
  return std::array<std::string_view, 3>{
      "-- name: ServerByName :one\n"
      "SELECT ",
      kServerColumns,
      "\n"
      "FROM servers\n"
      "WHERE deleted_at IS NULL \n"
      "    AND ($1 = '' OR LOWER(name) LIKE '%' || LOWER($1) || '%')\n"
      "LIMIT 1\n"};
}>::value;

inline constexpr std::string_view kServerByVersion = detail::Joined<[] {
  // The same filter as kServer; as a different text, it is prepared as a separate statement on
  // each connection.
  return std::array<std::string_view, 3>{
      "-- name: ServerByVersion :one\n"
      "SELECT ",
      kServerColumns,
      "\n"
      "FROM servers\n"
      "WHERE id = $1 AND deleted_at IS NULL\n"};
}>::value;

inline constexpr std::string_view kServerByExternalID = detail::Joined<[] {
  // An equality test, so a NULL $1 matches no row.
  return std::array<std::string_view, 3>{
      "-- name: ServerByExternalID :one\n"
      "SELECT ",
      kServerColumns,
      "\n"
      "FROM servers\n"
      "WHERE external_id = $1 AND deleted_at IS NULL\n"};
}>::value;

inline constexpr std::string_view kListServers = detail::Joined<[] {
  // $3 matches when it is a case-insensitive substring of name or when its words match the
  // description's English text-search vector. An empty $3 lists every live entry. Rows come sorted
  // by name and paged: Limit 10, Offset 20 gives the 21st to 30th names.
  return std::array<std::string_view, 3>{
      "-- name: ListServers :many\n"
      "SELECT ",
      kServerColumns,
      "\n"
      "FROM servers\n"
      "WHERE deleted_at IS NULL \n"
      "    AND ($3 = '' OR LOWER(name) LIKE '%' || LOWER($3) || '%' \n"
      "         OR to_tsvector('english', description) @@ plainto_tsquery('english', $3))\n"
      "ORDER BY name\n"
      "LIMIT $1 OFFSET $2\n"};
}>::value;

inline constexpr std::string_view kSearchServers = detail::Joined<[] {
  // Unlike kListServers, there is no empty-text shortcut and the paging placeholders follow the
  // text. An empty $1 still lists everything because the pattern becomes %%.
  return std::array<std::string_view, 3>{
      "-- name: SearchServers :many\n"
      "SELECT ",
      kServerColumns,
      "\n"
      "FROM servers\n"
      "WHERE deleted_at IS NULL \n"
      "    AND (LOWER(name) LIKE '%' || LOWER($1) || '%' \n"
      "         OR to_tsvector('english', description) @@ plainto_tsquery('english', $1))\n"
      "ORDER BY name\n"
      "LIMIT $2 OFFSET $3\n"};
}>::value;

// Counts live entries only, the same set the list statements page through.
inline constexpr std::string_view kCountServers =
    "-- name: CountServers :one\n"
    "SELECT COUNT(*) FROM servers\n"
    "WHERE deleted_at IS NULL\n";

inline constexpr std::string_view kUpdateServer = detail::Joined<[] {
  // $1 only selects the live row and cannot change the id; status, created_by, external_id and
  // created_at keep their stored values. A missing or deleted id gives no row, which the :one call
  // reports as no-rows.
  return std::array<std::string_view, 3>{
      "-- name: UpdateServer :one\n"
      "UPDATE servers\n"
      "SET\n"
      "    name = $2,\n"
      "    description = $3,\n"
      "    registry_source = $4,\n"
      "    registry_url = $5,\n"
      "    version = $6,\n"
      "    packages = $7,\n"
      "    protocol_version = $8,\n"
      "    is_korvane_instance = $9,\n"
      "    requires_secrets = $10,\n"
      "    remote_url = $11,\n"
      "    groups = $12,\n"
      "    package = $13,\n"
      "    changelog = $14,\n"
      "    published_at = $15,\n"
      "    release_date = $16,\n"
      "    is_latest = $17,\n"
      "    secrets_required_for = $18,\n"
      "    adapters = $19,\n"
      "    updated_at = timezone('utc', now())\n"
      "WHERE id = $1 AND deleted_at IS NULL\n"
      "RETURNING ",
      kServerColumns,
      "\n"};
}>::value;

// Changes status alone and stamps updated_at; only a live row changes.
inline constexpr std::string_view kUpdateServerStatus =
    "-- name: UpdateServerStatus :exec\n"
    "UPDATE servers\n"
    "SET\n"
    "    status = $2,\n"
    "    updated_at = timezone('utc', now())\n"
    "WHERE id = $1 AND deleted_at IS NULL\n";

// A soft delete: the row stays, with deleted_at set, and every live filter here then excludes it,
// so a repeat call matches nothing.
inline constexpr std::string_view kDeleteServer =
    "-- name: DeleteServer :exec\n"
    "UPDATE servers\n"
    "SET deleted_at = timezone('utc', now()),\n"
    "    updated_at = timezone('utc', now())\n"
    "WHERE id = $1 AND deleted_at IS NULL\n";

// Takes the live entry's row lock for the rest of the transaction, so that the changes of
// one entry (and the outbox rows that announce them) commit one after the other. A row
// deleted meanwhile is no longer live: no row.
inline constexpr std::string_view kLockServer =
    "-- name: LockServer :one\n"
    "SELECT status FROM servers\n"
    "WHERE id = $1 AND deleted_at IS NULL\n"
    "FOR NO KEY UPDATE\n";

// unnest turns each entry's groups array into one row per element and DISTINCT drops repeats, so
// an entry with an empty array adds nothing.
inline constexpr std::string_view kGroups =
    "-- name: Groups :many\n"
    "SELECT DISTINCT unnest(groups) AS group_name\n"
    "FROM servers\n"
    "WHERE deleted_at IS NULL\n";

inline constexpr std::string_view kCreateApprovalHistory = detail::Joined<[] {
  // created_at comes from $5 rather than from the database clock; id is not supplied.
  return std::array<std::string_view, 3>{
      "-- name: CreateApprovalHistory :one\n"
      "INSERT INTO approval_history (\n"
      "    server_id, status, comments, reviewer, created_at\n"
      ") VALUES (\n"
      "    $1, $2, $3, $4, $5\n"
      ")\n"
      "RETURNING ",
      kApprovalHistoryColumns,
      "\n"};
}>::value;

inline constexpr std::string_view kApprovalHistory = detail::Joined<[] {
  // Every decision for the entry, newest first. There is no deleted_at test, so a soft-deleted
  // entry's history is still returned.
  return std::array<std::string_view, 3>{
      "-- name: ApprovalHistory :many\n"
      "SELECT ",
      kApprovalHistoryColumns,
      " FROM approval_history\n"
      "WHERE server_id = $1\n"
      "ORDER BY created_at DESC\n"};
}>::value;

// Only the newest decision's status; an entry with no history gives no row.
inline constexpr std::string_view kLatestApprovalStatus =
    "-- name: LatestApprovalStatus :one\n"
    "SELECT status FROM approval_history\n"
    "WHERE server_id = $1 ORDER BY created_at DESC\n"
    "LIMIT 1\n";

inline constexpr std::string_view kCreateSecretTemplate = detail::Joined<[] {
  // A second template with the same (server_id, name) replaces description and secrets and sets
  // updated_at, keeping id and created_at; the stored row comes back.
  return std::array<std::string_view, 3>{
      "-- name: CreateSecretTemplate :one\n"
      "INSERT INTO secret_templates (\n"
      "    server_id, name, description, secrets\n"
      ") VALUES (\n"
      "    $1, $2, $3, $4\n"
      ")\n"
      "ON CONFLICT (server_id, name)\n"
      "DO UPDATE SET\n"
      "    description = EXCLUDED.description,\n"
      "    secrets = EXCLUDED.secrets,\n"
      "    updated_at = NOW()\n"
      "RETURNING ",
      kSecretTemplateColumns,
      "\n"};
}>::value;

inline constexpr std::string_view kSecretTemplate = detail::Joined<[] {
  // Lists every template of the entry by name, but the call is :one, so only the row with the
  // first name is read.
  return std::array<std::string_view, 3>{
      "-- name: SecretTemplate :one\n"
      "SELECT ",
      kSecretTemplateColumns,
      " FROM secret_templates\n"
      "WHERE server_id = $1 order by name\n"};
}>::value;

// Removes every template of the entry at once, whatever its name.
inline constexpr std::string_view kDeleteSecretTemplate =
    "-- name: DeleteSecretTemplate :exec\n"
    "DELETE FROM secret_templates\n"
    "WHERE server_id = $1\n";

// ---- parameter records; each member binds the placeholder named beside it ----

struct CreateServerParams {
  // The conflict key of kCreateServer among live rows: reusing a live name updates that entry.
  std::string Name{};                   // $1
  std::string Description{};            // $2
  std::string Version{};                // $3
  // A nil value binds NULL; Bytes of "" binds an empty value.
  Bytes Packages{};                     // $4
  std::string RegistryUrl{};            // $5
  std::string RegistrySource{};         // $6
  std::string ProtocolVersion{};        // $7
  // Written only on insert; the conflict update keeps the stored creator.
  std::string CreatedBy{};              // $8
  std::vector<std::string> Groups{};    // $9
  bool IsKorvaneInstance = false;       // $10
  bool RequiresSecrets = false;         // $11
  // Binds NULL when not Valid.
  NullText RemoteUrl{};                 // $12
  Bytes Package{};                      // $13
  NullText Changelog{};                 // $14
  NullTime PublishedAt{};               // $15
  NullTime ReleaseDate{};               // $16
  bool IsLatest = false;                // $17
  // Written only on insert; the conflict update leaves the stored external_id.
  NullText ExternalID{};                // $18
  NullText SecretsRequiredFor{};        // $19
  std::vector<std::string> Adapters{};  // $20

  // Only the JSON form uses these names. CreateServer binds the members by hand, so reordering the
  // placeholders means editing that argument list too.
  static constexpr auto jsonFields() {
    return std::make_tuple(
        json::Field("name", &CreateServerParams::Name), json::Field("description", &CreateServerParams::Description),
        json::Field("version", &CreateServerParams::Version), json::Field("packages", &CreateServerParams::Packages),
        json::Field("registry_url", &CreateServerParams::RegistryUrl),
        json::Field("registry_source", &CreateServerParams::RegistrySource),
        json::Field("protocol_version", &CreateServerParams::ProtocolVersion),
        json::Field("created_by", &CreateServerParams::CreatedBy), json::Field("groups", &CreateServerParams::Groups),
        json::Field("is_korvane_instance", &CreateServerParams::IsKorvaneInstance),
        json::Field("requires_secrets", &CreateServerParams::RequiresSecrets),
        json::Field("remote_url", &CreateServerParams::RemoteUrl), json::Field("package", &CreateServerParams::Package),
        json::Field("changelog", &CreateServerParams::Changelog),
        json::Field("published_at", &CreateServerParams::PublishedAt),
        json::Field("release_date", &CreateServerParams::ReleaseDate),
        json::Field("is_latest", &CreateServerParams::IsLatest),
        json::Field("external_id", &CreateServerParams::ExternalID),
        json::Field("secrets_required_for", &CreateServerParams::SecretsRequiredFor),
        json::Field("adapters", &CreateServerParams::Adapters));
  }
  // Member-wise equality, used by the JSON round-trip tests.
  friend bool operator==(const CreateServerParams&, const CreateServerParams&) = default;
};

struct ListServersParams {
  // Passed straight to LIMIT, so 0 gives an empty page.
  int32_t Limit = 0;   // $1
  int32_t Offset = 0;  // $2
  // An Any holding null binds NULL, which makes the filter NULL for every row and the list empty;
  // an empty string lists everything.
  Any Query{};         // $3, the search text

  static constexpr auto jsonFields() {
    return std::make_tuple(json::Field("limit", &ListServersParams::Limit),
                           json::Field("offset", &ListServersParams::Offset),
                           json::Field("query", &ListServersParams::Query));
  }
  friend bool operator==(const ListServersParams&, const ListServersParams&) = default;
};

struct SearchServersParams {
  // kSearchServers lowers the text itself, so its case does not matter.
  std::string Lower{};  // $1, the search text
  int32_t Limit = 0;    // $2
  int32_t Offset = 0;   // $3

  static constexpr auto jsonFields() {
    return std::make_tuple(json::Field("lower", &SearchServersParams::Lower),
                           json::Field("limit", &SearchServersParams::Limit),
                           json::Field("offset", &SearchServersParams::Offset));
  }
  friend bool operator==(const SearchServersParams&, const SearchServersParams&) = default;
};

// Every member is written, so a field left at its default overwrites the stored value with an
// empty value or NULL. To change only some columns, fill the rest from the current row.
struct UpdateServerParams {
  // Used only in WHERE, so the id cannot change.
  model::UUID ID{};                     // $1
  // Unlike CreateServer, this can rename the entry.
  std::string Name{};                   // $2
  std::string Description{};            // $3
  std::string RegistrySource{};         // $4
  std::string RegistryUrl{};            // $5
  std::string Version{};                // $6
  Bytes Packages{};                     // $7
  std::string ProtocolVersion{};        // $8
  bool IsKorvaneInstance = false;       // $9
  bool RequiresSecrets = false;         // $10
  // Binds NULL when not Valid, clearing the stored URL.
  NullText RemoteUrl{};                 // $11
  std::vector<std::string> Groups{};    // $12
  Bytes Package{};                      // $13
  NullText Changelog{};                 // $14
  NullTime PublishedAt{};               // $15
  NullTime ReleaseDate{};               // $16
  bool IsLatest = false;                // $17
  NullText SecretsRequiredFor{};        // $18
  std::vector<std::string> Adapters{};  // $19

  static constexpr auto jsonFields() {
    return std::make_tuple(
        json::Field("id", &UpdateServerParams::ID), json::Field("name", &UpdateServerParams::Name),
        json::Field("description", &UpdateServerParams::Description),
        json::Field("registry_source", &UpdateServerParams::RegistrySource),
        json::Field("registry_url", &UpdateServerParams::RegistryUrl),
        json::Field("version", &UpdateServerParams::Version), json::Field("packages", &UpdateServerParams::Packages),
        json::Field("protocol_version", &UpdateServerParams::ProtocolVersion),
        json::Field("is_korvane_instance", &UpdateServerParams::IsKorvaneInstance),
        json::Field("requires_secrets", &UpdateServerParams::RequiresSecrets),
        json::Field("remote_url", &UpdateServerParams::RemoteUrl), json::Field("groups", &UpdateServerParams::Groups),
        json::Field("package", &UpdateServerParams::Package), json::Field("changelog", &UpdateServerParams::Changelog),
        json::Field("published_at", &UpdateServerParams::PublishedAt),
        json::Field("release_date", &UpdateServerParams::ReleaseDate),
        json::Field("is_latest", &UpdateServerParams::IsLatest),
        json::Field("secrets_required_for", &UpdateServerParams::SecretsRequiredFor),
        json::Field("adapters", &UpdateServerParams::Adapters));
  }
  friend bool operator==(const UpdateServerParams&, const UpdateServerParams&) = default;
};

// Changes status without touching the other columns.
struct UpdateServerStatusParams {
  model::UUID ID{};      // $1
  gen::Status Status{};  // $2

  static constexpr auto jsonFields() {
    return std::make_tuple(json::Field("id", &UpdateServerStatusParams::ID),
                           json::Field("status", &UpdateServerStatusParams::Status));
  }
  friend bool operator==(const UpdateServerStatusParams&, const UpdateServerStatusParams&) = default;
};

struct CreateApprovalHistoryParams {
  model::UUID ServerID{};  // $1
  gen::Status Status{};    // $2
  // Binds NULL when not Valid, and decodes from JSON null.
  NullText Comments{};     // $3
  std::string Reviewer{};  // $4
  // Stored as given; it orders the history and picks the latest status.
  text::Time CreatedAt{};  // $5

  static constexpr auto jsonFields() {
    return std::make_tuple(json::Field("server_id", &CreateApprovalHistoryParams::ServerID),
                           json::Field("status", &CreateApprovalHistoryParams::Status),
                           json::Field("comments", &CreateApprovalHistoryParams::Comments),
                           json::Field("reviewer", &CreateApprovalHistoryParams::Reviewer),
                           json::Field("created_at", &CreateApprovalHistoryParams::CreatedAt));
  }
  friend bool operator==(const CreateApprovalHistoryParams&, const CreateApprovalHistoryParams&) = default;
};

struct CreateSecretTemplateParams {
  model::UUID ServerID{};  // $1
  std::string Name{};      // $2
  // Of("") stores empty text; NonEmpty("") stores NULL.
  NullText Description{};  // $3
  // Bytes of the text null bind those four characters, not SQL NULL; a nil value binds NULL.
  Bytes Secrets{};         // $4

  static constexpr auto jsonFields() {
    return std::make_tuple(json::Field("server_id", &CreateSecretTemplateParams::ServerID),
                           json::Field("name", &CreateSecretTemplateParams::Name),
                           json::Field("description", &CreateSecretTemplateParams::Description),
                           json::Field("secrets", &CreateSecretTemplateParams::Secrets));
  }
  friend bool operator==(const CreateSecretTemplateParams&, const CreateSecretTemplateParams&) = default;
};

// ---- the query set ----

// Holds nothing but its executor, so it is safe for concurrent use exactly when the
// executor is: one value over the pool serves every request task; a value made by
// WithTx belongs to the task that owns the transaction.
class Queries {
 public:
  // Shares ownership of the executor; values made by WithTx hold a non-owning pointer instead.
  explicit Queries(std::shared_ptr<DBTX> db) : db_(std::move(db)) {}

  // The same statements over an open transaction. The transaction is not owned: it must
  // outlive the returned value.
  Queries WithTx(database::Tx& tx) const;

  // The inserted row, or the live row of that name after its update.
  errors::Result<gen::Server> CreateServer(const ctx::Context& c, const CreateServerParams& arg) const;
  // Reads through LookupRow; no-rows when the id is not live.
  errors::Result<gen::Server> Server(const ctx::Context& c, const model::UUID& id) const;
  // The first live entry whose name contains the query, ignoring case.
  errors::Result<gen::Server> ServerByName(const ctx::Context& c, const Any& query) const;
  // Looks up the live entry by id, like Server, but through QueryRow.
  errors::Result<gen::Server> ServerByVersion(const ctx::Context& c, const model::UUID& id) const;
  // No-rows when externalID is unset or matches no live entry.
  errors::Result<gen::Server> ServerByExternalID(const ctx::Context& c, const NullText& externalID) const;
  // One page of live entries sorted by name, filtered by Query.
  errors::Result<std::vector<gen::Server>> ListServers(const ctx::Context& c, const ListServersParams& arg) const;
  // Same page shape as ListServers, with the search text always applied.
  errors::Result<std::vector<gen::Server>> SearchServers(const ctx::Context& c, const SearchServersParams& arg) const;
  // The number of live entries.
  errors::Result<int64_t> CountServers(const ctx::Context& c) const;
  // The row after the update; no-rows when the id is not live.
  errors::Result<gen::Server> UpdateServer(const ctx::Context& c, const UpdateServerParams& arg) const;
  // Succeeds even when the id matches no live entry.
  errors::Status UpdateServerStatus(const ctx::Context& c, const UpdateServerStatusParams& arg) const;
  // The number of entries soft-deleted: 0 when the id matches no live entry.
  errors::Result<int64_t> DeleteServer(const ctx::Context& c, const model::UUID& id) const;
  // The live entry's status, its row locked until the transaction ends; no-rows when the
  // id matches no live entry. Meant for a value made by WithTx.
  errors::Result<gen::Status> LockServer(const ctx::Context& c, const model::UUID& id) const;
  // Each distinct group name of the live entries, in no particular order.
  errors::Result<std::vector<Any>> Groups(const ctx::Context& c) const;
  // The stored decision as the database returns it.
  errors::Result<gen::ApprovalHistory> CreateApprovalHistory(const ctx::Context& c,
                                                             const CreateApprovalHistoryParams& arg) const;
  // Every decision for the entry, newest first; empty when there are none.
  errors::Result<std::vector<gen::ApprovalHistory>> ApprovalHistory(const ctx::Context& c,
                                                                    const model::UUID& serverID) const;
  // The newest decision's status; no-rows when the entry has none.
  errors::Result<gen::Status> LatestApprovalStatus(const ctx::Context& c, const model::UUID& serverID) const;
  // Inserts or replaces the template of that name and returns it.
  errors::Result<gen::SecretTemplate> CreateSecretTemplate(const ctx::Context& c,
                                                           const CreateSecretTemplateParams& arg) const;
  // The entry's template with the alphabetically first name; no-rows when it has none.
  errors::Result<gen::SecretTemplate> SecretTemplate(const ctx::Context& c, const model::UUID& serverID) const;
  // Deletes all of the entry's templates; succeeds when there are none.
  errors::Status DeleteSecretTemplate(const ctx::Context& c, const model::UUID& serverID) const;

 private:
  // Every call dereferences it, so it must not be empty; from WithTx it points at the transaction
  // without owning it.
  std::shared_ptr<DBTX> db_;
};

// The query set over an executor (the shared pool at start-up).
std::shared_ptr<Queries> New(std::shared_ptr<DBTX> db);

}  // namespace gen
