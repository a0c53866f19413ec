// The secret-template endpoints: bare JSON answers, no envelopes.
#include "common/middleware/auth.hpp"
#include "registry/handler/handler.hpp"
#include "registry/handler/internal.hpp"
#include "registry/model/uuid.hpp"

namespace handler {

namespace {

// The refusal of an unusable "serverId" by the endpoints below.
void refuseServerID(http::Exchange& c, const errors::Error& err) {
  // A missing "serverId" and one that does not parse are told apart by the ErrServerIDMissing
  // sentinel. Both are answered 400 without an envelope.
  bool missing = errors::Is(err, detail::ErrServerIDMissing);
  detail::respondBareError(c, 400, missing ? "server ID is required" : "invalid server ID");
}

}  // namespace

SecretsHandler::SecretsHandler(std::shared_ptr<service::RegistryService> service, logger::Logger log)
    : service_(std::move(service)), logger_(std::move(log)) {}

std::unique_ptr<SecretsHandler> NewSecretsHandler(std::shared_ptr<service::RegistryService> service,
                                                  logger::Logger log) {
  return std::make_unique<SecretsHandler>(std::move(service), std::move(log));
}

// The decoder's own message goes back to the caller. The server ID comes from the body and must
// parse as a UUID before anything is stored.
void SecretsHandler::CreateSecretTemplate(http::Exchange& c) const {
  auto tmpl = detail::decodeBody<vault::SecretTemplate>(c.Body());
  if (!tmpl) {
    detail::respondBareError(c, 400, tmpl.error().message());
    return;
  }
  auto id = model::ParseUUID(tmpl->ServerID);
  if (!id) {
    detail::respondBareError(c, 400, "invalid server ID");
    return;
  }
  if (auto st = service_->CreateSecretTemplate(c.Context(), *id, *tmpl); !st) {
    logger_.Error("Failed to store secret template",
                  {logger::String("server_id", tmpl->ServerID), logger::Err(st.error())});
    detail::respondBareFailure(c, st.error(), {.failed = "failed to store template"});
    return;
  }
  logger_.Info("Created secret template", {logger::String("server_id", tmpl->ServerID)});
  // The template as sent: "server_id" keeps the caller's spelling.
  c.JSON(201, json::Marshal(*tmpl));
}

// The id is checked before the user, so a bad id is 400 even for a caller without a user in the
// context, and a missing user is 401.
void SecretsHandler::GetSecretTemplate(http::Exchange& c) const {
  auto id = detail::serverIDParam(c);
  if (!id) {
    refuseServerID(c, id.error());
    return;
  }
  std::string_view idText = c.Param("serverId");  // logged as the path spells it
  if (!middleware::UserFromContext(c.Context())) {
    detail::respondBareError(c, 401, "unauthorized");
    return;
  }
  auto tmpl = service_->SecretTemplate(c.Context(), *id);
  if (!tmpl) {
    logger_.Error("Failed to get secret templates",
                  {logger::String("server_id", idText), logger::Err(tmpl.error())});
    // Only a missing template is answered 404; a store failure must not pass for one.
    detail::respondBareFailure(c, tmpl.error(), {.failed = "failed to get template", .resource = "templates"});
    return;
  }
  // The call itself succeeded but returned no template. Only this case is answered 404.
  if (!tmpl->has_value()) {
    detail::respondBareError(c, 404, "no templates found");
    return;
  }
  c.JSON(200, json::Marshal(**tmpl));
}

// A service failure is passed to respondBareFailure with no resource text.
void SecretsHandler::DeleteSecretTemplate(http::Exchange& c) const {
  auto id = detail::serverIDParam(c);
  if (!id) {
    refuseServerID(c, id.error());
    return;
  }
  std::string_view idText = c.Param("serverId");  // logged as the path spells it
  if (auto st = service_->DeleteSecretTemplate(c.Context(), *id); !st) {
    logger_.Error("Failed to delete secret template",
                  {logger::String("server_id", idText), logger::Err(st.error())});
    detail::respondBareFailure(c, st.error(), {.failed = "failed to delete template"});
    return;
  }
  logger_.Info("Deleted secret template", {logger::String("server_id", idText)});
  // Setting the status alone sends nothing. WriteHeaderNow sends the 204 with no body.
  c.Status(204);
  c.WriteHeaderNow();
}

}  // namespace handler
