// The outside registry search, the secret templates and the groups of the registry binary,
// driven over HTTP. The search goes to a fake outside registry on a loopback port that
// records every request it gets and answers as each test tells it, or holds the answer to
// see whether the registry gives up the connection when its own caller goes away.
#include "registry/e2e/e2e.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// A fake outside registry. Each connection carries one request and is closed after the
// answer ("Connection: close"); every wait is bounded so that a broken registry fails the
// test instead of hanging it.
class FakeOutside {
 public:
  struct Seen {
    std::string method, path, query;
    std::vector<std::pair<std::string, std::string>> headers;

    // The first value of a header (name compared without regard to case), or nullopt.
    std::optional<std::string> Header(std::string_view name) const {
      for (const auto& [k, v] : headers) {
        if (std::equal(k.begin(), k.end(), name.begin(), name.end(),
                       [](unsigned char a, unsigned char b) { return std::tolower(a) == std::tolower(b); })) {
          return v;
        }
      }
      return std::nullopt;
    }
  };

  FakeOutside() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) {
      ADD_FAILURE() << "the fake outside registry cannot listen";
      return;
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~FakeOutside() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    std::list<std::thread> conns;
    {
      std::lock_guard lk(mu_);
      conns.swap(conns_);
    }
    for (auto& t : conns) t.join();
    if (fd_ >= 0) ::close(fd_);
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Later requests get this status and body.
  void Respond(int status, std::string body) {
    std::lock_guard lk(mu_);
    hold_ = false;
    status_ = status;
    body_ = std::move(body);
  }
  // Later requests get no answer; their connection is watched until the peer closes it.
  void Hold() {
    std::lock_guard lk(mu_);
    hold_ = true;
  }

  std::vector<Seen> Requests() const {
    std::lock_guard lk(mu_);
    return seen_;
  }
  void Forget() {
    std::lock_guard lk(mu_);
    seen_.clear();
    peerClosed_ = 0;
  }
  bool WaitRequests(size_t n, std::chrono::milliseconds d) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return seen_.size() >= n; });
  }
  // True once the peer of a held request closed its connection.
  bool WaitPeerClosed(std::chrono::milliseconds d) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return peerClosed_ > 0; });
  }

 private:
  static constexpr auto kPoll = 50ms;
  static constexpr auto kConnLimit = 20s;  // the longest a connection is served or held

  void acceptLoop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(kPoll.count())) <= 0) continue;
      int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      std::lock_guard lk(mu_);
      conns_.emplace_back([this, conn] {
        serve(conn);
        ::close(conn);
      });
    }
  }

  // Waits for input; false on time-out or stop.
  bool readable(int fd, std::chrono::steady_clock::time_point end) {
    while (!stop_ && std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(kPoll.count())) > 0) return true;
    }
    return false;
  }

  void serve(int conn) {
    auto end = std::chrono::steady_clock::now() + kConnLimit;
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (!readable(conn, end)) return;
      ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    Seen req = parse(head.substr(0, head.find("\r\n\r\n")));

    bool hold;
    int status;
    std::string body;
    {
      std::lock_guard lk(mu_);
      seen_.push_back(std::move(req));
      hold = hold_;
      status = status_;
      body = body_;
    }
    cv_.notify_all();

    if (hold) {
      // A GET carries no body: the next read that ends the stream is the peer closing.
      while (readable(conn, end)) {
        ssize_t n = ::recv(conn, buf, sizeof buf, 0);
        if (n <= 0) {
          {
            std::lock_guard lk(mu_);
            ++peerClosed_;
          }
          cv_.notify_all();
          return;
        }
      }
      return;
    }
    std::string out = "HTTP/1.1 " + std::to_string(status) + " Fake\r\nContent-Type: application/json\r\n" +
                      "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    std::string_view rest = out;
    while (!rest.empty()) {
      ssize_t n = ::send(conn, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    ::shutdown(conn, SHUT_WR);
  }

  static Seen parse(const std::string& head) {
    Seen s;
    auto lines = testsupport::Lines(head);
    for (auto& l : lines) {
      if (!l.empty() && l.back() == '\r') l.pop_back();
    }
    if (lines.empty()) return s;
    const std::string& first = lines[0];
    auto sp1 = first.find(' ');
    auto sp2 = first.find(' ', sp1 + 1);
    s.method = first.substr(0, sp1);
    std::string target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    auto q = target.find('?');
    s.path = target.substr(0, q);
    if (q != std::string::npos) s.query = target.substr(q + 1);
    for (size_t i = 1; i < lines.size(); ++i) {
      auto colon = lines[i].find(':');
      if (colon == std::string::npos) continue;
      std::string value = lines[i].substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      s.headers.emplace_back(lines[i].substr(0, colon), value);
    }
    return s;
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::list<std::thread> conns_;
  std::vector<Seen> seen_;
  int peerClosed_ = 0;
  bool hold_ = false;
  int status_ = 200;
  std::string body_ = "{}";
};

std::string envelopeError(std::string_view type, std::string_view message) {
  return R"({"error":{"message":")" + std::string(message) + R"(","type":")" + std::string(type) +
         R"("},"success":false})";
}

// Waits (bounded) until the registry logged a record with the message.
std::vector<json::Object> waitLogs(const e2e::Registry& reg, std::string_view msg, size_t atLeast) {
  auto end = std::chrono::steady_clock::now() + 5s;
  auto logs = reg.Logs(msg);
  while (logs.size() < atLeast && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
    logs = reg.Logs(msg);
  }
  return logs;
}

std::string str(const json::Value& v) { return v.is_string() ? std::string(v.as_string()) : json::Marshal(v); }

// Many requests come from one address: the rate limiter must not get in the way.
e2e::Options options(std::string name) {
  e2e::Options o;
  o.Name = std::move(name);
  // The fake outside registries listen on loopback, which the search refuses by default.
  o.Settings = {{"server.rate_limit.requests_per_minute", "100000"},
                {"server.rate_limit.burst_size", "10000"},
                {"server.registry_search.allow_private_networks", "true"}};
  return o;
}

// One registry for the suite; the tests keep apart by using entries and fake registries of
// their own.
class CatalogueE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    reg = new e2e::Registry(options("e2e_catalogue"));
    if (reg->Ok()) bearer = reg->Bearer();
  }
  static void TearDownTestSuite() {
    delete reg;
    reg = nullptr;
  }
  void SetUp() override {
    if (reg->MissingServices()) GTEST_SKIP() << reg->Why();
    ASSERT_TRUE(reg->Ok()) << reg->Why();
  }

  static e2e::Answer search(const std::string& query, e2e::Headers headers = {bearer},
                            std::chrono::milliseconds timeout = 20s) {
    return e2e::Request("GET", reg->Base() + "/v1/registry/search?" + query, headers, "", timeout);
  }
  static e2e::Answer call(const std::string& method, const std::string& path, const std::string& body = "") {
    e2e::Headers h = {bearer};
    if (!body.empty()) h.push_back("Content-Type: application/json");
    return e2e::Request(method, reg->Base() + path, h, body);
  }
  // Creates a catalogue entry and answers its id.
  static std::string createServer(const std::string& name, const std::string& extra = "") {
    auto r = call("POST", "/v1/servers",
                  R"({"name":")" + name + R"(","version":"1.0.0","protocol_version":"2025-06-18")" +
                      (extra.empty() ? "" : "," + extra) + "}");
    EXPECT_EQ(r.status, 201) << r.body;
    auto v = r.JSON();
    if (!v.is_object() || !v.as_object().contains("data")) return {};
    return str(v.at("data").at("id"));
  }

  static e2e::Registry* reg;
  static std::string bearer;  // "Authorization: Bearer <token>" for alice
};

e2e::Registry* CatalogueE2E::reg = nullptr;
std::string CatalogueE2E::bearer;

TEST_F(CatalogueE2E, SearchSendsOneGetAndAnswersTheOutsideObjectUnwrapped) {
  FakeOutside fake;
  fake.Respond(200, R"({"servers":[{"name":"fs","z":1,"a":true}],"metadata":{"next":null,"count":2}})");
  auto r = search("registry_url=" + fake.URL() + "&search=fs");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_THAT(r.Header("Content-Type"), StartsWith("application/json"));
  // Re-encoded with the keys in order at every level, no envelope.
  EXPECT_EQ(r.body, R"({"metadata":{"count":2,"next":null},"servers":[{"a":true,"name":"fs","z":1}]})");

  auto seen = fake.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/servers");
  EXPECT_EQ(seen[0].query, "limit=10&search=fs");
  EXPECT_EQ(seen[0].Header("Accept"), "application/json, application/problem+json");
  EXPECT_EQ(seen[0].Header("User-Agent"), "Korvane-Registry-Proxy/1.0");
}

TEST_F(CatalogueE2E, SearchBuildsTheOutsidePathAndQuery) {
  struct Case {
    std::string basePath;  // appended to the fake's scheme and host
    std::string params;    // after registry_url
    std::string path, query;
  };
  const std::vector<Case> cases = {
      {"", "&search=fs", "/servers", "limit=10&search=fs"},
      {"/v0", "&search=fs", "/v0/servers", "limit=10&search=fs"},
      {"/api/", "", "/api/servers", "limit=10"},
      {"", "&limit=0", "/servers", "limit=10"},
      {"", "&limit=-5", "/servers", "limit=10"},
      {"", "&limit=abc", "/servers", "limit=10"},
      {"", "&limit=500", "/servers", "limit=500"},
      {"", "&search=", "/servers", "limit=10"},
      {"", "", "/servers", "limit=10"},
      {"", "&search=file%20system%26more&limit=3", "/servers", "limit=3&search=file+system%26more"},
      // The base's own query is dropped.
      {"/v0%3Fx%3D1", "", "/v0/servers", "limit=10"},
  };
  FakeOutside fake;
  for (const auto& c : cases) {
    SCOPED_TRACE("registry_url=<fake>" + c.basePath + c.params);
    fake.Forget();
    auto r = search("registry_url=" + fake.URL() + c.basePath + c.params);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "{}");
    auto seen = fake.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, c.path);
    EXPECT_EQ(seen[0].query, c.query);
  }
}

TEST_F(CatalogueE2E, SearchForwardsTheCallersAuthorizationAndNoneWithoutIt) {
  FakeOutside fake;
  // The token goes only to an origin the operator listed: a registry of its own lists this fake.
  auto o = options("e2e_catalogue_fwd");
  o.Settings["server.registry_search.forward_authorization_to"] = "[\"" + fake.URL() + "\"]";
  e2e::Registry own(o);
  if (!e2e::Started(own)) return;
  auto ownSearch = [&](const e2e::Headers& h) {
    return e2e::Request("GET", own.Base() + "/v1/registry/search?registry_url=" + fake.URL(), h);
  };
  // Reaching the endpoint takes a valid bearer token, and that very value is passed on.
  std::string bob = own.Bearer("", "bob");
  ASSERT_EQ(ownSearch({bob}).status, 200);
  auto seen = fake.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Header("Authorization"), bob.substr(std::string("Authorization: ").size()));

  // Without one the caller is refused before anything leaves the registry.
  auto anonymous = ownSearch({});
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(anonymous.body, R"({"error":"authentication required","success":false})");
  EXPECT_EQ(fake.Requests().size(), 1u);
}

TEST_F(CatalogueE2E, SearchAnswersUnavailableForAnyOutsideStatusButOK) {
  FakeOutside fake;
  size_t before = reg->Logs("registry returned error").size();
  for (int status : {404, 201, 500}) {
    SCOPED_TRACE(status);
    fake.Respond(status, R"({"detail":"outside-only detail"})");
    auto r = search("registry_url=" + fake.URL());
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, envelopeError("service_unavailable", "Registry returned error"));
  }
  EXPECT_EQ(fake.Requests().size(), 3u);
  auto logged = waitLogs(*reg, "registry returned error", before + 3);
  ASSERT_EQ(logged.size(), before + 3);
  std::set<int64_t> statuses;
  for (size_t i = before; i < logged.size(); ++i) {
    EXPECT_EQ(str(logged[i].at("level")), "error");
    if (auto* s = logged[i].if_contains("status"); s && s->is_number()) statuses.insert(s->to_number<int64_t>());
  }
  EXPECT_EQ(statuses, (std::set<int64_t>{404, 201, 500}));
}

TEST_F(CatalogueE2E, SearchAnswersInternalErrorForAnOutsideArray) {
  FakeOutside fake;
  fake.Respond(200, R"([{"name":"fs"}])");
  auto r = search("registry_url=" + fake.URL());
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, envelopeError("internal_error", "Failed to decode registry response"));
  EXPECT_EQ(fake.Requests().size(), 1u);
}

TEST_F(CatalogueE2E, SearchRefusesMissingUnparsableAndSchemelessRegistryURLs) {
  FakeOutside fake;
  struct Case {
    std::string query;
    std::string message;  // without the example URL for the scheme-and-host case
  };
  const std::vector<Case> cases = {
      {"search=fs", "registry_url is required"},
      {"registry_url=", "registry_url is required"},
      {"registry_url=http%3A%2F%2F%5B%3A%3A1", "Invalid registry URL format"},
      {"registry_url=registry.example.com", "Registry URL must include scheme and host (e.g., "},
      // A host and port alone read as a scheme with a path, and no host.
      {"registry_url=localhost%3A" + fake.URL().substr(fake.URL().rfind(':') + 1),
       "Registry URL must include scheme and host (e.g., "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = search(c.query);
    EXPECT_EQ(r.status, 400) << r.body;
    auto v = r.JSON();
    ASSERT_TRUE(v.is_object()) << r.body;
    EXPECT_EQ(v.at("success"), json::Value(false));
    const auto& err = v.at("error").as_object();
    EXPECT_EQ(str(err.at("type")), "validation_error");
    EXPECT_FALSE(err.contains("field_errors")) << r.body;
    std::string message = str(err.at("message"));
    if (c.message.ends_with("(e.g., ")) {
      EXPECT_THAT(message, StartsWith(c.message + "https://"));
      EXPECT_THAT(message, EndsWith(")"));
    } else {
      EXPECT_EQ(message, c.message);
    }
  }
  EXPECT_THAT(fake.Requests(), IsEmpty());
}

TEST_F(CatalogueE2E, CallerWhoGivesUpClosesTheOutsideConnection) {
  FakeOutside fake;
  fake.Hold();
  size_t before = reg->Logs("failed to fetch from registry").size();
  // The caller's time-out closes its connection while the outside registry stays silent.
  auto r = search("registry_url=" + fake.URL(), {bearer}, 800ms);
  EXPECT_EQ(r.status, 0) << r.body;
  ASSERT_TRUE(fake.WaitRequests(1, 5s)) << "the search never reached the outside registry";
  // Far below the registry's own 30 s exchange time-out: only the caller's going away
  // can have ended it.
  EXPECT_TRUE(fake.WaitPeerClosed(10s)) << "the registry kept the outside connection open";
  EXPECT_EQ(waitLogs(*reg, "failed to fetch from registry", before + 1).size(), before + 1);

  // The registry goes on serving searches.
  fake.Respond(200, R"({"ok":true})");
  auto again = search("registry_url=" + fake.URL());
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, R"({"ok":true})");
}

TEST_F(CatalogueE2E, SecretTemplateStoreReadAndDelete) {
  std::string id = createServer("e2e-templated");
  ASSERT_FALSE(id.empty());
  std::string upper = id;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  // Nothing stored yet.
  auto missing = call("GET", "/v1/secrets/templates/" + id);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":"templates not found"})");

  const std::string rest = R"(","name":"creds","description":"keys","secrets":[{"name":"API_KEY","type":"api_key",)"
                           R"("required":true,"injection":{"method":"env","env_name":"API_KEY"}}]})";
  auto created = call("POST", "/v1/secrets/templates", R"({"server_id":")" + upper + rest);
  EXPECT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.body, R"({"server_id":")" + upper + rest);  // as sent, upper case included

  // Read back: the bare record, its id in canonical form.
  auto read = call("GET", "/v1/secrets/templates/" + upper);
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.body, R"({"server_id":")" + id + rest);

  auto deleted = call("DELETE", "/v1/secrets/templates/" + id);
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(deleted.body, "");
  EXPECT_EQ(call("GET", "/v1/secrets/templates/" + id).body, R"({"error":"templates not found"})");
  EXPECT_EQ(reg->SQL("SELECT count(*) FROM secret_templates WHERE server_id = '" + id + "'"), "0\n");
}

TEST_F(CatalogueE2E, ServerCreatedWithATemplateIsReadBackWithIt) {
  std::string id = createServer(
      "e2e-vaulted", R"("requires_secrets":true,"secret_template":{"name":"api","description":"keys",)"
                     R"("secrets":[{"name":"TOKEN","required":true,"injection":{"method":"header",)"
                     R"("header_name":"X-Key"}}]})");
  ASSERT_FALSE(id.empty());
  const std::string want = R"({"server_id":")" + id +
                           R"(","name":"api","description":"keys","secrets":[{"name":"TOKEN","required":true,)"
                           R"("injection":{"method":"header","header_name":"X-Key"}}]})";

  auto read = call("GET", "/v1/servers/" + id);
  ASSERT_EQ(read.status, 200) << read.body;
  auto data = read.JSON().at("data");
  EXPECT_EQ(data.at("requires_secrets"), json::Value(true));
  EXPECT_EQ(str(data.at("id")), id);
  EXPECT_THAT(read.body, HasSubstr(R"("secret_template":)" + want));

  auto bare = call("GET", "/v1/secrets/templates/" + id);
  EXPECT_EQ(bare.status, 200);
  EXPECT_EQ(bare.body, want);
}

// A registry of its own, so that its catalogue starts empty.
TEST(CatalogueGroupsE2E, GroupsOfTheCatalogueSortedAndEmptyAtFirst) {
  e2e::Registry reg(options("e2e_groups"));
  if (!e2e::Started(reg)) return;
  std::string auth = reg.Bearer();
  auto groups = [&] { return e2e::Request("GET", reg.Base() + "/v1/groups", {auth}); };

  auto empty = groups();
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, R"({"data":{"groups":[]},"success":true})");

  for (const auto& [name, list] : {std::pair{"g-one", R"(["beta","alpha"])"}, std::pair{"g-two", R"(["beta"])"}}) {
    auto r = e2e::Request("POST", reg.Base() + "/v1/servers", {auth, "Content-Type: application/json"},
                          std::string(R"({"name":")") + name + R"(","protocol_version":"2025-06-18","groups":)" +
                              list + "}");
    ASSERT_EQ(r.status, 201) << r.body;
  }
  EXPECT_EQ(groups().body, R"({"data":{"groups":["alpha","beta"]},"success":true})");
}

}  // namespace
