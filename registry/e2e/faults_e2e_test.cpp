// The registry binary against a PostgreSQL and a Redis of the test's own, which the tests
// stop, restart and pause, and a TCP proxy that cuts or stalls the database connections:
// no change event is lost, a store failure is never answered as a missing entry, and the
// registry recovers by itself once its dependencies are back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/messaging/message.hpp"
#include "common/messaging/redis.hpp"
#include "common/testsupport/faults.hpp"
#include "registry/e2e/e2e.hpp"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kUpdated[] = "registry.server.updated";
constexpr char kDeleted[] = "registry.server.deleted";
const std::string kRedisPassword = "fault-redis-secret";
constexpr char kNoSuchEntry[] = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";  // no entry has it
const ctx::Context bg = ctx::Context::Background();

std::string Str(const json::Value& v) { return v.is_string() ? std::string(v.as_string()) : std::string(); }

// One registry message read back from a stream.
struct StreamEvent {
  std::string streamID;  // "<ms>-<seq>", given by Redis at the append
  std::string messageID;
  std::string serverID;
  bool redeploy = false;
};

// Short bounds, so that the tests see the failure answers quickly.
std::map<std::string, std::string> boundedSettings() {
  return {{"database.connect_timeout", "2s"},
          {"database.acquire_timeout", "2s"},
          {"database.statement_timeout", "1s"},
          {"redis.dial_timeout", "1s"},
          {"redis.read_timeout", "1s"},
          {"redis.write_timeout", "1s"},
          // Far above what the tests send: a refusal must come from the fault, never the limiter.
          {"server.rate_limit.requests_per_minute", "600000"},
          {"server.rate_limit.burst_size", "100000"}};
}

class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(redis.Start());
    ASSERT_TRUE(pg.Start()) << pg.Why();
    messaging::ClientOptions o;
    o.Address = redis.Address();
    o.Password = kRedisPassword;
    o.DialTimeout = o.ReadTimeout = o.WriteTimeout = 2s;
    streams = messaging::NewRedisClient(o);
  }

  // A registry's options over the test's own services, with the short bounds.
  e2e::Options options() const {
    e2e::Options opts;
    opts.Name = "faults";
    opts.RedisAddr = redis.Address();
    opts.RedisPassword = kRedisPassword;
    opts.Postgres = pg.AsServices();
    opts.Settings = boundedSettings();
    return opts;
  }

  // The registry over the test's own services; pgPort overrides the database port (a proxy),
  // database names another registry's database to share.
  std::unique_ptr<e2e::Registry> start(int pgPort = 0, const std::string& database = "") {
    return startWith({}, pgPort, database);
  }

  // The same with settings of the test's own over the bounded ones.
  std::unique_ptr<e2e::Registry> startWith(const std::map<std::string, std::string>& settings, int pgPort = 0,
                                           const std::string& database = "", const std::string& redisAddr = "") {
    e2e::Options opts = options();
    if (!redisAddr.empty()) opts.RedisAddr = redisAddr;
    for (const auto& [k, v] : settings) opts.Settings[k] = v;
    if (pgPort != 0) opts.Settings["database.port"] = std::to_string(pgPort);
    opts.Database = database;
    return std::make_unique<e2e::Registry>(opts);
  }

  std::string create(e2e::Registry& reg, const std::string& name) {
    auto r = e2e::Request("POST", reg.Base() + "/v1/servers", {bearer(reg), "Content-Type: application/json"},
                          R"({"name":")" + name + R"(","protocol_version":"2025-03-26","version":"0.1.0"})");
    EXPECT_EQ(r.status, 201) << r.body;
    auto v = r.JSON();
    if (!v.is_object() || !v.as_object().contains("data")) return "";
    return Str(v.as_object().at("data").as_object().at("id"));
  }

  // One token per registry: each has an identity provider (and a signing key) of its own.
  const std::string& bearer(e2e::Registry& reg) {
    auto& t = tokens[&reg];
    if (t.empty()) t = reg.Bearer();
    return t;
  }

  e2e::Answer act(e2e::Registry& reg, const std::string& method, const std::string& path,
                  const std::string& body = "") {
    return e2e::Request(method, reg.Base() + path, {bearer(reg), "Content-Type: application/json"}, body, 30s);
  }

  // The registry's messages on a stream, in stream order.
  std::vector<StreamEvent> read(const std::string& stream) {
    std::vector<StreamEvent> out;
    auto r = streams->Do(bg, {"XRANGE", stream, "-", "+"});
    if (!r) return out;
    for (const auto& e : r->elements) {
      const auto& fields = e.elements[1].elements;
      if (fields.size() != 2 || fields[0].str != "data") continue;
      auto msg = json::Parse(fields[1].str);
      if (!msg || !msg->is_object()) continue;
      StreamEvent ev;
      ev.streamID = e.elements[0].str;
      ev.messageID = Str(msg->as_object().at("id"));
      // The payload is base64 of {"server": {...}}; the server's fields are found by text.
      auto m = messaging::Message::readJSON(*msg);
      if (!m) continue;
      auto payload = json::Parse(m->Payload);
      if (!payload || !payload->is_object()) continue;
      const auto& server = payload->as_object().at("server").as_object();
      ev.serverID = Str(server.at("server_id"));
      ev.redeploy = server.contains("redeploy");
      out.push_back(ev);
    }
    return out;
  }

  // Waits until the stream holds at least n registry messages.
  std::vector<StreamEvent> waitFor(const std::string& stream, size_t n, std::chrono::seconds within = 30s) {
    auto until = std::chrono::steady_clock::now() + within;
    auto got = read(stream);
    while (got.size() < n && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(50ms);
      got = read(stream);
    }
    return got;
  }

  // What a stream says about one entry: "approve", "redeploy" or "delete", in order.
  static std::vector<std::string> story(const std::vector<StreamEvent>& updated,
                                        const std::vector<StreamEvent>& deleted, const std::string& id) {
    std::vector<std::string> out;
    for (const auto& e : updated) {
      if (e.serverID == id) out.push_back(e.redeploy ? "redeploy" : "approve");
    }
    for (const auto& e : deleted) {
      if (e.serverID == id) out.push_back("delete");
    }
    return out;
  }

  static void expectOncePerMessageID(const std::vector<StreamEvent>& events) {
    std::set<std::string> ids;
    for (const auto& e : events) EXPECT_TRUE(ids.insert(e.messageID).second) << "message " << e.messageID << " twice";
  }

  testsupport::RedisServer redis{kRedisPassword};
  testsupport::PostgresServer pg;
  std::shared_ptr<messaging::Client> streams;
  std::map<const e2e::Registry*, std::string> tokens;
};

// Redis stopped while entries are approved, redeployed and deleted, started again 10 s
// later: every event arrives, once per message id, in the order of each entry's changes.
TEST_F(Faults, RedisOutageLosesNoEvent) {
  auto reg = start();
  if (!e2e::Started(*reg)) return;
  std::string a = create(*reg, "fault-a"), b = create(*reg, "fault-b"), c = create(*reg, "fault-c");

  redis.Stop();
  EXPECT_EQ(act(*reg, "POST", "/v1/servers/" + a + "/approve", "{}").status, 200);
  EXPECT_EQ(act(*reg, "POST", "/v1/servers/" + a + "/deploy").status, 200);
  EXPECT_EQ(act(*reg, "POST", "/v1/servers/" + b + "/approve", "{}").status, 200);
  EXPECT_EQ(act(*reg, "DELETE", "/v1/servers/" + b).status, 200);
  EXPECT_EQ(act(*reg, "DELETE", "/v1/servers/" + c).status, 200);
  EXPECT_EQ(e2e::Request("GET", reg->Base() + "/health").status, 200);
  std::this_thread::sleep_for(10s);
  ASSERT_TRUE(redis.Start());

  auto updated = waitFor(kUpdated, 3);
  auto deleted = waitFor(kDeleted, 2);
  EXPECT_EQ(updated.size(), 3u);
  EXPECT_EQ(deleted.size(), 2u);
  expectOncePerMessageID(updated);
  expectOncePerMessageID(deleted);
  EXPECT_THAT(story(updated, deleted, a), ElementsAre("approve", "redeploy"));
  EXPECT_THAT(story(updated, deleted, b), ElementsAre("approve", "delete"));
  EXPECT_THAT(story(updated, deleted, c), ElementsAre("delete"));
}

// The same with the registry killed right after answering: the next run sends what the
// killed one could not.
TEST_F(Faults, EventsSurviveAKilledRegistry) {
  auto reg = start();
  if (!e2e::Started(*reg)) return;
  std::string a = create(*reg, "kill-a"), b = create(*reg, "kill-b");

  redis.Stop();
  EXPECT_EQ(act(*reg, "POST", "/v1/servers/" + a + "/approve", "{}").status, 200);
  EXPECT_EQ(act(*reg, "POST", "/v1/servers/" + a + "/deploy").status, 200);
  EXPECT_EQ(act(*reg, "DELETE", "/v1/servers/" + b).status, 200);
  reg->Kill();
  std::this_thread::sleep_for(10s);
  ASSERT_TRUE(redis.Start());
  ASSERT_TRUE(reg->Restart()) << reg->Why();

  auto updated = waitFor(kUpdated, 2);
  auto deleted = waitFor(kDeleted, 1);
  EXPECT_EQ(updated.size(), 2u);
  EXPECT_EQ(deleted.size(), 1u);
  expectOncePerMessageID(updated);
  expectOncePerMessageID(deleted);
  EXPECT_THAT(story(updated, deleted, a), ElementsAre("approve", "redeploy"));
  EXPECT_THAT(story(updated, deleted, b), ElementsAre("delete"));
}

// Two registries on one database during a Redis outage: when Redis is back, every event
// goes out once (by message id), and each entry's events in the order of its changes.
TEST_F(Faults, TwoRegistriesShareTheOutboxAndSendEachEventOnce) {
  auto first = start();
  if (!e2e::Started(*first)) return;
  auto second = start(0, first->Database());
  if (!e2e::Started(*second)) return;
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(create(*first, "shared-" + std::to_string(i)));

  redis.Stop();
  for (size_t i = 0; i < ids.size(); ++i) {
    // Alternate registries, and each entry's changes on both.
    auto& a = i % 2 == 0 ? *first : *second;
    auto& b = i % 2 == 0 ? *second : *first;
    EXPECT_EQ(act(a, "POST", "/v1/servers/" + ids[i] + "/approve", "{}").status, 200);
    EXPECT_EQ(act(b, "POST", "/v1/servers/" + ids[i] + "/deploy").status, 200);
  }
  EXPECT_EQ(act(*second, "DELETE", "/v1/servers/" + ids[0]).status, 200);
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(redis.Start());

  auto updated = waitFor(kUpdated, 2 * ids.size());
  auto deleted = waitFor(kDeleted, 1);
  std::this_thread::sleep_for(2s);  // a second sending of anything would show by now
  updated = read(kUpdated);
  deleted = read(kDeleted);
  EXPECT_EQ(updated.size(), 2 * ids.size());
  EXPECT_EQ(deleted.size(), 1u);
  expectOncePerMessageID(updated);
  expectOncePerMessageID(deleted);
  EXPECT_THAT(story(updated, deleted, ids[0]), ElementsAre("approve", "redeploy", "delete"));
  for (size_t i = 1; i < ids.size(); ++i) EXPECT_THAT(story(updated, deleted, ids[i]), ElementsAre("approve", "redeploy"));
}

// Three registries started at the same moment on one empty database, as a restart of every
// replica would: one migrates while the others wait for its lock, all three serve, and the
// work of any one is seen by the others and announced once.
TEST_F(Faults, ThreeRegistriesStartedAtOnceMigrateOnceAndShareTheWork) {
  const std::string database = testsupport::CreateDatabase(pg.AsServices(), "together");
  std::vector<std::unique_ptr<e2e::Registry>> regs(3);
  {
    std::vector<std::thread> starting;
    for (auto& reg : regs) starting.emplace_back([&] { reg = start(0, database); });
    for (auto& t : starting) t.join();
  }
  for (auto& reg : regs) {
    if (!e2e::Started(*reg)) return;
    EXPECT_EQ(e2e::Request("GET", reg->Base() + "/health").status, 200);
  }
  // The version table's one row names the last migration, left clean; every start saw it.
  const std::string last = "4";
  EXPECT_EQ(regs[0]->SQL("SELECT version, dirty FROM schema_migrations"), last + "|f\n");
  for (auto& reg : regs) {
    auto done = reg->Logs("Migration completed successfully");
    ASSERT_EQ(done.size(), 1u) << reg->Output();
    EXPECT_EQ(done[0].at("version"), 4);
  }

  auto [first, second, third] = std::tie(*regs[0], *regs[1], *regs[2]);
  std::string id = create(first, "together");
  ASSERT_FALSE(id.empty());
  auto got = act(second, "GET", "/v1/servers/" + id);
  EXPECT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(act(third, "POST", "/v1/servers/" + id + "/approve", "{}").status, 200);
  EXPECT_EQ(act(second, "POST", "/v1/servers/" + id + "/deploy").status, 200);
  EXPECT_EQ(act(first, "DELETE", "/v1/servers/" + id).status, 200);
  EXPECT_EQ(act(third, "GET", "/v1/servers/" + id).status, 404);

  waitFor(kUpdated, 2);
  waitFor(kDeleted, 1);
  std::this_thread::sleep_for(2s);  // a second sending by another relay would show by now
  auto updated = read(kUpdated);
  auto deleted = read(kDeleted);
  EXPECT_EQ(updated.size(), 2u);
  EXPECT_EQ(deleted.size(), 1u);
  expectOncePerMessageID(updated);
  EXPECT_THAT(story(updated, deleted, id), ElementsAre("approve", "redeploy", "delete"));
  regs.clear();
  testsupport::DropDatabase(pg.AsServices(), database);
}

// Concurrent reads, so that the pool holds several connections; the failed answers.
int failedReads(e2e::Registry& reg, const std::string& id, int threads, int each) {
  const std::string auth = reg.Bearer();
  std::atomic<int> failed{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&] {
      e2e::Client client;
      for (int i = 0; i < each; ++i) {
        auto r = client.Do("GET", reg.Base() + "/v1/servers/" + id, {auth}, "", 30s);
        if (r.status != 200) {
          ++failed;
          ADD_FAILURE() << "GET answered " << r.status << ": " << r.body;
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  return failed;
}

// PostgreSQL stopped and started again: while it is down every request gets a store
// failure answer (500, never 404) and /health stays 200; once it is back, no request fails.
TEST_F(Faults, PostgresRestartFailsNothingOnceItIsBack) {
  auto reg = start();
  if (!e2e::Started(*reg)) return;
  std::string id = create(*reg, "pg-restart");
  ASSERT_EQ(failedReads(*reg, id, 4, 5), 0);

  ASSERT_TRUE(pg.Restart()) << pg.Why();
  EXPECT_EQ(failedReads(*reg, id, 4, 5), 0) << "requests failed after PostgreSQL was back";
  for (const auto& rec : reg->Logs("Failed to get server")) ADD_FAILURE() << json::Value(rec);

  pg.Stop();
  struct Case {
    std::string method, path, body, message;
  };
  const std::vector<Case> cases = {
      {"GET", "/v1/servers/" + id, "", "Failed to get server"},
      {"PUT", "/v1/servers/" + id, R"({"name":"x","protocol_version":"2025-03-26"})", "Failed to get server"},
      {"POST", "/v1/servers/" + id + "/approve", "{}", "failed to get server"},
      {"POST", "/v1/servers/" + id + "/reject", "{}", "failed to get server"},
      {"POST", "/v1/servers/" + id + "/deploy", "", "failed to get server"},
      {"DELETE", "/v1/servers/" + id, "", "Failed to delete server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto r = act(*reg, c.method, c.path, c.body);
    EXPECT_EQ(r.status, 500) << r.body;
    auto v = r.JSON();
    ASSERT_TRUE(v.is_object()) << r.body;
    EXPECT_EQ(Str(v.as_object().at("error").as_object().at("message")), c.message);
    EXPECT_EQ(Str(v.as_object().at("error").as_object().at("type")), "internal_error");
  }
  auto tmpl = act(*reg, "GET", "/v1/secrets/templates/" + id);
  EXPECT_EQ(tmpl.status, 500);
  EXPECT_EQ(tmpl.body, R"({"error":"failed to get template"})");
  EXPECT_EQ(e2e::Request("GET", reg->Base() + "/health").status, 200);
  EXPECT_FALSE(reg->Logs("Failed to get server").empty());

  ASSERT_TRUE(pg.Start()) << pg.Why();
  EXPECT_EQ(failedReads(*reg, id, 4, 5), 0) << "requests failed after PostgreSQL was back";
  EXPECT_TRUE(reg->Running());
}

// A PostgreSQL that hangs (SIGSTOP) rather than refuses: requests are still answered, with
// the store failure, and the registry recovers when it resumes.
TEST_F(Faults, PausedPostgresIsAnsweredWithinTheBound) {
  auto reg = start();
  if (!e2e::Started(*reg)) return;
  std::string id = create(*reg, "pg-paused");
  ASSERT_EQ(failedReads(*reg, id, 2, 3), 0);

  pg.Pause();
  // The client waits far longer than the configured bounds (1 s statements, 2 s connect and
  // acquire, plus the pool's grace): an answer at all is what is checked.
  auto r = e2e::Request("GET", reg->Base() + "/v1/servers/" + id, {bearer(*reg)}, "", 20s);
  EXPECT_EQ(r.status, 500) << r.body;
  auto again = e2e::Request("GET", reg->Base() + "/v1/servers/" + id, {bearer(*reg)}, "", 20s);
  EXPECT_EQ(again.status, 500) << again.body;
  EXPECT_EQ(e2e::Request("GET", reg->Base() + "/health", {}, "", 5s).status, 200);
  pg.Resume();
  EXPECT_EQ(failedReads(*reg, id, 2, 5), 0);
}

// The database connections cut and stalled by a proxy: cut connections are replaced before
// they are used, and a stalled one is given up within the bound.
TEST_F(Faults, CutAndStalledConnectionsThroughAProxy) {
  testsupport::TcpProxy proxy("127.0.0.1", pg.Port());
  auto reg = start(proxy.Port());
  if (!e2e::Started(*reg)) return;
  std::string id = create(*reg, "pg-proxy");
  ASSERT_EQ(failedReads(*reg, id, 4, 5), 0);

  proxy.Cut();
  std::this_thread::sleep_for(200ms);
  proxy.Pass();
  EXPECT_EQ(failedReads(*reg, id, 4, 5), 0) << "a cut connection was used";

  proxy.Stall();
  auto r = e2e::Request("GET", reg->Base() + "/v1/servers/" + id, {bearer(*reg)}, "", 20s);
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(e2e::Request("GET", reg->Base() + "/health", {}, "", 5s).status, 200);
  proxy.Pass();
  EXPECT_EQ(failedReads(*reg, id, 2, 5), 0);
}

// Asks GET /ready until it answers status, for up to within; the last answer.
e2e::Answer readyOnceItIs(e2e::Registry& reg, int status, std::chrono::milliseconds within) {
  e2e::Client client;
  auto until = std::chrono::steady_clock::now() + within;
  auto a = client.Do("GET", reg.Base() + "/ready", {}, "", 5s);
  while (a.status != status && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
    a = client.Do("GET", reg.Base() + "/ready", {}, "", 5s);
  }
  return a;
}

// GET /health on a fresh connection every 100 ms for span: how many answers were not a
// 200 within 100 ms, with a line for each.
int slowHealthProbes(e2e::Registry& reg, std::chrono::milliseconds span, std::string& report) {
  int slow = 0;
  const auto until = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < until) {
    const auto sent = std::chrono::steady_clock::now();
    auto a = e2e::Request("GET", reg.Base() + "/health", {}, "", 3s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    if (a.status != 200 || took > 100ms) {
      ++slow;
      report += "status " + std::to_string(a.status) + " after " + std::to_string(took.count()) + " ms\n";
    }
    std::this_thread::sleep_for(100ms - std::min<std::chrono::milliseconds>(took, 100ms));
  }
  return slow;
}

// A database that hangs (paused, or a partition: the proxy accepts and forwards nothing),
// four writes in flight whose callers give up after half a second: the requests that are
// left are given up without a wait on the silent server, so every other connection is
// still served at once, and the writes work again once the server is back.
TEST_F(Faults, HungDatabaseAndDepartingWritersLeaveTheServerAnswering) {
  testsupport::TcpProxy proxy("127.0.0.1", pg.Port());
  struct Case {
    std::string name;
    std::function<void()> hang, heal;
  };
  const std::vector<Case> cases = {
      {"PostgreSQL paused", [&] { pg.Pause(); }, [&] { pg.Resume(); }},
      {"partition", [&] { proxy.Stall(); }, [&] { proxy.Pass(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tokens.clear();  // a token per registry, and this one may reuse the last one's address
    auto reg = start(proxy.Port());
    if (!e2e::Started(*reg)) return;
    const std::string auth = bearer(*reg);
    ASSERT_EQ(act(*reg, "POST", "/v1/publish", R"({"name":"before","version":"1.0.0","protocol_version":"2025-06-18"})")
                  .status,
              201);

    c.hang();
    std::vector<std::thread> writers;
    for (int i = 0; i < 4; ++i) {
      writers.emplace_back([&, i] {
        auto body = R"({"name":"departing-)" + std::to_string(i) + R"(","version":"1.0.0","protocol_version":"2025-06-18"})";
        // The client closes its connection when its 500 ms are up.
        auto a = e2e::Request("POST", reg->Base() + "/v1/publish", {auth, "Content-Type: application/json"}, body, 500ms);
        EXPECT_EQ(a.status, 0) << "answered while the database hangs: " << a.body;
      });
    }
    for (auto& w : writers) w.join();
    std::string report;
    EXPECT_EQ(slowHealthProbes(*reg, 5s, report), 0) << report;
    c.heal();

    auto until = std::chrono::steady_clock::now() + 20s;
    int status = 0;
    while (status != 201 && std::chrono::steady_clock::now() < until) {
      status = act(*reg, "POST", "/v1/publish", R"({"name":"after","version":"1.0.0","protocol_version":"2025-06-18"})")
                   .status;
      if (status != 201) std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(status, 201) << "writes did not recover";
    EXPECT_TRUE(reg->Logs("Event loop stalled").empty());
  }
}

// PostgreSQL named by a host name whose lookup takes 2 s (the test binary's name service
// for *.slow-lookup.test): sessions opened on the request path wait for the lookup off the
// I/O threads, so probes are answered at once meanwhile, and the requests then succeed.
TEST_F(Faults, SlowNameLookupOfTheDatabaseHoldsNoThread) {
  e2e::Options opts = options();
  opts.Binary = "registry/e2e/registry-faults";
  opts.Settings["database.host"] = "pg.slow-lookup.test";
  opts.Settings["database.connect_timeout"] = "10s";
  opts.Settings["database.acquire_timeout"] = "10s";
  e2e::Registry reg(opts);
  if (!e2e::Started(reg)) return;
  const auto lookupsAtStart = reg.Output().size();
  const std::string auth = bearer(reg);

  // More lists at once than the pool has sessions: each opens one, after a slow lookup.
  std::vector<std::thread> readers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i) {
    readers.emplace_back([&] {
      if (e2e::Request("GET", reg.Base() + "/v1/servers", {auth}, "", 20s).status == 200) ++ok;
    });
  }
  std::string report;
  EXPECT_EQ(slowHealthProbes(reg, 3s, report), 0) << report;
  for (auto& r : readers) r.join();
  EXPECT_EQ(ok, 6);
  EXPECT_THAT(reg.Output().substr(lookupsAtStart), HasSubstr("slow lookup of pg.slow-lookup.test"))
      << "no session was opened on the request path: the test proved nothing";
  EXPECT_TRUE(reg.Logs("Event loop stalled").empty());
}

// Every connection of the serving pool held by requests that wait on a locked table: the
// database is busy, not down, and /ready stays 200 (its check has a session of its own);
// once PostgreSQL stops, /ready turns 503 within two seconds.
TEST_F(Faults, ReadyTellsABusyPoolFromAnOutage) {
  e2e::Options opts = options();
  opts.Settings["database.max_conns"] = "2";
  opts.Settings["database.statement_timeout"] = "30s";
  opts.Settings["database.acquire_timeout"] = "30s";
  opts.Settings["server.request_timeout"] = "30s";
  e2e::Registry reg(opts);
  if (!e2e::Started(reg)) return;
  const std::string auth = bearer(reg);
  ASSERT_EQ(e2e::Request("GET", reg.Base() + "/ready").status, 200);

  auto svc = pg.AsServices();
  testsupport::Process locker({testsupport::FindProgram("psql"), "-X", "-h", svc.pgHost, "-p",
                               std::to_string(svc.pgPort), "-U", svc.pgUser, "-d", reg.Database(), "-c",
                               "BEGIN; LOCK TABLE servers IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(120);"},
                              {{"PGPASSWORD", svc.pgPassword}});
  auto locks = [&](bool granted) {
    return testsupport::Psql(svc,
                             std::string("SELECT count(*) FROM pg_locks WHERE relation = 'servers'::regclass AND ") +
                                 (granted ? "granted;" : "NOT granted;"),
                             reg.Database());
  };
  auto until = std::chrono::steady_clock::now() + 10s;
  while (locks(true) != "1\n" && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(locks(true), "1\n") << "the table was never locked: " << locker.Stderr();

  std::vector<std::thread> readers;
  struct Join {
    std::vector<std::thread>& ts;
    ~Join() {
      for (auto& t : ts) t.join();
    }
  } join{readers};
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] { e2e::Request("GET", reg.Base() + "/v1/servers", {auth}, "", 60s); });
  }
  while (locks(false) != "2\n" && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(locks(false), "2\n") << "the pool's two sessions never waited on the lock";

  // Three rounds of checks with the pool held.
  e2e::Client probe;
  for (auto t = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - t < 3s;) {
    auto a = probe.Do("GET", reg.Base() + "/ready", {}, "", 5s);
    EXPECT_EQ(a.status, 200) << a.body;
    std::this_thread::sleep_for(250ms);
  }
  auto metrics = e2e::Request("GET", reg.Base() + "/metrics").body;
  EXPECT_THAT(metrics, HasSubstr("korvane_registry_database_connections_in_use 2\n"));
  EXPECT_THAT(metrics, HasSubstr("korvane_registry_database_connections_max 2\n"));

  pg.Stop();
  auto down = readyOnceItIs(reg, 503, 2s);
  EXPECT_EQ(down.status, 503) << down.body;
  EXPECT_THAT(down.body, ::testing::StartsWith("database unavailable: "));
}


// /ready follows PostgreSQL and Redis: 200 with both up, 503 naming the one that stopped
// within two seconds of its stop (while /health stays 200), and 200 again once it is back.
// A server that hangs instead shows within the check's timeout more, and the probe itself
// never waits on it. No probe reaches the request log or the request metrics.
TEST_F(Faults, ReadyFollowsPostgresAndRedis) {
  auto reg = start();
  if (!e2e::Started(*reg)) return;
  auto up = e2e::Request("GET", reg->Base() + "/ready");
  EXPECT_EQ(up.status, 200);
  EXPECT_EQ(up.body, "OK");
  EXPECT_EQ(up.Header("Content-Type"), "text/plain; charset=utf-8");

  struct Case {
    std::string name, dependency;
    std::function<void()> stop;
    std::function<bool()> restart;
    std::chrono::milliseconds within;
  };
  const std::vector<Case> cases = {
      {"PostgreSQL stopped", "database", [&] { pg.Stop(); }, [&] { return pg.Start(); }, 2s},
      {"Redis stopped", "redis", [&] { redis.Stop(); }, [&] { return redis.Start(); }, 2s},
      {"PostgreSQL paused", "database", [&] { pg.Pause(); }, [&] { pg.Resume(); return true; }, 3s},
      {"Redis paused", "redis", [&] { redis.Pause(); }, [&] { redis.Resume(); return true; }, 3s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.stop();
    auto down = readyOnceItIs(*reg, 503, c.within);
    EXPECT_EQ(down.status, 503) << down.body;
    EXPECT_THAT(down.body, ::testing::StartsWith(c.dependency + " unavailable: "));
    EXPECT_EQ(down.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(e2e::Request("GET", reg->Base() + "/health").status, 200);
    ASSERT_TRUE(c.restart());
    auto back = readyOnceItIs(*reg, 200, 20s);
    EXPECT_EQ(back.status, 200) << back.body;
    EXPECT_EQ(back.body, "OK");
  }

  for (const auto& rec : reg->Logs("Request completed")) EXPECT_NE(Str(rec.at("path")), "/ready");
  std::vector<std::string> failed;
  for (const auto& rec : reg->Logs("Readiness check failed")) failed.push_back(Str(rec.at("dependency")));
  EXPECT_THAT(failed, ElementsAre("database", "redis", "database", "redis"));
  EXPECT_EQ(reg->Logs("Readiness check passed again").size(), 4u);
  EXPECT_EQ(act(*reg, "GET", "/v1/servers").status, 200);  // a request that is counted
  auto metrics = e2e::Request("GET", reg->Base() + "/metrics");
  ASSERT_EQ(metrics.status, 200);
  EXPECT_THAT(metrics.body, HasSubstr("http_requests_total{"));
  EXPECT_THAT(metrics.body, Not(HasSubstr("path=\"/ready\"")));
}

// A burst of probes from many clients costs PostgreSQL at most one check a second (counted
// in the server's own statement log), and every probe is answered.
TEST_F(Faults, ProbeBurstChecksPostgresAtMostOnceASecond) {
  auto reg = start();
  if (!e2e::Started(*reg)) return;
  testsupport::Psql(pg.AsServices(), "ALTER SYSTEM SET log_statement = 'all';\nSELECT pg_reload_conf();");
  std::this_thread::sleep_for(2500ms);  // every session has seen the setting by now
  auto logSize = [&] { return std::filesystem::file_size(pg.LogPath()); };
  const auto from = logSize();

  const auto start = std::chrono::steady_clock::now();
  std::atomic<int> answered{0}, notOK{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&] {
      e2e::Client client;
      while (std::chrono::steady_clock::now() - start < 3s) {
        auto r = client.Do("GET", reg->Base() + "/ready", {}, "", 5s);
        ++answered;
        if (r.status != 200) ++notOK;
      }
    });
  }
  for (auto& c : clients) c.join();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);

  std::ifstream log(pg.LogPath());
  log.seekg(static_cast<std::streamoff>(from));
  int pings = 0;
  for (std::string line; std::getline(log, line);) {
    if (line.find("statement: -- ping") != std::string::npos) ++pings;
  }
  EXPECT_GT(answered, 100);
  EXPECT_EQ(notOK, 0);
  EXPECT_GE(pings, 1) << "the checks were not seen: the count below would prove nothing";
  EXPECT_LE(pings, seconds.count() + 2) << answered << " probes";
}

// The identity provider gone after the first validation: the known key keeps working past
// its freshness for the grace, then tokens are refused.
TEST_F(Faults, IdentityProviderOutageWithinAndPastTheKeyGrace) {
  e2e::Options opts = options();
  opts.Settings["auth.cache_ttl"] = "1s";
  opts.Settings["auth.key_grace"] = "4s";
  e2e::Registry reg(opts);
  if (!e2e::Started(reg)) return;
  // Tokens minted while the provider still runs (the key stays on disk for signing).
  const std::string first = reg.Bearer(), second = reg.Bearer(), third = reg.Bearer();
  ASSERT_EQ(e2e::Request("GET", reg.Base() + "/v1/servers", {first}).status, 200);

  reg.IdentityProvider()->Signal(SIGKILL);
  reg.IdentityProvider()->Wait(10s);
  std::this_thread::sleep_for(1500ms);  // past the key's freshness
  EXPECT_EQ(e2e::Request("GET", reg.Base() + "/v1/servers", {second}).status, 200);
  EXPECT_FALSE(reg.Logs("Key set download failed; using a cached signing key past its freshness").empty());

  std::this_thread::sleep_for(4s);  // past the grace
  EXPECT_EQ(e2e::Request("GET", reg.Base() + "/v1/servers", {third}).status, 401);
}


// The millisecond part of a stream id: appends to different streams compare by it (Redis
// takes it from its clock, which does not go back).
int64_t streamMillis(const std::string& streamID) { return std::stoll(streamID.substr(0, streamID.find('-'))); }

// For each entry, a change (an approval or a redeploy, through the first registry) and its
// deletion (through the second) sent at the same moment, ten entries at a time. The
// answers: the change's status, the deletion's status.
struct Race {
  std::string id;
  int change = 0;
  int deletion = 0;
  std::string answer;  // the change's body, for a failure message
};

// 200 entries, each changed and deleted at the same moment through two registries sharing
// one database: a change is either committed before the deletion (200, announced before it)
// or finds the entry gone (answered as an unknown id is, announced never). No redeploy or approval is announced after
// its entry's deletion, on the streams or in the outbox.
TEST_F(Faults, ChangesRacingDeletionsAreNeverAnnouncedAfterThem) {
  auto first = start();
  if (!e2e::Started(*first)) return;
  auto second = start(0, first->Database());
  if (!e2e::Started(*second)) return;
  bearer(*first);  // tokens fetched before the threads share them
  bearer(*second);
  constexpr size_t kEntries = 200, kWidth = 10;
  // What a change of an unknown id is answered.
  const std::string nobody = "/v1/servers/" + std::string(kNoSuchEntry);
  const int unknownRedeploy = act(*first, "POST", nobody + "/deploy").status;
  const int unknownApproval = act(*first, "POST", nobody + "/approve", "{}").status;
  ASSERT_NE(unknownRedeploy, 200);
  ASSERT_NE(unknownApproval, 200);

  auto race = [&](const std::string& prefix, bool approvedFirst, const std::string& path, const std::string& body) {
    std::vector<Race> races(kEntries);
    for (size_t i = 0; i < kEntries; ++i) {
      races[i].id = create(i % 2 == 0 ? *first : *second, prefix + std::to_string(i));
      if (approvedFirst) EXPECT_EQ(act(*second, "POST", "/v1/servers/" + races[i].id + "/approve", "{}").status, 200);
    }
    for (size_t b = 0; b < kEntries; b += kWidth) {
      std::atomic<bool> go{false};
      std::vector<std::thread> threads;
      for (size_t i = b; i < std::min(kEntries, b + kWidth); ++i) {
        threads.emplace_back([&, i] {
          while (!go) std::this_thread::yield();
          auto a = act(*first, "POST", "/v1/servers/" + races[i].id + path, body);
          races[i].change = a.status;
          races[i].answer = a.body;
        });
        threads.emplace_back([&, i] {
          while (!go) std::this_thread::yield();
          races[i].deletion = act(*second, "DELETE", "/v1/servers/" + races[i].id).status;
        });
      }
      go = true;
      for (auto& t : threads) t.join();
    }
    return races;
  };

  // Checks the streams and the outbox once everything went out; wantUpdated counts the
  // messages expected on the updated stream for these entries.
  auto check = [&](const std::vector<Race>& races, bool redeploy, size_t approvalsBefore) {
    size_t won = 0;
    for (const auto& r : races) {
      EXPECT_EQ(r.deletion, 200) << r.id;
      EXPECT_TRUE(r.change == 200 || r.change == (redeploy ? unknownRedeploy : unknownApproval))
          << r.id << ": " << r.change << " " << r.answer;
      if (r.change == 200) ++won;
    }
    std::cout << (redeploy ? "redeploys" : "approvals") << " committed before the deletion: " << won << " of "
              << races.size() << "\n";
    std::set<std::string> ids;
    for (const auto& r : races) ids.insert(r.id);
    auto mine = [&](const std::vector<StreamEvent>& all) {
      std::vector<StreamEvent> out;
      for (const auto& e : all) {
        if (ids.contains(e.serverID)) out.push_back(e);
      }
      return out;
    };
    auto until = std::chrono::steady_clock::now() + 60s;
    auto updated = mine(read(kUpdated)), deleted = mine(read(kDeleted));
    while ((updated.size() < approvalsBefore + won || deleted.size() < races.size()) &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(100ms);
      updated = mine(read(kUpdated));
      deleted = mine(read(kDeleted));
    }
    std::this_thread::sleep_for(1s);  // anything more would show by now
    updated = mine(read(kUpdated));
    deleted = mine(read(kDeleted));
    EXPECT_EQ(updated.size(), approvalsBefore + won);
    EXPECT_EQ(deleted.size(), races.size());
    expectOncePerMessageID(updated);
    expectOncePerMessageID(deleted);

    std::map<std::string, int64_t> deletedAt;
    for (const auto& e : deleted) deletedAt[e.serverID] = streamMillis(e.streamID);
    size_t late = 0;
    std::map<std::string, int> changes;
    for (const auto& e : updated) {
      if (e.redeploy != redeploy) continue;
      ++changes[e.serverID];
      if (deletedAt.contains(e.serverID) && streamMillis(e.streamID) > deletedAt[e.serverID]) ++late;
    }
    EXPECT_EQ(late, 0u) << "changes announced after their entry's deletion";
    for (const auto& r : races) EXPECT_EQ(changes[r.id], r.change == 200 ? 1 : 0) << r.id;
  };

  auto redeploys = race("redeploy-race-", true, "/deploy", "");
  check(redeploys, true, kEntries);
  auto approvals = race("approve-race-", false, "/approve", "{}");
  check(approvals, false, 0);

  // In the outbox, no entry's update follows its deletion.
  EXPECT_EQ(first->SQL("SELECT count(*) FROM event_outbox d JOIN event_outbox u ON u.entry_id = d.entry_id "
                       "WHERE d.topic = 'registry.server.deleted' AND u.topic = 'registry.server.updated' "
                       "AND u.id > d.id"),
            "0\n");
}

// Twenty deletions of one entry at once: one 200, the others answered as an unknown id
// is, one message.
TEST_F(Faults, RacingDeletesOfOneEntryAnswerOnceAndAnnounceOnce) {
  auto reg = start();
  if (!e2e::Started(*reg)) return;
  std::string id = create(*reg, "delete-race");
  const int unknown = act(*reg, "DELETE", "/v1/servers/" + std::string(kNoSuchEntry)).status;
  ASSERT_NE(unknown, 200);
  std::atomic<bool> go{false};
  std::atomic<int> ok{0}, missing{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      int status = act(*reg, "DELETE", "/v1/servers/" + id).status;
      if (status == 200) ++ok;
      if (status == unknown) ++missing;
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(missing, 19);
  waitFor(kDeleted, 1);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(read(kDeleted).size(), 1u);
}

// 32 approvals at once with four serving connections: each approval holds one connection
// (its read-back, secret template included, runs on it), so all answer 200 well within the
// acquire bound, with their templates in the announcements, and PostgreSQL never sees more
// than four sessions of the serving pool.
TEST_F(Faults, ConcurrentApprovalsFitASmallPool) {
  auto reg = startWith({{"database.max_conns", "4"}, {"database.acquire_timeout", "5s"}});
  if (!e2e::Started(*reg)) return;
  constexpr int kApprovals = 32;
  std::vector<std::string> ids;
  for (int i = 0; i < kApprovals; ++i) {
    auto r = e2e::Request(
        "POST", reg->Base() + "/v1/servers", {bearer(*reg), "Content-Type: application/json"},
        R"({"name":"pool-)" + std::to_string(i) +
            R"(","protocol_version":"2025-03-26","version":"0.1.0","requires_secrets":true,)"
            R"("secret_template":{"name":"api","secrets":[{"name":"TOKEN","required":true}]}})");
    ASSERT_EQ(r.status, 201) << r.body;
    ids.push_back(Str(r.JSON().as_object().at("data").as_object().at("id")));
  }

  std::atomic<bool> done{false};
  int most = 0;
  std::thread sampler([&] {
    while (!done) {
      auto n = reg->SQL("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                        "AND application_name = 'registry'");
      if (!n.empty()) most = std::max(most, std::stoi(n));
    }
  });
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  std::vector<int> status(kApprovals);
  std::vector<std::chrono::milliseconds> took(kApprovals);
  for (int i = 0; i < kApprovals; ++i) {
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      auto t0 = std::chrono::steady_clock::now();
      status[i] = act(*reg, "POST", "/v1/servers/" + ids[i] + "/approve", "{}").status;
      took[i] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  done = true;
  sampler.join();
  for (int i = 0; i < kApprovals; ++i) {
    EXPECT_EQ(status[i], 200) << i;
    EXPECT_LT(took[i], 2500ms) << i << ": waited for a second connection";
  }
  EXPECT_GE(most, 1) << "the sampler saw no serving session";
  EXPECT_LE(most, 4);

  // Every announcement carries its entry's template: none was read without it.
  auto updated = waitFor(kUpdated, kApprovals);
  EXPECT_EQ(updated.size(), static_cast<size_t>(kApprovals));
  auto r = streams->Do(bg, {"XRANGE", kUpdated, "-", "+"});
  ASSERT_TRUE(r);
  int withTemplate = 0;
  for (const auto& e : r->elements) {
    const auto& fields = e.elements[1].elements;
    if (fields.size() != 2 || fields[0].str != "data") continue;
    auto msg = json::Parse(fields[1].str);
    ASSERT_TRUE(msg);
    auto m = messaging::Message::readJSON(*msg);
    ASSERT_TRUE(m);
    if (m->Payload.find(R"("secret_template":{)") != std::string::npos) ++withTemplate;
  }
  EXPECT_EQ(withTemplate, kApprovals);
}

// Two registries; the first is cut off from PostgreSQL (the proxy stops forwarding) while
// its relay holds the relay role in the middle of a round. Changes made through the second
// reach their streams within the failover bound plus 5 s; when forwarding resumes, nothing
// goes out twice with different message ids.
TEST_F(Faults, ACutOffRelayLosesItsRoleWithinTheBound) {
  constexpr auto kFailover = 3s;
  const std::map<std::string, std::string> settings = {{"events.relay_failover_timeout", "3s"},
                                                       {"database.statement_timeout", "10s"}};
  testsupport::TcpProxy pgProxy("127.0.0.1", pg.Port());
  const int redisPort = std::stoi(redis.Address().substr(redis.Address().rfind(':') + 1));
  testsupport::TcpProxy redisProxy("127.0.0.1", redisPort);
  auto cutOffSettings = settings;
  // The first one's Redis commands wait long, so that a stalled append keeps its round open.
  cutOffSettings["redis.read_timeout"] = "60s";
  cutOffSettings["redis.write_timeout"] = "60s";
  auto a = startWith(cutOffSettings, pgProxy.Port(), "", "127.0.0.1:" + std::to_string(redisProxy.Port()));
  if (!e2e::Started(*a)) return;
  auto b = startWith(settings, 0, a->Database());
  if (!e2e::Started(*b)) return;

  // A round of the first relay stuck on Redis, holding the role: a row only it has seen.
  redisProxy.Stall();
  auto holder = [&] {
    return b->SQL("SELECT count(*) FROM pg_locks l JOIN pg_stat_activity s ON s.pid = l.pid "
                  "WHERE l.locktype = 'advisory' AND l.objid = 8424901 AND l.granted "
                  "AND s.state = 'idle in transaction' AND now() - s.state_change > interval '300 ms'");
  };
  std::vector<std::string> before;
  for (int i = 0; i < 20 && holder() != "1\n"; ++i) {
    before.push_back(create(*a, "held-" + std::to_string(i)));
    EXPECT_EQ(act(*a, "POST", "/v1/servers/" + before.back() + "/approve", "{}").status, 200);
    std::this_thread::sleep_for(400ms);
  }
  ASSERT_EQ(holder(), "1\n") << "the first relay never held the role on a stalled append";
  pgProxy.Stall();
  const auto cut = std::chrono::steady_clock::now();

  // Changes through the second registry while the first is cut off.
  std::string x = create(*b, "after-cut-x"), y = create(*b, "after-cut-y");
  EXPECT_EQ(act(*b, "POST", "/v1/servers/" + x + "/approve", "{}").status, 200);
  EXPECT_EQ(act(*b, "POST", "/v1/servers/" + x + "/deploy").status, 200);
  EXPECT_EQ(act(*b, "DELETE", "/v1/servers/" + y).status, 200);
  auto arrived = [&](const std::vector<StreamEvent>& updated, const std::vector<StreamEvent>& deleted) {
    return story(updated, deleted, x) == std::vector<std::string>{"approve", "redeploy"} &&
           story(updated, deleted, y) == std::vector<std::string>{"delete"};
  };
  const auto bound = kFailover + 5s;
  while (!arrived(read(kUpdated), read(kDeleted)) && std::chrono::steady_clock::now() - cut < bound + 20s) {
    std::this_thread::sleep_for(50ms);
  }
  const auto took = std::chrono::steady_clock::now() - cut;
  std::cout << "changes through the second registry arrived "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms after the cut\n";
  EXPECT_TRUE(arrived(read(kUpdated), read(kDeleted)));
  EXPECT_LT(took, bound);

  // Forwarding resumes: the stalled round may append its rows again, with the same ids.
  pgProxy.Pass();
  redisProxy.Pass();
  std::this_thread::sleep_for(5s);
  auto rows = b->SQL("SELECT count(*) FILTER (WHERE sent_at IS NULL), count(*) FROM event_outbox");
  EXPECT_EQ(rows.substr(0, rows.find('|')), "0") << rows;
  auto updated = read(kUpdated), deleted = read(kDeleted);
  std::set<std::string> updatedIDs, deletedIDs;
  for (const auto& e : updated) updatedIDs.insert(e.messageID);
  for (const auto& e : deleted) deletedIDs.insert(e.messageID);
  // One message id per outbox row, whatever was appended twice.
  EXPECT_EQ(b->SQL("SELECT count(*) FROM event_outbox WHERE topic = 'registry.server.updated'"),
            std::to_string(updatedIDs.size()) + "\n");
  EXPECT_EQ(b->SQL("SELECT count(*) FROM event_outbox WHERE topic = 'registry.server.deleted'"),
            std::to_string(deletedIDs.size()) + "\n");
  for (const auto& id : before) EXPECT_THAT(story(updated, deleted, id), Not(::testing::IsEmpty())) << id;
}

// The updated stream's key holding another type: approvals are refused and held, each with
// its entry's later deletion; another entry's deletion goes out. Once the key is a stream
// again, the held rows go out in their entries' order, each once.
TEST_F(Faults, ARefusedStreamHoldsBackOnlyTheEntriesItRefused) {
  auto reg = start();
  if (!e2e::Started(*reg)) return;
  std::string held = create(*reg, "refused-held"), free = create(*reg, "refused-free");
  ASSERT_TRUE(streams->Do(bg, {"DEL", kUpdated}));
  ASSERT_TRUE(streams->Do(bg, {"SET", kUpdated, "not a stream"}));

  EXPECT_EQ(act(*reg, "POST", "/v1/servers/" + held + "/approve", "{}").status, 200);
  EXPECT_EQ(act(*reg, "DELETE", "/v1/servers/" + held).status, 200);
  EXPECT_EQ(act(*reg, "DELETE", "/v1/servers/" + free).status, 200);
  auto deleted = waitFor(kDeleted, 1);
  std::this_thread::sleep_for(1500ms);  // the held deletion would have gone out by now
  deleted = read(kDeleted);
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0].serverID, free);
  auto refusals = reg->Logs("Change event refused by its stream; its entry's later events wait behind it");
  ASSERT_FALSE(refusals.empty());
  EXPECT_EQ(Str(refusals[0].at("server_id")), held);
  EXPECT_THAT(Str(refusals[0].at("error")), HasSubstr("WRONGTYPE"));

  ASSERT_TRUE(streams->Do(bg, {"DEL", kUpdated}));
  auto updated = waitFor(kUpdated, 1);
  deleted = waitFor(kDeleted, 2);
  std::this_thread::sleep_for(1s);
  updated = read(kUpdated);
  deleted = read(kDeleted);
  ASSERT_EQ(updated.size(), 1u);
  ASSERT_EQ(deleted.size(), 2u);
  expectOncePerMessageID(deleted);
  EXPECT_EQ(deleted[1].serverID, held);
  EXPECT_LE(streamMillis(updated[0].streamID), streamMillis(deleted[1].streamID));
}

}  // namespace
