// The catalogue endpoints, the review workflow endpoints and the group list.
#include "common/errors/apperror.hpp"
#include "common/errors/respond.hpp"
#include "common/middleware/auth.hpp"
#include "common/text/text.hpp"
#include "registry/handler/handler.hpp"
#include "registry/handler/internal.hpp"
#include "registry/model/model.hpp"
#include "registry/model/uuid.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace handler {

namespace {

// {"id":"...","message":"..."}: the publish answer and the data of the delete answer.
struct IDMessage {
  std::string ID;
  std::string Message;

  static constexpr auto jsonFields() {
    return std::make_tuple(json::Field("id", &IDMessage::ID), json::Field("message", &IDMessage::Message));
  }
};

struct GroupsData {
  std::vector<std::string> Groups;

  static constexpr auto jsonFields() { return std::make_tuple(json::Field("groups", &GroupsData::Groups)); }
};

errors::FieldErrorMap fieldErrors(const std::vector<model::ValidationError>& problems) {
  errors::FieldErrorMap out;
  for (const auto& p : problems) out[p.Field] = p.Message;  // a later message for a field wins
  return out;
}

// "offset" and "limit" of the list: a text that does not parse counts as 0, a value above
// the largest 32-bit integer as that integer (the store takes 32-bit values), a negative
// one is refused.
errors::Result<int64_t> listParam(std::string_view name, std::string_view text) {
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  int64_t v = 0;
  if (auto parsed = text::ParseInt(text)) {
    v = *parsed;
  } else {
    // Digits too many for 64 bits are still a (large) count; a sign makes them negative.
    std::string_view digits = text;
    bool negative = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    bool allDigits = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
    if (!allDigits) return 0;
    v = negative ? -1 : kMax;
  }
  if (v < 0)
    return errors::Fail(errors::NewValidationError(
        "Invalid query parameters", errors::FieldErrorMap{{std::string(name), "must not be negative"}}));
  return std::min(v, kMax);
}

// The entry for a route, or nothing once the route has been answered: 404 naming
// texts.resource when the service finds no such live entry (or gives neither entry nor
// error), 500 with texts.failed, logged with its cause, for any other failure. A failure
// must never pass for a missing entry: the platform would take a live entry for a
// deleted one.
std::optional<model::Server> readServerOrAnswer(http::Exchange& c, service::RegistryService& svc,
                                                const logger::Logger& log, const model::UUID& id,
                                                const detail::FailureTexts& texts) {
  auto found = svc.ServerByID(c.Context(), id);
  if (found && found->has_value()) return std::move(**found);
  if (found) {
    errors::RespondError(c, errors::NewNotFoundError(texts.resource));
    return std::nullopt;
  }
  if (service::KindOf(found.error()) != service::ErrorKind::NotFound) {
    log.Error("Failed to get server", {logger::String("server_id", id.String()), logger::Err(found.error())});
  }
  detail::respondFailure(c, found.error(), texts);
  return std::nullopt;
}

// The texts of the two route families that read one entry first.
const detail::FailureTexts kCatalogueRead{.failed = "Failed to get server", .resource = "Server"};
const detail::FailureTexts kReviewRead{.failed = "failed to get server", .resource = "server"};

}  // namespace

void Handler::publishServer(http::Exchange& c) const { storeNewServer(c, /*publish=*/true); }

void Handler::createServer(http::Exchange& c) const { storeNewServer(c, /*publish=*/false); }

// Answers a body that did not decode: a string holding U+0000 as a validation failure
// of the field it is in, anything else as an invalid payload.
void refuseBody(http::Exchange& c, const errors::Error& err, const std::string& nulAt) {
  if (errors::Is(err, detail::ErrNULCharacter)) {
    errors::RespondError(c, errors::NewValidationError(
                                "Validation failed",
                                errors::FieldErrorMap{{nulAt.empty() ? std::string("body") : nulAt,
                                                       "must not contain the character U+0000"}}));
    return;
  }
  errors::RespondError(c, errors::NewValidationError("Invalid request payload"));
}

void Handler::storeNewServer(http::Exchange& c, bool publish) const {
  std::string nulAt;
  auto server = detail::decodeBody<model::Server>(c.Body(), &nulAt);
  if (!server) {
    refuseBody(c, server.error(), nulAt);
    return;
  }
  if (auto problems = server->Validate(); !problems.empty()) {
    errors::RespondError(c, errors::NewValidationError("Validation failed", fieldErrors(problems)));
    return;
  }
  // With reviewer roles in force the author is who the token says, not what the body says.
  if (!reviewerRole_.empty()) {
    auto claims = middleware::ClaimsFromContext(c.Context());
    server->CreatedBy = claims ? claims->Subject : std::string();
  }

  auto created = service_->CreateServer(c.Context(), *server);
  if (!created) {
    // The service's own checks are stricter than Validate; a refusal there is still a 500.
    detail::respondFailure(c, created.error(),
                           {.failed = publish ? "Failed to publish server" : "Failed to create server"});
    return;
  }

  if (server->SecretTemplate) storeSecretTemplate(c.Context(), created->ID, *server->SecretTemplate);

  if (publish) {
    c.JSON(201, json::Marshal(IDMessage{created->ID.String(), "Server publication successful"}));
    return;
  }
  errors::RespondJSON(c, 201, *created);
}

void Handler::storeSecretTemplate(const ctx::Context& c, const model::UUID& id,
                                  const vault::SecretTemplate& body) const {
  // The template belongs to the new entry, whatever "server_id" the body named.
  vault::SecretTemplate tmpl;
  tmpl.ServerID = id.String();
  tmpl.Name = body.Name;
  tmpl.Description = body.Description;
  tmpl.Secrets = body.Secrets;
  if (auto st = service_->CreateSecretTemplate(c, id, tmpl); !st) {
    logger_.Warn("Failed to create secret template",
                 {logger::String("server_id", tmpl.ServerID), logger::String("template_name", tmpl.Name),
                  logger::Err(st.error())});
  }
}

void Handler::serverByID(http::Exchange& c) const {
  auto id = detail::serverIDParam(c);
  if (!id) {
    bool missing = errors::Is(id.error(), detail::ErrServerIDMissing);
    errors::RespondError(c, errors::NewValidationError(missing ? "Invalid server ID" : "Invalid server ID format"));
    return;
  }
  auto server = readServerOrAnswer(c, *service_, logger_, *id, kCatalogueRead);
  if (!server) return;
  errors::RespondJSON(c, 200, *server);
}

void Handler::listServers(http::Exchange& c) const {
  auto offsetParam = listParam("offset", c.DefaultQuery("offset", "0"));
  if (!offsetParam) {
    errors::RespondError(c, offsetParam.error());
    return;
  }
  auto limitParam = listParam("limit", c.DefaultQuery("limit", "10"));
  if (!limitParam) {
    errors::RespondError(c, limitParam.error());
    return;
  }
  int64_t offset = *offsetParam;
  int64_t limit = *limitParam;
  std::string search = c.Query("search");

  auto page = service_->ListServers(c.Context(), offset, limit, search);
  if (!page) {
    detail::respondFailure(c, page.error(), {.failed = "Failed to list servers"});
    return;
  }

  // The service reports only this page, not how many entries match in all, so there is
  // no real paging information to give: "page" is derived from this page's size and
  // "has_next" stays false. A limit of 0 or less (also what an unparsable "limit" reads
  // as) has no page size to divide by and is reported as page 1.
  model::Metadata meta;
  meta.Total = static_cast<int64_t>(page->Servers.size());
  meta.Limit = limit;
  meta.Page = limit > 0 ? meta.Total / limit + 1 : 1;
  meta.HasNext = false;
  errors::RespondJSON(c, 200, page->Servers, meta);
}

void Handler::updateServer(http::Exchange& c) const {
  auto id = detail::serverIDParam(c);
  if (!id) {
    errors::RespondError(c, errors::NewValidationError("Invalid server ID"));
    return;
  }
  // The entry is looked up before the body is read: an unknown entry is 404 whatever
  // the body holds.
  auto stored = readServerOrAnswer(c, *service_, logger_, *id, kCatalogueRead);
  if (!stored) return;

  std::string nulAt;
  auto body = detail::decodeBody<model::Server>(c.Body(), &nulAt);
  if (!body) {
    refuseBody(c, body.error(), nulAt);
    return;
  }
  if (auto problems = body->Validate(); !problems.empty()) {
    errors::RespondError(c, errors::NewValidationError("Validation failed", fieldErrors(problems)));
    return;
  }

  // Exactly these four members are taken from the body, absent ones included.
  stored->Name = std::move(body->Name);
  stored->Description = std::move(body->Description);
  stored->ProtocolVersion = std::move(body->ProtocolVersion);
  stored->Groups = std::move(body->Groups);

  if (auto st = service_->UpdateServer(c.Context(), *stored); !st) {
    detail::respondFailure(c, st.error(), {.failed = "Failed to update server"});
    return;
  }
  errors::RespondJSON(c, 200, *stored);
}

void Handler::deleteServer(http::Exchange& c) const {
  auto id = detail::serverIDParam(c);
  if (!id) {
    errors::RespondError(c, errors::NewValidationError(fmt::format("Invalid {} ID", "server"),
                                                       errors::FieldErrorMap{{"serverId", "must be a valid UUID"}}));
    return;
  }
  // No resource named: an unknown entry is answered 500 like any failure.
  if (auto st = service_->DeleteServer(c.Context(), *id); !st) {
    detail::respondFailure(c, st.error(), {.failed = "Failed to delete server"});
    return;
  }
  errors::RespondJSON(c, 200, IDMessage{id->String(), "Server deleted successfully"});
}

void Handler::handleServerApprovalAction(http::Exchange& c) const {
  auto id = detail::serverIDParam(c);
  if (!id) {
    errors::RespondError(c, errors::NewValidationError("invalid server ID", errors::FieldErrorMap{{"error", id.error().message()}}));
    return;
  }
  auto req = detail::decodeBody<model::ServerApprovalRequest>(c.Body());
  if (!req) {
    errors::RespondError(c,
                         errors::NewValidationError("invalid request body", errors::FieldErrorMap{{"error", req.error().message()}}));
    return;
  }

  // The action comes from the route template that matched, not from the request path.
  const std::string& route = c.FullPath();
  std::string_view action;
  if (route.find("/approve") != std::string::npos) action = "approve";
  else if (route.find("/reject") != std::string::npos) action = "reject";
  else {
    errors::RespondError(c, errors::NewValidationError("invalid action path",
                                                       errors::FieldErrorMap{{"error", "invalid action path"}}));
    return;
  }

  auto server = readServerOrAnswer(c, *service_, logger_, *id, kReviewRead);
  if (!server) return;

  // The reviewer is always the authenticated caller; "reviewer_id" in the body is ignored.
  auto reviewer = middleware::UserIDFromContext(c.Context());
  if (!reviewer) {
    logger_.Error("Failed to get user ID from context", {logger::Err(reviewer.error())});
    errors::RespondError(c, errors::NewInternalError("authentication error", reviewer.error()));
    return;
  }

  errors::Status st = action == "approve"
                          ? service_->ApproveServer(c.Context(), *id, *reviewer, req->Comments)
                          : service_->RejectServer(c.Context(), *id, *reviewer, req->Comments);
  if (!st) {
    // An entry deleted since the read above is answered as an unknown id is.
    detail::respondFailure(c, st.error(),
                           {.failed = fmt::format("failed to {} server", action), .resource = kReviewRead.resource});
    return;
  }

  server->Status = action == "approve" ? "approved" : "rejected";
  errors::RespondJSON(c, 200, *server);
}

void Handler::redeployServer(http::Exchange& c) const {
  auto id = detail::serverIDParam(c);
  if (!id) {
    errors::RespondError(c, errors::NewValidationError("invalid server ID", errors::FieldErrorMap{{"error", id.error().message()}}));
    return;
  }
  auto server = readServerOrAnswer(c, *service_, logger_, *id, kReviewRead);
  if (!server) return;
  auto deployer = middleware::UserIDFromContext(c.Context());
  if (!deployer) {
    logger_.Error("Failed to get user ID from context", {logger::Err(deployer.error())});
    errors::RespondError(c, errors::NewInternalError("authentication error", deployer.error()));
    return;
  }
  // A refusal (Conflict: the entry is not approved) is answered like any failure; an entry
  // deleted since the read above as an unknown id is.
  if (auto st = service_->RedeployServer(c.Context(), *id, *deployer); !st) {
    detail::respondFailure(c, st.error(), {.failed = "failed to redeploy server", .resource = kReviewRead.resource});
    return;
  }
  errors::RespondJSON(c, 200, *server);
}

void Handler::listAvailableGroups(http::Exchange& c) const {
  auto groups = service_->DistinctGroups(c.Context());
  if (!groups) {
    detail::respondFailure(c, groups.error(), {.failed = "Failed to fetch existing groups"});
    return;
  }
  errors::RespondJSON(c, 200, GroupsData{std::move(*groups)});
}

}  // namespace handler
