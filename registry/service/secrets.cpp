// Secret templates: stored per entry and name, read back first by name, removed together.
#include "registry/service/registry_service.hpp"

namespace service {

// Stores the row under serverID, ignoring tmpl.ServerID. Calling again with the same name leaves
// one row and keeps its created_at. A store failure is logged with the server ID and template
// name, then returned wrapped; errors::Is still finds the cause.
errors::Status registryService::CreateSecretTemplate(const ctx::Context& c, const model::UUID& serverID,
                                                     const vault::SecretTemplate& tmpl) {
  // The template's own ServerID is not stored: the row belongs to serverID.
  gen::CreateSecretTemplateParams params;
  params.ServerID = serverID;
  params.Name = tmpl.Name;
  // An empty description is written as NULL and reads back as an empty string.
  params.Description = gen::NullText::NonEmpty(tmpl.Description);
  params.Secrets = gen::Bytes(vault::MarshalSecrets(tmpl.Secrets));  // an absent list is JSON null

  if (auto row = queries_->CreateSecretTemplate(c, params); !row) {
    log_.Error("failed to create secret template",
               {logger::String("server_id", serverID.String()), logger::String("template_name", tmpl.Name),
                logger::Err(row.error())});
    return errors::Fail(errors::Errorf("failed to create secret template: {}", storeError(row.error())));
  }
  return {};
}

errors::Result<std::optional<vault::SecretTemplate>> registryService::SecretTemplate(const ctx::Context& c,
                                                                                     const model::UUID& serverID) {
  return secretTemplate(c, *queries_, serverID);
}

// Reads through the query set it is given; the public SecretTemplate passes the shared one.
errors::Result<std::optional<vault::SecretTemplate>> registryService::secretTemplate(const ctx::Context& c,
                                                                                     const gen::Queries& q,
                                                                                     const model::UUID& serverID) {
  // With several templates, the one whose name sorts first comes back, so "a" before "b". With
  // none, the error wraps the store's no-rows error.
  auto row = q.SecretTemplate(c, serverID);
  if (!row) {
    log_.Error("failed to get secret template",
               {logger::String("server_id", serverID.String()), logger::Err(row.error())});
    return errors::Fail(errors::Errorf("failed to get secret template: {}", storeError(row.error())));
  }
  // A stored JSON null gives absent Secrets. A JSON object where a list belongs fails here and is
  // logged by template ID.
  auto secrets = vault::UnmarshalSecrets(row->Secrets.Data());
  if (!secrets) {
    log_.Error("failed to unmarshal secrets from JSON",
               {logger::String("template_id", row->ID.String()), logger::Err(secrets.error())});
    return errors::Fail(errors::Errorf("failed to unmarshal secrets: {}", secrets.error()));
  }
  vault::SecretTemplate tmpl;
  tmpl.ServerID = serverID.String();
  tmpl.Name = row->Name;
  tmpl.Description = row->Description.String;
  tmpl.Secrets = std::move(*secrets);
  // On success the optional is always present.
  return std::optional<vault::SecretTemplate>(std::move(tmpl));
}

// Succeeds, and logs the same info line, even when no template existed.
errors::Status registryService::DeleteSecretTemplate(const ctx::Context& c, const model::UUID& serverID) {
  if (auto st = queries_->DeleteSecretTemplate(c, serverID); !st) {
    log_.Error("failed to delete secret templates",
               {logger::String("server_id", serverID.String()), logger::Err(st.error())});
    return errors::Fail(errors::Errorf("failed to delete secret templates: {}", storeError(st.error())));
  }
  log_.Info("deleted secret templates", {logger::String("server_id", serverID.String())});
  return {};
}

}  // namespace service
