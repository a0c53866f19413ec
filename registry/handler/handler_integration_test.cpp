// The endpoints over the real service on a throwaway database with the real migrations
// (TEST_PG_*), driven in-process through the router. The review workflow's operations
// are replaced by recording fakes so that the endpoints are tested on their own.
#include "common/json/json.hpp"
#include "registry/database/gen/queries.hpp"
#include "registry/database/gen/testing.hpp"
#include "registry/handler/fake_service_test.hpp"
#include "registry/handler/handler.hpp"
#include "registry/handler/testutil_test.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace handler {
namespace {

using testing::ErrorOf;
using testing::OverlayService;
using testing::Response;
using testing::Str;
using testing::TestHandler;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const auto bg = ctx::Context::Background();

// Builds the smallest body that passes the field checks; the doubled braces are literal braces for
// fmt, and `extra` is appended after a comma only when non-empty, so serverBody("a",
// R"("groups":["g"])") ends in ...,"protocol_version":"2025-06-18","groups":["g"]}.
std::string serverBody(std::string_view name, std::string_view extra = "") {
  return fmt::format(R"({{"name":"{}","description":"about {}","version":"1.0.0","protocol_version":"2025-06-18"{}{}}})",
                     name, name, extra.empty() ? "" : ",", extra);
}

// Shares one migrated database across the suite and gives each test empty tables, a real service
// and a fresh handler, so tests do not depend on each other's order.
class HandlerIT : public ::testing::Test {
 protected:
  // Created once per suite, so migrations run once; the matching delete in TearDownTestSuite owns
  // the raw pointer.
  static void SetUpTestSuite() { db = new gen::testing::MigratedDatabase("registry_handler"); }
  static void TearDownTestSuite() {
    delete db;
    db = nullptr;
  }

  void SetUp() override {
    // Without the connection settings the database is unavailable and every test of the fixture is
    // skipped, not failed.
    if (!db->Available()) GTEST_SKIP() << "TEST_PG_* not set";
    // Rows left by an earlier test would make names such as "alpha" collide and would change list
    // counts, so all three tables are emptied first.
    ASSERT_TRUE(db->Pool()->Exec(bg, "TRUNCATE servers, approval_history, secret_templates"));
    auto real = service::NewRegistryService(gen::New(db->Pool()), db->Pool(), nullptr, logger::Logger::Nop());
    // The overlay passes every operation to the real service unless a test assigns a replacement,
    // such as `approve` in ReviewIT or `secretTemplate` further down.
    svc = std::make_shared<OverlayService>(real);
    // The handler runs requests through the router in-process and captures its log lines in
    // `h->logs` for the assertions on logged messages.
    h = std::make_unique<TestHandler>(svc);
  }

  // Creates an entry through the API and returns its id.
  std::string create(std::string_view name, std::string_view extra = "") {
    // A failed publish still returns, with an empty id, so the test goes on and later requests on
    // that id fail visibly instead of the helper throwing.
    auto r = h->Do("POST", "/v1/publish", serverBody(name, extra));
    EXPECT_EQ(r.status, 201) << r.body;
    auto v = r.json();
    return v.is_object() && v.as_object().contains("id") ? Str(v.at("id")) : std::string();
  }
  // Unwraps the success envelope: the body must have a `data` member, and when it has `success`
  // that must be true; a missing `data` yields a null value, so a caller's `.at` fails loudly.
  json::Value data(const Response& r) {
    auto v = r.json();
    EXPECT_TRUE(v.is_object() && v.as_object().contains("data")) << r.body;
    if (v.is_object() && v.as_object().contains("success")) {
      EXPECT_EQ(v.at("success"), json::Value(true)) << r.body;
    }
    return v.is_object() && v.as_object().contains("data") ? v.at("data") : json::Value();
  }

  // Checks an error envelope: status, "type", "message" and "field_errors" (absent when empty).
  static void expectError(const Response& r, int status, std::string_view type, std::string_view message,
                          std::string_view fieldErrors = "") {
    // Every error answer, envelope or not, is expected to carry the JSON content type with its
    // charset.
    EXPECT_EQ(r.status, status) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    auto err = ErrorOf(r);
    EXPECT_EQ(Str(err["type"]), type) << r.body;
    EXPECT_EQ(Str(err["message"]), message) << r.body;
    // An empty `fieldErrors` means the member must be absent altogether, not present and empty.
    if (fieldErrors.empty()) EXPECT_FALSE(err.contains("field_errors")) << r.body;
    else EXPECT_EQ(Str(err["field_errors"]), fieldErrors) << r.body;
  }

  static gen::testing::MigratedDatabase* db;
  std::shared_ptr<OverlayService> svc;
  std::unique_ptr<TestHandler> h;
};

gen::testing::MigratedDatabase* HandlerIT::db = nullptr;

// Publish answers a bare id and message, while create answers the record inside the data/success
// envelope; both store an entry.
TEST_F(HandlerIT, PublishAnswersTheNewIDAndCreateTheStoredRecord) {
  auto pub = h->Do("POST", "/v1/publish", serverBody("alpha"));
  ASSERT_EQ(pub.status, 201) << pub.body;
  std::string id = Str(pub.json().at("id"));
  EXPECT_EQ(pub.body, R"({"id":")" + id + R"(","message":"Server publication successful"})");

  // Member names in mixed case, sent to the create endpoint rather than publish.
  auto created = h->Do("POST", "/v1/servers", R"({"Name":"beta","PROTOCOL_VERSION":"2025-06-18"})");
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_THAT(created.body, ::testing::StartsWith(R"({"data":{"id":")"));
  EXPECT_THAT(created.body, ::testing::EndsWith(R"(,"success":true})"));
  auto rec = data(created);
  EXPECT_EQ(Str(rec.at("name")), "beta");  // member names match without regard to case
  // A new entry starts as pending, whichever endpoint stored it.
  EXPECT_EQ(Str(rec.at("status")), "pending");

  auto read = h->Do("GET", "/v1/servers/" + id);
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(Str(data(read).at("name")), "alpha");
  EXPECT_EQ(Str(data(read).at("description")), "about alpha");

  // Publishing a live name overwrites that entry and answers its own id.
  auto again = h->Do("POST", "/v1/publish", serverBody("alpha", R"("version":"2.0.0")"));
  // The second publish of "alpha" reuses the stored entry, so the id is the one from the first
  // publish.
  ASSERT_EQ(again.status, 201);
  EXPECT_EQ(Str(again.json().at("id")), id);
}

TEST_F(HandlerIT, PublishAndCreateRefusals) {
  // A 256-character name passes the endpoint's field checks but the service refuses it, which the
  // table below expects as 500.
  const std::string longName(256, 'n');
  struct Case {
    std::string body;
    int status;
    std::string type, message, fieldErrors;
  };
  // Unparsable bodies and members of the wrong form, such as a malformed id or created_at, are
  // payload failures without field errors; missing required members are validation failures, with
  // one message per field.
  const std::vector<Case> cases = {
      {"", 400, "validation_error", "Invalid request payload", ""},
      {"not json", 400, "validation_error", "Invalid request payload", ""},
      {R"({"name":"x","protocol_version":"2025-06-18","id":"not-a-uuid"})", 400, "validation_error",
       "Invalid request payload", ""},
      {R"({"name":"x","protocol_version":"2025-06-18","created_at":"yesterday"})", 400, "validation_error",
       "Invalid request payload", ""},
      {"{}", 400, "validation_error", "Validation failed",
       R"({"name":"Name is required","protocol_version":"Protocol version is required"})"},
      {R"({"name":"x"})", 400, "validation_error", "Validation failed",
       R"({"protocol_version":"Protocol version is required"})"},
      // Passes the field checks but not the service's own: a failure, not a refusal.
      {serverBody(longName), 500, "internal_error", "", ""},
      {R"({"name":"old","protocol_version":"1999-01-01"})", 500, "internal_error", "", ""},
  };
  // Each endpoint is paired with its own 500 message, which replaces the table's empty message
  // when a case expects 500.
  for (const auto& [path, failure] : {std::pair{"/v1/publish", "Failed to publish server"},
                                      std::pair{"/v1/servers", "Failed to create server"}}) {
    for (const auto& c : cases) {
      // The body is cut to 80 characters in the trace so the long-name case does not flood the
      // output.
      SCOPED_TRACE(std::string(path) + " " + c.body.substr(0, 80));
      expectError(h->Do("POST", path, c.body), c.status, c.type, c.status == 500 ? failure : c.message,
                  c.fieldErrors);
    }
  }
  // After sixteen refused requests, the 500 ones included, the list is still empty, so none of
  // them stored an entry.
  auto list = h->Do("GET", "/v1/servers");
  EXPECT_THAT(Str(data(list)), "[]");
}

TEST_F(HandlerIT, SecretTemplateGivenOnCreationBelongsToTheNewEntry) {
  // The template's own server_id is a foreign value; the read below shows it replaced by the new
  // entry's id.
  auto created = h->Do("POST", "/v1/servers",
                       serverBody("vaulted", R"("requires_secrets":true,"secret_template":{"server_id":"someone-else",)"
                                             R"("name":"api","description":"keys","secrets":[{"name":"TOKEN",)"
                                             R"("required":true,"injection":{"method":"header","header_name":"X-Key"}}]})"));
  ASSERT_EQ(created.status, 201) << created.body;
  std::string id = Str(data(created).at("id"));

  auto read = h->Do("GET", "/v1/servers/" + id);
  ASSERT_EQ(read.status, 200);
  // The stored template, with server_id set to the created entry's id.
  const std::string want = R"({"server_id":")" + id +
                           R"(","name":"api","description":"keys","secrets":[{"name":"TOKEN","required":true,)"
                           R"("injection":{"method":"header","header_name":"X-Key"}}]})";
  EXPECT_THAT(read.body, HasSubstr(R"("secret_template":)" + want));

  auto bare = h->Do("GET", "/v1/secrets/templates/" + id);
  EXPECT_EQ(bare.status, 200);
  EXPECT_EQ(bare.body, want);  // the record itself, no envelope
  // Storing the template raised no failure that the handler logged.
  EXPECT_THAT(h->logs.With("Failed to create secret template"), IsEmpty());

  // A null template is the same as none.
  auto none = h->Do("POST", "/v1/publish", serverBody("plain", R"("secret_template":null)"));
  // A null template stores nothing, so the template read answers not found.
  ASSERT_EQ(none.status, 201);
  EXPECT_EQ(h->Do("GET", "/v1/secrets/templates/" + Str(none.json().at("id"))).body,
            R"({"error":"templates not found"})");
}

TEST_F(HandlerIT, ServerByIDRefusalsAndAcceptedIdentifierForms) {
  std::string id = create("gamma");
  std::string upper = id;
  // The cast to unsigned char keeps std::toupper defined for every byte of the id.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string bare;
  // Drops the hyphens, leaving the 32 hex digits.
  for (char ch : id)
    if (ch != '-') bare += ch;

  // All five spellings resolve to the same entry, and the answer always gives the canonical
  // lower-case form.
  for (const auto& form : {id, upper, bare, "{" + id + "}", "urn:uuid:" + id}) {
    auto r = h->Do("GET", "/v1/servers/" + form);
    EXPECT_EQ(r.status, 200) << form;
    EXPECT_EQ(Str(data(r).at("id")), id) << form;
  }
  // With its first character dropped, the 36-character id becomes 35 characters and is refused as
  // malformed rather than looked up.
  expectError(h->Do("GET", "/v1/servers/" + id.substr(1)), 400, "validation_error", "Invalid server ID format");
  expectError(h->Do("GET", "/v1/servers/not-a-uuid"), 400, "validation_error", "Invalid server ID format");
  // A well-formed id with no stored entry passes the format check and is answered with 404.
  expectError(h->Do("GET", "/v1/servers/6ba7b810-9dad-11d1-80b4-00c04fd430c8"), 404, "not_found", "Server not found");
}

TEST_F(HandlerIT, ListAnswersThePageWithItsMetadata) {
  // The {:02} pad makes the names srv-00 to srv-24; with "other-thing" that is 26 entries, and
  // "other-thing" sorts first by name.
  for (int i = 0; i < 25; ++i) create(fmt::format("srv-{:02}", i));
  create("other-thing");

  auto first = h->Do("GET", "/v1/servers");
  ASSERT_EQ(first.status, 200) << first.body;
  auto page = data(first).as_array();
  // No parameters gives ten entries.
  ASSERT_EQ(page.size(), 10u);
  EXPECT_EQ(Str(page[0].at("name")), "other-thing");  // offset 0, limit 10, every entry, by name
  EXPECT_THAT(first.body, HasSubstr(R"("metadata":{"total":10,"page":2,"limit":10,"has_next":false},"success":true})"));

  struct Case {
    std::string query;
    size_t count;
    std::string metadata;
  };
  // Counts follow from the 26 entries: offset 20 leaves 6 and offset 24 leaves 2; "srv-1" matches
  // srv-10 to srv-19 (ten), but not srv-01.
  const std::vector<Case> cases = {
      {"offset=20&limit=10", 6, R"({"total":6,"page":1,"limit":10,"has_next":false})"},
      {"offset=24&limit=10", 2, R"({"total":2,"page":1,"limit":10,"has_next":false})"},
      {"offset=abc&limit=3", 3, R"({"total":3,"page":2,"limit":3,"has_next":false})"},
      {"offset=&limit=4", 4, R"({"total":4,"page":2,"limit":4,"has_next":false})"},
      // A limit of 0 (also an unparsable or empty one) is a page of nothing, reported as page 1.
      {"limit=0", 0, R"({"total":0,"page":1,"limit":0,"has_next":false})"},
      {"limit=abc", 0, R"({"total":0,"page":1,"limit":0,"has_next":false})"},
      {"limit=", 0, R"({"total":0,"page":1,"limit":0,"has_next":false})"},
      {"search=srv-1&limit=100", 10, R"({"total":10,"page":1,"limit":100,"has_next":false})"},
      {"search=nothing-matches", 0, R"({"total":0,"page":1,"limit":10,"has_next":false})"},
  };
  // Each query is checked on the page's size and on the exact metadata object ending the envelope.
  for (const auto& c : cases) {
    auto r = h->Do("GET", "/v1/servers?" + c.query);
    ASSERT_EQ(r.status, 200) << c.query << ": " << r.body;
    EXPECT_EQ(data(r).as_array().size(), c.count) << c.query;
    EXPECT_THAT(r.body, HasSubstr(R"("metadata":)" + c.metadata + R"(,"success":true})")) << c.query;
  }
  // An empty page is serialized as an empty array, placed before the metadata.
  EXPECT_THAT(h->Do("GET", "/v1/servers?limit=0").body, ::testing::StartsWith(R"({"data":[],"metadata")"));
}

// Only name, protocol_version, description and groups are taken from the body; status and
// remote_url in the body are ignored.
TEST_F(HandlerIT, UpdateMergesExactlyFourFields) {
  std::string id = create("delta", R"("groups":["g1","g2"],"remote_url":"https://delta.example")");
  // A second live entry whose name is used below to provoke a conflict.
  std::string other = create("epsilon");

  auto r = h->Do("PUT", "/v1/servers/" + id,
                 R"({"name":"delta-2","protocol_version":"2025-03-26","status":"approved","remote_url":"https://evil"})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto merged = data(r);
  EXPECT_EQ(Str(merged.at("name")), "delta-2");
  EXPECT_EQ(Str(merged.at("protocol_version")), "2025-03-26");
  EXPECT_EQ(Str(merged.at("description")), "");             // absent in the body: cleared
  EXPECT_FALSE(merged.as_object().contains("groups"));       // absent in the body: cleared
  EXPECT_EQ(Str(merged.at("status")), "pending");            // not one of the four
  EXPECT_EQ(Str(merged.at("remote_url")), "https://delta.example");

  // The stored record matches the merged one the update answered.
  auto stored = data(h->Do("GET", "/v1/servers/" + id));
  EXPECT_EQ(Str(stored.at("name")), "delta-2");
  EXPECT_EQ(Str(stored.at("description")), "");
  EXPECT_FALSE(stored.as_object().contains("groups"));
  EXPECT_EQ(Str(stored.at("status")), "pending");

  // Refusals.
  expectError(h->Do("PUT", "/v1/servers/nope", serverBody("x")), 400, "validation_error", "Invalid server ID");
  // An unknown id with an unparsable body gives 404, so the entry is looked up before the body is
  // read.
  expectError(h->Do("PUT", "/v1/servers/6ba7b810-9dad-11d1-80b4-00c04fd430c8", "{malformed"), 404, "not_found",
              "Server not found");
  // The same malformed body against a known entry reaches the body check and gives 400.
  expectError(h->Do("PUT", "/v1/servers/" + id, "{malformed"), 400, "validation_error", "Invalid request payload");
  expectError(h->Do("PUT", "/v1/servers/" + id, R"({"name":"only"})"), 400, "validation_error", "Validation failed",
              R"({"protocol_version":"Protocol version is required"})");
  // The name of another live entry: the store refuses, the entry keeps its values.
  expectError(h->Do("PUT", "/v1/servers/" + id, serverBody("epsilon")), 500, "internal_error",
              "Failed to update server");
  // After the refused rename both entries keep their names, so the failed update changed nothing.
  EXPECT_EQ(Str(data(h->Do("GET", "/v1/servers/" + id)).at("name")), "delta-2");
  EXPECT_EQ(Str(data(h->Do("GET", "/v1/servers/" + other)).at("name")), "epsilon");
}

TEST_F(HandlerIT, DeleteAnswersTheCanonicalIDAndFailsForUnknownEntries) {
  std::string id = create("zeta");
  std::string upper = id;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  // Deleting by the upper-case spelling still works, and the answer gives the lower-case canonical
  // id.
  auto r = h->Do("DELETE", "/v1/servers/" + upper);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"data":{"id":")" + id + R"(","message":"Server deleted successfully"},"success":true})");
  expectError(h->Do("GET", "/v1/servers/" + id), 404, "not_found", "Server not found");

  // Deleting an entry already gone, or one never stored, is answered as a server failure, not as
  // 404.
  expectError(h->Do("DELETE", "/v1/servers/" + id), 500, "internal_error", "Failed to delete server");
  expectError(h->Do("DELETE", "/v1/servers/6ba7b810-9dad-11d1-80b4-00c04fd430c8"), 500, "internal_error",
              "Failed to delete server");
  // Here a malformed id also carries a field error naming the parameter.
  expectError(h->Do("DELETE", "/v1/servers/xyz"), 400, "validation_error", "Invalid server ID",
              R"({"serverId":"must be a valid UUID"})");
}

// One recorded call to a faked review operation; comment stays empty for redeploy, which takes
// none.
struct WorkflowCall {
  std::string action, id, user, comment;
};

// Replaces the three review operations with fakes that record their arguments and fail only when
// `failWith` is set.
class ReviewIT : public HandlerIT {
 protected:
  void SetUp() override {
    HandlerIT::SetUp();
    // GTEST_SKIP in the base SetUp only returns from that function, so this check keeps the fakes
    // from being installed for a skipped test.
    if (IsSkipped()) return;
    // The call is recorded before the outcome is chosen, so even failing calls appear in `calls`.
    svc->approve = [this](const model::UUID& id, std::string_view u, std::string_view c) {
      calls.push_back({"approve", id.String(), std::string(u), std::string(c)});
      return failWith ? errors::Status(errors::Fail(*failWith)) : errors::Status{};
    };
    svc->reject = [this](const model::UUID& id, std::string_view u, std::string_view c) {
      calls.push_back({"reject", id.String(), std::string(u), std::string(c)});
      return failWith ? errors::Status(errors::Fail(*failWith)) : errors::Status{};
    };
    svc->redeploy = [this](const model::UUID& id, std::string_view u) {
      calls.push_back({"redeploy", id.String(), std::string(u), ""});
      return failWith ? errors::Status(errors::Fail(*failWith)) : errors::Status{};
    };
  }
  // Fields are joined by single spaces; an empty comment leaves a trailing space, as in "reject
  // <id> user-8 ".
  std::vector<std::string> callLog() const {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.action + " " + c.id + " " + c.user + " " + c.comment);
    return out;
  }

  std::vector<WorkflowCall> calls;
  std::optional<errors::Error> failWith;
};

// The acting user comes from the X-Test-User header; the reviewer_id and environment members of
// the body play no part.
TEST_F(ReviewIT, ApproveAndRejectActAsTheAuthenticatedUser) {
  std::string id = create("eta");
  auto approved = h->Do("POST", "/v1/servers/" + id + "/approve",
                        R"({"comments":"looks good","reviewer_id":"mallory","environment":"prod"})",
                        {{"X-Test-User", "user-7"}});
  ASSERT_EQ(approved.status, 200) << approved.body;
  // The fake changes nothing in the store, so this approved status is set on the answer by the
  // endpoint itself.
  EXPECT_EQ(Str(data(approved).at("status")), "approved");
  EXPECT_EQ(Str(data(approved).at("name")), "eta");

  auto rejected = h->Do("POST", "/v1/servers/" + id + "/reject", "{}", {{"X-Test-User", "user-8"}});
  ASSERT_EQ(rejected.status, 200) << rejected.body;
  EXPECT_EQ(Str(data(rejected).at("status")), "rejected");

  // Deploy reads no body, so any text is accepted.
  auto deployed = h->Do("POST", "/v1/servers/" + id + "/deploy", "ignored body", {{"X-Test-User", "user-9"}});
  ASSERT_EQ(deployed.status, 200) << deployed.body;
  EXPECT_EQ(Str(data(deployed).at("status")), "pending");  // the entry as read, unchanged

  // Each action reached the workflow once, in order, with the user of its own request and the
  // comment from its body.
  EXPECT_THAT(callLog(), ElementsAre("approve " + id + " user-7 looks good", "reject " + id + " user-8 ",
                                     "redeploy " + id + " user-9 "));
}

TEST_F(ReviewIT, Refusals) {
  std::string id = create("theta");
  const std::string unknown = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  for (std::string action : {"approve", "reject", "deploy"}) {
    SCOPED_TRACE(action);
    std::string base = "/v1/servers/";
    // These endpoints use lower-case messages and put the parser's reason into field_errors,
    // unlike the plain server endpoints.
    expectError(h->Do("POST", base + "0123456789/" + action, "{}"), 400, "validation_error", "invalid server ID",
                R"({"error":"invalid UUID length: 10"})");
    expectError(h->Do("POST", base + "urn:abcd:" + id + "/" + action, "{}"), 400, "validation_error",
                "invalid server ID", R"({"error":"invalid urn prefix: \"urn:abcd:\""})");
    // A well-formed unknown id is refused before any workflow call.
    expectError(h->Do("POST", base + unknown + "/" + action, "{}"), 404, "not_found", "server not found");
  }
  // Approve and reject need a body; deploy reads none.
  for (std::string action : {"approve", "reject"}) {
    // An empty body is refused for approve and reject, with the parser's reason under field_errors
    // "error".
    auto r = h->Do("POST", "/v1/servers/" + id + "/" + action, "");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(Str(ErrorOf(r)["message"]), "invalid request body");
    EXPECT_TRUE(ErrorOf(r)["field_errors"].as_object().contains("error"));
    // A comment given as a number is refused, and the reason names the member.
    auto bad = h->Do("POST", "/v1/servers/" + id + "/" + action, R"({"comments":5})");
    EXPECT_EQ(Str(ErrorOf(bad)["message"]), "invalid request body");
    EXPECT_THAT(Str(ErrorOf(bad)["field_errors"].at("error")), HasSubstr("comments"));
  }
  // No refused request reached the workflow.
  EXPECT_THAT(calls, IsEmpty());

  // No user in the context: only possible without the authentication step.
  for (std::string action : {"approve", "reject", "deploy"}) {
    // The explicit empty header list drops the user that the three-argument calls carry; the
    // answer is 500, not 401.
    expectError(h->Do("POST", "/v1/servers/" + id + "/" + action, "{}", {}), 500, "internal_error",
                "authentication error");
  }
  auto logged = h->logs.With("Failed to get user ID from context");
  // One error-level line per action, each carrying the cause.
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(Str(logged[0]["level"]), "error");
  EXPECT_TRUE(logged[0].contains("error"));
  EXPECT_THAT(calls, IsEmpty());

  // The workflow refuses or fails.
  failWith = errors::New("server must be approved before redeploying");
  expectError(h->Do("POST", "/v1/servers/" + id + "/approve", "{}"), 500, "internal_error", "failed to approve server");
  expectError(h->Do("POST", "/v1/servers/" + id + "/reject", "{}"), 500, "internal_error", "failed to reject server");
  expectError(h->Do("POST", "/v1/servers/" + id + "/deploy", ""), 500, "internal_error", "failed to redeploy server");
  // All three failing requests did reach the fakes, since the fakes record before they fail.
  EXPECT_EQ(calls.size(), 3u);
}

TEST_F(ReviewIT, ActionIsTakenFromTheWholeRouteTemplate) {
  // A base path that itself contains "/approve" makes both routes approve.
  TestHandler odd(svc, testing::TestServerConfig("/approve/v1"));
  // Created through the default handler; both handlers share `svc` and its database, so `odd`
  // finds the entry.
  std::string id = create("iota");
  // The full template of the reject route contains "/approve" through the base path, and both the
  // answer and the recorded call say approve.
  auto r = odd.Do("POST", "/approve/v1/servers/" + id + "/reject", "{}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Str(data(r).at("status")), "approved");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].action, "approve");
}

TEST_F(HandlerIT, SecretTemplateEndpoints) {
  std::string id = create("kappa");
  std::string upper = id;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  // Nothing stored yet: the service reports a missing template as a failure.
  auto missing = h->Do("GET", "/v1/secrets/templates/" + id);
  // A missing template gives a bare error body, not the envelope, and a log line naming the server
  // id.
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":"templates not found"})");
  auto failedRead = h->logs.With("Failed to get secret templates");
  ASSERT_EQ(failedRead.size(), 1u);
  EXPECT_EQ(Str(failedRead[0]["server_id"]), id);

  // The server id is sent in upper case, to show that the answer echoes it while the read uses the
  // canonical form.
  std::string body = R"({"server_id":")" + upper +
                     R"(","name":"creds","secrets":[{"name":"API_KEY","type":"api_key","required":true,)"
                     R"("injection":{"method":"env","env_name":"API_KEY"}}]})";
  auto created = h->Do("POST", "/v1/secrets/templates", body);
  EXPECT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.body, body);  // echoed as sent, upper case included
  auto logged = h->logs.With("Created secret template");
  ASSERT_EQ(logged.size(), 1u);
  // The log line keeps the id as sent.
  EXPECT_EQ(Str(logged[0]["server_id"]), upper);

  auto read = h->Do("GET", "/v1/secrets/templates/" + id);
  EXPECT_EQ(read.status, 200);
  // Read back by the lower-case id, the template carries the canonical form.
  EXPECT_EQ(read.body, R"({"server_id":")" + id +
                           R"(","name":"creds","secrets":[{"name":"API_KEY","type":"api_key","required":true,)"
                           R"("injection":{"method":"env","env_name":"API_KEY"}}]})");

  auto deleted = h->Do("DELETE", "/v1/secrets/templates/" + id);
  // 204 with the status written but no body and no content type.
  EXPECT_EQ(deleted.status, 204);
  EXPECT_TRUE(deleted.written);
  EXPECT_EQ(deleted.body, "");
  EXPECT_EQ(deleted.header("Content-Type"), "");
  EXPECT_EQ(h->logs.With("Deleted secret template").size(), 1u);
  EXPECT_EQ(h->Do("GET", "/v1/secrets/templates/" + id).body, R"({"error":"templates not found"})");
  // Deleting again (nothing stored) still succeeds.
  EXPECT_EQ(h->Do("DELETE", "/v1/secrets/templates/" + id).status, 204);

  // Refusals.
  struct Case {
    std::string method, target, body;
    int status;
    std::string answer;
  };
  // The template endpoints answer refusals with a bare error body; a server_id given as a number
  // reports the decoder's text.
  const std::vector<Case> cases = {
      {"POST", "/v1/secrets/templates", R"({"name":"no id"})", 400, R"({"error":"invalid server ID"})"},
      {"POST", "/v1/secrets/templates", R"({"server_id":"abc"})", 400, R"({"error":"invalid server ID"})"},
      {"POST", "/v1/secrets/templates", R"({"server_id":7})", 400,
       R"({"error":"json: cannot unmarshal number into field server_id of type string"})"},
      {"POST", "/v1/secrets/templates", "", 400, R"({"error":"empty request body"})"},
      {"GET", "/v1/secrets/templates/abc", "", 400, R"({"error":"invalid server ID"})"},
      {"DELETE", "/v1/secrets/templates/abc", "", 400, R"({"error":"invalid server ID"})"},
  };
  for (const auto& c : cases) {
    auto r = h->Do(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body;
    EXPECT_EQ(r.body, c.answer) << c.method << " " << c.target << " " << c.body;
    // Bare error bodies still carry the JSON content type.
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  }

  // The read checks for a user itself.
  auto anonymous = h->Do("GET", "/v1/secrets/templates/" + id, "", {});
  // With no user the template read answers 401 itself, whereas the review endpoints answer 500.
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(anonymous.body, R"({"error":"unauthorized"})");
}

TEST_F(HandlerIT, SecretTemplateReadWithNeitherTemplateNorError) {
  // A lookup that finds nothing and reports no error gets its own message, distinct from
  // "templates not found".
  svc->secretTemplate = [](const model::UUID&) -> errors::Result<std::optional<vault::SecretTemplate>> {
    return std::optional<vault::SecretTemplate>();
  };
  auto r = h->Do("GET", "/v1/secrets/templates/6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":"no templates found"})");
}

// The endpoints are called directly with an empty request, bypassing the router, so no path
// parameter is set.
TEST_F(HandlerIT, SecretEndpointsRequireTheServerIDParameter) {
  // The routes always give one; called without, the endpoints refuse.
  auto secrets = NewSecretsHandler(svc, logger::Logger::Nop());
  // Pointers to member functions let one loop drive both endpoints through `.*`.
  for (auto endpoint : {&SecretsHandler::GetSecretTemplate, &SecretsHandler::DeleteSecretTemplate}) {
    http::Exchange x(http::Request{});
    ((*secrets).*endpoint)(x);
    EXPECT_EQ(x.ResponseStatus(), 400);
    EXPECT_EQ(x.ResponseBody(), R"({"error":"server ID is required"})");
  }
}

TEST_F(HandlerIT, GroupsListsTheNamesOfLiveEntries) {
  auto empty = h->Do("GET", "/v1/groups");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, R"({"data":{"groups":[]},"success":true})");

  // Group "c" belongs only to the entry deleted below, so it must not be listed; "b" is shared by
  // two entries but listed once.
  create("lambda", R"("groups":["b","a"])");
  create("mu", R"("groups":["b"])");
  std::string gone = create("nu", R"("groups":["c"])");
  ASSERT_EQ(h->Do("DELETE", "/v1/servers/" + gone).status, 200);
  // Distinct names from live entries only, sorted.
  EXPECT_EQ(h->Do("GET", "/v1/groups").body, R"({"data":{"groups":["a","b"]},"success":true})");
}

// Failures of the store itself, on a database of its own whose tables are taken away.
class BrokenStoreIT : public ::testing::Test {
 protected:
  // Built in each SetUp, not once per suite, under its own name: these tests rename tables, which
  // must not reach HandlerIT's database.
  void SetUp() override {
    db = std::make_unique<gen::testing::MigratedDatabase>("registry_handler_broken");
    if (!db->Available()) GTEST_SKIP() << "TEST_PG_* not set";
    auto real = service::NewRegistryService(gen::New(db->Pool()), db->Pool(), nullptr, logger::Logger::Nop());
    // The real service with no overlay, so every operation touches the store.
    h = std::make_unique<TestHandler>(real);
  }
  // An ASSERT in a helper only leaves the helper; the test goes on after a failed statement, with
  // the failure recorded.
  void sql(const std::string& statement) { ASSERT_TRUE(db->Pool()->Exec(bg, statement)) << statement; }

  std::unique_ptr<gen::testing::MigratedDatabase> db;
  std::unique_ptr<TestHandler> h;
};

TEST_F(BrokenStoreIT, StoreFailuresAreAnsweredAsTheTablesSay) {
  // With this table renamed every template query fails, while the servers table still works.
  sql("ALTER TABLE secret_templates RENAME TO secret_templates_gone");

  // The entry is stored, its template is not: still 201, with a warning.
  auto pub = h->Do("POST", "/v1/publish",
                   serverBody("omicron", R"("secret_template":{"name":"tmpl-x","secrets":[]})"));
  // The entry itself was stored, so the publish succeeds despite the template failure.
  ASSERT_EQ(pub.status, 201) << pub.body;
  std::string id = Str(pub.json().at("id"));
  auto warned = h->logs.With("Failed to create secret template");
  ASSERT_EQ(warned.size(), 1u);
  // The template failure is logged as a warning with the server id, the template name and the
  // cause.
  EXPECT_EQ(Str(warned[0]["level"]), "warn");
  EXPECT_EQ(Str(warned[0]["server_id"]), id);
  EXPECT_EQ(Str(warned[0]["template_name"]), "tmpl-x");
  EXPECT_TRUE(warned[0].contains("error"));

  // A direct template store fails and is answered with a fixed message, the cause going only to
  // the log.
  auto store = h->Do("POST", "/v1/secrets/templates", R"({"server_id":")" + id + R"(","name":"t"})");
  EXPECT_EQ(store.status, 500);
  EXPECT_EQ(store.body, R"({"error":"failed to store template"})");
  auto storeLog = h->logs.With("Failed to store secret template");
  ASSERT_EQ(storeLog.size(), 1u);
  EXPECT_EQ(Str(storeLog[0]["server_id"]), id);
  EXPECT_THAT(store.body, ::testing::Not(HasSubstr("secret_templates")));  // the store's text stays inside

  // A store failure is not a missing template.
  auto tmplRead = h->Do("GET", "/v1/secrets/templates/" + id);
  // The read fails in the store, so it answers 500 rather than the not-found answer of a missing
  // template.
  EXPECT_EQ(tmplRead.status, 500);
  EXPECT_EQ(tmplRead.body, R"({"error":"failed to get template"})");

  // The delete that answers 204 on a working store answers 500 here.
  auto del = h->Do("DELETE", "/v1/secrets/templates/" + id);
  EXPECT_EQ(del.status, 500);
  EXPECT_EQ(del.body, R"({"error":"failed to delete template"})");
  EXPECT_EQ(h->logs.With("Failed to delete secret template").size(), 1u);

  // Now the server queries fail too, so list and groups answer with their own internal errors.
  sql("ALTER TABLE servers RENAME TO servers_gone");
  auto list = h->Do("GET", "/v1/servers");
  EXPECT_EQ(list.status, 500);
  EXPECT_EQ(Str(ErrorOf(list)["message"]), "Failed to list servers");
  EXPECT_EQ(Str(ErrorOf(list)["type"]), "internal_error");
  auto groups = h->Do("GET", "/v1/groups");
  EXPECT_EQ(groups.status, 500);
  EXPECT_EQ(Str(ErrorOf(groups)["message"]), "Failed to fetch existing groups");
  // Endpoints answer their own failures: the error handler logs nothing.
  EXPECT_THAT(h->logs.With("Request error"), IsEmpty());
}

// Every route that reads one entry: with the store failing it answers 500 in its own words
// and logs the cause; it never passes the failure off as a missing entry. An unknown
// entry, with the store working, keeps its answer.
TEST_F(BrokenStoreIT, ASingleEntryReadThatFailsIsNotAMissingEntry) {
  // The service logs into the same capture as the handler: either may name the cause.
  testing::LogCapture logs;
  // The service logs into `logs` while the handler logs into `h->logs`; the check below searches
  // both.
  auto real = service::NewRegistryService(gen::New(db->Pool()), db->Pool(), nullptr, logs.log);
  h = std::make_unique<TestHandler>(real);
  auto pub = h->Do("POST", "/v1/publish", serverBody("pi"));
  ASSERT_EQ(pub.status, 201) << pub.body;
  const std::string id = Str(pub.json().at("id"));
  const std::string unknown = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  struct Case {
    std::string method, path, body;
    int failStatus;
    std::string failMessage;  // the envelope's message, or the bare body
    int unknownStatus;
    std::string unknownMessage;
  };
  // Each route with its failure answer and its answer for an unknown id; delete answers the same
  // 500 in both cases.
  const std::vector<Case> cases = {
      {"GET", "/v1/servers/{}", "", 500, "Failed to get server", 404, "Server not found"},
      {"PUT", "/v1/servers/{}", serverBody("pi"), 500, "Failed to get server", 404, "Server not found"},
      {"POST", "/v1/servers/{}/approve", "{}", 500, "failed to get server", 404, "server not found"},
      {"POST", "/v1/servers/{}/reject", "{}", 500, "failed to get server", 404, "server not found"},
      {"POST", "/v1/servers/{}/deploy", "", 500, "failed to get server", 404, "server not found"},
      {"DELETE", "/v1/servers/{}", "", 500, "Failed to delete server", 500, "Failed to delete server"},
      {"GET", "/v1/secrets/templates/{}", "", 500, R"({"error":"failed to get template"})", 404,
       R"({"error":"templates not found"})"},
  };
  // Envelope answers are compared by their message, bare ones by the whole body.
  auto message = [](const Response& r) {
    auto v = json::Parse(r.body);
    if (v && v->is_object() && v->as_object().contains("success")) return Str(ErrorOf(r)["message"]);
    return r.body;
  };
  // Replaces the first "{}" with the id: "/v1/servers/{}/approve" with id X gives
  // "/v1/servers/X/approve".
  auto target = [](const std::string& path, const std::string& which) {
    return path.substr(0, path.find("{}")) + which + path.substr(path.find("{}") + 2);
  };

  // With the store still working, each route answers an unknown id as before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto r = h->Do(c.method, target(c.path, unknown), c.body);
    EXPECT_EQ(r.status, c.unknownStatus) << r.body;
    EXPECT_EQ(message(r), c.unknownMessage) << r.body;
  }

  // Both tables are renamed, so every route below fails in the store.
  sql("ALTER TABLE servers RENAME TO servers_gone");
  sql("ALTER TABLE secret_templates RENAME TO secret_templates_gone");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // Both captures are cleared so that a matching log line can only come from this request.
    logs.sink->Clear();
    h->logs.sink->Clear();
    auto r = h->Do(c.method, target(c.path, id), c.body);
    EXPECT_EQ(r.status, c.failStatus) << r.body;
    EXPECT_EQ(message(r), c.failMessage) << r.body;
    // The substring check marks an envelope answer, whose type must then be internal_error.
    if (r.body.find("success") != std::string::npos) {
      EXPECT_EQ(Str(ErrorOf(r)["type"]), "internal_error");
    }
    EXPECT_THAT(r.body, ::testing::Not(HasSubstr("_gone")));  // the store's text stays inside
    // The cause is in the log, at error level.
    bool logged = false;
    for (const auto* sink : {logs.sink.get(), h->logs.sink.get()}) {
      for (const auto& rec : sink->Records()) {
        if (!rec.is_object()) continue;
        const auto& o = rec.as_object();
        if (Str(o.at("level")) == "error" && o.contains("error") &&
            Str(o.at("error")).find("does not exist") != std::string::npos) {
          logged = true;
        }
      }
    }
    EXPECT_TRUE(logged) << "no error line with the cause";
  }
}

}  // namespace
}  // namespace handler
