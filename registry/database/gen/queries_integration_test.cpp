// The statements against a real PostgreSQL with the real migrations applied (TEST_PG_*).
// Every test process works in a database of its own.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "registry/database/gen/queries.hpp"
#include "registry/database/gen/testing.hpp"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// Fixture shared by every test below. One migrated database serves the whole suite, and each test
// gets a fresh Queries handle over emptied tables.
class QueriesTest : public ::testing::Test {
 protected:
  // Runs once per suite, so the migrations are applied once per test process rather than once per
  // test.
  static void SetUpTestSuite() { db = new gen::testing::MigratedDatabase("gen_queries"); }
  // Deleting and nulling the shared pointer after the last test leaves no dangling database object
  // behind.
  static void TearDownTestSuite() {
    delete db;
    db = nullptr;
  }
  void SetUp() override {
    // When TEST_PG_* is absent, every test is skipped instead of failing, and the truncate below
    // is never attempted.
    if (!db->Available()) GTEST_SKIP() << "TEST_PG_* not set";
    // Bound to the pool, not to one connection, so successive statements may run on different
    // connections.
    q = gen::New(db->Pool());
    // Emptying all three tables before each test means counts, name orderings and ID comparisons
    // depend only on rows the current test creates.
    ASSERT_TRUE(db->Pool()->Exec(bg, "TRUNCATE servers, approval_history, secret_templates"));
  }

  // Minimal valid create parameters that tests override field by field. The fixed CreatedBy
  // "alice" lets later tests check that the creator survives overwrites and updates.
  // SecretsRequiredFor is a valid empty text, distinct from NULL.
  static gen::CreateServerParams params(std::string name, std::string description = "") {
    gen::CreateServerParams p;
    p.Name = std::move(name);
    p.Description = std::move(description);
    p.Version = "1.0.0";
    p.ProtocolVersion = "2025-06-18";
    p.CreatedBy = "alice";
    p.Package = gen::Bytes("{}");
    p.SecretsRequiredFor = gen::NullText::Of("");
    return p;
  }

  // A failed create records a non-fatal failure with the database message and returns a default
  // Server, so the test keeps running and its later checks fail too.
  gen::Server create(const gen::CreateServerParams& p) {
    auto s = q->CreateServer(bg, p);
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    return s ? *s : gen::Server{};
  }

  // Keeps the row order, so list tests can assert ordering. A failed result gives an empty vector
  // plus a recorded failure.
  std::vector<std::string> names(const errors::Result<std::vector<gen::Server>>& rows) {
    EXPECT_TRUE(rows) << (rows ? "" : rows.error().message());
    std::vector<std::string> out;
    if (rows) {
      for (const auto& r : *rows) out.push_back(r.Name);
    }
    return out;
  }

  // ListServers receives the search text as a JSON string wrapped in gen::Any. The default limit
  // of 100 exceeds every test's row count (at most 25), so all matches come back.
  std::vector<std::string> list(const std::string& query, int32_t limit = 100, int32_t offset = 0) {
    return names(q->ListServers(bg, {limit, offset, gen::Any(boost::json::string(query))}));
  }

  // An inline static pointer needs no out-of-class definition, and every test in the suite sees
  // the same database.
  static inline gen::testing::MigratedDatabase* db = nullptr;
  ctx::Context bg = ctx::Context::Background();
  std::shared_ptr<gen::Queries> q;
};

TEST_F(QueriesTest, CreateStoresDefaultsAndReadsBackEveryColumn) {
  auto p = params("files", "Reads files");
  p.Packages = gen::Bytes(R"([{"identifier":"x"}])");
  p.Groups = {"tools", "fs"};
  p.Adapters = {"slack"};
  p.IsKorvaneInstance = true;
  p.RequiresSecrets = true;
  p.IsLatest = true;
  p.RemoteUrl = gen::NullText::Of("https://files.example");
  p.ExternalID = gen::NullText::Of("ext-1");
  p.Changelog = gen::NullText::Of("first");
  p.PublishedAt = gen::NullTime::Of(*text::ParseRFC3339("2024-05-01T10:20:30.123456Z"));
  // Keys out of order and a nested null. The check below compares parsed JSON, so it holds even if
  // storage reorders keys or changes spacing.
  p.Package = gen::Bytes(R"({"b": [1, 2.5], "a": {"c": null}})");
  auto s = create(p);

  EXPECT_FALSE(s.ID.IsNil());
  // Status is not a create parameter, so this value is the column default.
  EXPECT_EQ(s.Status, gen::StatusPending);
  EXPECT_TRUE(s.CreatedAt.Valid);
  EXPECT_EQ(s.CreatedAt, s.UpdatedAt);
  EXPECT_FALSE(s.DeletedAt.Valid);
  EXPECT_FALSE(s.ReleaseDate.Valid);
  EXPECT_EQ(s.Groups, (std::vector<std::string>{"tools", "fs"}));
  EXPECT_EQ(s.Adapters, std::vector<std::string>{"slack"});
  EXPECT_EQ(s.RemoteUrl, gen::NullText::Of("https://files.example"));
  EXPECT_EQ(s.ExternalID, gen::NullText::Of("ext-1"));
  EXPECT_EQ(s.SecretsRequiredFor, gen::NullText::Of(""));
  EXPECT_TRUE(s.IsKorvaneInstance && s.RequiresSecrets && s.IsLatest);
  // Sub-second digits down to microseconds must survive the write and read unchanged.
  EXPECT_EQ(s.PublishedAt, p.PublishedAt);  // exact to the microsecond
  auto pkg = json::Parse(s.Package.Data());
  ASSERT_TRUE(pkg);
  EXPECT_EQ(*pkg, *json::Parse(p.Package.Data()));

  auto byId = q->Server(bg, s.ID);
  ASSERT_TRUE(byId) << byId.error().message();
  EXPECT_EQ(*byId, s);
  // ServerByVersion is keyed by the same ID here and must return the identical row.
  auto byVersion = q->ServerByVersion(bg, s.ID);
  ASSERT_TRUE(byVersion);
  EXPECT_EQ(*byVersion, s);
  auto byExt = q->ServerByExternalID(bg, gen::NullText::Of("ext-1"));
  ASSERT_TRUE(byExt);
  EXPECT_EQ(byExt->ID, s.ID);

  // NULL columns read back as nil, absent and empty values.
  auto bare = params("bare");
  // An empty Bytes is written as NULL, and NullText{} clears the valid empty text that params
  // sets.
  bare.Package = gen::Bytes();
  bare.SecretsRequiredFor = gen::NullText{};
  auto b = create(bare);
  EXPECT_TRUE(b.Package.IsNil());
  EXPECT_TRUE(b.Packages.IsNil());
  EXPECT_FALSE(b.RemoteUrl.Valid);
  EXPECT_FALSE(b.SecretsRequiredFor.Valid);
  // The groups column of this row reads back as an empty vector.
  EXPECT_TRUE(b.Groups.empty());
}

TEST_F(QueriesTest, CreatingALiveNameOverwritesItAndKeepsIdentityStatusCreatorAndExternalID) {
  auto p = params("files", "old");
  p.ExternalID = gen::NullText::Of("ext-1");
  auto first = create(p);
  // Approving first lets the test show that an overwrite keeps the stored status instead of
  // resetting it to pending.
  ASSERT_TRUE(q->UpdateServerStatus(bg, {first.ID, gen::StatusApproved}));

  auto again = params("files", "new");
  again.CreatedBy = "bob";
  again.ExternalID = gen::NullText::Of("ext-2");
  again.Groups = {"g"};
  auto second = create(again);

  // Identity, status, creator, external ID and creation time come from the first row. Description
  // and groups come from the second write.
  EXPECT_EQ(second.ID, first.ID);
  EXPECT_EQ(second.Description, "new");
  EXPECT_EQ(second.Groups, std::vector<std::string>{"g"});
  EXPECT_EQ(second.Status, gen::StatusApproved);
  EXPECT_EQ(second.CreatedBy, "alice");
  EXPECT_EQ(second.ExternalID, gen::NullText::Of("ext-1"));
  EXPECT_EQ(second.CreatedAt, first.CreatedAt);
  ASSERT_TRUE(second.UpdatedAt.Valid && first.UpdatedAt.Valid);
  // The overwrite must move UpdatedAt strictly forward, not copy the old value.
  EXPECT_GT(second.UpdatedAt.Time.tp, first.UpdatedAt.Time.tp);
  // A single live row proves the second create updated in place rather than inserting.
  EXPECT_EQ(*q->CountServers(bg), 1);
}

TEST_F(QueriesTest, SoftDeletedNameIsFreeAgainAndDeletedEntriesAreInvisible) {
  auto first = create(params("files"));
  ASSERT_TRUE(q->DeleteServer(bg, first.ID));

  auto gone = q->Server(bg, first.ID);
  ASSERT_FALSE(gone);
  // A soft-deleted row reads exactly like a missing one: ErrNoRows.
  EXPECT_TRUE(errors::Is(gone.error(), database::ErrNoRows));
  EXPECT_TRUE(list("").empty());
  EXPECT_EQ(*q->CountServers(bg), 0);

  // Reusing the name after a delete yields a new row, with a new ID and the default pending
  // status.
  auto second = create(params("files"));
  EXPECT_NE(second.ID, first.ID);
  EXPECT_EQ(second.Status, gen::StatusPending);

  // The deleted row is still there, with both times set to the same instant.
  auto row = db->Pool()->QueryRow(
      bg, "SELECT deleted_at = updated_at, deleted_at IS NOT NULL FROM servers WHERE id = $1", {first.ID.String()});
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_TRUE(*row->Bool(0));
  EXPECT_TRUE(*row->Bool(1));
}

// Row-returning statements fail with ErrNoRows, commands succeed while touching nothing, and list
// statements return an empty vector.
TEST_F(QueriesTest, StatementsOnMissingEntriesFollowTheirKinds) {
  auto missing = model::NewUUID();
  gen::UpdateServerParams u;
  u.ID = missing;
  u.Name = "x";
  u.ProtocolVersion = "2025-06-18";
  u.Packages = gen::Bytes("[]");
  u.Package = gen::Bytes("{}");
  auto updated = q->UpdateServer(bg, u);
  ASSERT_FALSE(updated);
  EXPECT_TRUE(errors::Is(updated.error(), database::ErrNoRows));
  // The exact error text is part of what callers can observe, so it is pinned here.
  EXPECT_EQ(updated.error().message(), "no rows in result set");

  EXPECT_TRUE(q->DeleteServer(bg, missing));
  EXPECT_TRUE(q->UpdateServerStatus(bg, {missing, gen::StatusApproved}));
  EXPECT_TRUE(errors::Is(q->ServerByName(bg, gen::Any(boost::json::string("x"))).error(), database::ErrNoRows));
  EXPECT_TRUE(errors::Is(q->SecretTemplate(bg, missing).error(), database::ErrNoRows));
  EXPECT_TRUE(errors::Is(q->LatestApprovalStatus(bg, missing).error(), database::ErrNoRows));
  auto none = q->ApprovalHistory(bg, missing);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(QueriesTest, UpdateOverwritesDescribedColumnsAndRefusesAnotherLiveName) {
  auto a = create(params("alpha"));
  create(params("beta"));

  gen::UpdateServerParams u;
  u.ID = a.ID;
  u.Name = "alpha2";
  u.Description = "changed";
  u.ProtocolVersion = "2025-03-26";
  u.Packages = gen::Bytes("[]");
  u.Package = gen::Bytes(R"({"k":"v"})");
  u.Groups = {"g1"};
  u.SecretsRequiredFor = gen::NullText::Of("api");
  auto row = q->UpdateServer(bg, u);
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(row->Name, "alpha2");
  EXPECT_EQ(row->Description, "changed");
  EXPECT_EQ(row->Packages.Data(), "[]");
  // UpdateServerParams has no creator or creation time, so both keep their created values.
  EXPECT_EQ(row->CreatedBy, "alice");  // not written by an update
  EXPECT_EQ(row->CreatedAt, a.CreatedAt);

  u.Name = "beta";
  auto clash = q->UpdateServer(bg, u);
  ASSERT_FALSE(clash);
  // 23505 is PostgreSQL's unique-violation SQLSTATE, raised because "beta" is another live name.
  // The failed update leaves the earlier rename to "alpha2" in place.
  EXPECT_TRUE(database::HasSQLState(clash.error(), "23505")) << clash.error().message();
  EXPECT_EQ(q->Server(bg, a.ID)->Name, "alpha2");
}

// The test cluster uses the C collation, so names sort in byte order.
TEST_F(QueriesTest, ListMatchesNameSubstringsAndEnglishFullTextInNameOrder) {
  create(params("github_tools", "Work with repositories"));
  create(params("GitLab", "Manages merge requests"));
  create(params("githubXtools", "Nothing in common"));
  create(params("postgres", "Query relational databases quickly"));
  create(params("weather", "Forecasts for the coming days"));
  auto gone = create(params("github-archive", "Deleted entry"));
  ASSERT_TRUE(q->DeleteServer(bg, gone.ID));

  // Byte order puts uppercase "GitLab" first. 'X' (0x58) sorts before '_' (0x5F), so
  // "githubXtools" precedes "github_tools". The deleted "github-archive" never appears.
  EXPECT_THAT(list(""), ElementsAre("GitLab", "githubXtools", "github_tools", "postgres", "weather"));
  // The substring match ignores case, so "GIT" finds all three live git names.
  EXPECT_THAT(list("GIT"), ElementsAre("GitLab", "githubXtools", "github_tools"));
  // '_' and '%' are wildcards: the text is not escaped.
  EXPECT_THAT(list("github_tools"), ElementsAre("githubXtools", "github_tools"));
  // "g%b" matches any g followed later by b, case-insensitively, which covers all three git names.
  EXPECT_THAT(list("g%b"), ElementsAre("GitLab", "githubXtools", "github_tools"));
  // Full text: stemmed words, stop words dropped, every remaining word required.
  EXPECT_THAT(list("database"), ElementsAre("postgres"));
  // "the" is dropped as a stop word, and "repository" matches "repositories" after stemming.
  EXPECT_THAT(list("the repository"), ElementsAre("github_tools"));
  // The two words occur only in different entries, and every word is required, so nothing matches.
  EXPECT_THAT(list("merge repositories"), ElementsAre());
  EXPECT_THAT(list("forecast"), ElementsAre("weather"));
  EXPECT_THAT(list("nomatch"), ElementsAre());

  // SearchServers takes the text plainly rather than as JSON and returns the same matches.
  EXPECT_THAT(names(q->SearchServers(bg, {"GIT", 100, 0})), ElementsAre("GitLab", "githubXtools", "github_tools"));
  EXPECT_THAT(names(q->SearchServers(bg, {"database", 100, 0})), ElementsAre("postgres"));

  // The name lookup ignores case, so "POSTGRES" finds "postgres".
  auto one = q->ServerByName(bg, gen::Any(boost::json::string("POSTGRES")));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->Name, "postgres");
  EXPECT_TRUE(q->ServerByName(bg, gen::Any(boost::json::string(""))));  // empty matches any live entry
}

TEST_F(QueriesTest, ListPagesInNameOrder) {
  // Zero-padding makes byte order equal numeric order. With 25 rows, offset 20 and limit 10 leave
  // only rows 20 to 24.
  for (int i = 0; i < 25; ++i) create(params(fmt::format("server-{:02}", i)));
  auto page = list("", 10, 20);
  EXPECT_THAT(page, ElementsAre("server-20", "server-21", "server-22", "server-23", "server-24"));
  EXPECT_EQ(list("", 10, 0).front(), "server-00");
  EXPECT_EQ(list("", 10, 0).size(), 10u);
  // A limit of zero returns no rows at all.
  EXPECT_TRUE(list("", 0, 0).empty());
  // Limit 2 and offset 3 skip server-00 to server-02 and return the next two names.
  EXPECT_THAT(names(q->SearchServers(bg, {"server", 2, 3})), ElementsAre("server-03", "server-04"));
}

TEST_F(QueriesTest, GroupsAreDistinctOverLiveEntries) {
  auto p = params("one");
  p.Groups = {"b", "a"};
  create(p);
  p = params("two");
  p.Groups = {"b"};
  create(p);
  create(params("three"));  // no groups
  p = params("four");
  p.Groups = {"c"};
  auto deleted = create(p);
  ASSERT_TRUE(q->DeleteServer(bg, deleted.ID));
  // The raw insert guarantees a truly NULL groups column and relies on column defaults for
  // everything else.
  ASSERT_TRUE(db->Pool()->Exec(bg, "INSERT INTO servers (name, protocol_version, groups) VALUES ('five', 'x', NULL)"));

  auto groups = q->Groups(bg);
  ASSERT_TRUE(groups) << groups.error().message();
  std::vector<std::string> texts;
  // Groups returns JSON values, and each one must be a string.
  for (const auto& v : *groups) {
    ASSERT_TRUE(v.is_string());
    texts.emplace_back(v.get_string());
  }
  // "b" appears once despite two entries. The deleted entry's "c" and the rows without groups add
  // nothing.
  EXPECT_THAT(texts, UnorderedElementsAre("a", "b"));
}

TEST_F(QueriesTest, SecretTemplateUpsertKeepsCreationTimeAndReadsFirstByName) {
  auto server = model::NewUUID();  // templates do not require a stored entry
  auto b1 = q->CreateSecretTemplate(bg, {server, "b", gen::NullText::Of("first"), gen::Bytes("[]")});
  ASSERT_TRUE(b1) << b1.error().message();
  // The same server and name replace the description (here with NULL) and the secrets, but keep
  // the ID and the creation time.
  auto b2 = q->CreateSecretTemplate(bg, {server, "b", gen::NullText{}, gen::Bytes(R"([{"name":"token"}])")});
  ASSERT_TRUE(b2) << b2.error().message();
  EXPECT_EQ(b2->ID, b1->ID);
  EXPECT_EQ(b2->CreatedAt, b1->CreatedAt);
  EXPECT_FALSE(b2->Description.Valid);
  EXPECT_EQ(*json::Parse(b2->Secrets.Data()), *json::Parse(R"([{"name":"token"}])"));
  ASSERT_TRUE(b2->UpdatedAt.Valid && b1->UpdatedAt.Valid);
  EXPECT_GT(b2->UpdatedAt.Time.tp, b1->UpdatedAt.Time.tp);

  // The JSON text "null" is stored as a value and reads back as "null", not as nil.
  ASSERT_TRUE(q->CreateSecretTemplate(bg, {server, "a", gen::NullText::Of("A"), gen::Bytes("null")}));
  // This template is created after "b", yet the lookup returns "a": results are ordered by name.
  auto first = q->SecretTemplate(bg, server);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->Name, "a");
  EXPECT_EQ(first->Secrets.Data(), "null");

  auto other = model::NewUUID();
  ASSERT_TRUE(q->CreateSecretTemplate(bg, {other, "a", gen::NullText{}, gen::Bytes("null")}));
  // The delete removes every template of the server, both "a" and "b". The later ErrNoRows
  // confirms this.
  ASSERT_TRUE(q->DeleteSecretTemplate(bg, server));
  EXPECT_TRUE(errors::Is(q->SecretTemplate(bg, server).error(), database::ErrNoRows));
  EXPECT_TRUE(q->SecretTemplate(bg, other));         // other entries keep theirs
  EXPECT_TRUE(q->DeleteSecretTemplate(bg, server));  // nothing left: still fine
}

TEST_F(QueriesTest, ApprovalHistoryNewestFirstAndStatusTypeEnforced) {
  auto s = create(params("files"));
  // t0 and t1 differ by one microsecond. Inserting in the order t0, t2, t1 means the newest-first
  // order r2, r3, r1 can only come from CreatedAt, never from insertion order.
  auto t0 = *text::ParseRFC3339("2024-01-01T00:00:00.000001Z");
  auto t1 = *text::ParseRFC3339("2024-01-01T00:00:00.000002Z");
  auto t2 = *text::ParseRFC3339("2024-06-01T12:00:00Z");
  ASSERT_TRUE(q->CreateApprovalHistory(bg, {s.ID, gen::StatusRejected, gen::NullText{}, "r1", t0}));
  auto mid = q->CreateApprovalHistory(bg, {s.ID, gen::StatusApproved, gen::NullText::Of("ok"), "r2", t2});
  ASSERT_TRUE(mid) << mid.error().message();
  // CreatedAt is taken from the parameter, not from the database clock.
  EXPECT_EQ(mid->CreatedAt, t2);
  EXPECT_EQ(mid->Comments, gen::NullText::Of("ok"));
  ASSERT_TRUE(q->CreateApprovalHistory(bg, {s.ID, gen::StatusPending, gen::NullText{}, "r3", t1}));

  auto history = q->ApprovalHistory(bg, s.ID);
  ASSERT_TRUE(history) << history.error().message();
  ASSERT_EQ(history->size(), 3u);
  EXPECT_EQ((*history)[0].Reviewer, "r2");
  EXPECT_EQ((*history)[1].Reviewer, "r3");
  EXPECT_EQ((*history)[1].CreatedAt, t1);  // microseconds kept
  EXPECT_EQ((*history)[2].Reviewer, "r1");
  EXPECT_FALSE((*history)[2].Comments.Valid);
  // The latest status comes from the newest CreatedAt (approved at t2), even though the pending
  // entry was inserted last.
  EXPECT_EQ(*q->LatestApprovalStatus(bg, s.ID), gen::StatusApproved);

  // The database enum rejects the value and returns PostgreSQL's error text.
  auto bad = q->CreateApprovalHistory(bg, {s.ID, gen::Status("archived"), gen::NullText{}, "r", t0});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("invalid input value for enum"));
  EXPECT_FALSE(q->UpdateServerStatus(bg, {s.ID, gen::Status("archived")}));
  // Still pending: history entries do not change the server's status, and the rejected status
  // update wrote nothing.
  EXPECT_EQ(q->Server(bg, s.ID)->Status, gen::StatusPending);
}

TEST_F(QueriesTest, StatementTimesAreCurrentUTCToTheMicrosecond) {
  auto s = create(params("files"));
  ASSERT_TRUE(q->UpdateServerStatus(bg, {s.ID, gen::StatusApproved}));
  // What the statement wrote equals, exactly, what the database holds in UTC.
  auto row = db->Pool()->QueryRow(
      bg,
      "SELECT updated_at, to_char(updated_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"'), now() "
      "FROM servers WHERE id = $1",
      {s.ID.String()});
  ASSERT_TRUE(row) << row.error().message();
  auto updated = q->Server(bg, s.ID);
  ASSERT_TRUE(updated);
  // The generated read must equal both the raw timestamp and its UTC text rendering, to the
  // microsecond.
  EXPECT_EQ(updated->UpdatedAt.Time, *row->Time(0));
  EXPECT_EQ(updated->UpdatedAt.Time, *text::ParseRFC3339(*row->Text(1)));
  // Written as the UTC wall clock of the statement, not shifted by a zone offset.
  auto now = *row->Time(2);
  // A write shifted by a whole-hour zone offset would fall outside this one-minute window around
  // now().
  EXPECT_LT(std::chrono::abs(now.tp - updated->UpdatedAt.Time.tp), std::chrono::minutes(1));
}

TEST_F(QueriesTest, NullStatusFailsTheRead) {
  auto s = create(params("files"));
  // NOT NULL must be dropped before a NULL status can be stored at all.
  ASSERT_TRUE(db->Pool()->Exec(bg, "ALTER TABLE servers ALTER COLUMN status DROP NOT NULL"));
  ASSERT_TRUE(db->Pool()->Exec(bg, "UPDATE servers SET status = NULL WHERE id = $1", {s.ID.String()}));

  auto one = q->Server(bg, s.ID);
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().message(), "unsupported scan type for Status: <nil>");
  // One unreadable row fails the entire list, not just that entry.
  auto many = q->ListServers(bg, {10, 0, gen::Any(boost::json::string(""))});
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().message(), "unsupported scan type for Status: <nil>");
}

TEST_F(QueriesTest, TransactionBoundQueriesRollBack) {
  auto s = create(params("files"));
  {
    auto tx = db->Pool()->Begin(bg);
    ASSERT_TRUE(tx) << tx.error().message();
    // The returned Queries runs every statement inside the open transaction.
    auto qtx = q->WithTx(*tx);
    ASSERT_TRUE(qtx.DeleteServer(bg, s.ID));
    EXPECT_FALSE(qtx.Server(bg, s.ID));  // invisible inside the transaction
    // The pool runs this read outside the transaction, so the uncommitted delete is not visible to
    // it.
    EXPECT_TRUE(q->Server(bg, s.ID));    // still live outside it
    ASSERT_TRUE(tx->Rollback(bg));
  }
  EXPECT_TRUE(q->Server(bg, s.ID));
}

TEST_F(QueriesTest, StatementsArePreparedOncePerConnection) {
  auto s = create(params("files"));
  auto conn = db->Pool()->Acquire(bg);
  ASSERT_TRUE(conn) << conn.error().message();
  // The aliasing constructor with an empty owner gives a non-owning pointer, so onConn never frees
  // the acquired connection. The connection must outlive onConn.
  gen::Queries onConn(std::shared_ptr<gen::DBTX>(std::shared_ptr<gen::DBTX>(), &*conn));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(onConn.Server(bg, s.ID));
  // pg_prepared_statements lists only the current session's statements, so the check must run on
  // the same connection. Three reads must leave exactly one prepared entry with the statement's
  // text.
  auto row = conn->QueryRow(bg, "SELECT count(*) FROM pg_prepared_statements WHERE statement = $1",
                            {std::string(gen::kServer)});
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(*row->Int64(0), 1);
}

}  // namespace
