// JSON forms of the row and parameter records, and the byte encoding they use.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "registry/database/gen/queries.hpp"

namespace {

using ::testing::HasSubstr;

// Dereferences the parse result without checking it, so it is only for literal timestamps known to
// be valid RFC 3339.
text::Time at(std::string_view rfc3339) { return *text::ParseRFC3339(rfc3339); }

// All 25 members appear in jsonFields() order. Unset strings stay "" and unset bools false. A nil
// Bytes, an unset NullTime and an unset NullText give null, while an empty vector gives [].
// Package, set from JSON text, is written as a string rather than as nested JSON. UpdatedAt with
// the Infinity modifier is written as "infinity", and CreatedAt keeps its microseconds.
TEST(GenJSON, ServerRowWritesEveryColumnUnderItsSnakeCaseName) {
  gen::Server s;
  s.ID = *model::ParseUUID("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  s.Name = "files";
  s.Status = gen::StatusPending;
  s.Package = gen::Bytes(R"({"a":1})");
  s.CreatedAt = gen::NullTime::Of(at("2024-05-01T10:20:30.123456Z"));
  s.UpdatedAt = gen::NullTime{{}, database::InfinityModifier::Infinity, true};
  s.Groups = {"g"};
  s.RemoteUrl = gen::NullText::Of("https://x");

  EXPECT_EQ(json::Marshal(s),
            R"({"id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","name":"files","description":"","status":"pending",)"
            R"("registry_url":"","registry_source":"","version":"","packages":null,)"
            R"("created_at":"2024-05-01T10:20:30.123456Z","updated_at":"infinity","deleted_at":null,)"
            R"("created_by":"","groups":["g"],"protocol_version":"","is_korvane_instance":false,)"
            R"("requires_secrets":false,"remote_url":"https://x","published_at":null,"is_latest":false,)"
            R"("release_date":null,"package":"eyJhIjoxfQ==","changelog":null,"external_id":null,)"
            R"("secrets_required_for":null,"adapters":[]})");
}

// Marshal then Unmarshal must give back an equal record under the defaulted operator==. That
// includes a Valid NullText holding "", Bytes holding the text null, and microsecond times.
// Parameter records are written by JSON name, and an Any holding a JSON string is written as that
// plain string.
TEST(GenJSON, RecordsRoundTrip) {
  gen::CreateSecretTemplateParams p;
  p.ServerID = model::NewUUID();
  p.Name = "default";
  p.Description = gen::NullText::Of("");  // present but empty is not NULL
  p.Secrets = gen::Bytes("null");
  auto back = json::Unmarshal<gen::CreateSecretTemplateParams>(json::Marshal(p));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, p);

  gen::ApprovalHistory h;
  h.ID = model::NewUUID();
  h.ServerID = model::NewUUID();
  h.Status = gen::StatusApproved;
  h.Reviewer = "rev";
  h.CreatedAt = at("2024-01-02T03:04:05.000001Z");
  auto hb = json::Unmarshal<gen::ApprovalHistory>(json::Marshal(h));
  ASSERT_TRUE(hb) << hb.error().message();
  EXPECT_EQ(*hb, h);
  EXPECT_THAT(json::Marshal(h), HasSubstr(R"("comments":null)"));

  gen::ListServersParams l{10, 20, gen::Any(boost::json::string("x"))};
  EXPECT_EQ(json::Marshal(l), R"({"limit":10,"offset":20,"query":"x"})");
  gen::SearchServersParams sp{"x", 1, 2};
  EXPECT_EQ(json::Marshal(sp), R"({"lower":"x","limit":1,"offset":2})");
}

// Decoding accepts null for each nullable type, after which Bytes reports IsNil, and the words
// infinity and -infinity for NullTime. It fails on any other word and on a JSON value of the wrong
// kind.
TEST(GenJSON, NullableValuesDecodeNullAndRejectWrongKinds) {
  auto t = json::Unmarshal<gen::NullTime>("null");
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->Valid);
  auto inf = json::Unmarshal<gen::NullTime>(R"("-infinity")");
  ASSERT_TRUE(inf);
  EXPECT_EQ(inf->InfinityModifier, database::InfinityModifier::NegativeInfinity);
  EXPECT_FALSE(json::Unmarshal<gen::NullTime>(R"("yesterday")"));
  EXPECT_FALSE(json::Unmarshal<gen::NullText>("3"));
  EXPECT_FALSE(json::Unmarshal<gen::Status>("true"));
  auto b = json::Unmarshal<gen::Bytes>("null");
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->IsNil());
}

// SQL NULL is bound for nil Bytes, NonEmpty of an empty string, an unset NullTime and an Any
// holding null. Bytes of "" and Of("") still bind a value. An infinite time binds the text
// infinity, and an Any string binds its text without JSON quotes.
TEST(GenBind, NilAndAbsentValuesBindAsNull) {
  EXPECT_TRUE(gen::Bytes().Bind().IsNull());
  EXPECT_FALSE(gen::Bytes("").Bind().IsNull());
  EXPECT_TRUE(gen::NullText::NonEmpty("").Bind().IsNull());
  EXPECT_EQ(gen::NullText::Of("").Bind().Text(), "");
  EXPECT_FALSE(gen::NullText::Of("").Bind().IsNull());
  EXPECT_TRUE(gen::NullTime{}.Bind().IsNull());
  EXPECT_EQ((gen::NullTime{{}, database::InfinityModifier::Infinity, true}.Bind().Text()), "infinity");
  EXPECT_TRUE(gen::BindAny(gen::Any(nullptr)).IsNull());
  EXPECT_EQ(gen::BindAny(gen::Any(boost::json::string("a b"))).Text(), "a b");
}

}  // namespace
