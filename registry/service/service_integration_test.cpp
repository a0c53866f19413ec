// The catalogue and secret template operations against a real PostgreSQL with the real
// migrations applied (TEST_PG_*). Every test process works in a database of its own.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "registry/database/gen/testing.hpp"
#include "registry/service/registry_service.hpp"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// One migrated database serves the whole suite, and every test starts from empty tables. Log
// output goes to an in-memory sink so tests can assert on exact log lines. The service has no
// event bus, so nothing is announced.
class ServiceTest : public ::testing::Test {
 protected:
  // Built once per suite and deleted in TearDownTestSuite; tests reach it through the static
  // pointer.
  static void SetUpTestSuite() { db = new gen::testing::MigratedDatabase("registry_service"); }
  static void TearDownTestSuite() {
    delete db;
    db = nullptr;
  }
  void SetUp() override {
    // Without the TEST_PG_* settings every test is skipped rather than failed.
    if (!db->Available()) GTEST_SKIP() << "TEST_PG_* not set";
    // Emptying all three tables gives each test a clean start. Later tests rely on no rows,
    // templates or history surviving from an earlier test.
    ASSERT_TRUE(db->Pool()->Exec(bg, "TRUNCATE servers, approval_history, secret_templates"));
    sink = std::make_shared<logger::MemorySink>();
    auto log = logger::NewLoggerTo(false, logger::Config{}, sink);
    ASSERT_TRUE(log) << log.error().message();
    // A fresh service per test, bound to the new sink, so logLines sees only this test's output.
    svc = service::NewRegistryService(gen::New(db->Pool()), db->Pool(), nullptr, *log);
  }

  // The smallest record that passes CreateServer's checks. "alice" is the creator that overwrite
  // and update tests later expect to survive.
  static model::Server entry(std::string name, std::string description = "") {
    model::Server s;
    s.Name = std::move(name);
    s.Description = std::move(description);
    s.Version = "1.0.0";
    s.ProtocolVersion = "2025-06-18";
    s.CreatedBy = "alice";
    return s;
  }

  // Uses EXPECT, not ASSERT, so a failed create still returns an empty Server and the test keeps
  // running.
  model::Server create(const model::Server& s) {
    auto r = svc->CreateServer(bg, s);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : model::Server{};
  }

  model::Server read(const model::UUID& id) {
    auto r = svc->ServerByID(bg, id);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    // Both an error and an absent optional give an empty record.
    return r && *r ? **r : model::Server{};
  }

  std::vector<std::string> listNames(int64_t offset, int64_t limit, std::string_view query) {
    auto page = svc->ListServers(bg, offset, limit, query);
    EXPECT_TRUE(page) << (page ? "" : page.error().message());
    std::vector<std::string> out;
    if (page) {
      // Checks on every call that Count is the size of this page, not the number of all matches.
      EXPECT_EQ(page->Count, static_cast<int64_t>(page->Servers.size()));
      for (const auto& s : page->Servers) out.push_back(s.Name);
    }
    return out;
  }

  // ASSERT inside a void helper only returns from the helper; the calling test continues after the
  // failure is recorded.
  void sql(const std::string& statement, const database::Params& params = {}) {
    auto r = db->Pool()->Exec(bg, statement, params);
    ASSERT_TRUE(r) << statement << ": " << r.error().message();
  }

  // "level msg" of every log line, in order.
  std::vector<std::string> logLines() const {
    std::vector<std::string> out;
    for (const auto& rec : sink->Records()) {
      // Records that are not JSON objects are skipped instead of failing the lookup.
      if (!rec.is_object()) continue;
      out.push_back(std::string(rec.at("level").as_string()) + " " + std::string(rec.at("msg").as_string()));
    }
    return out;
  }
  // The first log record with this message, or null.
  json::Value record(std::string_view msg) const {
    for (const auto& rec : sink->Records()) {
      if (rec.is_object() && rec.at("msg").as_string() == msg) return rec;
    }
    // Returns JSON null when no record has the message, so a following .at() on it is not
    // meaningful.
    return nullptr;
  }

  // Shared by every test in the suite; SetUpTestSuite sets it and TearDownTestSuite resets it.
  static inline gen::testing::MigratedDatabase* db = nullptr;
  ctx::Context bg = ctx::Context::Background();
  std::shared_ptr<logger::MemorySink> sink;
  std::shared_ptr<service::RegistryService> svc;
};

// A second create with a live name keeps the first row's ID, status, creator, external ID and
// creation time, and takes the new description. Packages and a secret template in the request are
// dropped.
TEST_F(ServiceTest, CreatingALiveNameOverwritesItKeepingIdentityStatusCreatorAndExternalID) {
  auto first = entry("files", "old");
  first.ExternalID = "ext-1";
  auto stored = create(first);
  EXPECT_EQ(stored.Status, "pending");
  // Status is changed in SQL because the point is to show that an overwrite keeps it.
  sql("UPDATE servers SET status = 'approved' WHERE id = $1", {stored.ID.String()});

  auto again = entry("files", "new");
  again.CreatedBy = "bob";
  again.ExternalID = "ext-2";
  again.Packages = std::vector<model::Package>{model::Package{.RegistryType = "npm", .Identifier = "files"}};
  again.SecretTemplate = vault::SecretTemplate{.Name = "t"};
  auto over = create(again);

  EXPECT_EQ(over.ID, stored.ID);
  EXPECT_EQ(over.Description, "new");
  EXPECT_EQ(over.Status, "approved");
  EXPECT_EQ(over.CreatedBy, "alice");
  EXPECT_EQ(over.ExternalID, "ext-1");
  EXPECT_EQ(over.CreatedAt, stored.CreatedAt);
  EXPECT_FALSE(over.Packages.has_value());  // packages are never stored on create
  EXPECT_FALSE(over.SecretTemplate.has_value());
  EXPECT_FALSE(read(over.ID).Packages.has_value());
  EXPECT_THAT(logLines(), IsEmpty());
}

// A one-digit month fails the format check. The error is ErrProtocolVersionFormat itself, of kind
// Invalid; no row is stored and nothing is logged.
TEST_F(ServiceTest, CreateRefusesInvalidEntriesWithoutStoringOrLogging) {
  auto bad = entry("files");
  bad.ProtocolVersion = "2025-6-18";
  auto r = svc->CreateServer(bg, bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid protocol version format");
  EXPECT_TRUE(errors::Is(r.error(), service::ErrProtocolVersionFormat));
  EXPECT_EQ(service::KindOf(r.error()), service::ErrorKind::Invalid);
  EXPECT_THAT(listNames(0, 10, ""), IsEmpty());
  EXPECT_THAT(logLines(), IsEmpty());
}

// A package map holding mixed arrays, nulls and nested objects, and timestamps with microseconds,
// must come back unchanged after a round trip.
TEST_F(ServiceTest, StoredEntryReadsBackWithItsPackageObjectAndExactTimes) {
  auto s = entry("files");
  s.Package = model::FreeMap::Empty();
  s.Package.Set("command", "npx");
  s.Package.Set("args", json::Array{"-y", 1, 2.5, true, nullptr});
  s.Package.Set("env", json::Object{{"KEY", "value"}, {"nested", json::Object{{"n", 7}}}});
  s.PublishedAt = *text::ParseRFC3339("2024-05-01T10:20:30.123456Z");
  s.ReleaseDate = *text::ParseRFC3339("2023-12-31T23:59:59.999999Z");
  s.Groups = {"tools"};
  s.Adapters = {"slack", "teams"};
  s.Changelog = "first";
  s.RemoteURL = "https://files.example";
  s.SecretsRequiredFor = "";
  auto stored = create(s);
  auto back = read(stored.ID);

  EXPECT_EQ(back.Package, s.Package);
  EXPECT_EQ(back.PublishedAt, s.PublishedAt);
  EXPECT_EQ(back.ReleaseDate, s.ReleaseDate);
  EXPECT_EQ(back.Groups, s.Groups);
  EXPECT_EQ(back.Adapters, s.Adapters);
  EXPECT_EQ(back.Changelog, "first");
  EXPECT_EQ(back.RemoteURL, "https://files.example");
  EXPECT_FALSE(back.DeletedAt.has_value());
  // Reading by ID gives back exactly the record create returned.
  EXPECT_EQ(back, stored);

  // An empty "secrets required for" is stored as '' (not NULL) and left out when written.
  auto row = db->Pool()->QueryRow(bg,
                                  "SELECT secrets_required_for IS NOT NULL AND secrets_required_for = '' "
                                  "FROM servers WHERE id = $1",
                                  {stored.ID.String()});
  ASSERT_TRUE(row);
  EXPECT_TRUE(*row->Bool(0));
  // The empty field is omitted from JSON. Absent packages marshal as null, and published_at keeps
  // all six fractional digits.
  auto text = json::Marshal(back);
  EXPECT_THAT(text, Not(HasSubstr("secrets_required_for")));
  EXPECT_THAT(text, HasSubstr(R"("packages":null)"));
  EXPECT_THAT(text, HasSubstr(R"("published_at":"2024-05-01T10:20:30.123456Z")"));
}

// A template is attached only when RequiresSecrets is set. The plain entry's template is ignored.
// A missing template logs but does not fail the read.
TEST_F(ServiceTest, ReadsAttachTheTemplateOnlyWhenSecretsAreRequired) {
  auto needs = entry("needs");
  needs.RequiresSecrets = true;
  auto withTemplate = create(needs);
  ASSERT_TRUE(svc->CreateSecretTemplate(
      bg, withTemplate.ID,
      vault::SecretTemplate{
          .Name = "default",
          .Secrets = std::vector<vault::SecretSpec>{{.Name = "token", .Injection = {.Method = "header"}}}}));
  auto missing = entry("missing");
  missing.RequiresSecrets = true;
  auto withoutTemplate = create(missing);
  auto plain = create(entry("plain"));
  ASSERT_TRUE(svc->CreateSecretTemplate(bg, plain.ID, vault::SecretTemplate{.Name = "unused"}));
  // Clears the setup logs so the assertions below count only the reads.
  sink->Clear();

  auto a = read(withTemplate.ID);
  ASSERT_TRUE(a.SecretTemplate.has_value());
  EXPECT_EQ(a.SecretTemplate->Name, "default");
  EXPECT_EQ(a.SecretTemplate->ServerID, withTemplate.ID.String());
  EXPECT_FALSE(read(plain.ID).SecretTemplate.has_value());
  EXPECT_THAT(logLines(), IsEmpty());

  auto b = read(withoutTemplate.ID);
  EXPECT_FALSE(b.SecretTemplate.has_value());
  EXPECT_THAT(json::Marshal(b), Not(HasSubstr("secret_template")));
  // Each read of an entry without its template logs twice: first the template lookup's error line,
  // then a warning from the caller.
  EXPECT_THAT(logLines(),
              ElementsAre("error failed to get secret template", "warn failed to get secret templates for server"));
  auto warn = record("failed to get secret templates for server");
  EXPECT_EQ(warn.at("server_id").as_string(), withoutTemplate.ID.String());
  EXPECT_EQ(warn.at("error").as_string(), "failed to get secret template: no rows in result set");

  sink->Clear();
  // Listing attaches templates the same way and logs the same pair once. Order is by name:
  // missing, needs, plain.
  auto page = svc->ListServers(bg, 0, 10, "");
  ASSERT_TRUE(page);
  ASSERT_EQ(page->Servers.size(), 3u);
  EXPECT_EQ(page->Servers[0].Name, "missing");
  EXPECT_FALSE(page->Servers[0].SecretTemplate.has_value());
  EXPECT_EQ(page->Servers[1].Name, "needs");
  EXPECT_TRUE(page->Servers[1].SecretTemplate.has_value());
  EXPECT_FALSE(page->Servers[2].SecretTemplate.has_value());
  EXPECT_THAT(logLines(),
              ElementsAre("error failed to get secret template", "warn failed to get secret templates for server"));

  // By name: any live entry whose name contains the text, without a template.
  auto byName = svc->ServerByName(bg, "NEED");
  ASSERT_TRUE(byName && *byName);
  EXPECT_EQ((*byName)->ID, withTemplate.ID);
  EXPECT_FALSE((*byName)->SecretTemplate.has_value());
}

// A missing ID and a missing name both give NotFound with the store's bare no-rows message. Each
// attempt logs one error line.
TEST_F(ServiceTest, MissingEntriesAreNotFoundWithTheNoRowsErrorAndItsText) {
  auto id = model::NewUUID();
  auto r = svc->ServerByID(bg, id);
  ASSERT_FALSE(r);
  EXPECT_EQ(service::KindOf(r.error()), service::ErrorKind::NotFound);
  EXPECT_TRUE(errors::Is(r.error(), database::ErrNoRows));
  EXPECT_EQ(r.error().message(), "no rows in result set");
  auto n = svc->ServerByName(bg, "nothing");
  ASSERT_FALSE(n);
  EXPECT_EQ(service::KindOf(n.error()), service::ErrorKind::NotFound);
  EXPECT_TRUE(errors::Is(n.error(), database::ErrNoRows));
  EXPECT_EQ(n.error().message(), "no rows in result set");
  EXPECT_THAT(logLines(), ElementsAre("error failed to get server", "error failed to get server"));
  EXPECT_EQ(record("failed to get server").at("error").as_string(), "no rows in result set");
}

// The kind of a store failure follows its cause: a store that cannot be reached is
// Unavailable, a store that answers with an error of its own is a fault.
TEST_F(ServiceTest, StoreFailuresSayWhetherTheStoreIsUnreachableOrBroken) {
  auto stored = create(entry("files"));

  // A separate pool, so closing it leaves the suite's shared pool usable.
  auto pool = database::NewPostgresPool(db->Config(), logger::Logger::Nop(), false);
  auto closed = service::NewRegistryService(gen::New(pool), pool, nullptr, logger::Logger::Nop());
  // Closing before any call makes every operation fail with ErrPoolClosed, which maps to
  // Unavailable.
  pool->Close();
  auto read = closed->ServerByID(bg, stored.ID);
  ASSERT_FALSE(read);
  EXPECT_TRUE(errors::Is(read.error(), database::ErrPoolClosed));
  EXPECT_EQ(service::KindOf(read.error()), service::ErrorKind::Unavailable);
  auto del = closed->DeleteServer(bg, stored.ID);
  ASSERT_FALSE(del);
  EXPECT_EQ(service::KindOf(del.error()), service::ErrorKind::Unavailable);
  auto groups = closed->DistinctGroups(bg);
  ASSERT_FALSE(groups);
  EXPECT_EQ(service::KindOf(groups.error()), service::ErrorKind::Unavailable);

  // Renaming the table makes the store itself answer with an error, reported as SQLSTATE 42P01 and
  // mapped to Internal.
  sql("ALTER TABLE servers RENAME TO servers_gone");
  // The destructor renames the table back even when an ASSERT below returns early, so later tests'
  // TRUNCATE still finds it.
  struct Restore {
    std::function<void()> undo;
    ~Restore() { undo(); }
  } restore{[this] { sql("ALTER TABLE servers_gone RENAME TO servers"); }};
  auto broken = svc->ServerByID(bg, stored.ID);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(database::HasSQLState(broken.error(), "42P01"));
  EXPECT_EQ(service::KindOf(broken.error()), service::ErrorKind::Internal);
}

// Search covers names regardless of case and descriptions through English full text, so
// "repository" finds "repositories".
TEST_F(ServiceTest, ListSearchesByNameAndEnglishFullTextAndPages) {
  create(entry("github_tools", "Work with repositories"));
  create(entry("githubXtools", "Other"));
  create(entry("postgres", "Query relational databases"));
  auto ext = entry("imported");
  ext.ExternalID = "ext-9";
  create(ext);

  EXPECT_THAT(listNames(0, 10, "GitHub"), ElementsAre("githubXtools", "github_tools"));
  EXPECT_THAT(listNames(0, 10, "github_"), ElementsAre("githubXtools", "github_tools"));
  EXPECT_THAT(listNames(0, 10, "%tools"), ElementsAre("githubXtools", "github_tools"));
  EXPECT_THAT(listNames(0, 10, "repository"), ElementsAre("github_tools"));
  EXPECT_THAT(listNames(0, 10, "databases"), ElementsAre("postgres"));
  auto imported = svc->ListServers(bg, 0, 10, "imported");
  ASSERT_TRUE(imported);
  ASSERT_EQ(imported->Servers.size(), 1u);
  // List rows leave ExternalID empty; only a read by ID fills it.
  EXPECT_EQ(imported->Servers[0].ExternalID, "");  // lists leave it empty
  EXPECT_EQ(read(imported->Servers[0].ID).ExternalID, "ext-9");

  sql("TRUNCATE servers");
  // The numbers are zero-padded so name order is numeric order. Offset 20 with limit 10 leaves
  // only the last five of 25.
  for (int i = 0; i < 25; ++i) create(entry(fmt::format("server-{:02}", i)));
  EXPECT_THAT(listNames(20, 10, ""), ElementsAre("server-20", "server-21", "server-22", "server-23", "server-24"));
  EXPECT_THAT(listNames(0, 0, ""), IsEmpty());
  // Offset and limit keep their low 32 bits.
  EXPECT_THAT(listNames((int64_t{1} << 32) + 23, (int64_t{1} << 32) + 1, ""), ElementsAre("server-23"));

  // A negative limit reaches the store and is refused. The wrapped message and one error log line
  // are checked.
  auto bad = svc->ListServers(bg, 0, -1, "");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("failed to list  servers: "));
  EXPECT_THAT(bad.error().message(), HasSubstr("LIMIT must not be negative"));
  EXPECT_THAT(logLines(), ElementsAre("error failed to list servers"));
}

// A package column holding a JSON array, string or number fails every read of that entry with the
// bare JSON message. It also fails any list page containing the entry, while other entries still
// read by ID.
TEST_F(ServiceTest, PackageColumnThatIsNotAnObjectFailsEveryReadOfThatEntry) {
  auto broken = create(entry("broken"));
  auto fine = create(entry("fine"));
  struct Case {
    std::string column, message;
  };
  for (const auto& c : {Case{"'[1, 2]'", "json: cannot unmarshal array into value of type object"},
                        Case{"'\"text\"'", "json: cannot unmarshal string into value of type object"},
                        Case{"'3'", "json: cannot unmarshal number into value of type object"}}) {
    sql("UPDATE servers SET package = " + c.column + " WHERE id = $1", {broken.ID.String()});
    auto one = svc->ServerByID(bg, broken.ID);
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().message(), c.message);
    auto page = svc->ListServers(bg, 0, 10, "");
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().message(), c.message);  // not wrapped
    EXPECT_EQ(read(fine.ID).Name, "fine");
  }
  // JSON null reads as an absent map, NULL as an empty one.
  sql("UPDATE servers SET package = 'null' WHERE id = $1", {broken.ID.String()});
  EXPECT_FALSE(read(broken.ID).Package.Present());
  sql("UPDATE servers SET package = NULL WHERE id = $1", {broken.ID.String()});
  auto empty = read(broken.ID);
  EXPECT_TRUE(empty.Package.Present());
  EXPECT_EQ(empty.Package.Size(), 0u);
}

// An update writes name and description as given but leaves status and creator alone. Absent
// packages are stored as an empty JSON array.
TEST_F(ServiceTest, UpdateWritesTheRecordAsGivenAndFailsOnConflictsAndMissingEntries) {
  auto a = create(entry("alpha"));
  create(entry("beta"));
  sql("UPDATE servers SET status = 'approved' WHERE id = $1", {a.ID.String()});

  auto changed = read(a.ID);
  changed.Name = "alpha2";
  changed.Description = "changed";
  changed.Status = "rejected";  // not written by an update
  changed.CreatedBy = "mallory";
  ASSERT_TRUE(svc->UpdateServer(bg, changed));
  auto back = read(a.ID);
  EXPECT_EQ(back.Name, "alpha2");
  EXPECT_EQ(back.Description, "changed");
  EXPECT_EQ(back.Status, "approved");
  EXPECT_EQ(back.CreatedBy, "alice");
  auto packages = db->Pool()->QueryRow(bg, "SELECT packages::text FROM servers WHERE id = $1", {a.ID.String()});
  ASSERT_TRUE(packages);
  EXPECT_EQ(*packages->Text(0), "[]");

  changed.Name = "beta";
  // Renaming to another live name is refused with SQLSTATE 23505, of kind Conflict, and the stored
  // name stays.
  auto clash = svc->UpdateServer(bg, changed);
  ASSERT_FALSE(clash);
  EXPECT_THAT(clash.error().message(), HasSubstr("failed to update server: "));
  EXPECT_TRUE(database::HasSQLState(clash.error(), "23505"));
  EXPECT_EQ(service::KindOf(clash.error()), service::ErrorKind::Conflict);
  EXPECT_EQ(read(a.ID).Name, "alpha2");

  // An unknown ID gives NotFound wrapping ErrNoRows. Updates log nothing, even when they fail.
  changed.ID = model::NewUUID();
  auto missing = svc->UpdateServer(bg, changed);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "failed to update server: no rows in result set");
  EXPECT_TRUE(errors::Is(missing.error(), database::ErrNoRows));
  EXPECT_EQ(service::KindOf(missing.error()), service::ErrorKind::NotFound);
  EXPECT_THAT(logLines(), IsEmpty());
}

// Deletion sets deleted_at but keeps the row and its templates. The name becomes free, so a new
// create gets a new ID.
TEST_F(ServiceTest, DeleteIsSoftAndFreesTheName) {
  auto s = entry("files");
  s.RequiresSecrets = true;
  auto stored = create(s);
  ASSERT_TRUE(svc->CreateSecretTemplate(bg, stored.ID, vault::SecretTemplate{.Name = "t"}));
  ASSERT_TRUE(svc->DeleteServer(bg, stored.ID));
  EXPECT_THAT(logLines(), IsEmpty());

  auto gone = svc->ServerByID(bg, stored.ID);
  ASSERT_FALSE(gone);
  EXPECT_EQ(service::KindOf(gone.error()), service::ErrorKind::NotFound);
  auto row = db->Pool()->QueryRow(bg, "SELECT deleted_at IS NOT NULL FROM servers WHERE id = $1", {stored.ID.String()});
  ASSERT_TRUE(row) << row.error().message();  // the row stays
  EXPECT_TRUE(*row->Bool(0));
  EXPECT_TRUE(svc->SecretTemplate(bg, stored.ID));  // templates stay in place

  auto again = create(entry("files"));
  EXPECT_NE(again.ID, stored.ID);
}

// Deleting an unknown or already deleted entry fails as NotFound and logs two error lines per
// attempt. deleted_at and updated_at are compared as text to show the row is untouched.
TEST_F(ServiceTest, DeletingAnUnknownOrDeletedEntryFailsAndChangesNothing) {
  auto stored = create(entry("files"));
  ASSERT_TRUE(svc->DeleteServer(bg, stored.ID));
  auto before = db->Pool()->QueryRow(bg, "SELECT deleted_at::text, updated_at::text FROM servers WHERE id = $1",
                                     {stored.ID.String()});
  ASSERT_TRUE(before);
  sink->Clear();

  for (const auto& id : {model::NewUUID(), stored.ID}) {
    auto st = svc->DeleteServer(bg, id);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "failed to get server for deletion: no rows in result set");
    EXPECT_TRUE(errors::Is(st.error(), database::ErrNoRows));
    EXPECT_EQ(service::KindOf(st.error()), service::ErrorKind::NotFound);
  }
  EXPECT_THAT(logLines(), ElementsAre("error failed to get server", "error error while getting server for deletion",
                                      "error failed to get server", "error error while getting server for deletion"));
  auto after = db->Pool()->QueryRow(bg, "SELECT deleted_at::text, updated_at::text FROM servers WHERE id = $1",
                                    {stored.ID.String()});
  ASSERT_TRUE(after);
  EXPECT_EQ(*after->Text(0), *before->Text(0));
  EXPECT_EQ(*after->Text(1), *before->Text(1));
}

// An empty table gives an empty list, not an error. Groups of deleted entries are left out, and
// duplicates collapse: {b,a} and {b} give a, b.
TEST_F(ServiceTest, DistinctGroupsAreSortedAndNeverAbsent) {
  auto empty = svc->DistinctGroups(bg);
  ASSERT_TRUE(empty);
  EXPECT_THAT(*empty, IsEmpty());

  auto one = entry("one");
  one.Groups = {"b", "a"};
  create(one);
  auto two = entry("two");
  two.Groups = {"b"};
  create(two);
  create(entry("three"));
  auto gone = entry("gone");
  gone.Groups = {"c"};
  ASSERT_TRUE(svc->DeleteServer(bg, create(gone).ID));

  auto groups = svc->DistinctGroups(bg);
  ASSERT_TRUE(groups) << groups.error().message();
  EXPECT_THAT(*groups, ElementsAre("a", "b"));
}

// Templates need no stored entry. The ServerID inside the template is ignored in favour of the
// argument.
TEST_F(ServiceTest, SecretTemplatesUpsertReadFirstByNameAndDelete) {
  auto id = model::NewUUID();  // no entry needed
  ASSERT_TRUE(svc->CreateSecretTemplate(
      bg, id, vault::SecretTemplate{.ServerID = "ignored", .Name = "b", .Description = "first"}));
  auto firstRow = db->Pool()->QueryRow(
      bg, "SELECT created_at, secrets::text, description FROM secret_templates WHERE server_id = $1", {id.String()});
  ASSERT_TRUE(firstRow);
  // With no secrets, the column holds the JSON text null.
  EXPECT_EQ(*firstRow->Text(1), "null");  // no secrets: JSON null

  auto again = vault::SecretTemplate{
      .Name = "b",
      .Secrets = std::vector<vault::SecretSpec>{{.Name = "token", .Required = true, .Injection = {.Method = "env"}}}};
  // The same name again replaces the row in place. created_at stays, and the now-empty description
  // becomes NULL.
  ASSERT_TRUE(svc->CreateSecretTemplate(bg, id, again));
  auto rows =
      db->Pool()->Query(bg, "SELECT created_at, description FROM secret_templates WHERE server_id = $1", {id.String()});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->Size(), 1);
  ASSERT_TRUE(rows->Next());
  EXPECT_EQ(*rows->Current().Time(0), *firstRow->Time(0));
  EXPECT_TRUE(rows->Current().IsNull(1));  // an empty description is NULL

  auto read = svc->SecretTemplate(bg, id);
  ASSERT_TRUE(read && *read) << (read ? "" : read.error().message());
  EXPECT_EQ((*read)->ServerID, id.String());
  EXPECT_EQ((*read)->Name, "b");
  EXPECT_EQ((*read)->Secrets, again.Secrets);
  // The JSON leaves out the empty description and keeps only the set fields of each secret.
  EXPECT_EQ(json::Marshal(**read), fmt::format(R"({{"server_id":"{}","name":"b","secrets":[{{"name":"token",)"
                                               R"("required":true,"injection":{{"method":"env"}}}}]}})",
                                               id.String()));

  // A second name, "a", sorts before "b", so reads now return it.
  ASSERT_TRUE(svc->CreateSecretTemplate(bg, id, vault::SecretTemplate{.Name = "a", .Description = "A"}));
  auto first = svc->SecretTemplate(bg, id);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->Name, "a");
  EXPECT_EQ((*first)->Description, "A");
  EXPECT_FALSE((*first)->Secrets.has_value());
  EXPECT_THAT(json::Marshal(**first), Not(HasSubstr("secrets")));
  EXPECT_THAT(logLines(), IsEmpty());

  ASSERT_TRUE(svc->DeleteSecretTemplate(bg, id));
  auto none = svc->SecretTemplate(bg, id);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "failed to get secret template: no rows in result set");
  EXPECT_TRUE(errors::Is(none.error(), database::ErrNoRows));
  EXPECT_EQ(service::KindOf(none.error()), service::ErrorKind::NotFound);
  // Deleting again with nothing left still succeeds and logs the info line again.
  ASSERT_TRUE(svc->DeleteSecretTemplate(bg, id));  // nothing left: still succeeds
  EXPECT_THAT(logLines(), ElementsAre("info deleted secret templates", "error failed to get secret template",
                                      "info deleted secret templates"));
  EXPECT_EQ(record("deleted secret templates").at("server_id").as_string(), id.String());
  EXPECT_EQ(record("failed to get secret template").at("server_id").as_string(), id.String());
}

// A JSON object where the secrets list belongs fails the read as Internal. The log line names the
// template's own ID.
TEST_F(ServiceTest, UnreadableSecretsFailTheTemplateRead) {
  auto id = model::NewUUID();
  ASSERT_TRUE(svc->CreateSecretTemplate(bg, id, vault::SecretTemplate{.Name = "t"}));
  sql("UPDATE secret_templates SET secrets = '{\"a\": 1}' WHERE server_id = $1", {id.String()});
  auto templateID = db->Pool()->QueryRow(bg, "SELECT id FROM secret_templates WHERE server_id = $1", {id.String()});
  ASSERT_TRUE(templateID);

  auto r = svc->SecretTemplate(bg, id);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("failed to unmarshal secrets: "));
  EXPECT_EQ(service::KindOf(r.error()), service::ErrorKind::Internal);
  EXPECT_THAT(logLines(), ElementsAre("error failed to unmarshal secrets from JSON"));
  EXPECT_EQ(record("failed to unmarshal secrets from JSON").at("template_id").as_string(), *templateID->UUID(0));
}

}  // namespace
