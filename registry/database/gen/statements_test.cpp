// The statements that list a record's columns are built from the record's column list;
// these are the texts they replaced, kept here so that the server sees exactly the same
// statements (a changed text would also be prepared anew on every connection).
#include "registry/database/gen/queries.hpp"
#include "registry/database/gen/outbox.hpp"
#include "registry/database/postgres.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace {

// The upsert binds 20 parameters in the order of the column list. On conflict with a live row of
// the same name, every listed column is replaced from EXCLUDED except name, created_by and
// external_id, and updated_at is stamped in UTC. For PostgreSQL to accept this conflict target,
// the table needs a unique index on name whose predicate matches deleted_at IS NULL.
constexpr std::string_view kWasCreateServer =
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
    "RETURNING id, name, description, status, registry_url, registry_source, version, packages, created_at, updated_at, deleted_at, created_by, groups, protocol_version, is_korvane_instance, requires_secrets, remote_url, published_at, is_latest, release_date, package, changelog, external_id, secrets_required_for, adapters\n";

// Soft-deleted rows, those with deleted_at set, are never returned.
constexpr std::string_view kWasServer =
    "-- name: Server :one\n"
    "SELECT id, name, description, status, registry_url, registry_source, version, packages, created_at, updated_at, deleted_at, created_by, groups, protocol_version, is_korvane_instance, requires_secrets, remote_url, published_at, is_latest, release_date, package, changelog, external_id, secrets_required_for, adapters\n"
    "FROM servers\n"
    "WHERE id = $1 AND deleted_at IS NULL\n";

// An empty $1 matches any live row, and with no ORDER BY the single row returned is not defined.
// Otherwise this is a case-insensitive substring match, so "git" also matches "github-tools".
constexpr std::string_view kWasServerByName =
    "-- name: ServerByName :one\n"
    "SELECT id, name, description, status, registry_url, registry_source, version, packages, created_at, updated_at, deleted_at, created_by, groups, protocol_version, is_korvane_instance, requires_secrets, remote_url, published_at, is_latest, release_date, package, changelog, external_id, secrets_required_for, adapters\n"
    "FROM servers\n"
    "WHERE deleted_at IS NULL \n"
    "    AND ($1 = '' OR LOWER(name) LIKE '%' || LOWER($1) || '%')\n"
    "LIMIT 1\n";

// The body matches kWasServer's. Only the name line differs, and the third test relies on that
// line to label the statement.
constexpr std::string_view kWasServerByVersion =
    "-- name: ServerByVersion :one\n"
    "SELECT id, name, description, status, registry_url, registry_source, version, packages, created_at, updated_at, deleted_at, created_by, groups, protocol_version, is_korvane_instance, requires_secrets, remote_url, published_at, is_latest, release_date, package, changelog, external_id, secrets_required_for, adapters\n"
    "FROM servers\n"
    "WHERE id = $1 AND deleted_at IS NULL\n";

// The lookup is by external_id, skipping soft-deleted rows.
constexpr std::string_view kWasServerByExternalID =
    "-- name: ServerByExternalID :one\n"
    "SELECT id, name, description, status, registry_url, registry_source, version, packages, created_at, updated_at, deleted_at, created_by, groups, protocol_version, is_korvane_instance, requires_secrets, remote_url, published_at, is_latest, release_date, package, changelog, external_id, secrets_required_for, adapters\n"
    "FROM servers\n"
    "WHERE external_id = $1 AND deleted_at IS NULL\n";

// $1 is the limit, $2 the offset and $3 the filter. An empty filter lists every live row.
// Otherwise a row matches by a name substring or by an English full-text match on description. For
// example, limit 20 and offset 40 give the third page of 20, ordered by name.
constexpr std::string_view kWasListServers =
    "-- name: ListServers :many\n"
    "SELECT id, name, description, status, registry_url, registry_source, version, packages, created_at, updated_at, deleted_at, created_by, groups, protocol_version, is_korvane_instance, requires_secrets, remote_url, published_at, is_latest, release_date, package, changelog, external_id, secrets_required_for, adapters\n"
    "FROM servers\n"
    "WHERE deleted_at IS NULL \n"
    "    AND ($3 = '' OR LOWER(name) LIKE '%' || LOWER($3) || '%' \n"
    "         OR to_tsvector('english', description) @@ plainto_tsquery('english', $3))\n"
    "ORDER BY name\n"
    "LIMIT $1 OFFSET $2\n";

// The parameter order differs from ListServers: the term is $1, the limit $2 and the offset $3.
// There is no empty-term shortcut, but an empty $1 makes the pattern '%%', which matches every
// non-NULL name.
constexpr std::string_view kWasSearchServers =
    "-- name: SearchServers :many\n"
    "SELECT id, name, description, status, registry_url, registry_source, version, packages, created_at, updated_at, deleted_at, created_by, groups, protocol_version, is_korvane_instance, requires_secrets, remote_url, published_at, is_latest, release_date, package, changelog, external_id, secrets_required_for, adapters\n"
    "FROM servers\n"
    "WHERE deleted_at IS NULL \n"
    "    AND (LOWER(name) LIKE '%' || LOWER($1) || '%' \n"
    "         OR to_tsvector('english', description) @@ plainto_tsquery('english', $1))\n"
    "ORDER BY name\n"
    "LIMIT $2 OFFSET $3\n";

// $1 is the id, and every other listed column is overwritten unconditionally, so callers pass
// current values for fields they leave alone. status, created_by and external_id are not touched,
// and a soft-deleted row returns no row.
constexpr std::string_view kWasUpdateServer =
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
    "RETURNING id, name, description, status, registry_url, registry_source, version, packages, created_at, updated_at, deleted_at, created_by, groups, protocol_version, is_korvane_instance, requires_secrets, remote_url, published_at, is_latest, release_date, package, changelog, external_id, secrets_required_for, adapters\n";

// created_at comes from the caller as $5.
constexpr std::string_view kWasCreateApprovalHistory =
    "-- name: CreateApprovalHistory :one\n"
    "INSERT INTO approval_history (\n"
    "    server_id, status, comments, reviewer, created_at\n"
    ") VALUES (\n"
    "    $1, $2, $3, $4, $5\n"
    ")\n"
    "RETURNING id, server_id, status, comments, reviewer, created_at\n";

// The newest entry comes first.
constexpr std::string_view kWasApprovalHistory =
    "-- name: ApprovalHistory :many\n"
    "SELECT id, server_id, status, comments, reviewer, created_at FROM approval_history\n"
    "WHERE server_id = $1\n"
    "ORDER BY created_at DESC\n";

// The upsert is keyed on (server_id, name). updated_at uses NOW(), unlike the UTC form the server
// statements use.
constexpr std::string_view kWasCreateSecretTemplate =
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
    "RETURNING id, server_id, name, description, secrets, created_at, updated_at\n";

// It has no LIMIT, and rows are ordered by name, so the first row is the template with the lowest
// name. The lowercase "order by" must stay as it is for the exact comparison.
constexpr std::string_view kWasSecretTemplate =
    "-- name: SecretTemplate :one\n"
    "SELECT id, server_id, name, description, secrets, created_at, updated_at FROM secret_templates\n"
    "WHERE server_id = $1 order by name\n";

// Each built statement must equal its literal byte for byte, including line breaks, the trailing
// spaces after "IS NULL" and the final newline.
TEST(GenStatements, BuiltFromTheColumnListsExactlyAsBefore) {
  // name only labels a failing expectation, and built and was are the two texts compared.
  struct Case {
    std::string_view name, built, was;
  } cases[] = {
      {"kCreateServer", gen::kCreateServer, kWasCreateServer},
      {"kServer", gen::kServer, kWasServer},
      {"kServerByName", gen::kServerByName, kWasServerByName},
      {"kServerByVersion", gen::kServerByVersion, kWasServerByVersion},
      {"kServerByExternalID", gen::kServerByExternalID, kWasServerByExternalID},
      {"kListServers", gen::kListServers, kWasListServers},
      {"kSearchServers", gen::kSearchServers, kWasSearchServers},
      {"kUpdateServer", gen::kUpdateServer, kWasUpdateServer},
      {"kCreateApprovalHistory", gen::kCreateApprovalHistory, kWasCreateApprovalHistory},
      {"kApprovalHistory", gen::kApprovalHistory, kWasApprovalHistory},
      {"kCreateSecretTemplate", gen::kCreateSecretTemplate, kWasCreateSecretTemplate},
      {"kSecretTemplate", gen::kSecretTemplate, kWasSecretTemplate},
  };
  // EXPECT_EQ keeps the loop going, so one run reports every mismatching statement, each tagged
  // with its name.
  for (const auto& c : cases) EXPECT_EQ(c.built, c.was) << c.name;
}

// The order of these lists is the order of the columns in every result that uses them, so
// reordering shifts column positions.
TEST(GenStatements, ColumnListsFollowTheRecords) {
  // The list holds 25 columns. Adjacent literals concatenate, and each break falls after ", ", so
  // no separator is lost.
  EXPECT_EQ(gen::kServerColumns,
            "id, name, description, status, registry_url, registry_source, version, packages, created_at, "
            "updated_at, deleted_at, created_by, groups, protocol_version, is_korvane_instance, requires_secrets, "
            "remote_url, published_at, is_latest, release_date, package, changelog, external_id, "
            "secrets_required_for, adapters");
  // The list holds six columns, matching the RETURNING and SELECT lists of the approval history
  // statements.
  EXPECT_EQ(gen::kApprovalHistoryColumns, "id, server_id, status, comments, reviewer, created_at");
  // The list holds seven columns, matching the secret template statements.
  EXPECT_EQ(gen::kSecretTemplateColumns, "id, server_id, name, description, secrets, created_at, updated_at");
}

// Query times are labelled by the statement's name line: each statement must carry its own.
TEST(GenStatements, EachNamesItselfForTheQueryTimes) {
  // The list covers the outbox statements as well as the server, approval and secret template
  // ones, each paired with the name its first line must carry.
  const std::pair<std::string_view, std::string_view> statements[] = {
      {"EnqueueEvent", gen::kEnqueueEvent},
      {"LockOutboxRelay", gen::kLockOutboxRelay},
      {"UnsentEvents", gen::kUnsentEvents},
      {"MarkEventsSent", gen::kMarkEventsSent},
      {"HoldEvent", gen::kHoldEvent},
      {"DeleteSentEvents", gen::kDeleteSentEvents},
      {"OutboxBacklog", gen::kOutboxBacklog},
      {"CreateServer", gen::kCreateServer},
      {"Server", gen::kServer},
      {"ServerByName", gen::kServerByName},
      {"ServerByVersion", gen::kServerByVersion},
      {"ServerByExternalID", gen::kServerByExternalID},
      {"ListServers", gen::kListServers},
      {"SearchServers", gen::kSearchServers},
      {"CountServers", gen::kCountServers},
      {"UpdateServer", gen::kUpdateServer},
      {"UpdateServerStatus", gen::kUpdateServerStatus},
      {"DeleteServer", gen::kDeleteServer},
      {"LockServer", gen::kLockServer},
      {"Groups", gen::kGroups},
      {"CreateApprovalHistory", gen::kCreateApprovalHistory},
      {"ApprovalHistory", gen::kApprovalHistory},
      {"LatestApprovalStatus", gen::kLatestApprovalStatus},
      {"CreateSecretTemplate", gen::kCreateSecretTemplate},
      {"SecretTemplate", gen::kSecretTemplate},
      {"DeleteSecretTemplate", gen::kDeleteSecretTemplate},
  };
  // Several names share a prefix, such as Server, ServerByName and ServerByVersion, and exact
  // equality makes each one resolve to its own full name.
  for (const auto& [name, sql] : statements) EXPECT_EQ(database::StatementName(sql), name);
}

}  // namespace
