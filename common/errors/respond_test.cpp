/*
 * Drives RespondError and RespondJSON against a fresh in-memory exchange for a GET of /v1/servers
 * and reads back status, content type and body. The error cases also check that the writers only
 * write: no error is attached to the exchange and the chain is not aborted.
 */
#include "common/errors/respond.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace {

// The bodies show a record's keys in jsonFields order, name before count, while map keys come out
// sorted.
struct Item {
  std::string name;
  int count = 0;
  static constexpr auto jsonFields() {
    return std::make_tuple(json::Field("name", &Item::name), json::Field("count", &Item::count));
  }
};

struct Page {
  int total = 0;
  static constexpr auto jsonFields() { return std::make_tuple(json::Field("total", &Page::total)); }
};

// Each case takes a new exchange so one answer cannot leak into the next.
http::Exchange newExchange() { return http::Exchange(http::Request{.method = "GET", .target = "/v1/servers"}); }

TEST(RespondError, WritesTheEnvelopeWithTheKindsStatus) {
  struct Case {
    const char* name;
    errors::Error err;
    int status;
    std::string body;
  };
  errors::AppError withIDs{.Type = "conflict", .Message = "Server exists", .RequestID = "r-1", .TraceID = "t-1"};
  const Case cases[] = {
      {"not found", errors::NewNotFoundError("Server"), 404,
       R"({"error":{"message":"Server not found","type":"not_found"},"success":false})"},
      {"field errors", errors::NewValidationError("Validation failed", errors::FieldErrorMap{{"name", "Name is required"}}),
       400,
       R"({"error":{"field_errors":{"name":"Name is required"},"message":"Validation failed","type":"validation_error"},"success":false})"},
      {"wrapped app error keeps its own message",
       errors::Errorf("failed to load: {}", errors::NewUnavailableError("database down")), 503,
       R"({"error":{"message":"database down","type":"service_unavailable"},"success":false})"},
      {"plain error is internal with its full text", errors::Errorf("failed to x: {}", errors::New("boom")), 500,
       R"({"error":{"message":"failed to x: boom","type":"internal_error"},"success":false})"},
      {"cause never shown", errors::NewInternalError("Failed to list servers", errors::New("secret dsn")), 500,
       R"({"error":{"message":"Failed to list servers","type":"internal_error"},"success":false})"},
      {"request and trace ids", errors::ToError(withIDs), 409,
       R"({"error":{"message":"Server exists","request_id":"r-1","trace_id":"t-1","type":"conflict"},"success":false})"},
      {"unknown kind kept, 500", errors::ToError(errors::AppError{.Type = "teapot", .Message = "a <b> & c"}), 500,
       R"({"error":{"message":"a \u003cb\u003e \u0026 c","type":"teapot"},"success":false})"},
  };
  for (const auto& c : cases) {
    auto x = newExchange();
    errors::RespondError(x, c.err);
    EXPECT_TRUE(x.Written()) << c.name;
    EXPECT_EQ(x.ResponseStatus(), c.status) << c.name;
    EXPECT_EQ(x.ResponseHeader("Content-Type"), "application/json; charset=utf-8") << c.name;
    EXPECT_EQ(x.ResponseBody(), c.body) << c.name;
    EXPECT_TRUE(x.Errors().empty()) << c.name;  // nothing for the error handler to answer again
    EXPECT_FALSE(x.IsAborted()) << c.name;
  }
}

// An absent error leaves the exchange unwritten and the body empty.
TEST(RespondError, AbsentErrorWritesNothing) {
  auto x = newExchange();
  errors::RespondError(x, std::nullopt);
  EXPECT_FALSE(x.Written());
  EXPECT_EQ(x.ResponseBody(), "");
}

TEST(RespondJSON, SuccessEnvelope) {
  {
    auto x = newExchange();
    errors::RespondJSON(x, 201, Item{.name = "srv", .count = 2});
    EXPECT_EQ(x.ResponseStatus(), 201);
    EXPECT_EQ(x.ResponseHeader("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(x.ResponseBody(), R"({"data":{"name":"srv","count":2},"success":true})");
  }
  {
    auto x = newExchange();
    errors::RespondJSON(x, 200, std::vector<Item>{{"a", 1}}, Page{.total = 1});
    EXPECT_EQ(x.ResponseBody(), R"({"data":[{"name":"a","count":1}],"metadata":{"total":1},"success":true})");
  }
  {
    auto x = newExchange();
    // A null shared_ptr gives null data and an empty optional leaves metadata out.
    errors::RespondJSON(x, 200, std::shared_ptr<Item>{}, std::optional<Page>{});
    EXPECT_EQ(x.ResponseBody(), R"({"data":null,"success":true})");
  }
  {
    auto x = newExchange();
    errors::RespondJSON(x, 200, std::map<std::string, std::string>{{"z", "<"}, {"a", "&"}});
    EXPECT_EQ(x.ResponseBody(), R"({"data":{"a":"\u0026","z":"\u003c"},"success":true})");
  }
}

}  // namespace
