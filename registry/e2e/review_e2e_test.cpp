// The review workflow and the change events of the registry binary: what approve, reject,
// redeploy and delete leave in PostgreSQL, and what they announce on the Redis streams the
// platform's other services consume. The streams are read back with redis-cli, a client
// independent of the registry's own.
#include "registry/e2e/e2e.hpp"

#include "common/text/text.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

constexpr char kUpdated[] = "registry.server.updated";
constexpr char kDeleted[] = "registry.server.deleted";

std::string Str(const json::Value& v) { return v.is_string() ? std::string(v.as_string()) : std::string(); }

// An object's keys in the order they were written.
std::vector<std::string> Keys(const json::Object& o) {
  std::vector<std::string> out;
  for (const auto& kv : o) out.emplace_back(kv.key());
  return out;
}

// Canonical lower-case hyphenated UUID text; also keeps the identifiers that the tests put
// into SQL and commands to a known shape.
bool IsCanonicalUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
  }
  return true;
}

std::optional<text::Time> Time(const json::Value& v) {
  if (!v.is_string()) return std::nullopt;
  return text::ParseRFC3339(std::string_view(v.as_string()));
}

// One stream entry as the registry wrote it: the bus message around the event.
struct Event {
  std::string entryID;
  json::Object message;  // "id", "topic", "timestamp", "payload" (still base64)
  json::Object payload;  // the decoded payload: {"server": {...}}
  json::Object server() const { return payload.at("server").as_object(); }
};

// Reads the test Redis with redis-cli; the password goes through the environment, never the
// command line.
class Streams {
 public:
  Streams(std::string addr, std::string password) : addr_(std::move(addr)), password_(std::move(password)) {}

  // The newest entry ID of the stream, or "0-0" when it has none.
  std::string LastID(const std::string& stream) const {
    auto v = cli({"XREVRANGE", stream, "+", "-", "COUNT", "1"});
    if (!v.is_array() || v.as_array().empty()) return "0-0";
    return Str(v.as_array()[0].as_array()[0]);
  }

  // The registry's messages on the stream after the entry `after` that concern the server.
  std::vector<Event> After(const std::string& stream, const std::string& after, const std::string& serverID) const {
    std::vector<Event> out;
    auto v = cli({"XRANGE", stream, "(" + after, "+"});
    if (!v.is_array()) {
      ADD_FAILURE() << "XRANGE " << stream << " answered " << v;
      return out;
    }
    for (const auto& entry : v.as_array()) {
      const auto& pair = entry.as_array();
      const auto& fields = pair[1].as_array();
      if (fields.size() != 2 || Str(fields[0]) != "data") continue;  // the stream's "_init" entry
      auto msg = json::Parse(Str(fields[1]));
      if (!msg || !msg->is_object()) {
        ADD_FAILURE() << "stream entry is not JSON: " << Str(fields[1]);
        continue;
      }
      auto bytes = text::DecodeBase64(Str(msg->as_object().at("payload")));
      if (!bytes) {
        ADD_FAILURE() << "payload is not padded standard base64: " << Str(fields[1]);
        continue;
      }
      auto payload = json::Parse(*bytes);
      if (!payload || !payload->is_object()) {
        ADD_FAILURE() << "payload is not a JSON object: " << *bytes;
        continue;
      }
      const auto* server = payload->as_object().if_contains("server");
      if (!server || !server->is_object() || Str(server->as_object().at("server_id")) != serverID) continue;
      out.push_back(Event{Str(pair[0]), msg->as_object(), payload->as_object()});
    }
    return out;
  }

  // Waits (bounded) until at least n such messages are there, then gives a late duplicate
  // a moment to show up before returning what is on the stream.
  std::vector<Event> WaitFor(const std::string& stream, const std::string& after, const std::string& serverID,
                             size_t n = 1) const {
    for (auto until = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < until;) {
      if (After(stream, after, serverID).size() >= n) break;
      std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(300ms);
    return After(stream, after, serverID);
  }

 private:
  json::Value cli(std::vector<std::string> args) const {
    auto colon = addr_.rfind(':');
    std::vector<std::string> argv = {
        testsupport::FindProgram("redis-cli"), "-h", addr_.substr(0, colon), "-p", addr_.substr(colon + 1), "--json"};
    argv.insert(argv.end(), args.begin(), args.end());
    testsupport::Process p(argv, {{"PATH", "/usr/bin:/bin"}, {"REDISCLI_AUTH", password_}}, "", false);
    auto status = p.Wait(10s);
    if (status != 0) {
      ADD_FAILURE() << "redis-cli " << args[0] << " failed: " << p.Stdout() << p.Stderr();
      return nullptr;
    }
    auto v = json::Parse(p.Stdout());
    if (!v) {
      ADD_FAILURE() << "redis-cli printed no JSON: " << p.Stdout();
      return nullptr;
    }
    return *v;
  }

  std::string addr_, password_;
};

std::string UniqueName(const std::string& what) {
  static std::atomic<int> n{0};
  return "e2e-review-" + what + "-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
}

// An entry that fills every member the updated event carries, secret template included.
std::string FullEntry(const std::string& name) {
  return R"({"name":")" + name +
         R"(","description":"Weather forecasts","version":"1.4.0","protocol_version":"2025-03-26",)"
         R"("registry_url":"https://registry.example.test","registry_source":"example",)"
         R"("remote_url":"https://weather.example.test/mcp","changelog":"Adds hourly forecasts",)"
         R"("groups":["weather","public"],"adapters":["slack","teams"],"is_korvane_instance":true,)"
         R"("requires_secrets":true,"secrets_required_for":"the forecast API","created_by":"creator-1",)"
         R"("package":{"registry_type":"npm","identifier":"@acme/weather","version":"1.4.0",)"
         R"("env":{"port":8080,"debug":true}},)"
         R"("secret_template":{"name":"creds","description":"API access","secrets":[{"name":"API_KEY",)"
         R"("type":"api_key","required":true,"adapter":"slack","injection":{"method":"header",)"
         R"("header_name":"X-API-Key","format":"{value}"}}]}})";
}

// An entry with only what is required: no package, groups, adapters, secrets or template.
std::string BareEntry(const std::string& name) {
  return R"({"name":")" + name + R"(","protocol_version":"2025-03-26","version":"0.1.0"})";
}

// Every key of the updated event, in the order written; the optional ones are left out
// when empty.
const std::vector<std::string> kUpdatedKeys = {
    "server_id", "server_name", "description", "protocol_version", "version_id", "version", "registry_url",
    "changelog", "groups", "is_korvane_instance", "remote_url", "requires_secrets", "secrets_required_for", "config",
    "updated_at", "approved_by", "approved_at", "created_by", "redeploy", "adapters", "secret_template"};

std::vector<std::string> Without(std::vector<std::string> keys, const std::set<std::string>& drop) {
  std::erase_if(keys, [&](const std::string& k) { return drop.contains(k); });
  return keys;
}

class ReviewE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    e2e::Options opts;
    opts.Name = "e2e_review";
    // The whole suite talks to one registry: its requests must never meet the limiter.
    opts.Settings = {{"server.rate_limit.requests_per_minute", "600000"}, {"server.rate_limit.burst_size", "100000"}};
    reg_ = new e2e::Registry(std::move(opts));
    auto svc = testsupport::FromEnvironment();
    streams_ = new Streams(svc.redisAddr, svc.redisPassword);
  }
  static void TearDownTestSuite() {
    delete streams_;
    bearers_.clear();
    delete reg_;  // checks that no token or password reached the registry's output
    streams_ = nullptr;
    reg_ = nullptr;
  }

  void SetUp() override {
    if (!reg_->Ok()) {
      if (reg_->MissingServices()) GTEST_SKIP() << reg_->Why();
      FAIL() << reg_->Why();
    }
  }

  e2e::Registry& reg() { return *reg_; }

  // An Authorization header for the subject; minting a token costs half a second, so each
  // subject's is made once per registry.
  static std::string Auth(const std::string& subject = "alice") {
    auto [it, fresh] = bearers_.try_emplace(subject);
    if (fresh) it->second = reg_->Bearer("", subject);
    return it->second;
  }

  const Streams& streams() { return *streams_; }

  // Creates an entry and returns it as the registry reads it back.
  json::Object Create(const std::string& body) {
    auto created = client_.Do("POST", reg().Base() + "/v1/servers", {Auth(), "Content-Type: application/json"}, body);
    EXPECT_EQ(created.status, 201) << created.body;
    auto v = created.JSON();
    if (!v.is_object() || !v.as_object().contains("data")) return {};
    std::string id = Str(v.as_object().at("data").as_object().at("id"));
    EXPECT_TRUE(IsCanonicalUUID(id)) << id;
    return Get(id);
  }

  json::Object Get(const std::string& id) {
    auto got = client_.Do("GET", reg().Base() + "/v1/servers/" + id, {Auth()});
    EXPECT_EQ(got.status, 200) << got.body;
    auto v = got.JSON();
    if (!v.is_object() || !v.as_object().contains("data")) return {};
    return v.as_object().at("data").as_object();
  }

  // An approve or reject by the token's user.
  e2e::Answer Action(const std::string& id, const std::string& action, const std::string& authorization,
                     const std::string& body) {
    return client_.Do("POST", reg().Base() + "/v1/servers/" + id + "/" + action,
                      {authorization, "Content-Type: application/json"}, body);
  }

  // The entry's review status as stored.
  std::string StoredStatus(const std::string& id) {
    return reg().SQL("SELECT status FROM servers WHERE id = '" + id + "'");
  }

  // The entry's history rows, oldest first: "status|comments is null|comments|reviewer".
  std::vector<std::string> History(const std::string& id) {
    return testsupport::Lines(
        reg().SQL("SELECT status, comments IS NULL, coalesce(comments, ''), reviewer FROM approval_history "
                  "WHERE server_id = '" +
                  id + "' ORDER BY created_at"));
  }

  // Log records with the message that name the server.
  std::vector<json::Object> LogsFor(const std::string& msg, const std::string& id) {
    std::vector<json::Object> out;
    for (auto& r : reg().Logs(msg)) {
      if (const auto* s = r.if_contains("server_id"); s && Str(*s) == id) out.push_back(r);
    }
    return out;
  }

  // The bus message around an event: its own envelope, independent of the payload.
  static void ExpectMessageEnvelope(const Event& e, const std::string& topic) {
    EXPECT_THAT(Keys(e.message), ElementsAreArray({"id", "topic", "timestamp", "payload"}));
    EXPECT_EQ(Str(e.message.at("topic")), topic);
    std::string id = Str(e.message.at("id"));
    EXPECT_TRUE(IsCanonicalUUID(id) && id[14] == '4') << id;
    std::string ts = Str(e.message.at("timestamp"));
    EXPECT_TRUE(ts.ends_with("Z") && Time(e.message.at("timestamp"))) << ts;
    EXPECT_THAT(Keys(e.payload), ElementsAre("server"));
  }

  // The updated event against the entry as the registry reads it after the action.
  static void ExpectUpdatedEventOf(const json::Object& ev, const json::Object& entry, const std::string& by,
                                   text::Time before, text::Time after) {
    EXPECT_EQ(ev.at("server_id"), entry.at("id"));
    EXPECT_EQ(ev.at("server_name"), entry.at("name"));
    EXPECT_EQ(ev.at("description"), entry.at("description"));
    EXPECT_EQ(ev.at("protocol_version"), entry.at("protocol_version"));
    EXPECT_EQ(ev.at("version_id"), json::Value(""));
    EXPECT_EQ(ev.at("version"), entry.at("version"));
    EXPECT_EQ(ev.at("registry_url"), entry.at("registry_url"));
    EXPECT_EQ(ev.at("changelog"), json::Value(entry.contains("changelog") ? entry.at("changelog") : json::Value("")));
    EXPECT_EQ(ev.at("remote_url"),
              json::Value(entry.contains("remote_url") ? entry.at("remote_url") : json::Value("")));
    // Lists the entry does not have go out as null, not as [].
    EXPECT_EQ(ev.at("groups"), entry.contains("groups") ? entry.at("groups") : json::Value(nullptr));
    EXPECT_EQ(ev.at("adapters"), entry.contains("adapters") ? entry.at("adapters") : json::Value(nullptr));
    EXPECT_EQ(ev.at("is_korvane_instance"), entry.at("is_korvane_instance"));
    EXPECT_EQ(ev.at("requires_secrets"), entry.at("requires_secrets"));
    if (entry.contains("secrets_required_for")) {
      EXPECT_EQ(ev.at("secrets_required_for"), entry.at("secrets_required_for"));
    }
    if (ev.contains("config")) {
      EXPECT_EQ(ev.at("config"), entry.at("package"));
    }
    if (entry.contains("secret_template")) {
      EXPECT_EQ(ev.at("secret_template"), entry.at("secret_template"));
    }
    EXPECT_EQ(ev.at("created_by"), entry.at("created_by"));
    EXPECT_EQ(Str(ev.at("approved_by")), by);
    auto updated = Time(ev.at("updated_at")), stored = Time(entry.at("updated_at"));
    ASSERT_TRUE(updated && stored) << ev;
    EXPECT_EQ(updated->tp, stored->tp);
    auto approved = Time(ev.at("approved_at"));
    ASSERT_TRUE(approved) << ev;
    EXPECT_TRUE(Str(ev.at("approved_at")).ends_with("Z"));
    EXPECT_LE(before.tp, approved->tp);
    EXPECT_LE(approved->tp, after.tp);
  }

  static e2e::Registry* reg_;
  static Streams* streams_;
  static std::map<std::string, std::string> bearers_;
  e2e::Client client_;
};

e2e::Registry* ReviewE2E::reg_ = nullptr;
Streams* ReviewE2E::streams_ = nullptr;
std::map<std::string, std::string> ReviewE2E::bearers_;

TEST_F(ReviewE2E, ApproveStoresTheDecisionAndAnnouncesTheEntryOnce) {
  auto entry = Create(FullEntry(UniqueName("full")));
  ASSERT_FALSE(entry.empty());
  std::string id = Str(entry.at("id"));
  ASSERT_EQ(Str(entry.at("status")), "pending");

  std::string last = streams().LastID(kUpdated);
  auto before = text::Time::Now();
  // The body names somebody else: the reviewer is always the token's user.
  auto approved = Action(id, "approve", Auth("reviewer-1"), R"({"comments":"looks good","reviewer_id":"mallory"})");
  ASSERT_EQ(approved.status, 200) << approved.body;
  auto events = streams().WaitFor(kUpdated, last, id);
  auto after = text::Time::Now();

  // The answer is the entry as read before the decision, with the new status.
  auto answer = approved.JSON().as_object();
  EXPECT_EQ(answer.at("success"), json::Value(true));
  json::Object expected = entry;
  expected["status"] = "approved";
  EXPECT_EQ(answer.at("data").as_object(), expected);

  auto now = Get(id);
  EXPECT_EQ(Str(now.at("status")), "approved");
  EXPECT_EQ(StoredStatus(id), "approved\n");
  EXPECT_THAT(History(id), ElementsAre("approved|f|looks good|reviewer-1"));

  ASSERT_EQ(events.size(), 1u) << "one approval, one message";
  ExpectMessageEnvelope(events[0], kUpdated);
  auto ev = events[0].server();
  EXPECT_THAT(Keys(ev), ElementsAreArray(Without(kUpdatedKeys, {"redeploy"})));
  ExpectUpdatedEventOf(ev, now, "reviewer-1", before, after);
  // Spot checks against what was sent, so that a read-back fault cannot hide in both sides.
  EXPECT_EQ(Str(ev.at("changelog")), "Adds hourly forecasts");
  EXPECT_EQ(ev.at("config"), *json::Parse(R"({"registry_type":"npm","identifier":"@acme/weather","version":"1.4.0",)"
                                          R"("env":{"port":8080,"debug":true}})"));
  EXPECT_EQ(Str(ev.at("secret_template").at("name")), "creds");
  EXPECT_EQ(Str(ev.at("secret_template").at("server_id")), id);

  auto logged = LogsFor("Publishing server approved event", id);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(Str(logged[0].at("approved_by")), "reviewer-1");
  EXPECT_EQ(LogsFor("Server approved", id).size(), 1u);
}

TEST_F(ReviewE2E, AnEmptyCommentIsStoredAsNullAndEveryApprovalIsAnnounced) {
  auto entry = Create(BareEntry(UniqueName("bare")));
  ASSERT_FALSE(entry.empty());
  std::string id = Str(entry.at("id"));

  std::string last = streams().LastID(kUpdated);
  auto before = text::Time::Now();
  ASSERT_EQ(Action(id, "approve", Auth("reviewer-1"), "{}").status, 200);
  auto first = streams().WaitFor(kUpdated, last, id);
  ASSERT_EQ(first.size(), 1u);
  // Approving an approved entry again is a new decision with its own row and message. The
  // user is the token's "user_id" claim when it has one, and its subject only otherwise.
  std::string staff = "Authorization: Bearer " + reg().Token("--claim user_id=staff-42", "registry", "reviewer-2");
  ASSERT_EQ(Action(id, "approve", staff, R"({"comments":""})").status, 200);
  auto both = streams().WaitFor(kUpdated, last, id, 2);
  auto after = text::Time::Now();

  EXPECT_THAT(History(id), ElementsAre("approved|t||reviewer-1", "approved|t||staff-42"));
  ASSERT_EQ(both.size(), 2u);
  std::set<std::string> by;
  auto now = Get(id);
  for (const auto& e : both) {
    ExpectMessageEnvelope(e, kUpdated);
    auto ev = e.server();
    // Nothing optional is set on this entry: no package, no secrets, no template.
    EXPECT_THAT(Keys(ev), ElementsAreArray(Without(kUpdatedKeys,
                                                   {"redeploy", "config", "secrets_required_for", "secret_template"})));
    EXPECT_EQ(ev.at("groups"), json::Value(nullptr));
    EXPECT_EQ(ev.at("adapters"), json::Value(nullptr));
    EXPECT_EQ(ev.at("remote_url"), json::Value(""));
    EXPECT_EQ(ev.at("changelog"), json::Value(""));
    by.insert(Str(ev.at("approved_by")));
    // Each event carries the entry as read for it; the second approval changed updated_at.
    if (Str(ev.at("approved_by")) == "staff-42") ExpectUpdatedEventOf(ev, now, "staff-42", before, after);
  }
  EXPECT_EQ(by, (std::set<std::string>{"reviewer-1", "staff-42"}));
}

TEST_F(ReviewE2E, RejectAndARefusedRedeployStoreTheirOutcomeAndPublishNothing) {
  auto entry = Create(FullEntry(UniqueName("rejected")));
  ASSERT_FALSE(entry.empty());
  std::string id = Str(entry.at("id"));
  std::string last = streams().LastID(kUpdated);

  auto rejected = Action(id, "reject", Auth("reviewer-3"), R"({"comments":"needs work","environment":"prod"})");
  ASSERT_EQ(rejected.status, 200) << rejected.body;
  EXPECT_EQ(Str(rejected.JSON().at("data").at("status")), "rejected");
  EXPECT_EQ(StoredStatus(id), "rejected\n");
  EXPECT_EQ(Str(Get(id).at("status")), "rejected");

  // Only approved entries are redeployed; the caller sees the generic text only.
  auto deployed = client_.Do("POST", reg().Base() + "/v1/servers/" + id + "/deploy", {Auth("deployer-1")});
  EXPECT_EQ(deployed.status, 500);
  EXPECT_EQ(deployed.body,
            R"({"error":{"message":"failed to redeploy server","type":"internal_error"},"success":false})");
  EXPECT_EQ(StoredStatus(id), "rejected\n");
  EXPECT_THAT(History(id), ElementsAre("rejected|f|needs work|reviewer-3"));

  // A later approval of another entry is on the stream, so anything the reject or the
  // refused redeploy had published would be there too.
  auto other = Create(BareEntry(UniqueName("barrier")));
  ASSERT_FALSE(other.empty());
  ASSERT_EQ(Action(Str(other.at("id")), "approve", Auth("reviewer-3"), "{}").status, 200);
  ASSERT_EQ(streams().WaitFor(kUpdated, last, Str(other.at("id"))).size(), 1u);
  EXPECT_TRUE(streams().After(kUpdated, last, id).empty());
  EXPECT_TRUE(LogsFor("Publishing server redeploy event", id).empty());
  EXPECT_EQ(LogsFor("Server rejected", id).size(), 1u);
}

TEST_F(ReviewE2E, RedeployOfAnApprovedEntryAnnouncesItAgainWithTheFlag) {
  auto entry = Create(FullEntry(UniqueName("redeploy")));
  ASSERT_FALSE(entry.empty());
  std::string id = Str(entry.at("id"));
  std::string last = streams().LastID(kUpdated);
  ASSERT_EQ(Action(id, "approve", Auth("reviewer-1"), "{}").status, 200);
  ASSERT_EQ(streams().WaitFor(kUpdated, last, id).size(), 1u);
  auto approvedEntry = Get(id);

  last = streams().LastID(kUpdated);
  auto before = text::Time::Now();
  auto deployed =
      client_.Do("POST", reg().Base() + "/v1/servers/" + id + "/deploy", {Auth("deployer-1")}, "a body is ignored");
  ASSERT_EQ(deployed.status, 200) << deployed.body;
  auto events = streams().WaitFor(kUpdated, last, id);
  auto after = text::Time::Now();

  // The answer is the entry as read; a redeploy changes neither status nor history.
  EXPECT_EQ(deployed.JSON().at("data").as_object(), approvedEntry);
  EXPECT_EQ(StoredStatus(id), "approved\n");
  EXPECT_THAT(History(id), ElementsAre("approved|t||reviewer-1"));

  ASSERT_EQ(events.size(), 1u);
  ExpectMessageEnvelope(events[0], kUpdated);
  auto ev = events[0].server();
  EXPECT_THAT(Keys(ev), ElementsAreArray(kUpdatedKeys));
  EXPECT_EQ(ev.at("redeploy"), json::Value(true));
  ExpectUpdatedEventOf(ev, approvedEntry, "deployer-1", before, after);
  auto logged = LogsFor("Publishing server redeploy event", id);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(Str(logged[0].at("deployed_by")), "deployer-1");
}

TEST_F(ReviewE2E, DeleteAnnouncesTheDeletionBeforeItAnswers) {
  auto entry = Create(FullEntry(UniqueName("deleted")));
  ASSERT_FALSE(entry.empty());
  std::string id = Str(entry.at("id"));
  std::string last = streams().LastID(kDeleted);

  auto before = text::Time::Now();
  auto deleted = client_.Do("DELETE", reg().Base() + "/v1/servers/" + id, {Auth()});
  auto after = text::Time::Now();
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(deleted.body, R"({"data":{"id":")" + id + R"(","message":"Server deleted successfully"},"success":true})");
  EXPECT_EQ(reg().SQL("SELECT deleted_at IS NOT NULL FROM servers WHERE id = '" + id + "'"), "t\n");

  // The deletion is published on the request's own task: it is on the stream already.
  auto events = streams().After(kDeleted, last, id);
  ASSERT_EQ(events.size(), 1u);
  ExpectMessageEnvelope(events[0], kDeleted);
  auto ev = events[0].server();
  EXPECT_THAT(Keys(ev), ElementsAreArray({"server_id", "server_name", "version", "deleted_at", "reason"}));
  EXPECT_EQ(ev.at("server_name"), entry.at("name"));
  EXPECT_EQ(ev.at("version"), entry.at("version"));
  EXPECT_EQ(Str(ev.at("reason")), "server_deleted");
  std::string at = Str(ev.at("deleted_at"));
  auto deletedAt = Time(ev.at("deleted_at"));
  ASSERT_TRUE(deletedAt && at.ends_with("Z")) << at;
  EXPECT_LE(before.tp, deletedAt->tp);
  EXPECT_LE(deletedAt->tp, after.tp);

  // A second delete finds no live entry and publishes nothing more.
  EXPECT_EQ(client_.Do("DELETE", reg().Base() + "/v1/servers/" + id, {Auth()}).status, 500);
  EXPECT_EQ(streams().After(kDeleted, last, id).size(), 1u);
}

// The decision and the soft delete are the facts, stored in
// PostgreSQL; the announcements wait in the outbox, so a Redis outage costs neither the
// caller's operation nor the announcement.
TEST(ReviewOutageE2E, WithRedisGoneDecisionsAndDeletesStillSucceed) {
  const std::string password = "outage-" + std::to_string(::getpid()) + "-secret";
  testsupport::RedisServer redis(password);
  auto svc = testsupport::FromEnvironment();
  if (!svc.havePostgres()) GTEST_SKIP() << "needs the test PostgreSQL (TEST_PG_*)";
  ASSERT_TRUE(redis.Start());
  e2e::Options opts;
  opts.Name = "e2e_review_outage";
  opts.RedisAddr = redis.Address();
  opts.RedisPassword = password;
  e2e::Registry reg(std::move(opts));
  if (!e2e::Started(reg)) return;
  e2e::Client client;
  const std::string alice = reg.Bearer();

  auto create = [&](const std::string& body) {
    auto a = client.Do("POST", reg.Base() + "/v1/servers", {alice}, body);
    EXPECT_EQ(a.status, 201) << a.body;
    std::string id = a.status == 201 ? Str(a.JSON().at("data").at("id")) : "";
    EXPECT_TRUE(IsCanonicalUUID(id)) << a.body;
    return id;
  };
  std::string toApprove = create(FullEntry(UniqueName("outage-approve")));
  std::string toDelete = create(BareEntry(UniqueName("outage-delete")));
  ASSERT_TRUE(IsCanonicalUUID(toApprove) && IsCanonicalUUID(toDelete));

  redis.Stop();

  auto approved = client.Do("POST", reg.Base() + "/v1/servers/" + toApprove + "/approve",
                            {reg.Bearer("", "reviewer-9")}, R"({"comments":"ship it"})");
  EXPECT_EQ(approved.status, 200) << approved.body;
  EXPECT_EQ(Str(approved.JSON().at("data").at("status")), "approved");
  // The delete does not wait out the outage: its announcement stays in the outbox.
  auto deleted = client.Do("DELETE", reg.Base() + "/v1/servers/" + toDelete, {alice});
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_THAT(deleted.body, HasSubstr("Server deleted successfully"));

  EXPECT_EQ(reg.SQL("SELECT status FROM servers WHERE id = '" + toApprove + "'"), "approved\n");
  EXPECT_EQ(reg.SQL("SELECT status || '|' || coalesce(comments, 'NULL') || '|' || reviewer FROM approval_history "
                    "WHERE server_id = '" +
                    toApprove + "'"),
            "approved|ship it|reviewer-9\n");
  EXPECT_EQ(reg.SQL("SELECT deleted_at IS NOT NULL FROM servers WHERE id = '" + toDelete + "'"), "t\n");

  // The registry keeps serving from PostgreSQL.
  EXPECT_EQ(client.Do("GET", reg.Base() + "/health").status, 200);
  auto read = client.Do("GET", reg.Base() + "/v1/servers/" + toApprove, {alice});
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(Str(read.JSON().at("data").at("status")), "approved");
  EXPECT_EQ(client.Do("GET", reg.Base() + "/v1/servers/" + toDelete, {alice}).status, 404);

  // Nothing is lost: the delete says its announcement is late, the relay reports the
  // backlog, and both announcements arrive once Redis is back.
  auto lateDelete = reg.Logs("failed to publish server deleted event");
  ASSERT_EQ(lateDelete.size(), 1u) << reg.Output();
  EXPECT_EQ(Str(lateDelete[0].at("level")), "warn");
  EXPECT_EQ(Str(lateDelete[0].at("server_id")), toDelete);
  std::vector<json::Object> backlog;
  for (auto until = std::chrono::steady_clock::now() + 15s;
       backlog.empty() && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
    backlog = reg.Logs("Change events not yet published");
  }
  ASSERT_FALSE(backlog.empty()) << reg.Output();
  EXPECT_EQ(Str(backlog[0].at("level")), "warn");
  EXPECT_TRUE(reg.Logs("Failed to publish server approved event").empty());
  EXPECT_EQ(reg.SQL("SELECT count(*) FROM event_outbox WHERE sent_at IS NULL"), "2\n");

  ASSERT_TRUE(redis.Start());
  Streams own(redis.Address(), password);
  auto approvedEvents = own.WaitFor(kUpdated, "0-0", toApprove);
  ASSERT_EQ(approvedEvents.size(), 1u);
  EXPECT_EQ(Str(approvedEvents[0].server().at("approved_by")), "reviewer-9");
  auto deletedEvents = own.WaitFor(kDeleted, "0-0", toDelete);
  ASSERT_EQ(deletedEvents.size(), 1u);
  EXPECT_EQ(Str(deletedEvents[0].server().at("reason")), "server_deleted");

  EXPECT_EQ(reg.Output().find(password), std::string::npos) << "the Redis password reached the output";
  EXPECT_EQ(reg.Stop(), 0) << reg.Output();
}

}  // namespace
