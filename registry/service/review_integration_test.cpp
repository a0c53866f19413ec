// The review workflow and the change events against a real PostgreSQL (migrated schema,
// TEST_PG_*) and a real Redis (TEST_REDIS_*). The event streams are shared with the rest
// of the test run, so every look at a stream keeps only the entries of this test's entries.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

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
    ASSERT_TRUE(db->Pool()->Exec(bg, "TRUNCATE servers, approval_history, secret_templates"));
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
    events.reset();
    if (bus) (void)bus->Close();
  }

  // A service over b whose background publications run on events.
  void useBus(std::shared_ptr<messaging::MessageBus> b, service::EventExecutorOptions opts = {}) {
    svc.reset();
    events = service::NewEventExecutor(log, opts);
    svc = service::NewRegistryService(gen::New(db->Pool()), db->Pool(), std::move(b), log, events);
  }

  // Waits for every queued publication; the executor takes no more afterwards.
  size_t drain(std::chrono::milliseconds within = 30s) {
    auto [c, cancel] = ctx::WithTimeout(bg, within);
    ctx::ScopedCancel guard(cancel);
    return events->Drain(c);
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

  // The messages on topic that concern the entry id, oldest first.
  std::vector<Published> published(const std::string& topic, const model::UUID& id) {
    std::vector<Published> out;
    auto r = redis->Do(bg, {"XRANGE", topic, "-", "+"});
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
  std::shared_ptr<service::EventExecutor> events;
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

  EXPECT_EQ(drain(), 0u);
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

  EXPECT_EQ(drain(), 0u);
  auto msgs = published(messaging::TopicServerUpdated, s.ID);
  ASSERT_EQ(msgs.size(), 2u);  // one per approval, none for the rejection
  // Two workers publish, so the two approvals may reach the stream in either order.
  if (msgs[0].server.at("approved_by").as_string() == "r3") std::swap(msgs[0], msgs[1]);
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
  EXPECT_EQ(drain(), 0u);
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
  EXPECT_EQ(drain(), 0u);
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
  }

  EXPECT_EQ(drain(), 0u);
  auto msgs = published(messaging::TopicServerUpdated, s.ID);
  ASSERT_EQ(msgs.size(), 2u);
  // Two workers publish, so the approval and the redeploy may reach the stream in either order.
  if (msgs[0].server.as_object().contains("redeploy")) std::swap(msgs[0], msgs[1]);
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
  // Published on the caller's thread: already on the stream, nothing queued.
  EXPECT_EQ(events->Pending(), 0u);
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

TEST_F(ReviewTest, DrainDeliversEverythingQueuedInTime) {
  useBus(bus, {.Workers = 1, .QueueCapacity = 64});
  std::vector<model::UUID> ids;
  for (int i = 0; i < 20; ++i) {
    auto s = create(entry(fmt::format("server-{:02}", i)));
    ASSERT_TRUE(svc->ApproveServer(bg, s.ID, "r", ""));
    ids.push_back(s.ID);
  }
  EXPECT_EQ(drain(), 0u);
  for (const auto& id : ids) EXPECT_EQ(published(messaging::TopicServerUpdated, id).size(), 1u);
  EXPECT_TRUE(records("Dropped event publications at shutdown").empty());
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
  EXPECT_THAT(logLines(), ElementsAre("info Server approved", "info Server redeploy triggered"));
  EXPECT_THAT(published(messaging::TopicServerUpdated, s.ID), IsEmpty());
  EXPECT_THAT(published(messaging::TopicServerDeleted, s.ID), IsEmpty());
}

// A bus whose Redis has gone away: decisions and deletes still succeed, and only log lines
// tell of the lost announcements.
class UnreachableBusTest : public ReviewTest {
 protected:
  void SetUp() override {
    ReviewTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(own.Start());
    auto b = messaging::NewMessageBus(bg, logger::Logger::Nop(), redisConfig(own.Address(), OwnRedis::password()));
    ASSERT_TRUE(b) << b.error().message();
    deadBus = *b;
    own.Stop();
  }
  void TearDown() override {
    ReviewTest::TearDown();
    if (deadBus) (void)deadBus->Close();
  }

  OwnRedis own;
  std::shared_ptr<messaging::MessageBus> deadBus;
};

TEST_F(UnreachableBusTest, DeleteAndApproveStillSucceed) {
  useBus(deadBus);
  auto gone = create(entry("gone"));
  auto kept = create(entry("kept"));
  sink->Clear();

  ASSERT_TRUE(svc->ApproveServer(bg, kept.ID, "r1", ""));  // returns before the publication fails
  ASSERT_TRUE(svc->DeleteServer(bg, gone.ID));             // waits for the publisher's retries
  EXPECT_EQ(read(kept.ID).Status, "approved");
  EXPECT_EQ(history(kept.ID).size(), 1u);
  auto deleted = svc->ServerByID(bg, gone.ID);
  ASSERT_FALSE(deleted);
  EXPECT_TRUE(deleted.error() == database::ErrNoRows);

  auto failed = records("failed to publish server deleted event");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].at("level").as_string(), "error");
  EXPECT_EQ(failed[0].at("server_id").as_string(), gone.ID.String());
  EXPECT_EQ(failed[0].at("server_name").as_string(), "gone");
  EXPECT_THAT(std::string(failed[0].at("error").as_string()), HasSubstr("retry"));

  EXPECT_EQ(drain(), 0u);  // the approval's publication ran and failed
  auto lost = records("Failed to publish server approved event");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].at("level").as_string(), "warn");
  EXPECT_THAT(std::string(lost[0].at("error").as_string()), HasSubstr("retry"));
}

TEST_F(UnreachableBusTest, DrainAbandonsWhatCannotBeDeliveredInTime) {
  useBus(deadBus, {.Workers = 1, .QueueCapacity = 16});
  for (int i = 0; i < 3; ++i) {
    auto s = create(entry(fmt::format("server-{}", i)));
    ASSERT_TRUE(svc->ApproveServer(bg, s.ID, "r", ""));
  }
  EXPECT_EQ(drain(300ms), 3u);  // one retrying, two still queued
  auto dropped = records("Dropped event publications at shutdown");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].at("dropped").to_number<int64_t>(), 3);
  // The publication in progress was cancelled rather than waited for.
  auto lost = records("Failed to publish server approved event");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_THAT(std::string(lost[0].at("error").as_string()), HasSubstr("context canceled"));
  EXPECT_EQ(events->Pending(), 0u);
}

}  // namespace
