// Statements run from request coroutines: the HTTP server's handlers on a real pool
// against a real PostgreSQL (TEST_PG_*), with one I/O thread, so that every wait on the
// database is a suspension of the request and never a blocked thread.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/http/router.hpp"
#include "common/http/server.hpp"
#include "common/testsupport/testsupport.hpp"
#include "registry/database/pool.hpp"
#include "registry/database/postgres.hpp"
#include "registry/database/testing.hpp"

namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// A blocking HTTP/1.1 client for one request per connection.
std::string fetch(int port, const std::string& path) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return "connect failed";
  }
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
  (void)!write(fd, req.data(), req.size());
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fd);
  auto body = out.find("\r\n\r\n");
  auto status = out.size() > 12 ? out.substr(9, 3) : std::string("---");
  return status + " " + (body == std::string::npos ? std::string() : out.substr(body + 4));
}

class CoroutineStatementsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    svc = testsupport::FromEnvironment();
    if (!svc.havePostgres()) GTEST_SKIP() << "TEST_PG_* not set";
    db = testsupport::CreateDatabase(svc, "database_coroutine");
  }
  void TearDown() override {
    if (server) {
      (void)server->Shutdown(ctx::Context::Background());
      serving.join();
    }
    server.reset();
    if (pool) pool->Close();
    if (watchPool) watchPool->Close();
    if (!db.empty()) testsupport::DropDatabase(svc, db);
  }

  void Start(int maxConns, std::chrono::nanoseconds requestTimeout) {
    auto cfg = database::ParsePoolConfig(database::postgresConnString(database::testing::TestConfig(svc, db)));
    ASSERT_TRUE(cfg);
    cfg->MaxConns = maxConns;
    auto p = database::NewPool(ctx::Context::Background(), *cfg);
    ASSERT_TRUE(p);
    pool = *p;
    http::ServerOptions o;
    o.Addr = "127.0.0.1:0";
    o.IOThreads = 1;
    o.RequestTimeout = requestTimeout;
    server = std::make_unique<http::Server>(o, [this](http::Exchange& x) { router.ServeHTTP(x); });
    ASSERT_TRUE(server->Listen());
    serving = std::thread([this] { (void)server->Serve(); });
  }

  // Answers 200 with the first column of sql's first row, or 500 with the error.
  void Route(const std::string& path, std::string sql) {
    router.GET(path, [this, sql](http::Exchange& x) {
      auto row = pool->QueryRow(x.Context(), sql);
      if (!row) return x.String(500, row.error().message());
      x.String(200, std::string(row->Value(0)));
    });
  }

  // Answers 200 with the first column of sql's row for the query's "n", through the
  // batched lookup path, or 500 with the error.
  void LookupRoute(const std::string& path, std::string sql) {
    router.GET(path, [this, sql](http::Exchange& x) {
      auto row = pool->LookupRow(x.Context(), sql, {x.Query("n")});
      if (!row) return x.String(500, row.error().message());
      x.String(200, std::string(row->Value(0)));
    });
  }

  // Another session, outside the pool under test, holding the table "gate" locked so that
  // every lookup reading it waits: the lookups queued meanwhile go out as one batch.
  std::unique_ptr<database::Conn> LockGate() {
    auto cfg = database::ParseConnString(database::postgresConnString(database::testing::TestConfig(svc, db)));
    EXPECT_TRUE(cfg);
    auto conn = database::Conn::Connect(ctx::Context::Background(), *cfg);
    EXPECT_TRUE(conn);
    if (!conn) return nullptr;
    EXPECT_TRUE((*conn)->ExecScript(ctx::Context::Background(), "BEGIN; LOCK TABLE gate IN ACCESS EXCLUSIVE MODE"));
    return std::move(*conn);
  }

  // Waits until n sessions wait for the gate's lock.
  void AwaitBlocked(int n) {
    for (int i = 0; i < 200; ++i) {
      auto row = lockWatch().QueryRow(ctx::Context::Background(),
                                      "SELECT count(*) FROM pg_locks WHERE relation = 'gate'::regclass AND NOT granted");
      if (row && row->Int64(0) && *row->Int64(0) >= n) return;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "lookups never reached the locked table";
  }
  database::Pool& lockWatch() {
    if (!watchPool) {
      auto cfg = database::ParsePoolConfig(database::postgresConnString(database::testing::TestConfig(svc, db)));
      watchPool = *database::NewPool(ctx::Context::Background(), *cfg);
    }
    return *watchPool;
  }

  void CreateGate() {
    ASSERT_TRUE(lockWatch().Exec(ctx::Context::Background(), "CREATE TABLE gate (one int)"));
    ASSERT_TRUE(lockWatch().Exec(ctx::Context::Background(), "INSERT INTO gate VALUES (1)"));
  }

  testsupport::Services svc;
  std::string db;
  std::shared_ptr<database::Pool> watchPool;
  std::shared_ptr<database::Pool> pool;
  http::Router router;
  std::unique_ptr<http::Server> server;
  std::thread serving;
};

TEST_F(CoroutineStatementsTest, RequestDeadlineEndsASlowStatementAndGivesItsSessionUp) {
  Route("/pid", "SELECT pg_backend_pid()::text");
  Route("/sleep", "SELECT pg_sleep(30)::text");
  Start(1, 300ms);

  std::string pid = fetch(server->Port(), "/pid");
  ASSERT_THAT(pid, ::testing::StartsWith("200 "));
  std::string slow = fetch(server->Port(), "/sleep");
  EXPECT_THAT(slow, ::testing::StartsWith("500 "));
  EXPECT_THAT(slow, HasSubstr("context deadline exceeded"));
  // The session was given up at once, not sent a cancel request: a new backend answers.
  std::string next = fetch(server->Port(), "/pid");
  EXPECT_THAT(next, ::testing::StartsWith("200 "));
  EXPECT_NE(next, pid);
  EXPECT_EQ(pool->Stat().Total, 1);
}

TEST_F(CoroutineStatementsTest, StatementsOfManyRequestsRunAtOnceOnOneThread) {
  constexpr int kSleepers = 8;
  Route("/sleep", "SELECT pg_sleep(3)::text");
  Route("/sleeping",
        "SELECT count(*)::text FROM pg_stat_activity WHERE query = 'SELECT pg_sleep(3)::text' AND state = 'active'");
  Start(kSleepers + 1, 0s);

  std::vector<std::thread> clients;
  for (int i = 0; i < kSleepers; ++i) clients.emplace_back([&] { EXPECT_EQ(fetch(server->Port(), "/sleep"), "200 "); });
  // All eight statements are on the server at the same time, and the one I/O thread
  // still answers another request meanwhile.
  std::string seen;
  for (int i = 0; i < 100 && seen != "200 " + std::to_string(kSleepers); ++i) {
    seen = fetch(server->Port(), "/sleeping");
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(seen, "200 " + std::to_string(kSleepers));
  for (auto& t : clients) t.join();
}

// Lookups of many requests on one thread: one driver sends them in batches on one
// session at a time, and every request gets its own row back.
TEST_F(CoroutineStatementsTest, LookupsOfConcurrentRequestsShareOneSessionAndGetTheirOwnRows) {
  constexpr int kClients = 64;
  CreateGate();
  LookupRoute("/double", "SELECT ($1::int * 2)::text FROM gate");
  Start(8, 0s);

  auto gate = LockGate();
  ASSERT_TRUE(gate);
  std::vector<std::string> answers(kClients);
  std::vector<std::thread> clients;
  clients.emplace_back([&] { answers[0] = fetch(server->Port(), "/double?n=0"); });
  AwaitBlocked(1);
  for (int i = 1; i < kClients; ++i) {
    clients.emplace_back([&, i] { answers[i] = fetch(server->Port(), "/double?n=" + std::to_string(i)); });
  }
  // The other 63 queue behind the first batch, which waits for the lock.
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(gate->ExecScript(ctx::Context::Background(), "COMMIT"));
  for (auto& t : clients) t.join();
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(answers[i], "200 " + std::to_string(2 * i)) << i;
  // Two batches on one session, not one session per request.
  EXPECT_EQ(pool->Stat().Total, 1);
}

// A statement that fails in a batch fails alone: those after it, which the server skips,
// are sent again and answered.
TEST_F(CoroutineStatementsTest, AFailingLookupFailsOnlyItsOwnRequest) {
  CreateGate();
  LookupRoute("/div", "SELECT (60 / $1::int)::text FROM gate");
  Start(2, 0s);

  auto gate = LockGate();
  ASSERT_TRUE(gate);
  const std::vector<std::string> ns = {"1", "2", "0", "3", "x", "4", "5", "6"};
  std::vector<std::string> answers(ns.size());
  std::vector<std::thread> clients;
  for (size_t i = 0; i < ns.size(); ++i) {
    clients.emplace_back([&, i] { answers[i] = fetch(server->Port(), "/div?n=" + ns[i]); });
    if (i == 0) AwaitBlocked(1);
    std::this_thread::sleep_for(30ms);  // keeps the queue in this order
  }
  ASSERT_TRUE(gate->ExecScript(ctx::Context::Background(), "COMMIT"));
  for (auto& t : clients) t.join();
  for (size_t i = 0; i < ns.size(); ++i) {
    if (ns[i] == "0") {
      EXPECT_THAT(answers[i], ::testing::StartsWith("500 ERROR: division by zero"));
    } else if (ns[i] == "x") {
      EXPECT_THAT(answers[i], ::testing::StartsWith("500 ERROR: invalid input syntax for type integer"));
    } else {
      EXPECT_EQ(answers[i], "200 " + std::to_string(60 / std::stoi(ns[i]))) << ns[i];
    }
  }
}

// A lookup stuck behind a lock answers when its request's deadline passes, and later
// lookups are served once the lock is gone.
TEST_F(CoroutineStatementsTest, ALookupEndsAtItsRequestDeadlineAndLaterLookupsAreServed) {
  CreateGate();
  LookupRoute("/double", "SELECT ($1::int * 2)::text FROM gate");
  Start(2, 300ms);

  auto gate = LockGate();
  ASSERT_TRUE(gate);
  auto start = std::chrono::steady_clock::now();
  std::string late = fetch(server->Port(), "/double?n=4");
  EXPECT_THAT(late, ::testing::StartsWith("500 "));
  EXPECT_THAT(late, HasSubstr("context deadline exceeded"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_TRUE(gate->ExecScript(ctx::Context::Background(), "COMMIT"));
  EXPECT_EQ(fetch(server->Port(), "/double?n=21"), "200 42");
  // The abandoned batch's session was dropped (its statement belonged to nobody), not
  // left waiting in the pool.
  EXPECT_LE(pool->Stat().Total, 1);
}

// The descriptors of this process connected to the PostgreSQL under test.
std::set<int> postgresSockets(int pgPort) {
  std::set<int> out;
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET &&
        ntohs(peer.sin_port) == pgPort) {
      out.insert(fd);
    }
  }
  return out;
}

// A session whose socket the event loop cannot watch (here a regular file put in its
// place) fails its statement with the reason, at once; it used to take "not ready" for an
// answer and go round again without suspending, holding the I/O thread until the request's
// deadline.
TEST_F(CoroutineStatementsTest, AWaitTheEventLoopRefusesFailsTheStatement) {
  router.GET("/unwatchable", [this](http::Exchange& x) {
    auto cfg = database::ParseConnString(database::postgresConnString(database::testing::TestConfig(svc, db)));
    if (!cfg) return x.String(500, "config: " + cfg.error().message());
    const auto before = postgresSockets(svc.pgPort);
    auto conn = database::Conn::Connect(x.Context(), *cfg);
    if (!conn) return x.String(500, "connect: " + conn.error().message());
    std::vector<int> fresh;
    for (int fd : postgresSockets(svc.pgPort)) {
      if (!before.contains(fd)) fresh.push_back(fd);
    }
    if (fresh.size() != 1) return x.String(500, "cannot tell the session's socket");
    char path[] = "/tmp/unwatchable-XXXXXX";
    const int file = mkstemp(path);
    unlink(path);
    if (file < 0 || dup2(file, fresh[0]) < 0) return x.String(500, "dup2 failed");
    close(file);
    auto r = (*conn)->ExecScript(x.Context(), "SELECT 1");
    x.String(200, r ? std::string("succeeded") : r.error().message());
  });
  Start(1, 5s);

  EXPECT_EQ(fetch(server->Port(), "/unwatchable"), "200 failed to wait for result: Operation not supported");
}

}  // namespace
