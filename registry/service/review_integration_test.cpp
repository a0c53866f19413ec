// The review workflow and the change events against a real PostgreSQL (migrated schema,
// TEST_PG_*) and a real Redis (TEST_REDIS_*). The event streams are shared with the rest
// of the test run, so every look at a stream keeps only the entries of this test's entries.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <set>
#include <thread>

#include "common/messaging/bus.hpp"
#include "common/messaging/message.hpp"
#include "common/messaging/redis.hpp"
#include "common/testsupport/testsupport.hpp"
#include "registry/database/gen/outbox.hpp"
#include "registry/database/gen/testing.hpp"
#include "registry/service/registry_service.hpp"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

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
  // The approval wrote nothing; the rejection's history row is kept for the ID.
  auto rows = history(id);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Status.String(), "rejected");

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
  // Failed rounds are not recorded on the rows: nothing was rewritten.
  auto touched = db->Pool()->QueryRow(
      bg, "SELECT count(*) FROM event_outbox WHERE attempts > 0 OR last_error IS NOT NULL OR retry_at IS NOT NULL");
  ASSERT_TRUE(touched);
  EXPECT_EQ(*touched->Int64(0), 0);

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


// Rows of the outbox as (entry, topic), in id order.
std::vector<std::pair<std::string, std::string>> outboxRows(database::Pool& pool) {
  std::vector<std::pair<std::string, std::string>> out;
  auto rows = pool.Query(bg, "SELECT COALESCE(entry_id::text, ''), topic FROM event_outbox ORDER BY id");
  EXPECT_TRUE(rows) << (rows ? "" : rows.error().message());
  if (!rows) return out;
  while (rows->Next()) {
    out.emplace_back(std::string(rows->Current().Value(0)), std::string(rows->Current().Value(1)));
  }
  return out;
}

// A redeploy or approval that reaches an entry while its deletion is committing waits for
// the deletion and is then answered as an unknown id is, writing and announcing nothing;
// without the entry's lock it would read the still-live entry and announce it after its
// deletion.
TEST_F(ReviewTest, AChangeRacingADeletionWaitsForItAndFindsNoEntry) {
  struct Case {
    std::string name;
    std::string status;  // the entry's status before the race
    std::function<errors::Status(service::RegistryService&, const model::UUID&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"redeploy", "approved",
       [](service::RegistryService& s, const model::UUID& id) { return s.RedeployServer(bg, id, "d"); },
       "failed to get server: no rows in result set"},
      {"approve", "pending",
       [](service::RegistryService& s, const model::UUID& id) { return s.ApproveServer(bg, id, "r", ""); },
       "failed to get server data for event: no rows in result set"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto s = create(entry("racing-" + tc.name));
    ASSERT_TRUE(db->Pool()->Exec(bg, "UPDATE servers SET status = $2 WHERE id = $1", {s.ID.String(), tc.status}));
    auto before = outboxRows(*db->Pool());

    // The deletion, as DeleteServer makes it, holding the row until the test commits.
    auto tx = db->Pool()->Begin(bg);
    ASSERT_TRUE(tx) << tx.error().message();
    ASSERT_TRUE(gen::New(db->Pool())->WithTx(*tx).DeleteServer(bg, s.ID));
    std::atomic<bool> done{false};
    errors::Status result;
    std::thread racer([&] {
      result = tc.change(*svc, s.ID);
      done = true;
    });
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(done) << "the change did not wait for the entry's lock";
    ASSERT_TRUE(tx->Commit(bg));
    racer.join();

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), tc.error);
    EXPECT_EQ(service::KindOf(result.error()), service::ErrorKind::NotFound);
    EXPECT_EQ(outboxRows(*db->Pool()), before) << "the change wrote an outbox row";
    EXPECT_THAT(history(s.ID), IsEmpty());
  }
}

// Two changes of one entry commit in the order they took its lock, and so do their
// outbox rows: an approval holding the entry makes a deletion wait, and the deletion's
// row follows the approval's.
TEST_F(ReviewTest, OneEntrysOutboxRowsFollowItsCommitOrder) {
  auto s = create(entry("ordered"));
  // A transaction of the test holds the entry's lock, as a slow approval would.
  auto tx = db->Pool()->Begin(bg);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(gen::New(db->Pool())->WithTx(*tx).LockServer(bg, s.ID));
  std::thread approve([&] { EXPECT_TRUE(svc->ApproveServer(bg, s.ID, "r", "")); });
  std::this_thread::sleep_for(200ms);
  std::thread remove([&] { EXPECT_TRUE(svc->DeleteServer(bg, s.ID)); });
  std::this_thread::sleep_for(200ms);
  EXPECT_THAT(outboxRows(*db->Pool()), IsEmpty()) << "a change wrote past the entry's lock";
  ASSERT_TRUE(tx->Commit(bg));
  approve.join();
  remove.join();
  const auto sid = s.ID.String();
  EXPECT_THAT(outboxRows(*db->Pool()),
              ElementsAre(std::make_pair(sid, std::string(messaging::TopicServerUpdated)),
                          std::make_pair(sid, std::string(messaging::TopicServerDeleted))));
  EXPECT_EQ(settle(), 0);
}

// Twenty deletions of one entry at once: one succeeds and announces, the others are
// answered as an unknown id is.
TEST_F(ReviewTest, RacingDeletesOfOneEntryDeleteAndAnnounceOnce) {
  auto s = create(entry("deleted-once"));
  std::atomic<int> ok{0}, notFound{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([&] {
      auto st = svc->DeleteServer(bg, s.ID);
      if (st) {
        ++ok;
      } else if (service::KindOf(st.error()) == service::ErrorKind::NotFound) {
        EXPECT_EQ(st.error().message(), "failed to get server for deletion: no rows in result set");
        ++notFound;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(notFound, 19);
  EXPECT_EQ(outboxRows(*db->Pool()).size(), 1u);
  EXPECT_EQ(settle(), 0);
  EXPECT_EQ(published(messaging::TopicServerDeleted, s.ID).size(), 1u);
}

// An approval uses one connection: with a pool of one, the read-back of an entry that
// needs secrets (the template lookup included) runs on the transaction's connection
// instead of waiting for a second one until the acquire bound.
TEST_F(ReviewTest, ApprovalRunsOnOneConnection) {
  auto cfg = db->Config();
  cfg.ServingMaxConns = 1;
  cfg.AcquireTimeout = 2s;
  auto one = database::NewPostgresPool(cfg, logger::Logger::Nop(), false);
  auto narrow = service::NewRegistryService(gen::New(one), one, bus, log, relay);
  auto s = fullEntry("one-connection");
  auto started = std::chrono::steady_clock::now();
  auto st = narrow->ApproveServer(bg, s.ID, "r", "");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << "waited for a second connection";
  EXPECT_EQ(settle(), 0);
  auto msgs = published(messaging::TopicServerUpdated, s.ID);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].server.at("secret_template").at("name").as_string(), "default");
  one->Close();
}

// A read-back that fails rolls the whole approval back: no status change, no history row,
// no outbox row, and the failure is answered.
TEST_F(ReviewTest, AFailedReadBackUndoesTheApproval) {
  auto s = create(entry("unreadable"));
  // A package that is no JSON object fails every read of the entry.
  ASSERT_TRUE(db->Pool()->Exec(bg, "UPDATE servers SET package = '[1]' WHERE id = $1", {s.ID.String()}));
  auto st = svc->ApproveServer(bg, s.ID, "r", "");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("failed to get server data for event: "));
  auto status = db->Pool()->QueryRow(bg, "SELECT status::text FROM servers WHERE id = $1", {s.ID.String()});
  ASSERT_TRUE(status);
  EXPECT_EQ(*status->Text(0), "pending");
  EXPECT_THAT(history(s.ID), IsEmpty());
  EXPECT_THAT(outboxRows(*db->Pool()), IsEmpty());
}

// The relay against rows written straight into the outbox, on streams of this test's own.
class RelayTest : public ReviewTest {
 protected:
  void SetUp() override {
    ReviewTest::SetUp();
    if (IsSkipped()) return;
    suffix = model::NewUUID().String().substr(0, 8);
    good = "relay-test.good." + suffix;
    bad = "relay-test.bad." + suffix;
  }
  void TearDown() override {
    if (redis) (void)redis->Do(bg, {"DEL", good, bad});
    ReviewTest::TearDown();
  }

  int64_t enqueue(const std::string& entry, const std::string& topic, const std::string& data) {
    auto id = gen::EnqueueEvent(bg, *db->Pool(), entry, topic, model::NewUUID().String(), data);
    EXPECT_TRUE(id) << (id ? "" : id.error().message());
    return id ? *id : 0;
  }

  // The "data" fields of a stream, in stream order (the "_init" entry left out).
  std::vector<std::string> stream(const std::string& key) {
    std::vector<std::string> out;
    auto r = redis->Do(bg, {"XRANGE", key, "-", "+"});
    if (!r || !r->IsArray()) return out;
    for (const auto& e : r->elements) {
      const auto& fields = e.elements[1].elements;
      if (fields.size() == 2 && fields[0].str == "data") out.push_back(fields[1].str);
    }
    return out;
  }

  // Waits until exactly n rows are unsent; the count at the end.
  int64_t waitUnsent(int64_t n, std::chrono::milliseconds within = 10s) {
    auto until = std::chrono::steady_clock::now() + within;
    int64_t got = unsent();
    while (got != n && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
      got = unsent();
    }
    return got;
  }

  static bool before(const std::vector<std::string>& v, const std::string& first, const std::string& second) {
    auto a = std::find(v.begin(), v.end(), first), b = std::find(v.begin(), v.end(), second);
    return a != v.end() && b != v.end() && a < b;
  }

  std::string suffix, good, bad;
};

// One refused append in the middle of a batch: every other row is sent once, the refused
// row's entry waits behind it (its later row too, even on a healthy stream), other entries
// go on, and the refusal is logged, kept on the row and retried with growing waits until
// the stream takes it; then the held entry's rows go out in their order.
TEST_F(RelayTest, ARefusedAppendHoldsBackOnlyItsOwnEntry) {
  auto opts = fastRelay();
  opts.RefusedRetryBaseWait = 300ms;
  opts.RefusedRetryMaxWait = 600ms;
  relay.reset();
  svc.reset();
  // A stream whose last id is the highest there is: any further append is refused.
  ASSERT_TRUE(redis->Do(bg, {"XADD", bad, "18446744073709551615-18446744073709551615", "_init", "stream"}));

  const std::string a = model::NewUUID().String(), b = model::NewUUID().String(), c = model::NewUUID().String();
  enqueue(a, good, "a1");
  enqueue(b, good, "b1");
  const int64_t refusedID = enqueue(b, bad, "b2");
  enqueue(a, good, "a2");
  enqueue(b, good, "b3");
  enqueue(c, good, "c1");
  relay = service::NewOutboxRelay(db->Pool(), bus, log, opts);
  relay->Start();

  ASSERT_EQ(waitUnsent(2), 2);
  // No order across entries; each entry's rows in its order.
  EXPECT_THAT(stream(good), UnorderedElementsAre("a1", "b1", "a2", "c1"));
  EXPECT_TRUE(before(stream(good), "a1", "a2"));
  auto row = db->Pool()->QueryRow(
      bg, "SELECT attempts, last_error, retry_at > now() FROM event_outbox WHERE id = $1", {refusedID});
  ASSERT_TRUE(row);
  EXPECT_GE(*row->Int64(0), 1);
  EXPECT_THAT(*row->Text(1), HasSubstr("ERR"));
  // The record follows the row's update, after its stack trace (the first of the process
  // loads the symbol tables, which takes a while on a loaded machine).
  auto refusals = records("Change event refused by its stream; its entry's later events wait behind it");
  for (auto until = std::chrono::steady_clock::now() + 20s; refusals.empty() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
    refusals = records("Change event refused by its stream; its entry's later events wait behind it");
  }
  ASSERT_FALSE(refusals.empty());
  EXPECT_EQ(refusals[0].at("level").as_string(), "error");
  EXPECT_EQ(refusals[0].at("server_id").as_string(), b);
  EXPECT_EQ(refusals[0].at("topic").as_string(), bad);
  // More refusals, each after a longer wait, and b3 still held.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(unsent(), 2);
  EXPECT_THAT(stream(good), UnorderedElementsAre("a1", "b1", "a2", "c1"));
  EXPECT_GE(records("Change event refused by its stream; its entry's later events wait behind it").size(), 2u);

  // The stream takes appends again: the held row, then its entry's later one.
  ASSERT_TRUE(redis->Do(bg, {"DEL", bad}));
  ASSERT_EQ(waitUnsent(0), 0);
  EXPECT_THAT(stream(bad), ElementsAre("b2"));
  EXPECT_THAT(stream(good), UnorderedElementsAre("a1", "b1", "a2", "c1", "b3"));
  EXPECT_TRUE(before(stream(good), "b1", "b3"));
}

// A key of another type is refused before any append: its rows are held as above.
TEST_F(RelayTest, AStreamKeyOfAnotherTypeHoldsItsEntries) {
  ASSERT_TRUE(redis->Do(bg, {"SET", bad, "not a stream"}));
  const std::string a = model::NewUUID().String(), b = model::NewUUID().String();
  enqueue(a, bad, "a1");
  enqueue(a, good, "a2");
  enqueue(b, good, "b1");
  relay->Wake();
  ASSERT_EQ(waitUnsent(2), 2);
  EXPECT_THAT(stream(good), ElementsAre("b1"));
  auto row = db->Pool()->QueryRow(bg, "SELECT last_error FROM event_outbox WHERE data = 'a1'");
  ASSERT_TRUE(row);
  EXPECT_THAT(*row->Text(0), HasSubstr("WRONGTYPE"));
}

// The sweep deletes sent rows past the retention in bounded statements, a bounded number
// per sweep; unsent rows and recent sent rows stay.
TEST_F(RelayTest, TheSweepDeletesInBoundedBatches) {
  relay.reset();
  svc.reset();
  ASSERT_TRUE(db->Pool()->Exec(
      bg,
      "INSERT INTO event_outbox (topic, message_id, data, sent_at) "
      "SELECT 't', gen_random_uuid(), 'x', now() - interval '2 hours' FROM generate_series(1, 2500)"));
  ASSERT_TRUE(db->Pool()->Exec(bg, "INSERT INTO event_outbox (topic, message_id, data, sent_at) "
                                   "SELECT 't', gen_random_uuid(), 'x', now() FROM generate_series(1, 10)"));
  auto opts = fastRelay();
  opts.Retention = 1h;
  opts.SweepInterval = 1h;  // one sweep, at the first round
  opts.SweepBatchSize = 1000;
  opts.SweepMaxBatches = 2;
  relay = service::NewOutboxRelay(db->Pool(), bus, log, opts);
  relay->Start();
  auto count = [&] {
    auto r = db->Pool()->QueryRow(bg, "SELECT count(*) FROM event_outbox");
    return r ? r->Int64(0).value_or(-1) : -1;
  };
  auto until = std::chrono::steady_clock::now() + 10s;
  while (count() > 510 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(300ms);  // a sweep that went on past its bound would show by now
  EXPECT_EQ(count(), 510);
}

}  // namespace
