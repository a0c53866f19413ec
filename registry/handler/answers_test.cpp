// How failed service calls are answered: the mapping from a failure's kind to an answer,
// and every route's answers for each kind. No database: the service is a fake.
#include "common/errors/apperror.hpp"
#include "common/errors/respond.hpp"
#include "registry/database/rows.hpp"
#include "registry/handler/fake_service_test.hpp"
#include "registry/handler/internal.hpp"
#include "registry/handler/testutil_test.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace handler {
namespace {

using service::ErrorKind;
using testing::OverlayService;
using testing::Response;
using testing::TestHandler;

constexpr const char* kID = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

const errors::Error ErrStore = errors::New("relation \"servers\" does not exist");

std::string envelope(std::string_view type, std::string_view message) {
  return fmt::format(R"({{"error":{{"message":"{}","type":"{}"}},"success":false}})", message, type);
}

std::string bare(std::string_view message) { return fmt::format(R"({{"error":"{}"}})", message); }

TEST(FailureAnswer, TheKindChoosesBetweenTheRoutesTwoAnswers) {
  const detail::FailureTexts read{.failed = "Failed to get server", .resource = "Server"};
  const detail::FailureTexts write{.failed = "Failed to delete server"};
  const auto notFound = service::WithKind(ErrorKind::NotFound, database::ErrNoRows);
  struct Case {
    std::string name;
    errors::Error err;
    detail::FailureTexts texts;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"missing entry, resource named", notFound, read, 404, envelope("not_found", "Server not found")},
      {"missing entry under wraps", errors::Errorf("failed to get server: {}", notFound), read, 404,
       envelope("not_found", "Server not found")},
      {"missing entry, no resource named", notFound, write, 500, envelope("internal_error", "Failed to delete server")},
      {"conflict", service::WithKind(ErrorKind::Conflict, ErrStore), read, 500,
       envelope("internal_error", "Failed to get server")},
      {"invalid", service::WithKind(ErrorKind::Invalid, ErrStore), read, 500,
       envelope("internal_error", "Failed to get server")},
      {"unavailable", service::WithKind(ErrorKind::Unavailable, ErrStore), read, 500,
       envelope("internal_error", "Failed to get server")},
      {"internal", service::WithKind(ErrorKind::Internal, ErrStore), read, 500,
       envelope("internal_error", "Failed to get server")},
      // The outermost mark decides: a service that calls a failure internal means it.
      {"internal over not found", service::WithKind(ErrorKind::Internal, notFound), read, 500,
       envelope("internal_error", "Failed to get server")},
      // Only the kind counts, never the store's values: an unmarked no-rows is a fault.
      {"unmarked no rows", database::ErrNoRows, read, 500, envelope("internal_error", "Failed to get server")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = detail::failureAnswer(c.err, c.texts);
    auto [status, body] = errors::EncodeErrorEnvelope(answer);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(body, c.body);
    if (status == 500) {
      // The cause stays in the chain for the request log, in its own words.
      EXPECT_TRUE(errors::Is(answer, c.err));
      EXPECT_EQ(answer.message(), c.texts.failed + ": " + c.err.message());
    } else {
      EXPECT_FALSE(errors::Is(answer, c.err));
    }
  }
}

TEST(FailureAnswer, EnvelopeKeepsTheCauseOfA500ForTheRequestLogAndTheBareFormDoesNot) {
  const detail::FailureTexts texts{.failed = "failed to get template", .resource = "templates"};
  struct Case {
    errors::Error err;
    int status;
    std::string envelopeBody, bareBody;
  };
  const std::vector<Case> cases = {
      {service::WithKind(ErrorKind::NotFound, database::ErrNoRows), 404, envelope("not_found", "templates not found"),
       bare("templates not found")},
      {service::WithKind(ErrorKind::Unavailable, ErrStore), 500, envelope("internal_error", "failed to get template"),
       bare("failed to get template")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.message());
    http::Exchange wrapped{http::Request{}};
    detail::respondFailure(wrapped, c.err, texts);
    EXPECT_EQ(wrapped.ResponseStatus(), c.status);
    EXPECT_EQ(wrapped.ResponseBody(), c.envelopeBody);
    const auto* kept = wrapped.Get<errors::Error>(errors::KeyServerError);
    EXPECT_EQ(kept != nullptr, c.status >= 500);
    if (kept) {
      EXPECT_TRUE(errors::Is(*kept, c.err));
    }

    http::Exchange plain{http::Request{}};
    detail::respondBareFailure(plain, c.err, texts);
    EXPECT_EQ(plain.ResponseStatus(), c.status);
    EXPECT_EQ(plain.ResponseBody(), c.bareBody);
    EXPECT_EQ(plain.Get<errors::Error>(errors::KeyServerError), nullptr);
  }
}

TEST(ServerIDParam, ParsesThePathParameterAndTellsAMissingOneApart) {
  struct Case {
    std::string target;
    std::string want;  // the canonical id, or the error's text
    bool ok, missing;
  };
  const std::vector<Case> cases = {
      {"/s/6BA7B810-9DAD-11D1-80B4-00C04FD430C8", kID, true, false},
      {"/s/{6ba7b810-9dad-11d1-80b4-00c04fd430c8}", kID, true, false},
      {"/s/abc", "invalid UUID length: 3", false, false},
      {"/s", "invalid UUID length: 0", false, true},  // no parameter at all
  };
  http::Router router;
  std::optional<errors::Result<model::UUID>> got;
  auto record = [&got](http::Exchange& x) { got = detail::serverIDParam(x); };
  router.GET("/s/:serverId", record);
  router.GET("/s", record);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    got.reset();
    testing::Serve(router, "GET", c.target);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ((*got)->String(), c.want);
      continue;
    }
    EXPECT_EQ(got->error().message(), c.want);
    EXPECT_EQ(errors::Is(got->error(), detail::ErrServerIDMissing), c.missing);
  }
}

// Every route that calls the service, for every kind of failure: which answer it gives.
// Only a missing entry on a route that names its resource gets an answer of its own.
class RouteFailures : public ::testing::Test {
 protected:
  void SetUp() override {
    svc = std::make_shared<OverlayService>();
    h = std::make_unique<TestHandler>(svc);
  }
  static model::Server entry() {
    model::Server s;
    s.ID = *model::ParseUUID(kID);
    s.Name = "files";
    s.ProtocolVersion = "2025-06-18";
    s.Status = "approved";
    return s;
  }

  std::shared_ptr<OverlayService> svc;
  std::unique_ptr<TestHandler> h;
};

TEST_F(RouteFailures, EachRouteAnswersEachKindInItsOwnWords) {
  const std::string body = R"({"name":"files","version":"1.0.0","protocol_version":"2025-06-18"})";
  const std::string item = std::string("/v1/servers/") + kID;
  struct Route {
    std::string method, target, body;
    bool readsFirst;            // the entry is read before the call that fails
    std::string failed;         // the 500 answer (envelope message or bare body)
    std::string missing = {};   // the 404 answer for a missing entry; empty: answered as failed
  };
  const std::vector<Route> routes = {
      // The entry read fails.
      {"GET", item, "", false, "Failed to get server", "Server not found"},
      {"PUT", item, body, false, "Failed to get server", "Server not found"},
      {"POST", item + "/approve", "{}", false, "failed to get server", "server not found"},
      {"POST", item + "/reject", "{}", false, "failed to get server", "server not found"},
      {"POST", item + "/deploy", "", false, "failed to get server", "server not found"},
      // The entry is read; the change fails. A review change that finds the entry gone
      // (deleted since the read) is answered as an unknown id is.
      {"PUT", item, body, true, "Failed to update server"},
      {"POST", item + "/approve", "{}", true, "failed to approve server", "server not found"},
      {"POST", item + "/reject", "{}", true, "failed to reject server", "server not found"},
      {"POST", item + "/deploy", "", true, "failed to redeploy server", "server not found"},
      // One call.
      {"DELETE", item, "", false, "Failed to delete server"},
      {"POST", "/v1/servers", body, false, "Failed to create server"},
      {"POST", "/v1/publish", body, false, "Failed to publish server"},
      {"GET", "/v1/servers", "", false, "Failed to list servers"},
      {"GET", "/v1/groups", "", false, "Failed to fetch existing groups"},
      {"POST", "/v1/secrets/templates", fmt::format(R"({{"server_id":"{}","name":"t"}})", kID), false,
       bare("failed to store template")},
      {"GET", std::string("/v1/secrets/templates/") + kID, "", false, bare("failed to get template"),
       bare("templates not found")},
      {"DELETE", std::string("/v1/secrets/templates/") + kID, "", false, bare("failed to delete template")},
  };
  for (auto kind : {ErrorKind::NotFound, ErrorKind::Conflict, ErrorKind::Invalid, ErrorKind::Unavailable,
                    ErrorKind::Internal}) {
    for (const auto& r : routes) {
      SCOPED_TRACE(fmt::format("{} {} {}{}", service::KindName(kind), r.method, r.target,
                               r.readsFirst ? " (after the read)" : ""));
      svc->failure = service::WithKind(kind, ErrStore);
      svc->serverByID = nullptr;
      if (r.readsFirst) svc->serverByID = [](const model::UUID&) { return std::optional<model::Server>(entry()); };
      h->logs.sink->Clear();

      auto got = h->Do(r.method, r.target, r.body);
      const bool missing = kind == ErrorKind::NotFound && !r.missing.empty();
      const std::string& want = missing ? r.missing : r.failed;
      EXPECT_EQ(got.status, missing ? 404 : 500) << got.body;
      if (want.starts_with("{")) {
        EXPECT_EQ(got.body, want);
      } else {
        EXPECT_EQ(got.body, envelope(missing ? "not_found" : "internal_error", want));
      }
      EXPECT_THAT(got.body, ::testing::Not(::testing::HasSubstr("does not exist")));  // the cause stays inside
      // The entry read logs its failures itself, but not a missing entry.
      const bool entryRead = !r.readsFirst && r.failed.ends_with("to get server");
      EXPECT_EQ(h->logs.With("Failed to get server").size(), entryRead && !missing ? 1u : 0u);
    }
  }
}

}  // namespace
}  // namespace handler
