// The pool, statements, typed reads, transactions, tracing and the Connection holder
// against a real PostgreSQL (TEST_PG_*); each test works in a database of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "common/logger/logger.hpp"
#include "common/resolve/resolve.hpp"
#include "common/testsupport/faults.hpp"
#include "common/testsupport/testsupport.hpp"
#include "registry/database/pool.hpp"
#include "registry/database/postgres.hpp"
#include "registry/database/testing.hpp"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Each test runs in a database of its own, created on the PostgreSQL server named by the TEST_PG_*
// environment, so tables such as t or tx never meet those of another test.
class DatabasePoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    svc = testsupport::FromEnvironment();
    // When no server is configured, the test is skipped rather than failed; db stays empty, so
    // TearDown has nothing to drop.
    if (!svc.havePostgres()) GTEST_SKIP() << "TEST_PG_* not set";
    db = testsupport::CreateDatabase(svc, "database_pool");
  }
  void TearDown() override {
    // The fixture's references to its pools are released before the database is dropped, because
    // PostgreSQL refuses to drop a database while sessions are still connected to it.
    pools.clear();
    if (!db.empty()) testsupport::DropDatabase(svc, db);
  }

  // The connection settings for this test's database; tests change single fields of it (Host,
  // Port, Password, MaxConns) before building a pool or connection.
  database::Config config() const { return database::testing::TestConfig(svc, db); }

  // Builds a pool the way a caller would: settings rendered as a connection string, parsed back
  // with its defaults, then MaxConns overridden. EXPECT rather than ASSERT is used because gtest's
  // fatal assertions only work in functions returning void.
  std::shared_ptr<database::Pool> pool(int maxConns = 4) {
    auto cfg = database::ParsePoolConfig(database::postgresConnString(config()));
    EXPECT_TRUE(cfg);
    cfg->MaxConns = maxConns;
    auto p = database::NewPool(bg, *cfg);
    EXPECT_TRUE(p) << p.error().message();
    // Kept in the fixture so that TearDown can release it before the database goes away.
    pools.push_back(*p);
    return *p;
  }

  testsupport::Services svc;
  std::string db;
  // A context that is never cancelled, shared by every statement that is not testing cancellation.
  ctx::Context bg = ctx::Context::Background();
  std::vector<std::shared_ptr<database::Pool>> pools;
};

// MaxConns is 2 but the three statements run one after another, so each finds the first connection
// idle. For i = 0, 1 and 2 the server returns 1, 2 and 3.
TEST_F(DatabasePoolTest, OpensConnectionsLazilyAndReusesThem) {
  auto p = pool(2);
  EXPECT_EQ(p->Stat().Total, 0);
  for (int i = 0; i < 3; ++i) {
    auto row = p->QueryRow(bg, "SELECT $1::int + 1", {i});
    ASSERT_TRUE(row) << row.error().message();
    EXPECT_EQ(*row->Int64(0), i + 1);
  }
  auto st = p->Stat();
  // One connection opened and back in the pool: lazy opening plus reuse.
  EXPECT_EQ(st.Total, 1);
  EXPECT_EQ(st.Idle, 1);

  // The statement was prepared once on that connection and reused.
  auto conn = p->Acquire(bg);
  // Acquire hands out that same idle connection; one prepared statement after three calls shows
  // the SQL text was prepared once and looked up by text afterwards.
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->Raw()->PreparedCount(), 1u);
}

TEST_F(DatabasePoolTest, SchemaChangeUnderAPreparedStatementRecovers) {
  // With one connection, every statement runs on the session that prepared SELECT * FROM s before
  // the column was added.
  auto p = pool(1);
  ASSERT_TRUE(p->Exec(bg, "CREATE TABLE s (a int)"));
  ASSERT_TRUE(p->Exec(bg, "INSERT INTO s VALUES (1)"));
  ASSERT_TRUE(p->Query(bg, "SELECT * FROM s"));
  ASSERT_TRUE(p->Exec(bg, "ALTER TABLE s ADD COLUMN b int"));
  // The server refuses the old prepared form once; after that it is prepared afresh.
  auto first = p->Query(bg, "SELECT * FROM s");
  ASSERT_FALSE(first);
  // SQLSTATE 0A000 is the server's refusal to run a cached plan whose result type changed; the
  // test expects the pool to surface it once and not retry.
  EXPECT_TRUE(database::HasSQLState(first.error(), "0A000")) << first.error().message();
  auto rows = p->Query(bg, "SELECT * FROM s");
  // The second try succeeds with both columns, so the failed statement was dropped from the
  // connection's cache instead of being reused.
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(rows->Columns(), 2);
}

TEST_F(DatabasePoolTest, ParametersNeverBecomeSQL) {
  // Parameters travel apart from the SQL text, so the quote and semicolon in the value reach the
  // table as plain characters.
  auto p = pool();
  ASSERT_TRUE(p->Exec(bg, "CREATE TABLE t (v text)"));
  const std::string hostile = "x'); DROP TABLE t; --";
  auto n = p->Exec(bg, "INSERT INTO t (v) VALUES ($1), ($2)", {hostile, database::Param::Null()});
  ASSERT_TRUE(n) << n.error().message();
  // Exec reports the rows affected: two VALUES tuples, so 2.
  EXPECT_EQ(*n, 2);
  // NULLS LAST puts the stored text first and the NULL second; the SELECT succeeding also shows
  // table t still exists.
  auto rows = p->Query(bg, "SELECT v FROM t ORDER BY v NULLS LAST");
  ASSERT_TRUE(rows);
  ASSERT_TRUE(rows->Next());
  EXPECT_EQ(*rows->Current().Text(0), hostile);
  ASSERT_TRUE(rows->Next());
  EXPECT_TRUE(rows->Current().IsNull(0));
  // Text fails on a NULL, while NullableText succeeds with nullopt: the nullable readers are the
  // way to tell NULL from a read error.
  EXPECT_FALSE(rows->Current().Text(0));
  EXPECT_EQ(*rows->Current().NullableText(0), std::nullopt);
  EXPECT_FALSE(rows->Next());
  // The command tag is read after the rows are drained and counts them: SELECT 2.
  EXPECT_EQ(rows->CommandTag(), "SELECT 2");

  // A NUL byte cannot be sent as text: refused instead of silently cut short.
  auto nul = p->Exec(bg, "INSERT INTO t (v) VALUES ($1)", {std::string("a\0b", 3)});
  ASSERT_FALSE(nul);
  EXPECT_THAT(nul.error().message(), HasSubstr("$1"));
}

TEST_F(DatabasePoolTest, TypedReadersRoundTrip) {
  using namespace std::chrono;
  auto p = pool();
  ASSERT_TRUE(p->Exec(bg,
                      "CREATE TABLE r (id uuid, at timestamptz, plain timestamp, n bigint, ok boolean, "
                      "f double precision, doc jsonb, tags text[], note text)"));
  // A leap day just before midnight with six fractional digits; PostgreSQL keeps microseconds, so
  // timestamptz and timestamp can both compare equal to t exactly.
  auto t =
      text::Time::FromSys(sys_days(year(2024) / 2 / 29) + hours(23) + minutes(59) + seconds(58) + microseconds(123457));
  std::vector<std::string> tags{"a b", "c,d", "e\"f", "NULL", ""};
  // The UUID is written in upper case and read back in lower case. -9007199254740993 is -(2^53 +
  // 1), which no double can hold, so equality proves the integer never passes through floating
  // point. The tags cover a space, a comma, a double quote, the word NULL and an empty string,
  // each needing quoting inside an array.
  auto n = p->Exec(bg, "INSERT INTO r VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)",
                   {"6F9619FF-8B86-D011-B42D-00CF4FC964FF", t, t, int64_t{-9007199254740993}, true, 0.1,
                    database::Param::JSON(R"({"k": [1, 2]})"), tags, database::Param::Null()});
  ASSERT_TRUE(n) << n.error().message();

  auto row = p->QueryRow(bg, "SELECT id, at, plain, n, ok, f, doc, tags, note FROM r");
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(*row->UUID(0), "6f9619ff-8b86-d011-b42d-00cf4fc964ff");
  EXPECT_EQ(*row->Time(1), t);
  EXPECT_EQ(*row->Time(2), t);
  EXPECT_EQ(*row->Int64(3), -9007199254740993);
  EXPECT_EQ(*row->Bool(4), true);
  // Exact equality with 0.1 shows the double comes back bit for bit, not rounded through a short
  // decimal.
  EXPECT_EQ(*row->Double(5), 0.1);
  EXPECT_EQ(*row->JSON(6), R"({"k": [1, 2]})");
  // The element "NULL" reads back as the four-letter string, not as a NULL element.
  EXPECT_EQ(*row->TextArray(7), tags);
  EXPECT_TRUE(row->IsNull(8));
  EXPECT_EQ(row->ColumnName(1), "at");
  // Index 9 is past the nine columns (0 to 8), and reading a timestamp as Int64 fails instead of
  // converting.
  EXPECT_FALSE(row->Text(9)) << "column out of range";
  EXPECT_FALSE(row->Int64(1)) << "a timestamp is not an integer";

  // The session runs in UTC: the server's own clock reads back as UTC wall time.
  auto tz = p->QueryRow(bg, "SELECT current_setting('TimeZone'), timezone('utc', now()) = now()::timestamp");
  ASSERT_TRUE(tz);
  EXPECT_EQ(*tz->Text(0), "UTC");
  EXPECT_TRUE(*tz->Bool(1));

  // NULLs, infinities and empty arrays.
  auto special =
      p->QueryRow(bg,
                  "SELECT NULL::timestamptz, 'infinity'::timestamptz, NULL::text[], '{}'::text[], NULL::jsonb, "
                  "'NaN'::float8");
  ASSERT_TRUE(special);
  // A NULL timestamptz reads as a default NullTime; infinity reads with its modifier through
  // NullableTime, while Time fails because there is no finite instant to return.
  EXPECT_EQ(*special->NullableTime(0), database::NullTime{});
  EXPECT_EQ(special->NullableTime(1)->Modifier, database::InfinityModifier::Infinity);
  EXPECT_FALSE(special->Time(1));
  // TextArray yields an empty vector both for NULL and for an empty array; only IsNull tells them
  // apart. A NULL jsonb reads as an empty string.
  EXPECT_TRUE(special->TextArray(2)->empty());
  EXPECT_TRUE(special->IsNull(2));
  EXPECT_TRUE(special->TextArray(3)->empty());
  EXPECT_FALSE(special->IsNull(3));
  EXPECT_EQ(*special->JSON(4), "");
  EXPECT_TRUE(std::isnan(*special->Double(5)));
}

TEST_F(DatabasePoolTest, QueryRowWithoutRowsReturnsErrNoRows) {
  auto p = pool();
  // $1 is false, so the WHERE drops the only row: QueryRow turns "no row" into ErrNoRows, while
  // Query returns an empty result.
  auto row = p->QueryRow(bg, "SELECT 1 WHERE $1::bool", {false});
  ASSERT_FALSE(row);
  EXPECT_TRUE(errors::Is(row.error(), database::ErrNoRows));
  EXPECT_EQ(row.error().message(), "no rows in result set");

  auto rows = p->Query(bg, "SELECT 1 WHERE false");
  ASSERT_TRUE(rows) << "an empty result is not an error for Query";
  EXPECT_FALSE(rows->Next());
}

TEST_F(DatabasePoolTest, ServerErrorsCarryTheirCodeAndLeaveThePoolUsable) {
  // With one connection, the count after both failures runs on the same session, showing server
  // errors do not cost the connection (Total stays 1).
  auto p = pool(1);
  ASSERT_TRUE(p->Exec(bg, "CREATE TABLE u (k text PRIMARY KEY)"));
  ASSERT_TRUE(p->Exec(bg, "INSERT INTO u VALUES ($1)", {"a"}));
  auto dup = p->Exec(bg, "INSERT INTO u VALUES ($1)", {"a"});
  ASSERT_FALSE(dup);
  // errors::As reaches the server's error inside the returned error: 23505 is a unique violation,
  // and u_pkey is PostgreSQL's default name for the primary key of table u.
  const auto* pe = errors::As<database::PgError>(dup.error());
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->Code, "23505");
  EXPECT_EQ(pe->ConstraintName, "u_pkey");
  EXPECT_THAT(dup.error().message(), HasSubstr("(SQLSTATE 23505)"));
  EXPECT_TRUE(database::HasSQLState(dup.error(), "23505"));

  // A misspelt keyword gives the syntax error code 42601.
  auto syntax = p->Exec(bg, "SELEC 1");
  ASSERT_FALSE(syntax);
  EXPECT_TRUE(database::HasSQLState(syntax.error(), "42601"));

  auto ok = p->QueryRow(bg, "SELECT count(*) FROM u");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok->Int64(0), 1);
  EXPECT_EQ(p->Stat().Total, 1);
}

TEST_F(DatabasePoolTest, CancellingTheContextStopsARunningStatement) {
  // Both ways of ending a context are tried: an explicit cancel from another thread and a
  // deadline, each after 300ms, each expecting its own error.
  struct Case {
    const char* name;
    bool deadline;
    errors::Error want;
  } cases[] = {{"cancel", false, ctx::ErrCanceled}, {"deadline", true, ctx::ErrDeadlineExceeded}};
  // A single connection, so pid() always reports the one session the pool holds.
  auto p = pool(1);
  auto pid = [&] {
    auto r = p->QueryRow(bg, "SELECT pg_backend_pid()");
    return r ? *r->Int64(0) : -1;
  };
  int64_t session = pid();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Starts from bg and is replaced by the cancellable or timed context below.
    ctx::Context c = bg;
    ctx::CancelFunc cancel;
    std::thread canceller;
    if (tc.deadline) {
      std::tie(c, cancel) = ctx::WithTimeout(bg, 300ms);
    } else {
      std::tie(c, cancel) = ctx::WithCancel(bg);
      // The thread waits 300ms on a background context, then cancels; the Exec below is already
      // blocked by then.
      canceller = std::thread([cancel] {
        ctx::Context::Background().Wait(300ms);
        cancel();
      });
    }
    auto start = std::chrono::steady_clock::now();
    // pg_sleep(10) would take ten seconds; returning in under five shows the call stopped at
    // cancellation rather than when the statement ended.
    auto r = p->Exec(c, "SELECT pg_sleep(10)");
    auto took = std::chrono::steady_clock::now() - start;
    // The thread is joined before any ASSERT can return early, since destroying a still-joinable
    // std::thread terminates the program; cancel() then releases the context in both cases.
    if (canceller.joinable()) canceller.join();
    cancel();
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::Is(r.error(), tc.want)) << r.error().message();
    EXPECT_LT(took, 5s) << "the statement ran on after cancellation";

    // The session was given up: the next statement runs on a new one.
    const int64_t next = pid();
    EXPECT_NE(next, session);
    EXPECT_GT(next, 0);
    EXPECT_EQ(p->Stat().Total, 1);
    // The next case compares against the replacement session.
    session = next;
  }
  // The server ends the statements of the sessions given up (it checks their sockets
  // once a second while a statement runs): nothing is left running.
  int64_t running = -1;
  // running starts at -1 so the loop runs at least once; it polls up to 100 times at 50ms, about
  // five seconds, for the server to end the abandoned sleeps. The probe's own query text differs,
  // so it never counts itself.
  for (int i = 0; i < 100 && running != 0; ++i) {
    auto active = p->QueryRow(bg,
                              "SELECT count(*) FROM pg_stat_activity WHERE query = 'SELECT pg_sleep(10)' "
                              "AND state = 'active'");
    ASSERT_TRUE(active);
    running = *active->Int64(0);
    if (running != 0) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(running, 0) << "a statement of a session given up ran on";
}

TEST_F(DatabasePoolTest, AcquireOnAFullPoolWaitsUntilReleaseOrCancellation) {
  // One connection, held below, leaves every other Acquire waiting.
  auto p = pool(1);
  auto held = p->Acquire(bg);
  ASSERT_TRUE(held) << held.error().message();

  // ScopedCancel releases the 200ms context when the test ends, whatever path it takes.
  auto [short_, cancel] = ctx::WithTimeout(bg, 200ms);
  ctx::ScopedCancel guard(cancel);
  auto start = std::chrono::steady_clock::now();
  // The wait ends with the deadline's error, well inside five seconds, without a second connection
  // being opened.
  auto blocked = p->Acquire(short_);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(errors::Is(blocked.error(), ctx::ErrDeadlineExceeded));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // A waiter gets the connection as soon as it comes back.
  std::atomic<bool> got{false};
  // This waiter blocks in Acquire with the uncancelled context; its PooledConn goes back when the
  // lambda returns.
  std::thread waiter([&] {
    auto c = p->Acquire(bg);
    got = c.has_value();
  });
  bg.Wait(100ms);
  EXPECT_FALSE(got.load());
  // Release hands the connection straight to the waiter; after the join, got is true and Total is
  // still 1.
  held->Release();
  waiter.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(p->Stat().Total, 1);

  // After Close, Acquire fails at once with ErrPoolClosed instead of waiting.
  p->Close();
  auto closed = p->Acquire(bg);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(errors::Is(closed.error(), database::ErrPoolClosed));
}

TEST_F(DatabasePoolTest, TransactionsCommitRollBackAndRollBackWhenDropped) {
  auto p = pool(2);
  ASSERT_TRUE(p->Exec(bg, "CREATE TABLE tx (v int)"));
  // count() goes through the pool outside any transaction, so it sees committed rows only.
  auto count = [&] {
    auto r = p->QueryRow(bg, "SELECT count(*) FROM tx");
    return r ? *r->Int64(0) : -1;
  };
  {
    // Inside the transaction its own insert is visible (count 1); leaving the block destroys the
    // Tx without Commit, which rolls back, so count() reads 0.
    auto tx = p->Begin(bg);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec(bg, "INSERT INTO tx VALUES ($1)", {1}));
    auto inside = tx->QueryRow(bg, "SELECT count(*) FROM tx");
    ASSERT_TRUE(inside);
    EXPECT_EQ(*inside->Int64(0), 1);
    // Dropped without Commit.
  }
  EXPECT_EQ(count(), 0);

  {
    auto tx = p->Begin(bg);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec(bg, "INSERT INTO tx VALUES ($1)", {2}));
    // After Commit the Tx is ended: Exec fails with ErrTxClosed and Rollback fails as well; the
    // committed row makes count 1.
    ASSERT_TRUE(tx->Commit(bg));
    auto after = tx->Exec(bg, "INSERT INTO tx VALUES (3)");
    ASSERT_FALSE(after);
    EXPECT_TRUE(errors::Is(after.error(), database::ErrTxClosed));
    EXPECT_FALSE(tx->Rollback(bg));
  }
  EXPECT_EQ(count(), 1);

  {
    auto tx = p->Begin(bg);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec(bg, "INSERT INTO tx VALUES ($1)", {4}));
    // Text into an int column fails and PostgreSQL aborts the whole transaction, so the earlier
    // insert of 4 is lost too and count stays 1.
    EXPECT_FALSE(tx->Exec(bg, "INSERT INTO tx VALUES ($1)", {"not a number"}));
    // The failed statement aborted the transaction: committing reports the rollback.
    auto commit = tx->Commit(bg);
    ASSERT_FALSE(commit);
    // The server answers COMMIT of an aborted transaction with a rollback, which Commit reports as
    // ErrTxCommitRollback rather than success.
    EXPECT_TRUE(errors::Is(commit.error(), database::ErrTxCommitRollback));
  }
  EXPECT_EQ(count(), 1);

  {
    // A statement cancelled inside a transaction gives its session up, and the server
    // rolls the transaction back with it: the rollback reports success.
    auto tx = p->Begin(bg);
    ASSERT_TRUE(tx);
    // The 200ms timeout ends pg_sleep(10) early; the transaction's session is given up, and
    // Rollback with bg still reports success.
    auto [c, cancel] = ctx::WithTimeout(bg, 200ms);
    ctx::ScopedCancel guard(cancel);
    EXPECT_FALSE(tx->Exec(c, "SELECT pg_sleep(10)"));
    EXPECT_TRUE(tx->Rollback(bg));
  }
  EXPECT_EQ(count(), 1);
  // All four transactions are destroyed by here, and none kept its connection.
  EXPECT_EQ(p->Stat().Acquired, 0) << "every transaction gave its connection back";
}

TEST_F(DatabasePoolTest, ConcurrentCallersShareTheConnections) {
  // 8 workers times 20 calls is 160 statements over at most 3 connections.
  auto p = pool(3);
  std::vector<std::thread> workers;
  std::atomic<int> failures{0};
  for (int w = 0; w < 8; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < 20; ++i) {
        // Each value is unique to its call, e.g. worker 7 call 19 sends 719 and must read 1438, so
        // a result delivered to the wrong caller counts as a failure.
        auto r = p->QueryRow(bg, "SELECT $1::int * 2", {w * 100 + i});
        if (!r || *r->Int64(0) != (w * 100 + i) * 2) ++failures;
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Concurrency never pushes the pool past MaxConns.
  EXPECT_LE(p->Stat().Total, 3);
}

TEST_F(DatabasePoolTest, IdleConnectionsPastTheirLimitsAreClosedAndMinConnsKept) {
  // Built directly rather than through pool(); p is a local of the test body, so it is destroyed
  // before TearDown drops the database.
  auto cfg = database::ParsePoolConfig(database::postgresConnString(config()));
  ASSERT_TRUE(cfg);
  cfg->MaxConns = 4;
  cfg->MinConns = 2;
  // A 50ms idle limit checked every 50ms, so both the opening of MinConns and the trimming show up
  // within a couple of seconds.
  cfg->MaxConnIdleTime = 50ms;
  cfg->HealthCheckPeriod = 50ms;
  auto p = database::NewPool(bg, *cfg);
  ASSERT_TRUE(p);
  // The background task opens MinConns without any caller.
  for (int i = 0; i < 100 && (*p)->Stat().Idle < 2; ++i) bg.Wait(20ms);
  EXPECT_EQ((*p)->Stat().Idle, 2);

  // Four connections in use at once, then idle: the two above MinConns are closed.
  {
    // Four at once with MaxConns 4 uses both idle connections and opens two more; leaving the
    // block returns all four.
    std::vector<database::PooledConn> held;
    for (int i = 0; i < 4; ++i) {
      auto c = (*p)->Acquire(bg);
      ASSERT_TRUE(c);
      held.push_back(std::move(*c));
    }
  }
  EXPECT_EQ((*p)->Stat().Total, 4);
  // After 50ms idle the health check closes connections down to MinConns: 4 becomes 2.
  for (int i = 0; i < 100 && (*p)->Stat().Total > 2; ++i) bg.Wait(20ms);
  EXPECT_EQ((*p)->Stat().Total, 2);
}

// ---- tracing ----

class DatabaseTracingTest : public DatabasePoolTest {
 protected:
  // The logger writes into the fixture's in-memory sink; if it cannot be made, a no-op logger is
  // returned so the test fails on its records instead of crashing.
  logger::Logger makeLogger() {
    auto log = logger::NewLoggerTo(false, logger::Config{}, sink);
    EXPECT_TRUE(log);
    return log ? *log : logger::Logger::Nop();
  }
  // Only records carrying an sql field are statement records; other log lines from the pool are
  // ignored.
  std::vector<json::Value> queryRecords() {
    std::vector<json::Value> out;
    for (auto& r : sink->Records()) {
      if (r.is_object() && r.as_object().contains("sql")) out.push_back(r);
    }
    return out;
  }
  // One sink shared by every logger made in a test; the debug loop clears it between runs.
  std::shared_ptr<logger::MemorySink> sink = std::make_shared<logger::MemorySink>();
};

TEST_F(DatabaseTracingTest, DebugModeLogsEveryStatementOtherwiseOnlyFailures) {
  // The same two statements, one succeeding and one failing, run under both modes: debug gives 2
  // statement records, production only the failure's 1.
  for (bool debug : {true, false}) {
    SCOPED_TRACE(debug ? "debug" : "production");
    sink->Clear();
    auto p = database::NewPostgresPool(config(), makeLogger(), debug);
    // NewPostgresPool brings its own defaults: 100 connections and 30 minutes idle.
    EXPECT_EQ(p->Config().MaxConns, 100);
    EXPECT_EQ(p->Config().MaxConnIdleTime, std::chrono::minutes(30));
    EXPECT_EQ(p->Stat().Total, 0) << "no connection before first use";
    ASSERT_TRUE(p->QueryRow(bg, "SELECT $1::text", {"hello"}));
    ASSERT_FALSE(p->Exec(bg, "SELECT * FROM missing_table"));
    p->Close();

    auto recs = queryRecords();
    ASSERT_EQ(recs.size(), debug ? 2u : 1u);
    const auto& last = recs.back().as_object();
    EXPECT_EQ(last.at("level").as_string(), "error");
    EXPECT_EQ(last.at("sql").as_string(), "SELECT * FROM missing_table");
    // 42P01 is the undefined-table code, carried into the logged error text.
    EXPECT_THAT(std::string(last.at("error").as_string()), HasSubstr("42P01"));
    if (debug) {
      const auto& first = recs.front().as_object();
      EXPECT_EQ(first.at("level").as_string(), "info");
      EXPECT_EQ(first.at("sql").as_string(), "SELECT $1::text");
      // In debug mode the parameter values are logged with the SQL, alongside the duration.
      EXPECT_EQ(first.at("args").as_array().at(0).as_string(), "hello");
      EXPECT_TRUE(first.contains("duration"));
    }
    for (const auto& line : sink->Lines()) {
      EXPECT_THAT(line, Not(HasSubstr(svc.pgPassword)));
      EXPECT_THAT(line, Not(HasSubstr("postgres://")));
    }
  }
}

// Statement times reach the recorder bound after the pool was built, by statement name,
// failures and statements inside transactions included; before the binding, nothing.
TEST_F(DatabaseTracingTest, StatementTimesGoToTheRecorderBoundLater) {
  // The recorder is handed to the pool at construction but bound to a callback only later.
  auto times = std::make_shared<database::StatementTimes>();
  auto p = database::NewPostgresPool(config(), makeLogger(), false, times);
  // This statement runs before any binding, so its name must not appear in what is recorded.
  ASSERT_TRUE(p->QueryRow(bg, "-- name: BeforeBinding :one\nSELECT 1"));

  std::mutex mu;
  std::vector<std::pair<std::string, std::chrono::nanoseconds>> seen;  // guarded by mu
  // The callback may run on statement threads, so seen is guarded by mu.
  times->Bind([&](std::string_view name, std::chrono::nanoseconds took) {
    std::lock_guard lk(mu);
    seen.emplace_back(std::string(name), took);
  });
  // A second Bind must leave the first binding in place; its callback fails the test if it is ever
  // called.
  times->Bind([](std::string_view, std::chrono::nanoseconds) { ADD_FAILURE() << "a second binding took over"; });

  // Names come from the "-- name:" line in front of the SQL; the failing statement is recorded
  // too, and Begin and Commit show up as BEGIN and COMMIT.
  ASSERT_TRUE(p->QueryRow(bg, "-- name: Sleepy :one\nSELECT pg_sleep(0.05)"));
  ASSERT_FALSE(p->Exec(bg, "-- name: Missing :exec\nSELECT * FROM missing_table"));
  {
    auto tx = p->Begin(bg);
    ASSERT_TRUE(tx) << tx.error().message();
    ASSERT_TRUE(tx->Exec(bg, "-- name: InTransaction :exec\nSELECT 1"));
    ASSERT_TRUE(tx->Commit(bg));
  }
  p->Close();

  std::lock_guard lk(mu);
  std::vector<std::string> names;
  for (const auto& [name, took] : seen) names.push_back(name);
  EXPECT_THAT(names, ::testing::ElementsAre("Sleepy", "Missing", "BEGIN", "InTransaction", "COMMIT"));
  ASSERT_FALSE(seen.empty());
  // seen[0] is Sleepy, which slept 0.05 seconds, so its recorded time is at least 50ms.
  EXPECT_GE(seen[0].second, 50ms) << "the statement's own time";
}

// A server that stops answering: the ping ends with its context and drops the session,
// instead of holding its caller on a cancel request the server never reads (the proxy's
// stall takes the cancel request's own connection as well).
TEST_F(DatabasePoolTest, PingGivesUpOnAStalledServerWhenItsContextEnds) {
  // A TCP proxy between pool and server lets the test stop traffic in both directions while the
  // sessions stay open.
  testsupport::TcpProxy proxy(svc.pgHost, svc.pgPort);
  auto cfg = config();
  cfg.Port = proxy.Port();
  auto parsed = database::ParsePoolConfig(database::postgresConnString(cfg));
  ASSERT_TRUE(parsed);
  auto made = database::NewPool(bg, *parsed);
  ASSERT_TRUE(made) << made.error().message();
  auto p = *made;
  // Registered with the fixture so TearDown releases it like the others.
  pools.push_back(p);
  // The first Ping opens one session through the proxy.
  ASSERT_TRUE(p->Ping(bg));
  ASSERT_EQ(p->Stat().Total, 1);

  proxy.Stall();
  // The ping runs on its own thread with a 300ms deadline, so the test can notice if it never
  // returns.
  auto pinged = std::async(std::launch::async, [&] {
    auto [c, cancel] = ctx::WithTimeout(bg, 300ms);
    ctx::ScopedCancel release(cancel);
    return p->Ping(c);
  });
  // Twenty seconds is far past the deadline; if the ping still hangs, passing traffic again lets
  // get() return instead of blocking the test for good.
  if (pinged.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "the ping still waits on the stalled server";
    proxy.Pass();  // lets it finish, so that the test can end
  }
  auto st = pinged.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ctx::ErrDeadlineExceeded)) << st.error().message();
  // The unanswered session was dropped: no connection remains.
  EXPECT_EQ(p->Stat().Total, 0) << "the session that did not answer was dropped";

  proxy.Pass();
  // With traffic flowing again, a fresh session is opened and answers.
  EXPECT_TRUE(p->Ping(bg));
}

// Host names reach libpq already resolved (as hostaddr beside the name): a name that does
// not resolve is passed over for the next host, as libpq would, and one alone fails with
// the lookup's reason.
TEST_F(DatabasePoolTest, HostNamesAreResolvedBeforeTheSessionOpens) {
  std::atomic<int> lookups{0};
  // Each lookup is counted; only db.test resolves, to the real server's host, and every other name
  // fails with the message the last case expects.
  resolve::SetLookupForTesting([&](const std::string& host, const std::string& port) {
    ++lookups;
    if (host == "db.test") return resolve::SystemLookup(svc.pgHost, port);
    return errors::Result<std::vector<resolve::Endpoint>>(
        errors::Fail(errors::Errorf("lookup {}: Name or service not known", host)));
  });
  // Restores the system lookup when the test leaves by any path, early ASSERT returns included.
  struct Reset {
    ~Reset() { resolve::SetLookupForTesting(nullptr); }
  } reset;
  struct Case {
    std::string host;
    int lookups;
    std::string failure;  // empty: connects
  } cases[] = {
      {"db.test", 1, ""},
      {"gone.test,db.test", 2, ""},
      {"gone.test", 1, "failed to connect: lookup gone.test: Name or service not known"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.host);
    lookups = 0;
    auto cfg = config();
    cfg.Host = tc.host;
    // The connection string is parsed and connected directly, without a pool, so each case makes
    // exactly the lookups of one connect.
    auto parsed = database::ParseConnString(database::postgresConnString(cfg));
    ASSERT_TRUE(parsed) << parsed.error().message();
    auto conn = database::Conn::Connect(bg, *parsed);
    EXPECT_EQ(lookups, tc.lookups);
    if (tc.failure.empty()) {
      ASSERT_TRUE(conn) << conn.error().message();
      EXPECT_TRUE((*conn)->Ping(bg));
    } else {
      ASSERT_FALSE(conn);
      EXPECT_EQ(conn.error().message(), tc.failure);
    }
  }
}

// ---- Connection ----

TEST_F(DatabasePoolTest, ConnectionOpensPingsAndCloses) {
  auto cfg = config();
  cfg.MaxConns = 3;
  // NewConnection pings while connecting, so its pool already holds one session; MaxConns from the
  // Config reaches the pool.
  auto conn = database::NewConnection(bg, cfg);
  ASSERT_TRUE(conn) << conn.error().message();
  auto p = (*conn)->Pool();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Config().MaxConns, 3);
  EXPECT_EQ(p->Stat().Total, 1) << "the ping opened exactly one connection";

  // Reconnecting replaces the pool.
  ASSERT_TRUE((*conn)->Connect(bg));
  EXPECT_NE((*conn)->Pool(), p);
  EXPECT_TRUE(errors::Is(p->Acquire(bg).error(), database::ErrPoolClosed));

  // Close drops the pool, and a second Close with nothing to close still succeeds.
  EXPECT_TRUE((*conn)->Close());
  EXPECT_EQ((*conn)->Pool(), nullptr);
  EXPECT_TRUE((*conn)->Close()) << "closing without a pool succeeds";

  // A Connection that never connected has no pool, and closing it succeeds.
  database::Connection never(cfg);
  EXPECT_EQ(never.Pool(), nullptr);
  EXPECT_TRUE(never.Close());
}

TEST_F(DatabasePoolTest, ConnectionFailuresLeaveNoPool) {
  auto cfg = config();
  cfg.Password = "wrong-password";
  // A wrong password fails at the ping, inside the prefixes shown, and the password itself never
  // appears in the message.
  auto conn = database::NewConnection(bg, cfg);
  ASSERT_FALSE(conn);
  EXPECT_THAT(conn.error().message(), HasSubstr("failed to establish database connection: error pinging database: "));
  EXPECT_THAT(conn.error().message(), Not(HasSubstr("wrong-password")));

  database::Connection direct(cfg);
  // A failed Connect leaves no pool behind.
  EXPECT_FALSE(direct.Connect(bg));
  EXPECT_EQ(direct.Pool(), nullptr);

  auto badURL = config();
  // pool_max_conns is not a number, so Connect fails while parsing the connection string, before
  // any session is attempted.
  badURL.Params = {{"pool_max_conns", "lots"}};
  database::Connection unparsable(badURL);
  auto st = unparsable.Connect(bg);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("error parsing connection string: "));
}

TEST_F(DatabasePoolTest, PasswordWithURLDelimitersConnects) {
  std::mt19937_64 rng(std::random_device{}());
  // A random suffix of up to nine digits keeps concurrent runs from colliding on the role name.
  const std::string role = "database_special_" + std::to_string(rng() % 1000000000);
  const std::string password = "p@ss:w/rd?x#y%z &+=";
  testsupport::Psql(svc, "CREATE ROLE " + role + " LOGIN PASSWORD '" + password + "'");
  struct DropRole {
    const testsupport::Services& s;
    std::string role;
    // Drops the role on every exit; the Connection in the inner block ends before this runs.
    ~DropRole() { testsupport::Psql(s, "DROP ROLE IF EXISTS " + role); }
  } drop{svc, role};

  auto cfg = config();
  cfg.User = role;
  cfg.Password = password;
  {
    auto conn = database::NewConnection(bg, cfg);
    ASSERT_TRUE(conn) << conn.error().message();
    // current_user equal to the new role proves the login used its escaped password.
    auto row = (*conn)->Pool()->QueryRow(bg, "SELECT current_user");
    ASSERT_TRUE(row) << row.error().message();
    EXPECT_EQ(*row->Text(0), role);
  }
}

}  // namespace

namespace {

// The relay's sessions carry the failover bound: the server ends one left idle in its
// transaction within the bound (releasing what it holds), and a lock held elsewhere is
// waited for no longer. The serving pool's sessions are named apart from them.
TEST_F(DatabasePoolTest, RelaySessionsEndWithinTheFailoverBound) {
  // The relay pool takes a one-second failover bound; a serving pool is made beside it for
  // comparison and for holding locks.
  auto relay = database::NewRelayPool(config(), logger::Logger::Nop(), std::chrono::seconds(1));
  auto serving = database::NewPostgresPool(config(), logger::Logger::Nop(), false);
  EXPECT_EQ(relay->Config().MaxConns, 2);

  // The bound appears in the session settings: lock_timeout and
  // idle_in_transaction_session_timeout as 1s, tcp_user_timeout as 1000, and an application name
  // of its own.
  auto settings = relay->QueryRow(bg, "SELECT current_setting('application_name'), current_setting('lock_timeout'), "
                                      "current_setting('idle_in_transaction_session_timeout'), "
                                      "current_setting('tcp_user_timeout')");
  ASSERT_TRUE(settings) << settings.error().message();
  EXPECT_EQ(*settings->Text(0), "registry-outbox-relay");
  EXPECT_EQ(*settings->Text(1), "1s");
  EXPECT_EQ(*settings->Text(2), "1s");
  EXPECT_EQ(*settings->Text(3), "1000");  // milliseconds, shown without a unit
  auto name = serving->QueryRow(bg, "SELECT current_setting('application_name')");
  ASSERT_TRUE(name);
  EXPECT_EQ(*name->Text(0), "registry");

  // A lock held by a serving session: the relay's wait for it ends at the bound.
  auto holder = serving->Begin(bg);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->Exec(bg, "SELECT pg_advisory_xact_lock(4242)"));
  auto waiter = relay->Begin(bg);
  ASSERT_TRUE(waiter);
  auto started = std::chrono::steady_clock::now();
  // The relay's wait for the same lock ends at the one-second lock_timeout with 55P03, well before
  // five seconds.
  auto waited = waiter->Exec(bg, "SELECT pg_advisory_xact_lock(4242)");
  ASSERT_FALSE(waited);
  EXPECT_THAT(waited.error().message(), HasSubstr("55P03"));  // lock_not_available
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  (void)waiter->Rollback(bg);
  ASSERT_TRUE(holder->Rollback(bg));

  // A relay transaction left idle holds its lock only until the bound.
  auto idle = relay->Begin(bg);
  ASSERT_TRUE(idle);
  // The relay transaction takes lock 4243 and is then left idle.
  ASSERT_TRUE(idle->Exec(bg, "SELECT pg_advisory_xact_lock(4243)"));
  auto probe = serving->Acquire(bg);
  ASSERT_TRUE(probe);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool released = false;
  // Every 100ms for up to ten seconds the serving session tries the lock; it succeeds once the
  // server has ended the idle relay session and its transaction.
  while (!released && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto r = probe->QueryRow(bg, "SELECT pg_try_advisory_lock(4243)");
    ASSERT_TRUE(r);
    released = *r->Bool(0);
  }
  EXPECT_TRUE(released) << "the idle relay session kept its lock";
  // A successful pg_try_advisory_lock takes a session-level lock that lasts until unlocked or the
  // session ends, so it is dropped before the connection goes back to the pool.
  ASSERT_TRUE(probe->Exec(bg, "SELECT pg_advisory_unlock_all()"));
  probe->Release();
  // The idle relay session is gone, so its transaction can run nothing more.
  EXPECT_FALSE(idle->Exec(bg, "SELECT 1")) << "the session outlived the bound";
  relay->Close();
  serving->Close();
}

}  // namespace
