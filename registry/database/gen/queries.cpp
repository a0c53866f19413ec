/*
 * Implements each Queries method by binding its arguments in placeholder order and passing the
 * statement to one of four helpers chosen by its kind. one and lookup read a single row into a
 * record with its Scan, many reads every row, and exec keeps only the error. Nullable values bind
 * through their Bind(), ids through BindUUID and an Any through BindAny, so an unset value reaches
 * the database as NULL. Errors, no-rows included, come back as the executor or Scan gives them.
 * WithTx wraps a transaction in a Queries that does not own it.
 */
#include "registry/database/gen/queries.hpp"

namespace gen {

namespace {

// :one: the first row read into a fresh record; no row gives the client's no-rows error.
template <class T>
errors::Result<T> one(DBTX& db, const ctx::Context& c, std::string_view sql, const database::Params& args) {
  // QueryRow's own error, no-rows included, passes through before Scan is tried.
  auto row = db.QueryRow(c, sql, args);
  if (!row) return errors::Fail(row.error());
  return T::Scan(*row);
}

// :one read by key: may share a round trip with other requests' lookups.
template <class T>
errors::Result<T> lookup(DBTX& db, const ctx::Context& c, std::string_view sql, const database::Params& args) {
  // LookupRow rather than QueryRow is the only difference from one.
  auto row = db.LookupRow(c, sql, args);
  if (!row) return errors::Fail(row.error());
  return T::Scan(*row);
}

// :many: every row, in the statement's order; any failed read fails the whole call.
template <class T, class Scan>
errors::Result<std::vector<T>> many(DBTX& db, const ctx::Context& c, std::string_view sql, const database::Params& args,
                                    Scan&& scan) {
  auto rows = db.Query(c, sql, args);
  if (!rows) return errors::Fail(rows.error());
  // Closer closes the rows on every return, including the early one on a failed scan below.
  struct Closer {
    database::Rows& rows;
    ~Closer() { rows.Close(); }
  } closer{*rows};
  std::vector<T> items;
  while (rows->Next()) {
    auto item = scan(rows->Current());
    // The first failed row ends the call, and the items read so far are dropped.
    if (!item) return errors::Fail(item.error());
    items.push_back(std::move(*item));
  }
  // Next returning false can mean a read failed rather than that the rows ran out, so Err is
  // checked before the items count as complete.
  if (auto err = rows->Err()) return errors::Fail(*err);
  return items;
}

template <class T>
errors::Result<std::vector<T>> many(DBTX& db, const ctx::Context& c, std::string_view sql,
                                    const database::Params& args) {
  // The default scan reads each row into T with T::Scan.
  return many<T>(db, c, sql, args, [](const database::Row& r) { return T::Scan(r); });
}

// :exec: only the error counts.
errors::Status exec(DBTX& db, const ctx::Context& c, std::string_view sql, const database::Params& args) {
  // The affected-row count is discarded, so a statement matching nothing still succeeds.
  auto n = db.Exec(c, sql, args);
  if (!n) return errors::Fail(n.error());
  return {};
}

}  // namespace

std::shared_ptr<Queries> New(std::shared_ptr<DBTX> db) { return std::make_shared<Queries>(std::move(db)); }

Queries Queries::WithTx(database::Tx& tx) const {
  // Non-owning: the transaction belongs to the task that began it.
  return Queries(std::shared_ptr<DBTX>(std::shared_ptr<DBTX>(), &tx));
}

errors::Result<gen::Server> Queries::CreateServer(const ctx::Context& c, const CreateServerParams& arg) const {
  // Twenty values in $1..$20 order. This list, not CreateServerParams::jsonFields(), decides the
  // binding, so it must follow the column order in kCreateServer's VALUES.
  return one<gen::Server>(*db_, c, kCreateServer,
                          {
                              arg.Name,
                              arg.Description,
                              arg.Version,
                              arg.Packages.Bind(),
                              arg.RegistryUrl,
                              arg.RegistrySource,
                              arg.ProtocolVersion,
                              arg.CreatedBy,
                              arg.Groups,
                              arg.IsKorvaneInstance,
                              arg.RequiresSecrets,
                              arg.RemoteUrl.Bind(),
                              arg.Package.Bind(),
                              arg.Changelog.Bind(),
                              arg.PublishedAt.Bind(),
                              arg.ReleaseDate.Bind(),
                              arg.IsLatest,
                              arg.ExternalID.Bind(),
                              arg.SecretsRequiredFor.Bind(),
                              arg.Adapters,
                          });
}

errors::Result<gen::Server> Queries::Server(const ctx::Context& c, const model::UUID& id) const {
  // Goes through lookup, so this read by id may share a round trip with other lookups.
  return lookup<gen::Server>(*db_, c, kServer, {BindUUID(id)});
}

errors::Result<gen::Server> Queries::ServerByName(const ctx::Context& c, const Any& query) const {
  // An empty query matches whichever live entry is read first, since the statement has LIMIT 1 and
  // no ORDER BY. An Any holding null makes every test NULL, so no row matches and no-rows comes
  // back.
  return one<gen::Server>(*db_, c, kServerByName, {BindAny(query)});
}

errors::Result<gen::Server> Queries::ServerByVersion(const ctx::Context& c, const model::UUID& id) const {
  return one<gen::Server>(*db_, c, kServerByVersion, {BindUUID(id)});
}

errors::Result<gen::Server> Queries::ServerByExternalID(const ctx::Context& c, const NullText& externalID) const {
  // An unset externalID binds NULL, and external_id = NULL is never true, so the call yields
  // no-rows.
  return one<gen::Server>(*db_, c, kServerByExternalID, {externalID.Bind()});
}

errors::Result<std::vector<gen::Server>> Queries::ListServers(const ctx::Context& c,
                                                              const ListServersParams& arg) const {
  // Query goes through BindAny, so a JSON string binds as its plain text.
  return many<gen::Server>(*db_, c, kListServers, {arg.Limit, arg.Offset, BindAny(arg.Query)});
}

errors::Result<std::vector<gen::Server>> Queries::SearchServers(const ctx::Context& c,
                                                                const SearchServersParams& arg) const {
  // With an empty Lower the pattern becomes %%, so every live entry with a name matches.
  return many<gen::Server>(*db_, c, kSearchServers, {arg.Lower, arg.Limit, arg.Offset});
}

errors::Result<int64_t> Queries::CountServers(const ctx::Context& c) const {
  // COUNT(*) always returns one row, so only a failed query or read gives an error.
  auto row = db_->QueryRow(c, kCountServers, {});
  if (!row) return errors::Fail(row.error());
  return row->Int64(0);
}

errors::Result<gen::Server> Queries::UpdateServer(const ctx::Context& c, const UpdateServerParams& arg) const {
  return one<gen::Server>(*db_, c, kUpdateServer,
                          {
                              BindUUID(arg.ID),       arg.Name,
                              arg.Description,        arg.RegistrySource,
                              arg.RegistryUrl,        arg.Version,
                              arg.Packages.Bind(),    arg.ProtocolVersion,
                              arg.IsKorvaneInstance,  arg.RequiresSecrets,
                              arg.RemoteUrl.Bind(),   arg.Groups,
                              arg.Package.Bind(),     arg.Changelog.Bind(),
                              arg.PublishedAt.Bind(), arg.ReleaseDate.Bind(),
                              arg.IsLatest,           arg.SecretsRequiredFor.Bind(),
                              arg.Adapters,
                          });
}

errors::Status Queries::UpdateServerStatus(const ctx::Context& c, const UpdateServerStatusParams& arg) const {
  // No error when the id matches no live entry, since the change count is not checked.
  return exec(*db_, c, kUpdateServerStatus, {BindUUID(arg.ID), arg.Status.Bind()});
}

errors::Result<int64_t> Queries::DeleteServer(const ctx::Context& c, const model::UUID& id) const {
  // Exec's affected-row count is the result. A second delete of the same id returns 0 because
  // deleted_at is already set.
  return db_->Exec(c, kDeleteServer, {BindUUID(id)});
}

errors::Result<gen::Status> Queries::LockServer(const ctx::Context& c, const model::UUID& id) const {
  auto row = db_->QueryRow(c, kLockServer, {BindUUID(id)});
  if (!row) return errors::Fail(row.error());
  // Only column 0, status, is read; the lock stays with the caller's transaction.
  return gen::Status::Scan(*row, 0);
}

errors::Result<std::vector<Any>> Queries::Groups(const ctx::Context& c) const {
  // Each row holds one unnested group name, read as an Any from column 0.
  return many<Any>(*db_, c, kGroups, {}, [](const database::Row& r) { return ScanAny(r, 0); });
}

errors::Result<gen::ApprovalHistory> Queries::CreateApprovalHistory(const ctx::Context& c,
                                                                    const CreateApprovalHistoryParams& arg) const {
  // CreatedAt is bound as given, so the stored time is the caller's, not the database's.
  return one<gen::ApprovalHistory>(
      *db_, c, kCreateApprovalHistory,
      {BindUUID(arg.ServerID), arg.Status.Bind(), arg.Comments.Bind(), arg.Reviewer, arg.CreatedAt});
}

errors::Result<std::vector<gen::ApprovalHistory>> Queries::ApprovalHistory(const ctx::Context& c,
                                                                           const model::UUID& serverID) const {
  return many<gen::ApprovalHistory>(*db_, c, kApprovalHistory, {BindUUID(serverID)});
}

errors::Result<gen::Status> Queries::LatestApprovalStatus(const ctx::Context& c, const model::UUID& serverID) const {
  auto row = db_->QueryRow(c, kLatestApprovalStatus, {BindUUID(serverID)});
  if (!row) return errors::Fail(row.error());
  // An entry without history yields no-rows.
  return gen::Status::Scan(*row, 0);
}

errors::Result<gen::SecretTemplate> Queries::CreateSecretTemplate(const ctx::Context& c,
                                                                  const CreateSecretTemplateParams& arg) const {
  // Upserts on (server_id, name) and returns the stored row.
  return one<gen::SecretTemplate>(*db_, c, kCreateSecretTemplate,
                                  {BindUUID(arg.ServerID), arg.Name, arg.Description.Bind(), arg.Secrets.Bind()});
}

errors::Result<gen::SecretTemplate> Queries::SecretTemplate(const ctx::Context& c, const model::UUID& serverID) const {
  // The statement returns every template of the entry ordered by name; lookup reads only the
  // first, the alphabetically first name.
  return lookup<gen::SecretTemplate>(*db_, c, kSecretTemplate, {BindUUID(serverID)});
}

errors::Status Queries::DeleteSecretTemplate(const ctx::Context& c, const model::UUID& serverID) const {
  // Removes all templates of the entry; having none is not an error.
  return exec(*db_, c, kDeleteSecretTemplate, {BindUUID(serverID)});
}

}  // namespace gen
