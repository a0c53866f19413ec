// The change-event records as they go on the streams: keys, order, and what is left out.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/json/json.hpp"
#include "registry/service/registry_service.hpp"

namespace {

using Updated = messaging::ServerPayload<messaging::ServerUpdatedEvent>;
using Deleted = messaging::ServerPayload<model::ServerDeletedEvent>;

// The test inputs are known to be valid, so the parse result is dereferenced without a check.
text::Time at(std::string_view s) { return *text::ParseRFC3339(s); }

model::Server bare() {
  model::Server s;
  // A fixed ID makes the expected JSON exact.
  s.ID = *model::ParseUUID("6ba7b810-9dad-41d1-80b4-00c04fd430c8");
  s.Name = "files";
  s.Version = "1.0.0";
  s.ProtocolVersion = "2025-06-18";
  s.Status = "approved";
  s.CreatedBy = "alice";
  s.UpdatedAt = at("2025-01-02T03:04:05.5Z");
  s.Package = model::FreeMap::Empty();  // as read from a row without a package
  return s;
}

// Empty lists come out as null, while empty strings such as description and version_id stay.
// secrets_required_for, config, redeploy and secret_template are left out when empty or false.
TEST(ChangeEvents, ApprovalOfABareEntryWritesNullListsAndLeavesOutEmptyOptionalKeys) {
  // An approval passes false for redeploy, so the redeploy key is left out.
  auto ev = service::serverUpdatedEvent(bare(), "reviewer-1", false, at("2025-02-01T00:00:00Z"));
  EXPECT_EQ(json::Marshal(Updated{ev}),
            R"({"server":{"server_id":"6ba7b810-9dad-41d1-80b4-00c04fd430c8","server_name":"files",)"
            R"("description":"","protocol_version":"2025-06-18","version_id":"","version":"1.0.0",)"
            R"("registry_url":"","changelog":"","groups":null,"is_korvane_instance":false,"remote_url":"",)"
            R"("requires_secrets":false,"updated_at":"2025-01-02T03:04:05.5Z","approved_by":"reviewer-1",)"
            R"("approved_at":"2025-02-01T00:00:00Z","created_by":"alice","adapters":null}})");
}

TEST(ChangeEvents, RedeployOfAFullEntryWritesAllTwentyOneKeysInOrder) {
  auto s = bare();
  s.Description = "Files <&> more";
  s.RegistryURL = "https://registry.example/files";
  s.Changelog = "fixed";
  s.Groups = {"tools", "fs"};
  s.IsKorvaneInstance = true;
  s.RemoteURL = "https://files.example/mcp";
  s.RequiresSecrets = true;
  s.SecretsRequiredFor = "github";
  // command is inserted first, but config lists args first, so its keys come out sorted.
  s.Package.Set("command", "npx");
  s.Package.Set("args", json::Array{"-y", 2});
  s.Adapters = {"slack"};
  s.SecretTemplate = vault::SecretTemplate{.ServerID = s.ID.String(), .Name = "default"};
  s.Packages = std::vector<model::Package>{model::Package{.RegistryType = "npm"}};  // not part of the event
  s.ExternalID = "ext-1";                                                           // nor this

  auto ev = service::serverUpdatedEvent(s, "deployer-7", true, at("2025-02-01T00:00:00.123Z"));
  // All twenty-one keys appear in a fixed order, and Packages and ExternalID are absent.
  EXPECT_EQ(json::Marshal(Updated{ev}),
            R"({"server":{"server_id":"6ba7b810-9dad-41d1-80b4-00c04fd430c8","server_name":"files",)"
            R"("description":"Files \u003c\u0026\u003e more","protocol_version":"2025-06-18","version_id":"",)"
            R"("version":"1.0.0","registry_url":"https://registry.example/files","changelog":"fixed",)"
            R"("groups":["tools","fs"],"is_korvane_instance":true,"remote_url":"https://files.example/mcp",)"
            R"("requires_secrets":true,"secrets_required_for":"github","config":{"args":["-y",2],"command":"npx"},)"
            R"("updated_at":"2025-01-02T03:04:05.5Z","approved_by":"deployer-7",)"
            R"("approved_at":"2025-02-01T00:00:00.123Z","created_by":"alice","redeploy":true,)"
            R"("adapters":["slack"],"secret_template":{"server_id":"6ba7b810-9dad-41d1-80b4-00c04fd430c8",)"
            R"("name":"default"}}})");
}

TEST(ChangeEvents, AnAbsentPackageObjectGivesNoConfig) {
  auto s = bare();
  // A default-constructed FreeMap is absent, unlike FreeMap::Empty in bare, yet both leave config
  // out.
  s.Package = model::FreeMap();
  auto text = json::Marshal(Updated{service::serverUpdatedEvent(s, "r", false, text::Time::Now())});
  // Checks the whole text, so config may not appear even as an empty object.
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("config")));
}

TEST(ChangeEvents, DeletionCarriesTheReasonAndAUTCTime) {
  // The nanosecond fraction is kept in deleted_at.
  auto ev = service::serverDeletedEvent(bare(), at("2025-03-04T05:06:07.000000001Z"));
  EXPECT_EQ(json::Marshal(Deleted{ev}),
            R"({"server":{"server_id":"6ba7b810-9dad-41d1-80b4-00c04fd430c8","server_name":"files",)"
            R"("version":"1.0.0","deleted_at":"2025-03-04T05:06:07.000000001Z","reason":"server_deleted"}})");
}

}  // namespace
