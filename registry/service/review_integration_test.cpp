// The review workflow and the change events against a real PostgreSQL (migrated schema,
// TEST_PG_*) and a real Redis (TEST_REDIS_*). The event streams are shared with the rest
// of the test run, so every look at a stream keeps only the entries of this test's entries.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <thread>

#include "common/messaging/bus.hpp"
#include "common/messaging/message.hpp"
#include "common/messaging/redis.hpp"
#include "common/testsupport/testsupport.hpp"
#include "registry/database/gen/testing.hpp"
#include "registry/service/registry_service.hpp"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const ctx::Context bg = ctx::Context::Background();

const std::vector<std::string> kUpdatedKeys = {"server_id",
                                               "server_name",
                                               "description",
                                               "protocol_version",
                                               "version_id",
                                               "version",
                                               "registry_url",
                                               "changelog",
                                               "groups",
                                               "is_korvane_instance",
                                               "remote_url",
                                               "requires_secrets",
                                               "secrets_required_for",
                                               "config",
                                               "updated_at",
                                               "approved_by",
                                               "approved_at",
                                               "created_by",
                                               "redeploy",
                                               "adapters",
                                               "secret_template"};

// The keys of an updated event of a fully described entry, with or without "redeploy".
std::vector<std::string> updatedKeys(bool redeploy) {
  std::vector<std::string> keys;
  for (const auto& k : kUpdatedKeys) {
    if (k != "redeploy" || redeploy) keys.push_back(k);
  }
  return keys;
}

std::vector<std::string> keysOf(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& member : v.as_object()) out.emplace_back(member.key());
  return out;
}

// A redis-server of the test's own on a free port, stopped to make the bus unreachable.
struct OwnRedis : testsupport::RedisServer {
  OwnRedis() : RedisServer(password()) {}
  static std::string password() { return "review-test-secret"; }
};

messaging::RedisConfig redisConfig(const std::string& address, const std::string& password) {
  messaging::RedisConfig c;
  c.Address = address;
  c.Password = password;
  c.PoolSize = 4;
  c.DialTimeout = 2s;
  c.ReadTimeout = 2s;
  c.WriteTimeout = 2s;
  return c;
}

// One message read back from a stream.
struct Published {
  messaging::Message message;
  std::string payload;  // the payload's JSON text
  json::Value server;   // the payload's "server" object
};

class ReviewTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { db = new gen::testing::MigratedDatabase("registry_review"); }
  static void TearDownTestSuite() {
    delete db;
    db = nullptr;
  }

  void SetUp() override {
    if (!db->Available()) GTEST_SKIP() << "TEST_PG_* not set";
    const auto& env = db->Services();
    if (!env.haveRedis()) GTEST_SKIP() << "TEST_REDIS_* not set";
    ASSERT_TRUE(db->Pool()->Exec(bg, "TRUNCATE servers, approval_history, secret_templates, event_outbox"));
    sink = std::make_shared<logger::MemorySink>();
    auto l = logger::NewLoggerTo(false, logger::Config{}, sink);
    ASSERT_TRUE(l) << l.error().message();
    log = *l;

    auto cfg = redisConfig(env.redisAddr, env.redisPassword);
    auto b = messaging::NewMessageBus(bg, logger::Logger::Nop(), cfg);
    ASSERT_TRUE(b) << b.error().message();
    bus = *b;
    messaging::ClientOptions o;
    o.Address = cfg.Address;
    o.Password = cfg.Password;
    o.DialTimeout = o.ReadTimeout = o.WriteTimeout = 2s;
    redis = messaging::NewRedisClient(o);
    useBus(bus);
  }

  void TearDown() override {
    svc.reset();
    relay.reset();
    if (bus) (void)bus->Close();
  }

  static service::RelayOptions fastRelay() {
    return {.PollInterval = 200ms, .RetryBaseWait = 50ms, .RetryMaxWait = 500ms, .WarnInterval = 1s};
  }

  // A service over b whose announcements go out through relay.
  void useBus(std::shared_ptr<messaging::MessageBus> b, service::RelayOptions opts = fastRelay()) {
    svc.reset();
    relay.reset();
    relay = service::NewOutboxRelay(db->Pool(), b, log, opts);
    ASSERT_TRUE(relay);
    relay->Start();
    svc = service::NewRegistryService(gen::New(db->Pool()), db->Pool(), std::move(b), log, relay);
  }

  // Rows of the outbox not yet on their stream.
  int64_t unsent() {
    auto row = db->Pool()->QueryRow(bg, "SELECT count(*) FROM event_outbox WHERE sent_at IS NULL");
    EXPECT_TRUE(row) << (row ? "" : row.error().message());
    return row ? row->Int64(0).value_or(-1) : -1;
  }

  // Waits until the outbox has nothing unsent; what is still unsent after `within`.
  int64_t settle(std::chrono::milliseconds within = 30s) {
    auto until = std::chrono::steady_clock::now() + within;
    int64_t n = unsent();
    while (n != 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
      n = unsent();
    }
    return n;
  }

  static model::Server entry(std::string name) {
    model::Server s;
    s.Name = std::move(name);
    s.Description = "Reads and writes files";
    s.Version = "1.2.0";
    s.ProtocolVersion = "2025-06-18";
    s.CreatedBy = "alice";
    return s;
  }

  // An entry with every member the updated event carries, its secret template included.
  model::Server fullEntry(std::string name) {
    auto s = entry(std::move(name));
    s.RegistryURL = "https://registry.example/files";
    s.Changelog = "first release";
    s.Groups = {"tools"};
    s.RemoteURL = "https://files.example/mcp";
    s.RequiresSecrets = true;
    s.SecretsRequiredFor = "github";
    s.Package = model::FreeMap::Empty();
    s.Package.Set("command", "npx");
    s.Adapters = {"slack"};
    auto stored = create(s);
    EXPECT_TRUE(svc->CreateSecretTemplate(bg, stored.ID, vault::SecretTemplate{.Name = "default"}));
    return read(stored.ID);
  }

  model::Server create(const model::Server& s) {
    auto r = svc->CreateServer(bg, s);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : model::Server{};
  }

  model::Server read(const model::UUID& id) {
    auto r = svc->ServerByID(bg, id);
    EXPECT_TRUE(r && *r) << (r ? "" : r.error().message());
    return r && *r ? **r : model::Server{};
  }

  std::vector<gen::ApprovalHistory> history(const model::UUID& id) {
    auto r = svc->ApprovalHistory(bg, id);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : std::vector<gen::ApprovalHistory>{};
  }

  // The messages on topic that concern the entry id, oldest first (on the test Redis, or
  // on the one client reaches).
  std::vector<Published> published(const std::string& topic, const model::UUID& id,
                                   messaging::Client* client = nullptr) {
    std::vector<Published> out;
    auto r = (client ? client : redis.get())->Do(bg, {"XRANGE", topic, "-", "+"});
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    if (!r) return out;
    for (const auto& e : r->elements) {
      const auto& fields = e.elements[1].elements;
      if (fields.size() != 2 || fields[0].str != "data") continue;  // the stream's "_init" entry
      auto parsed = json::Parse(fields[1].str);
      EXPECT_TRUE(parsed);
      if (!parsed) continue;
      auto msg = messaging::Message::readJSON(*parsed);
      EXPECT_TRUE(msg) << (msg ? "" : msg.error().message());
      if (!msg) continue;
      auto payload = json::Parse(msg->Payload);
      EXPECT_TRUE(payload) << msg->Payload;
      if (!payload || !payload->is_object()) continue;
      const auto* server = payload->as_object().if_contains("server");
      if (!server || !server->is_object()) continue;
      const auto* sid = server->as_object().if_contains("server_id");
      if (!sid || !sid->is_string() || sid->get_string() != id.String()) continue;
      EXPECT_THAT(keysOf(*payload), ElementsAre("server")) << msg->Payload;
      out.push_back(Published{*msg, msg->Payload, *server});
    }
    return out;
  }

  // "level msg" of every log line, in order.
  std::vector<std::string> logLines() const {
    std::vector<std::string> out;
    for (const auto& rec : sink->Records()) {
      if (rec.is_object()) {
        out.push_back(std::string(rec.at("level").as_string()) + " " + std::string(rec.at("msg").as_string()));
      }
    }
    return out;
  }
  std::vector<json::Value> records(std::string_view msg) const {
    std::vector<json::Value> out;
    for (const auto& rec : sink->Records()) {
      if (rec.is_object() && rec.at("msg").as_string() == msg) out.push_back(rec);
    }
    return out;
  }

  static inline gen::testing::MigratedDatabase* db = nullptr;
  std::shared_ptr<logger::MemorySink> sink;
  logger::Logger log;
  std::shared_ptr<messaging::MessageBus> bus;
  std::shared_ptr<messaging::Client> redis;
  std::shared_ptr<service::OutboxRelay> relay;
  std::shared_ptr<service::RegistryService> svc;
};

TEST_F(ReviewTest, ApproveStoresTheDecisionAndAnnouncesTheEntryOnce) {
  auto s = fullEntry("files");
  sink->Clear();

  ASSERT_TRUE(svc->ApproveServer(bg, s.ID, "reviewer-1", ""));
  auto approved = read(s.ID);
  EXPECT_EQ(approved.Status, "approved");

  auto rows = history(s.ID);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Status.String(), "approved");
  EXPECT_FALSE(rows[0].Comments.Valid);  // an empty comment is stored as NULL
  EXPECT_EQ(rows[0].Reviewer, "reviewer-1");
  EXPECT_EQ(rows[0].ServerID, s.ID);

  EXPECT_EQ(settle(), 0);
  EXPECT_THAT(published(messaging::TopicServerDeleted, s.ID), IsEmpty());
  auto msgs = published(messaging::TopicServerUpdated, s.ID);
  ASSERT_EQ(msgs.size(), 1u);
  const auto& m = msgs[0];
  EXPECT_EQ(m.message.Topic, "registry.server.updated");
  EXPECT_THAT(keysOf(m.server), ElementsAreArray(updatedKeys(false))) << m.payload;
  const auto& ev = m.server.as_object();
  EXPECT_EQ(ev.at("approved_by").as_string(), "reviewer-1");
  EXPECT_EQ(ev.at("server_name").as_string(), "files");
  EXPECT_EQ(ev.at("version_id").as_string(), "");
  EXPECT_EQ(ev.at("config"), (json::Object{{"command", "npx"}}));
  EXPECT_EQ(ev.at("secret_template").at("name").as_string(), "default");
  EXPECT_EQ(ev.at("updated_at").as_string(), text::FormatRFC3339(approved.UpdatedAt));
  EXPECT_THAT(std::string(ev.at("approved_at").as_string()), ::testing::EndsWith("Z"));

  // The publication runs beside the request: its line may come first.
  EXPECT_THAT(logLines(),
              ::testing::UnorderedElementsAre("info Server approved", "info Publishing server approved event"));
  auto done = records("Server approved")[0];
  EXPECT_EQ(done.at("server_id").as_string(), s.ID.String());
  EXPECT_EQ(done.at("reviewer").as_string(), "reviewer-1");
  auto pub = records("Publishing server approved event")[0];
  EXPECT_EQ(pub.at("approved_by").as_string(), "reviewer-1");
  EXPECT_EQ(pub.at("remote_url").as_string(), "https://files.example/mcp");
  EXPECT_EQ(pub.at("config"), (json::Object{{"command", "npx"}}));
}

TEST_F(ReviewTest, EveryDecisionAddsHistoryNewestFirstAndOnlyApprovalsPublish) {
  auto s = create(entry("files"));
  ASSERT_TRUE(svc->ApproveServer(bg, s.ID, "r1", ""));
  ASSERT_TRUE(svc->RejectServer(bg, s.ID, "r2", "missing docs"));
  EXPECT_EQ(read(s.ID).Status, "rejected");
  ASSERT_TRUE(svc->ApproveServer(bg, s.ID, "r3", "fixed now"));
  EXPECT_EQ(read(s.ID).Status, "approved");

  auto rows = history(s.ID);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].Reviewer, "r3");
  EXPECT_EQ(rows[0].Comments.String, "fixed now");
  EXPECT_EQ(rows[1].Reviewer, "r2");
  EXPECT_EQ(rows[1].Status.String(), "rejected");
  EXPECT_TRUE(rows[1].Comments.Valid);
  EXPECT_EQ(rows[1].Comments.String, "missing docs");
  EXPECT_EQ(rows[2].Reviewer, "r1");
  EXPECT_FALSE(rows[2].Comments.Valid);

  EXPECT_EQ(settle(), 0);
  auto msgs = published(messaging::TopicServerUpdated, s.ID);
  ASSERT_EQ(msgs.size(), 2u);  // one per approval, none for the rejection, in the order of the decisions
  EXPECT_EQ(msgs[0].server.at("approved_by").as_string(), "r1");
  EXPECT_EQ(msgs[1].server.at("approved_by").as_string(), "r3");
  // A bare entry: null lists, no config, no template, no redeploy.
  EXPECT_THAT(keysOf(msgs[0].server),
              ElementsAre("server_id", "server_name", "description", "protocol_version", "version_id", "version",
                          "registry_url", "changelog", "groups", "is_korvane_instance", "remote_url",
                          "requires_secrets", "updated_at", "approved_by", "approved_at", "created_by", "adapters"));
  EXPECT_TRUE(msgs[0].server.at("groups").is_null());
  EXPECT_TRUE(msgs[0].server.at("adapters").is_null());
  auto rejected = records("Server rejected");
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0].at("reviewer").as_string(), "r2");
}

TEST_F(ReviewTest, RejectWritesStatusAndHistoryAndPublishesNothing) {
  auto s = create(entry("files"));
  ASSERT_TRUE(svc->RejectServer(bg, s.ID, "r1", ""));
  EXPECT_EQ(read(s.ID).Status, "rejected");
  auto rows = history(s.ID);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Status.String(), "rejected");
  EXPECT_FALSE(rows[0].Comments.Valid);
  EXPECT_EQ(settle(), 0);
  EXPECT_THAT(published(messaging::TopicServerUpdated, s.ID), IsEmpty());
  EXPECT_THAT(published(messaging::TopicServerDeleted, s.ID), IsEmpty());
  EXPECT_THAT(logLines(), ElementsAre("info Server rejected"));
}

TEST_F(ReviewTest, DecisionsOnAMissingEntry) {
  auto id = model::NewUUID();
  auto st = svc->ApproveServer(bg, id, "r1", "c");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to get server data for event: no rows in result set");
  EXPECT_TRUE(errors::Is(st.error(), database::ErrNoRows));
  EXPECT_EQ(service::KindOf(st.error()), service::ErrorKind::NotFound);
  EXPECT_THAT(logLines(), ElementsAre("error failed to get server", "error Failed to get server data for event"));
  EXPECT_TRUE(svc->RejectServer(bg, id, "r2", ""));  // nothing to change is not a failure
  // Both history inserts ran for the ID.
  auto rows = history(id);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Status.String(), "rejected");
  EXPECT_EQ(rows[1].Status.String(), "approved");

  auto redeploy = svc->RedeployServer(bg, id, "d");
  ASSERT_FALSE(redeploy);
  EXPECT_EQ(redeploy.error().message(), "failed to get server: no rows in result set");
  EXPECT_TRUE(errors::Is(redeploy.error(), database::ErrNoRows));
  EXPECT_EQ(service::KindOf(redeploy.error()), service::ErrorKind::NotFound);
  EXPECT_EQ(settle(), 0);
  EXPECT_THAT(published(messaging::TopicServerUpdated, id), IsEmpty());
}

TEST_F(ReviewTest, RedeployAnnouncesOnlyApprovedEntriesWithTheRedeployFlag) {
  auto s = fullEntry("files");
  ASSERT_TRUE(svc->ApproveServer(bg, s.ID, "reviewer-1", ""));
  sink->Clear();
  ASSERT_TRUE(svc->RedeployServer(bg, s.ID, "deployer-7"));

  auto pending = create(entry("waiting"));
  auto rejected = create(entry("refused"));
  ASSERT_TRUE(svc->RejectServer(bg, rejected.ID, "r", ""));
  for (const auto& [id, status] : {std::pair{pending.ID, "pending"}, std::pair{rejected.ID, "rejected"}}) {
    auto st = svc->RedeployServer(bg, id, "deployer-7");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), fmt::format("can only redeploy approved servers, current status: {}", status));
    EXPECT_EQ(service::KindOf(st.error()), service::ErrorKind::Conflict);
  }

  EXPECT_EQ(settle(), 0);
  auto msgs = published(messaging::TopicServerUpdated, s.ID);
  ASSERT_EQ(msgs.size(), 2u);  // the approval, then the redeploy
  EXPECT_FALSE(msgs[0].server.as_object().contains("redeploy"));
  EXPECT_THAT(keysOf(msgs[1].server), ElementsAreArray(updatedKeys(true))) << msgs[1].payload;
  EXPECT_EQ(msgs[1].server.at("redeploy"), json::Value(true));
  EXPECT_EQ(msgs[1].server.at("approved_by").as_string(), "deployer-7");
  EXPECT_THAT(published(messaging::TopicServerUpdated, pending.ID), IsEmpty());
  EXPECT_THAT(published(messaging::TopicServerUpdated, rejected.ID), IsEmpty());

  EXPECT_EQ(read(s.ID).Status, "approved");
  EXPECT_EQ(history(s.ID).size(), 1u);  // a redeploy adds no history
  auto triggered = records("Server redeploy triggered");
  ASSERT_EQ(triggered.size(), 1u);
  EXPECT_EQ(triggered[0].at("server_id").as_string(), s.ID.String());
  EXPECT_EQ(triggered[0].at("server_name").as_string(), "files");
  EXPECT_EQ(triggered[0].at("deployer").as_string(), "deployer-7");
  auto pub = records("Publishing server redeploy event");
  ASSERT_EQ(pub.size(), 1u);
  EXPECT_EQ(pub[0].at("deployed_by").as_string(), "deployer-7");
  EXPECT_EQ(pub[0].at("version").as_string(), "1.2.0");
}

TEST_F(ReviewTest, DeleteAnnouncesTheDeletionBeforeReturning) {
  auto s = create(entry("files"));
  auto before = text::Time::Now();
  ASSERT_TRUE(svc->DeleteServer(bg, s.ID));
  // Already on the stream when the call returns, and marked sent.
  EXPECT_EQ(unsent(), 0);
  auto msgs = published(messaging::TopicServerDeleted, s.ID);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].message.Topic, "registry.server.deleted");
  EXPECT_THAT(keysOf(msgs[0].server), ElementsAre("server_id", "server_name", "version", "deleted_at", "reason"));
  EXPECT_EQ(msgs[0].server.at("server_name").as_string(), "files");
  EXPECT_EQ(msgs[0].server.at("version").as_string(), "1.2.0");
  EXPECT_EQ(msgs[0].server.at("reason").as_string(), "server_deleted");
  std::string deletedAt(msgs[0].server.at("deleted_at").as_string());
  EXPECT_THAT(deletedAt, ::testing::EndsWith("Z"));
  auto t = text::ParseRFC3339(deletedAt);
  ASSERT_TRUE(t);
  EXPECT_GE(t->tp, before.tp);
  EXPECT_THAT(published(messaging::TopicServerUpdated, s.ID), IsEmpty());
  EXPECT_THAT(logLines(), ElementsAre("info Publishing server deleted event"));
}

TEST_F(ReviewTest, TheRelayDeliversEveryAnnouncementOnceInTheOrderOfTheChanges) {
  std::vector<model::UUID> ids;
  for (int i = 0; i < 20; ++i) {
    auto s = create(entry(fmt::format("server-{:02}", i)));
    ASSERT_TRUE(svc->ApproveServer(bg, s.ID, "r", ""));
    ASSERT_TRUE(svc->RedeployServer(bg, s.ID, "d"));
    ids.push_back(s.ID);
  }
  EXPECT_EQ(settle(), 0);
  std::set<std::string> seen;
  for (const auto& id : ids) {
    auto msgs = published(messaging::TopicServerUpdated, id);
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_FALSE(msgs[0].server.as_object().contains("redeploy"));  // the approval first
    EXPECT_TRUE(msgs[1].server.as_object().contains("redeploy"));
    for (const auto& m : msgs) EXPECT_TRUE(seen.insert(m.message.ID).second) << "message id sent twice";
  }
  // The stream carries exactly the stored messages: the same ids as the outbox rows.
  auto rows = db->Pool()->Query(bg, "SELECT message_id::text FROM event_outbox ORDER BY id");
  ASSERT_TRUE(rows);
  std::set<std::string> stored;
  while (rows->Next()) stored.insert(std::string(rows->Current().Value(0)));
  EXPECT_EQ(stored, seen);
}

TEST_F(ReviewTest, ApprovalHistoryFromACallersRecord) {
  auto id = model::NewUUID();
  model::ApprovalHistory rec{.ID = model::NewUUID(),
                             .EntityID = id,
                             .EntityType = "server",
                             .Status = "approved",
                             .Comment = "",
                             .Reviewer = "r1",
                             .CreatedAt = *text::ParseRFC3339("2001-01-01T00:00:00Z")};
  auto before = text::Time::Now();
  ASSERT_TRUE(svc->CreateApprovalHistory(bg, rec));
  auto rows = history(id);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NE(rows[0].ID, rec.ID);  // the record's own ID and time are not used
  EXPECT_GE(rows[0].CreatedAt.tp, before.tp - std::chrono::milliseconds(1));  // stored in µs
  EXPECT_FALSE(rows[0].Comments.Valid);

  rec.Status = "withdrawn";  // not a status the database knows
  auto st = svc->CreateApprovalHistory(bg, rec);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("invalid input value for enum server_status"));
  EXPECT_THAT(logLines(), ElementsAre("error failed to create approval history"));
  EXPECT_EQ(history(id).size(), 1u);
}

TEST_F(ReviewTest, WithoutABusNothingIsPublishedAndNothingFails) {
  auto quiet = service::NewRegistryService(gen::New(db->Pool()), db->Pool(), nullptr, log);
  auto s = create(entry("files"));
  ASSERT_TRUE(quiet->ApproveServer(bg, s.ID, "r", ""));
  ASSERT_TRUE(quiet->RedeployServer(bg, s.ID, "d"));
  ASSERT_TRUE(quiet->DeleteServer(bg, s.ID));
  EXPECT_EQ(db->Pool()->QueryRow(bg, "SELECT count(*) FROM event_outbox")->Int64(0).value_or(-1), 0);
  EXPECT_THAT(logLines(), ElementsAre("info Server approved", "info Server redeploy triggered"));
  EXPECT_THAT(published(messaging::TopicServerUpdated, s.ID), IsEmpty());
  EXPECT_THAT(published(messaging::TopicServerDeleted, s.ID), IsEmpty());
}

// A bus whose Redis has gone away: decisions and deletes still succeed at once, their
// announcements wait in the outbox, and every one of them arrives, once and in order, when
// Redis is back.
class UnreachableBusTest : public ReviewTest {
 protected:
  void SetUp() override {
    ReviewTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(own.Start());
    auto b = messaging::NewMessageBus(bg, logger::Logger::Nop(), redisConfig(own.Address(), OwnRedis::password()));
    ASSERT_TRUE(b) << b.error().message();
    deadBus = *b;
    messaging::ClientOptions o;
    o.Address = own.Address();
    o.Password = OwnRedis::password();
    o.DialTimeout = o.ReadTimeout = o.WriteTimeout = 2s;
    ownClient = messaging::NewRedisClient(o);
    own.Stop();
  }
  void TearDown() override {
    ReviewTest::TearDown();
    if (deadBus) (void)deadBus->Close();
  }

  OwnRedis own;
  std::shared_ptr<messaging::MessageBus> deadBus;
  std::shared_ptr<messaging::Client> ownClient;
};

TEST_F(UnreachableBusTest, EveryAnnouncementArrivesOnceRedisIsBack) {
  useBus(deadBus);
  auto gone = create(entry("gone"));
  auto kept = create(entry("kept"));
  sink->Clear();

  ASSERT_TRUE(svc->ApproveServer(bg, kept.ID, "r1", ""));
  ASSERT_TRUE(svc->RedeployServer(bg, kept.ID, "d1"));
  ASSERT_TRUE(svc->DeleteServer(bg, gone.ID));  // does not wait out the outage
  EXPECT_EQ(read(kept.ID).Status, "approved");
  EXPECT_EQ(history(kept.ID).size(), 1u);
  auto deleted = svc->ServerByID(bg, gone.ID);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(service::KindOf(deleted.error()), service::ErrorKind::NotFound);

  auto late = records("failed to publish server deleted event");
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].at("level").as_string(), "warn");
  EXPECT_EQ(late[0].at("server_id").as_string(), gone.ID.String());
  EXPECT_EQ(late[0].at("server_name").as_string(), "gone");
  EXPECT_EQ(unsent(), 3);

  // The relay keeps trying and says how much waits.
  auto allThree = [&]() -> std::optional<json::Value> {
    for (const auto& r : records("Change events not yet published")) {
      if (r.at("unsent").to_number<int64_t>() == 3) return r;
    }
    return std::nullopt;
  };
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!allThree() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  auto backlog = allThree();
  ASSERT_TRUE(backlog);
  EXPECT_EQ(backlog->at("level").as_string(), "warn");
  EXPECT_TRUE(backlog->as_object().contains("oldest_age"));
  EXPECT_TRUE(backlog->as_object().contains("error"));

  ASSERT_TRUE(own.Start());
  EXPECT_EQ(settle(), 0);
  auto updated = published(messaging::TopicServerUpdated, kept.ID, ownClient.get());
  ASSERT_EQ(updated.size(), 2u);
  EXPECT_FALSE(updated[0].server.as_object().contains("redeploy"));
  EXPECT_EQ(updated[0].server.at("approved_by").as_string(), "r1");
  EXPECT_EQ(updated[1].server.at("approved_by").as_string(), "d1");
  auto goneMsgs = published(messaging::TopicServerDeleted, gone.ID, ownClient.get());
  ASSERT_EQ(goneMsgs.size(), 1u);
  EXPECT_EQ(goneMsgs[0].server.at("reason").as_string(), "server_deleted");
  EXPECT_FALSE(records("Change events are being published again").empty());
}

// Rows left unsent when a relay stops go out, in order, from the next one; two relays
// sharing the outbox send each row once.
TEST_F(UnreachableBusTest, UnsentRowsSurviveTheRelayAndAreSentOnceByTwoRelays) {
  useBus(deadBus);
  std::vector<model::UUID> ids;
  for (int i = 0; i < 3; ++i) {
    auto s = create(entry(fmt::format("server-{}", i)));
    ASSERT_TRUE(svc->ApproveServer(bg, s.ID, "r", ""));
    ids.push_back(s.ID);
  }
  {
    auto [c, cancel] = ctx::WithTimeout(bg, 300ms);
    ctx::ScopedCancel guard(cancel);
    relay->Stop(c);
  }
  svc.reset();
  relay.reset();
  EXPECT_EQ(unsent(), 3);

  // Two relays over the same outbox, each with its pool, while Redis is still away.
  auto poolA = database::NewPostgresPool(db->Config(), logger::Logger::Nop(), false);
  auto poolB = database::NewPostgresPool(db->Config(), logger::Logger::Nop(), false);
  auto a = service::NewOutboxRelay(poolA, deadBus, log, fastRelay());
  auto b = service::NewOutboxRelay(poolB, deadBus, log, fastRelay());
  a->Start();
  b->Start();
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(own.Start());
  EXPECT_EQ(settle(), 0);
  a.reset();
  b.reset();

  std::set<std::string> seen;
  for (const auto& id : ids) {
    auto msgs = published(messaging::TopicServerUpdated, id, ownClient.get());
    ASSERT_EQ(msgs.size(), 1u) << "sent more than once";
    seen.insert(msgs[0].message.ID);
  }
  EXPECT_EQ(seen.size(), 3u);
  // And in the order of the approvals.
  auto all = ownClient->Do(bg, {"XRANGE", messaging::TopicServerUpdated, "-", "+"});
  ASSERT_TRUE(all);
  std::vector<std::string> order;
  for (const auto& e : all->elements) {
    const auto& fields = e.elements[1].elements;
    if (fields.size() != 2 || fields[0].str != "data") continue;
    auto parsed = json::Parse(fields[1].str);
    ASSERT_TRUE(parsed);
    auto msg = messaging::Message::readJSON(*parsed);
    ASSERT_TRUE(msg);
    auto payload = json::Parse(msg->Payload);
    ASSERT_TRUE(payload && payload->is_object());
    order.push_back(std::string(payload->at("server").at("server_id").as_string()));
  }
  EXPECT_THAT(order, ElementsAre(ids[0].String(), ids[1].String(), ids[2].String()));
}

}  // namespace
