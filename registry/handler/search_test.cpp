// The outside registry search against a fake outside registry on a loopback port that
// records every request it gets.
#include "common/httpclient/testserver.hpp"
#include "registry/handler/fake_service_test.hpp"
#include "registry/handler/handler.hpp"
#include "registry/handler/testutil_test.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace handler {
namespace {

using namespace std::chrono_literals;
using httpclient::testing::Incoming;
using httpclient::testing::Reply;
using testing::ErrorOf;
using testing::TestHandler;
using testing::TestOptions;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A fake outside registry: answers every request with the current reply and keeps what
// it was sent.
class FakeRegistry {
 public:
  // Each request is recorded and the current answer copied while the lock is held, but the answer
  // runs only after the lock is released. A slow answer, like the one in SlowRegistryTimesOut,
  // therefore never blocks Respond, Seen or a later request. The server's stop context is passed
  // on to the answer.
  FakeRegistry() {
    auto s = httpclient::testing::Server::Start([this](const Incoming& req, const ctx::Context& stop) {
      std::function<Reply(const ctx::Context&)> answer;
      {
        std::lock_guard lk(mu_);
        seen_.push_back(req);
        answer = answer_;
      }
      return answer(stop);
    });
    // If the server cannot start, this check fails the test and srv_ stays empty.
    EXPECT_TRUE(s.has_value());
    if (s) srv_ = std::move(*s);
  }

  // Replaces the answer for every later request. Status, headers and body are captured by value,
  // so the reply outlives this call. By default the only header is a JSON Content-Type.
  void Respond(int status, std::string body, httpclient::Headers headers = {{"Content-Type", "application/json"}}) {
    std::lock_guard lk(mu_);
    answer_ = [=](const ctx::Context&) { return httpclient::testing::Reply{status, headers, body}; };
  }
  // Installs an answer that builds each reply itself and receives the server's stop context, so it
  // can wait on it.
  void Answer(std::function<httpclient::testing::Reply(const ctx::Context&)> fn) {
    std::lock_guard lk(mu_);
    answer_ = std::move(fn);
  }
  // Returns a copy taken under the lock, so the test can inspect it while the server thread keeps
  // appending.
  std::vector<Incoming> Seen() const {
    std::lock_guard lk(mu_);
    return seen_;
  }
  std::string URL() const { return srv_->URL(); }

 private:
  mutable std::mutex mu_;  // guards seen_ and answer_
  std::vector<Incoming> seen_;
  // The answer until Respond or Answer is called: 200, no headers, body "{}". That is enough for
  // tests that only check the outgoing request.
  std::function<httpclient::testing::Reply(const ctx::Context&)> answer_ = [](const ctx::Context&) {
    return httpclient::testing::Reply{200, {}, "{}"};
  };
  std::unique_ptr<httpclient::testing::Server> srv_;
};

// fake is declared before h, so it is constructed first and its URL already exists when h is built
// around it.
class SearchTest : public ::testing::Test {
 protected:
  SearchTest()
      : h(std::make_shared<testing::OverlayService>(), testing::TestServerConfig(), testing::LoopbackSearch({fake.URL()})) {}

  // The query text is appended as is, so callers escape registry_url themselves. Passing headers
  // replaces the default list entirely.
  testing::Response search(const std::string& query, http::HeaderList headers = {{"X-Test-User", "user-1"}}) {
    return h.Do("GET", "/v1/registry/search?" + query, "", std::move(headers));
  }
  std::string base() const { return fake.URL(); }

  FakeRegistry fake;
  TestHandler h;
};

// 9007199254740993 is 2^53 + 1, which has no exact double; it re-encodes as 9007199254740992.
// "1.50" becomes 1.5. The base has no path, so the path becomes "/" plus "servers", and the limit
// defaults to 10.
TEST_F(SearchTest, SendsOneGetToTheServerListAndAnswersTheObjectWithSortedKeysAndDoubleNumbers) {
  fake.Respond(200, R"({"servers":[{"name":"fs","z":1,"a":true}],"metadata":{"count":9007199254740993,"next":null},"f":1.50})");
  auto r = search("registry_url=" + base() + "&search=fs");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  // No envelope; keys in ascending order at every level; integers beyond 2^53 lose precision.
  EXPECT_EQ(r.body,
            R"({"f":1.5,"metadata":{"count":9007199254740992,"next":null},"servers":[{"a":true,"name":"fs","z":1}]})");

  auto seen = fake.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Method, "GET");
  // "limit" comes before "search" because the query is built from a key-sorted multimap, whatever
  // order the caller used.
  EXPECT_EQ(seen[0].Target, "/servers?limit=10&search=fs");
  EXPECT_EQ(seen[0].Get("Accept"), "application/json, application/problem+json");
  EXPECT_EQ(seen[0].Get("User-Agent"), "Korvane-Registry-Proxy/1.0");
  EXPECT_EQ(seen[0].Get("Authorization"), "");
}

// Trace: "/v0" gets a '/' added before "servers", while "/api/" already ends in one. A limit of 0
// or -5 parses but is not positive, and "abc" or "" does not parse; each gives 10. An empty search
// adds no parameter. '&' in the search text goes out as %26, so it cannot start a parameter of its
// own.
TEST_F(SearchTest, BuildsPathAndQueryFromTheBaseURLAndTheLimit) {
  struct Case {
    std::string query;  // after registry_url=<base>
    std::string target;
  };
  const std::vector<Case> cases = {
      {"/v0", "/v0/servers?limit=10"},
      {"/api/", "/api/servers?limit=10"},
      {"&limit=0", "/servers?limit=10"},
      {"&limit=-5", "/servers?limit=10"},
      {"&limit=abc", "/servers?limit=10"},
      {"&limit=", "/servers?limit=10"},
      {"&limit=500", "/servers?limit=500"},
      {"&search=", "/servers?limit=10"},
      {"&search=file+system%26more&limit=3", "/servers?limit=3&search=file+system%26more"},
      {"/v0%3Fx%3D1", "/v0/servers?limit=10"},       // the base's own query is dropped
      {"/v0%253Fx", "/v0%3Fx/servers?limit=10"},     // an escaped '?' stays part of the path
  };
  // All requests are sent first and then compared by index; this relies on exactly one outgoing
  // request per search, in order.
  for (const auto& c : cases) {
    auto r = search("registry_url=" + base() + c.query);
    EXPECT_EQ(r.status, 200) << c.query << ": " << r.body;
  }
  auto seen = fake.Seen();
  ASSERT_EQ(seen.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(seen[i].Target, cases[i].target) << cases[i].query;

  // The base's own query, fragment and user information are not sent.
  std::string withExtras = "http://user:pw@" + base().substr(std::string("http://").size()) + "/v0?x=1#top";
  // ?, #, &, = split the outer query string; @ and : are escaped too. Each is written as %XX with
  // its hex code, for example ':' as %3A.
  std::string escaped;
  for (char ch : withExtras) {
    if (ch == '?' || ch == '#' || ch == '&' || ch == '=' || ch == '@' || ch == ':') escaped += fmt::format("%{:02X}", ch);
    else escaped += ch;
  }
  EXPECT_EQ(search("registry_url=" + escaped).status, 200);
  seen = fake.Seen();
  // The base's query and fragment are gone from the target, and "user:pw" did not turn into an
  // Authorization header.
  EXPECT_EQ(seen.back().Target, "/v0/servers?limit=10");
  EXPECT_EQ(seen.back().Get("Authorization"), "");
}

// The token reaches the fake only because the caller sent one and the fake's origin is in the
// search options built from fake.URL().
TEST_F(SearchTest, ForwardsTheCallersAuthorizationOnlyWhenSent) {
  search("registry_url=" + base(), {{"X-Test-User", "user-1"}, {"Authorization", "Bearer caller-token"}});
  search("registry_url=" + base(), {{"X-Test-User", "user-1"}});
  auto seen = fake.Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Get("Authorization"), "Bearer caller-token");
  EXPECT_EQ(seen[1].Get("Authorization"), "");
  // Get returns "" for an absent header and for an empty one alike. Scanning the raw list with a
  // case-insensitive name match proves the header is absent.
  bool present = false;
  for (const auto& [k, v] : seen[1].Header) present = present || http::HeaderNameEquals(k, "Authorization");
  EXPECT_FALSE(present);
  // The token never reaches a log line.
  for (const auto& line : h.logs.Lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr("caller-token")));
}

// 201 is a success but not 200, and 302 points back at the fake. All four are refused without
// their body, whose detail must not reach the caller.
TEST_F(SearchTest, AnyStatusButOKIsUnavailableWithoutReadingTheBody) {
  for (int status : {404, 201, 500, 302}) {
    SCOPED_TRACE(status);
    fake.Respond(status, R"({"detail":"outside secret detail"})",
               {{"Content-Type", "application/json"}, {"Location", base() + "/elsewhere"}});
    auto r = search("registry_url=" + base());
    EXPECT_EQ(r.status, 503);
    auto err = ErrorOf(r);
    EXPECT_EQ(err.at("type"), "service_unavailable");
    EXPECT_EQ(err.at("message"), "Registry returned error");
    EXPECT_THAT(r.body, ::testing::Not(HasSubstr("outside secret detail")));
  }
  // Redirects are not followed: one request per search.
  EXPECT_EQ(fake.Seen().size(), 4u);
  // There is one log line per status, in loop order, so entry 0 is 404 and entry 3 is 302. Four
  // requests in all shows that the 302's Location was never fetched.
  auto logged = h.logs.With("registry returned error");
  ASSERT_EQ(logged.size(), 4u);
  EXPECT_EQ(logged[0].at("level"), "error");
  EXPECT_EQ(logged[0].at("status"), 404);
  EXPECT_EQ(logged[3].at("status"), 302);
}

// "[1,2]", "null" and "\"text\"" decode but are not objects. "<html>", "" and the cut object do
// not decode. Both cases end in the same 500 and the same log line.
TEST_F(SearchTest, AnswerThatIsNotOneJSONObjectIsAnInternalError) {
  for (std::string body : {"[1,2]", "null", "\"text\"", "<html>", "", "{\"cut\":"}) {
    SCOPED_TRACE(body);
    fake.Respond(200, body);
    auto r = search("registry_url=" + base());
    EXPECT_EQ(r.status, 500);
    auto err = ErrorOf(r);
    EXPECT_EQ(err.at("type"), "internal_error");
    EXPECT_EQ(err.at("message"), "Failed to decode registry response");
  }
  EXPECT_EQ(h.logs.With("failed to decode registry response").size(), 6u);

  // Only the first value is read.
  fake.Respond(200, R"({"a":1} trailing)");
  // Text after the first JSON value is not read, and the object is re-encoded.
  EXPECT_EQ(search("registry_url=" + base()).body, R"({"a":1})");
}

// The limit is set before the handler is built, so this test uses a plain TEST. 4096 padding bytes
// exceed 1024. In the second reply the 900 bytes plus the ten-character {"pad":""} wrapper make
// 910, which is under the limit.
TEST(Search, AnswerOverTheSizeLimitIsNotKept) {
  FakeRegistry fake;
  Options opts = testing::LoopbackSearch();
  opts.RegistrySearch.MaxBodyBytes = 1024;
  TestHandler h(std::make_shared<testing::OverlayService>(), testing::TestServerConfig(), opts);
  fake.Respond(200, R"({"pad":")" + std::string(4096, 'x') + R"("})");
  auto r = h.Do("GET", "/v1/registry/search?registry_url=" + fake.URL());
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(ErrorOf(r).at("message"), "Failed to decode registry response");
  EXPECT_EQ(h.logs.With("failed to decode registry response").size(), 1u);

  fake.Respond(200, R"({"pad":")" + std::string(900, 'x') + R"("})");
  EXPECT_EQ(h.Do("GET", "/v1/registry/search?registry_url=" + fake.URL()).status, 200);
}

TEST_F(SearchTest, RefusesMissingUnparsableAndSchemelessBaseURLs) {
  struct Case {
    std::string query;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", "registry_url is required"},
      {"registry_url=", "registry_url is required"},
      {"registry_url=http%3A%2F%2F%5B%3A%3A1", "Invalid registry URL format"},
      {"registry_url=registry.example.com", "Registry URL must include scheme and host (e.g., https://registry.example.com)"},
  };
  for (const auto& c : cases) {
    auto r = search(c.query);
    EXPECT_EQ(r.status, 400) << c.query;
    auto err = ErrorOf(r);
    EXPECT_EQ(err.at("type"), "validation_error") << c.query;
    EXPECT_EQ(testing::Str(err.at("message")), c.message) << c.query;
    EXPECT_FALSE(err.contains("field_errors")) << c.query;
  }
  EXPECT_EQ(h.logs.With("error while parsing registry url").size(), 1u);
  EXPECT_THAT(fake.Seen(), IsEmpty());
}

// Each URL has a scheme and a host, so it passes URL building and is stopped only by the scheme
// check. That is why these get 503 rather than 400.
TEST_F(SearchTest, SchemesOtherThanHTTPAreNeverSent) {
  for (std::string url : {"ftp://127.0.0.1:1/pub", "file://localhost/etc", "gopher://127.0.0.1:1"}) {
    auto r = search("registry_url=" + url);
    EXPECT_EQ(r.status, 503) << url;
    EXPECT_EQ(ErrorOf(r).at("message"), "Failed to fetch from registry") << url;
  }
  auto logged = h.logs.With("failed to fetch from registry");
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0].at("error"), "unsupported protocol scheme \"ftp\"");
}

// The throwaway server is destroyed at the end of the block, so the connection attempt to its port
// fails.
TEST_F(SearchTest, UnreachableRegistryIsUnavailable) {
  int port = 0;
  {
    // A port that was just free: nothing listens there.
    auto tmp = httpclient::testing::Server::Start([](const Incoming&, const ctx::Context&) { return Reply{}; });
    ASSERT_TRUE(tmp);
    port = (*tmp)->Port();
  }
  auto r = search("registry_url=http://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(ErrorOf(r).at("type"), "service_unavailable");
  EXPECT_EQ(ErrorOf(r).at("message"), "Failed to fetch from registry");
  EXPECT_EQ(h.logs.With("failed to fetch from registry").size(), 1u);
}

// The answer waits up to 10 s on the stop context, while the handler's time-out is 300 ms.
TEST(Search, SlowRegistryTimesOut) {
  FakeRegistry fake;
  fake.Answer([](const ctx::Context& stop) {
    stop.Wait(10s);
    return Reply{200, {}, "{}"};
  });
  Options opts = testing::LoopbackSearch();
  opts.RegistrySearch.Timeout = 300ms;
  TestHandler h(std::make_shared<testing::OverlayService>(), testing::TestServerConfig(), opts);
  auto start = std::chrono::steady_clock::now();
  auto r = h.Do("GET", "/v1/registry/search?registry_url=" + fake.URL());
  // Finishing well under 5 s shows that the 300 ms time-out, not the 10 s answer, ended the
  // exchange.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(ErrorOf(r).at("message"), "Failed to fetch from registry");
}

// A raw outside registry: takes one request and then reports whether the registry closed
// the connection (rather than the test giving up waiting).
class HangingRegistry {
 public:
  // Port 0 in sin_port lets the kernel pick a free port, and getsockname reads back the one it
  // chose. The reading thread starts at once.
  HangingRegistry() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    th_ = std::thread([this] { run(); });
  }
  // The join comes first: run ends on its own, after at most 10 s waiting for a connection and 10
  // s reading, before the listening socket is closed.
  ~HangingRegistry() {
    th_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }
  // Polls the flag every 10 ms until it is set or d has passed.
  bool WaitRequest(std::chrono::milliseconds d) {
    auto end = std::chrono::steady_clock::now() + d;
    while (!gotRequest_ && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    return gotRequest_;
  }
  // Both flags are atomic because run's thread writes them while the test thread reads them.
  std::atomic<bool> gotRequest_{false};
  std::atomic<bool> peerClosed_{false};

 private:
  // Accepts one connection and never writes a reply, so the client keeps waiting. A blank line
  // ends a GET head, which marks the request as received.
  void run() {
    pollfd lp{fd_, POLLIN, 0};
    if (::poll(&lp, 1, 10000) <= 0) return;
    int conn = ::accept(fd_, nullptr, nullptr);
    if (conn < 0) return;
    std::string head;
    char buf[4096];
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{conn, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) {
        // A close or error counts only after a full request. A hang-up before that leaves
        // peerClosed_ false.
        peerClosed_ = gotRequest_.load();
        break;
      }
      head.append(buf, static_cast<size_t>(n));
      if (head.find("\r\n\r\n") != std::string::npos) gotRequest_ = true;
    }
    ::close(conn);
  }
  int fd_ = -1;
  int port_ = 0;
  std::thread th_;
};

// The caller is a raw socket, so the test can close it while the handler is still waiting on the
// outside registry.
TEST(Search, CallerWhoGoesAwayAbortsTheOutgoingRequest) {
  HangingRegistry outside;
  TestHandler h(std::make_shared<testing::OverlayService>());
  auto& server = *h.handler->Server;
  ASSERT_TRUE(server.Listen());
  std::thread serving([&] { server.Serve(); });

  int caller = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(server.Port()));
  ASSERT_EQ(::connect(caller, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string req = "GET /v1/registry/search?registry_url=http://127.0.0.1:" + std::to_string(outside.Port()) +
                    " HTTP/1.1\r\nHost: registry\r\nX-Test-User: user-1\r\n\r\n";
  ASSERT_EQ(::send(caller, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));

  // Closing only after the outside registry has the whole request makes the close land while the
  // outgoing request is in flight.
  bool forwarded = outside.WaitRequest(5s);
  auto goneAt = std::chrono::steady_clock::now();
  ::close(caller);  // the caller goes away while the outside registry is still silent

  auto [stopCtx, cancel] = ctx::WithTimeout(ctx::Context::Background(), 10s);
  // Shutdown waits for the request in flight: it returns promptly only if the outgoing
  // request was aborted.
  EXPECT_TRUE(server.Shutdown(stopCtx));
  cancel();
  serving.join();
  auto took = std::chrono::steady_clock::now() - goneAt;

  EXPECT_TRUE(forwarded);
  // The registry saw its connection closed after the request, rather than its own 10 s deadline
  // running out.
  EXPECT_TRUE(outside.peerClosed_.load());
  EXPECT_LT(took, 5s);  // far below the 30 s exchange time-out
  // The aborted request goes through the fetch-failure branch exactly once.
  EXPECT_EQ(h.logs.With("failed to fetch from registry").size(), 1u);
}

}  // namespace
}  // namespace handler
