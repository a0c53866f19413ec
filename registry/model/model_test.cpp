/*
 * Pins the JSON wire format of model::Server and its companion records byte for byte, together
 * with decoding and Validate. The encoding tests compare json::Marshal output with literal
 * strings. That fixes key order, which keys are omitted, null versus empty, text escaping, and the
 * formatting of times and numbers. The decoding tests go through json::Unmarshal and cover
 * case-insensitive key fallback, null handling, time-zone normalisation and exact error texts. The
 * helpers at and freeMap record a failure but still return a default, so one bad fixture does not
 * abort a whole test body.
 */
#include "registry/model/model.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Parses RFC 3339 fixture text. On failure it prints the input with the failed expectation and
// returns the zero Time.
text::Time at(std::string_view s) {
  auto t = text::ParseRFC3339(s);
  EXPECT_TRUE(t.has_value()) << s;
  return t.value_or(text::Time{});
}

// Builds a FreeMap in two steps, a generic parse and then FromValue. If either step fails it falls
// back to a default FreeMap, which is not Present.
model::FreeMap freeMap(std::string_view jsonText) {
  auto v = json::Parse(jsonText);
  EXPECT_TRUE(v.has_value());
  auto m = model::FreeMap::FromValue(*v);
  EXPECT_TRUE(m.has_value());
  return m.value_or(model::FreeMap{});
}

// Every member set, nested records included.
model::Server fullServer() {
  model::Server s;
  s.ID = *model::ParseUUID("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  s.Name = "weather <beta> & co";
  s.Description = "desc";
  s.Version = "1.0.0";
  s.Status = "pending";
  s.RegistryURL = "https://reg.example";
  s.RegistrySource = "upstream";
  model::Package pkg;
  pkg.RegistryType = "npm";
  pkg.Identifier = "@acme/weather";
  pkg.Version = "1.0.0";
  model::Argument arg;
  arg.Type = "named";
  arg.Name = "--port";
  arg.Value = "8080";
  arg.IsRequired = true;
  pkg.RuntimeArguments.push_back(arg);
  model::KeyValueInput env;
  env.Name = "API_KEY";
  env.IsSecret = true;
  pkg.EnvironmentVariables.push_back(env);
  s.Packages = std::vector<model::Package>{pkg};
  s.CreatedAt = at("2024-01-02T03:04:05Z");
  // Trailing zeros of a fraction are dropped on output, so .500Z is written as .5Z, while the nine
  // fractional digits of DeletedAt are kept in full.
  s.UpdatedAt = at("2024-01-02T03:04:05.500Z");
  s.DeletedAt = at("2024-02-01T00:00:00.123456789Z");
  s.IsKorvaneInstance = true;
  s.RemoteURL = "https://remote.example/mcp";
  s.RequiresSecrets = true;
  s.SecretsRequiredFor = "api access";
  s.ProtocolVersion = "2025-03-26";
  s.IsLatest = true;
  s.ReleaseDate = at("2024-01-01T00:00:00Z");
  // Keys are given out of order (z, a, m, and nested y, b) because Marshal writes free-form maps
  // in sorted key order.
  s.Package = freeMap(R"({"z":1,"a":{"y":2.5,"b":[1,2]},"m":"x"})");
  s.Changelog = "fixes";
  s.Groups = {"g1", "g2"};
  s.CreatedBy = "alice";
  vault::SecretTemplate tmpl;
  tmpl.Name = "default";
  vault::SecretSpec spec;
  spec.Name = "API_KEY";
  spec.Type = "api_key";
  spec.Required = true;
  spec.Injection.Method = "header";
  spec.Injection.HeaderName = "X-API-Key";
  spec.Injection.Format = "{value}";
  tmpl.Secrets = std::vector<vault::SecretSpec>{spec};
  s.SecretTemplate = tmpl;
  s.ExternalID = "ext-1";
  s.Adapters = {"slack"};
  return s;
}

// Server keys follow member order, not alphabetical order. published_at is never set in
// fullServer, yet it is written as the zero time 0001-01-01T00:00:00Z.
constexpr std::string_view kFullServerJSON =
    R"({"id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","name":"weather \u003cbeta\u003e \u0026 co",)"
    R"("description":"desc","version":"1.0.0","status":"pending","registry_url":"https://reg.example",)"
    R"("registry_source":"upstream","packages":[{"registry_type":"npm","identifier":"@acme/weather",)"
    R"("version":"1.0.0","runtime_arguments":[{"type":"named","name":"--port","value":"8080","is_required":true}],)"
    R"("environment_variables":[{"name":"API_KEY","is_secret":true}]}],"created_at":"2024-01-02T03:04:05Z",)"
    R"("updated_at":"2024-01-02T03:04:05.5Z","deleted_at":"2024-02-01T00:00:00.123456789Z",)"
    R"("is_korvane_instance":true,"remote_url":"https://remote.example/mcp","requires_secrets":true,)"
    R"("secrets_required_for":"api access","protocol_version":"2025-03-26","published_at":"0001-01-01T00:00:00Z",)"
    R"("is_latest":true,"release_date":"2024-01-01T00:00:00Z","package":{"a":{"b":[1,2],"y":2.5},"m":"x","z":1},)"
    R"("changelog":"fixes","groups":["g1","g2"],"created_by":"alice","secret_template":{"name":"default",)"
    R"("secrets":[{"name":"API_KEY","type":"api_key","required":true,"injection":{"method":"header",)"
    R"("header_name":"X-API-Key","format":"{value}"}}]},"external_id":"ext-1","adapters":["slack"]})";

TEST(ModelServerJSON, FullEntryInDeclarationOrder) {
  EXPECT_EQ(json::Marshal(fullServer()), kFullServerJSON);
}

// The always-written keys are split into base and tail so that the cases differ only in packages,
// package and secret_template. Empty strings such as description stay in. changelog, remote_url,
// deleted_at, groups, adapters and external_id are left out of the bare encoding.
TEST(ModelServerJSON, BareEntryOmitsOptionalKeysAndWritesNulls) {
  const std::string base =
      R"({"id":"00000000-0000-0000-0000-000000000000","name":"","description":"","version":"","status":"",)"
      R"("registry_url":"","registry_source":"",)";
  const std::string tail =
      R"("created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z","is_korvane_instance":false,)"
      R"("requires_secrets":false,"protocol_version":"","published_at":"0001-01-01T00:00:00Z","is_latest":false,)"
      R"("release_date":"0001-01-01T00:00:00Z",)";

  model::Server absent;
  // A default Server has neither a Packages vector nor a Package map, so both are written as null
  // rather than omitted.
  EXPECT_EQ(json::Marshal(absent), base + R"("packages":null,)" + tail + R"("package":null,"created_by":""})");

  // Present but empty lists and maps: "packages" and "package" are written, the
  // omitted-when-empty lists stay out, an empty template stays in (it is present).
  model::Server empty;
  empty.Packages = std::vector<model::Package>{};
  // FreeMap::Empty() differs from a default FreeMap: it counts as Present and encodes as {}.
  empty.Package = model::FreeMap::Empty();
  empty.Groups = {};
  empty.Adapters = {};
  EXPECT_EQ(json::Marshal(empty), base + R"("packages":[],)" + tail + R"("package":{},"created_by":""})");

  // The template's own empty name and secrets are omitted, so it encodes as {}.
  empty.SecretTemplate = vault::SecretTemplate{};
  EXPECT_EQ(json::Marshal(empty),
            base + R"("packages":[],)" + tail + R"("package":{},"created_by":"","secret_template":{}})");
}

// Free-form maps store every number as a double, even integers and values set from int64_t.
TEST(ModelServerJSON, FreeFormNumbersAreDoubles) {
  auto m = freeMap(R"({"i":3,"big":12345678901234567890,"n":1e21,"small":0.0000001,"neg":-2,"list":[1,{"k":7}]})");
  const json::Value* i = m.Find("i");
  ASSERT_NE(i, nullptr);
  EXPECT_TRUE(i->is_double());
  EXPECT_TRUE(m.Find("list")->as_array()[1].as_object().at("k").is_double());
  // Because values pass through doubles, 12345678901234567890 loses its low digits and prints as
  // 12345678901234567000. 1e21 prints as 1e+21 and 0.0000001 as 1e-7, while whole values such as 3
  // and -2 print without a fraction.
  EXPECT_EQ(json::Marshal(m),
            R"({"big":12345678901234567000,"i":3,"list":[1,{"k":7}],"n":1e+21,"neg":-2,"small":1e-7})");

  model::FreeMap set;
  // A default FreeMap is absent and ToValue gives null. Set makes it Present, and ToValue then
  // gives an object.
  EXPECT_FALSE(set.Present());
  set.Set("count", json::Value(int64_t{5}));
  EXPECT_TRUE(set.Present());
  EXPECT_TRUE(set.Find("count")->is_double());
  EXPECT_TRUE(set.ToValue().is_object());
  EXPECT_TRUE(model::FreeMap{}.ToValue().is_null());
}

// Decoding the encoded fullServer must give an equal Server and re-encode to identical text, so
// every member and every time precision survives both directions.
TEST(ModelServerJSON, RoundTripKeepsEveryMember) {
  auto s = fullServer();
  auto back = json::Unmarshal<model::Server>(json::Marshal(s));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, s);
  EXPECT_EQ(json::Marshal(*back), kFullServerJSON);

  // A present but empty Package must decode as Present, while null packages and a missing
  // deleted_at decode as absent optionals.
  model::Server bare;
  bare.Package = model::FreeMap::Empty();
  auto bareBack = json::Unmarshal<model::Server>(json::Marshal(bare));
  ASSERT_TRUE(bareBack.has_value());
  EXPECT_EQ(*bareBack, bare);
  EXPECT_FALSE(bareBack->Packages.has_value());
  EXPECT_TRUE(bareBack->Package.Present());
  EXPECT_FALSE(bareBack->DeletedAt.has_value());
}

// Unknown keys, nested objects included, are skipped, and keys that differ only in letter case
// still reach their members.
TEST(ModelServerDecode, KeysMatchExactlyThenWithoutCase) {
  auto s = json::Unmarshal<model::Server>(
      R"({"Name":"x","PROTOCOL_VERSION":"2025-03-26","Is_Latest":true,"unknown":{"deep":[1]},"GROUPS":["a"]})");
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(s->Name, "x");
  EXPECT_EQ(s->ProtocolVersion, "2025-03-26");
  EXPECT_TRUE(s->IsLatest);
  EXPECT_EQ(s->Groups, std::vector<std::string>{"a"});

  // Both key orders are tried, so the exact-case key must win whether it comes before or after the
  // case-folded one.
  for (const char* body : {R"({"NAME":"upper","name":"exact"})", R"({"name":"exact","NAME":"upper"})"}) {
    auto e = json::Unmarshal<model::Server>(body);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->Name, "exact") << body;
  }
}

// JSON null on any member, a string and the UUID included, leaves it at its default, so the whole
// result equals a default Server.
TEST(ModelServerDecode, NullsLeaveMembersAbsent) {
  auto s = json::Unmarshal<model::Server>(
      R"({"packages":null,"package":null,"deleted_at":null,"secret_template":null,"name":null,"id":null})");
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(*s, model::Server{});

  // A time with an offset is normalised to UTC on decode: 10:00 at +02:00 is written back as
  // 08:00Z.
  auto d = json::Unmarshal<model::Server>(R"({"deleted_at":"2024-02-01T10:00:00+02:00"})");
  ASSERT_TRUE(d.has_value()) << d.error().message();
  ASSERT_TRUE(d->DeletedAt.has_value());
  EXPECT_EQ(json::Marshal(*d->DeletedAt), R"("2024-02-01T08:00:00Z")");
}

// Decoding stops at the first mismatch and reports the innermost field by its own key, not by a
// path. Time and UUID failures pass the parser's text through with no field name. A top-level
// non-object says "value" instead of naming a field.
TEST(ModelServerDecode, TypeMismatchesFailWithClearMessages) {
  struct Case {
    const char* body;
    const char* message;
  };
  const Case cases[] = {
      {R"({"name":1})", "json: cannot unmarshal number into field name of type string"},
      {R"({"is_latest":"yes"})", "json: cannot unmarshal string into field is_latest of type bool"},
      {R"({"groups":"a"})", "json: cannot unmarshal string into field groups of type array"},
      {R"({"package":[1]})", "json: cannot unmarshal array into field package of type object"},
      {R"({"package":"x"})", "json: cannot unmarshal string into field package of type object"},
      {R"({"created_at":"yesterday"})", R"(parsing time "yesterday" as RFC 3339: invalid format)"},
      {R"({"id":"abc"})", "invalid UUID length: 3"},
      {R"({"id":"6ba7b810-9dad-11d1-80b4-00c04fd430cx"})", "invalid UUID format"},
      {R"({"packages":[{"registry_type":5}]})", "json: cannot unmarshal number into field registry_type of type string"},
      {R"({"packages":[{"runtime_arguments":[{"variables":true}]}]})",
       "json: cannot unmarshal bool into field variables of type object"},
      {R"({"secret_template":{"secrets":[{"injection":{"method":1}}]}})",
       "json: cannot unmarshal number into field method of type string"},
      {R"([])", "json: cannot unmarshal array into value of type object"},
  };
  for (const auto& c : cases) {
    auto s = json::Unmarshal<model::Server>(c.body);
    ASSERT_FALSE(s.has_value()) << c.body;
    EXPECT_EQ(s.error().message(), c.message) << c.body;
  }
}

// Validate reports only an empty Name and an empty ProtocolVersion, with name first. A blank name,
// a 300-character name and a protocol that is not a date all pass.
TEST(ModelServerValidate, ChecksOnlyEmptinessInOrder) {
  struct Case {
    std::string name;
    std::string protocol;
    std::vector<model::ValidationError> want;
  };
  const Case cases[] = {
      {"", "", {{"name", "Name is required"}, {"protocol_version", "Protocol version is required"}}},
      {"", "2025-03-26", {{"name", "Name is required"}}},
      {"srv", "", {{"protocol_version", "Protocol version is required"}}},
      {" ", "x", {}},
      {std::string(300, 'n'), "not-a-date", {}},
  };
  for (const auto& c : cases) {
    model::Server s;
    s.Name = c.name;
    s.ProtocolVersion = c.protocol;
    EXPECT_EQ(s.Validate(), c.want) << "name=" << c.name << " protocol=" << c.protocol;
  }
}

TEST(ModelRecordsJSON, CompanionRecordsWriteTheirKeys) {
  model::ApprovalHistory history;
  history.EntityID = *model::ParseUUID("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  history.Status = "approved";
  model::ServerDeletedEvent deleted;
  deleted.ServerID = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  deleted.ServerName = "s";
  deleted.Version = "1";
  deleted.DeletedAt = at("2024-05-06T07:08:09Z");
  model::Argument fullArg;
  fullArg.Type = "positional";
  fullArg.Name = "n";
  fullArg.Value = "v";
  fullArg.Description = "d";
  fullArg.IsRequired = true;
  fullArg.IsSecret = true;
  fullArg.Format = "string";
  fullArg.Default = "x";
  fullArg.Choices = {"x", "y"};
  fullArg.Variables = freeMap(R"({"b":1,"a":"<"})");
  model::Argument emptyVars;
  emptyVars.Variables = model::FreeMap::Empty();
  model::KeyValueInput kv;
  kv.Name = "K";
  kv.Format = "number";
  kv.Variables = freeMap(R"({"x":true})");

  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  // Metadata{3, 1, 10, true} fills total, page, limit and has_next in that order. ApprovalHistory
  // writes its zero id and zero created_at, and ServerDeletedEvent writes reason even when it is
  // empty. A bare Argument writes only type, and a present but empty Variables map is also left
  // out, unlike Server's package, which writes {}.
  const Case cases[] = {
      {"metadata zero", json::Marshal(model::Metadata{}), R"({"total":0,"page":0,"limit":0,"has_next":false})"},
      {"metadata", json::Marshal(model::Metadata{3, 1, 10, true}), R"({"total":3,"page":1,"limit":10,"has_next":true})"},
      {"validation error", json::Marshal(model::ValidationError{"name", "Name is required"}),
       R"({"field":"name","message":"Name is required"})"},
      {"approval history", json::Marshal(history),
       R"({"id":"00000000-0000-0000-0000-000000000000","entity_id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8",)"
       R"("entity_type":"","status":"approved","comment":"","reviewer":"","created_at":"0001-01-01T00:00:00Z"})"},
      {"approval request", json::Marshal(model::ServerApprovalRequest{}),
       R"({"reviewer_id":"","comments":"","environment":""})"},
      {"deleted event without reason", json::Marshal(deleted),
       R"({"server_id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","server_name":"s","version":"1",)"
       R"("deleted_at":"2024-05-06T07:08:09Z","reason":""})"},
      {"bare package", json::Marshal(model::Package{}), R"({"registry_type":"","identifier":"","version":""})"},
      {"bare argument", json::Marshal(model::Argument{}), R"({"type":""})"},
      {"argument with empty variables", json::Marshal(emptyVars), R"({"type":""})"},
      {"full argument", json::Marshal(fullArg),
       R"({"type":"positional","name":"n","value":"v","description":"d","is_required":true,"is_secret":true,)"
       R"("format":"string","default":"x","choices":["x","y"],"variables":{"a":"\u003c","b":1}})"},
      {"bare environment variable", json::Marshal(model::KeyValueInput{}), R"({"name":""})"},
      {"environment variable", json::Marshal(kv), R"({"name":"K","format":"number","variables":{"x":true}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// Companion records also fall back to case-insensitive keys and ignore unknown ones. The aggregate
// order is reviewer_id, comments, environment.
TEST(ModelRecordsJSON, CompanionRecordsDecode) {
  auto req = json::Unmarshal<model::ServerApprovalRequest>(R"({"Comments":"ok","reviewer_ID":"r","extra":1})");
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(*req, (model::ServerApprovalRequest{"r", "ok", ""}));

  // The 32-digit upper-case form is accepted inside a record, and String gives back the canonical
  // lower-case text.
  auto history = json::Unmarshal<model::ApprovalHistory>(
      R"({"entity_id":"6BA7B8109DAD11D180B400C04FD430C8","status":"rejected","created_at":"2024-01-01T00:00:00Z"})");
  ASSERT_TRUE(history.has_value()) << history.error().message();
  EXPECT_EQ(history->EntityID.String(), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  EXPECT_EQ(history->CreatedAt, at("2024-01-01T00:00:00Z"));

  // Numeric members reject strings instead of converting them.
  auto meta = json::Unmarshal<model::Metadata>(R"({"total":"3"})");
  ASSERT_FALSE(meta.has_value());
  EXPECT_EQ(meta.error().message(), "json: cannot unmarshal string into field total of type int");

  // reason decodes and is written back unchanged, so this record round-trips exactly.
  auto deleted = json::Unmarshal<model::ServerDeletedEvent>(
      R"({"server_id":"a","server_name":"b","version":"c","deleted_at":"2024-05-06T07:08:09Z","reason":"server_deleted"})");
  ASSERT_TRUE(deleted.has_value());
  EXPECT_EQ(deleted->Reason, "server_deleted");
  EXPECT_EQ(json::Marshal(*deleted),
            R"({"server_id":"a","server_name":"b","version":"c","deleted_at":"2024-05-06T07:08:09Z","reason":"server_deleted"})");
}

}  // namespace
