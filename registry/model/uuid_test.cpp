/*
 * Checks ParseUUID against each accepted input form and the exact error text for each rejected
 * one. It also round-trips NewUUID output through String and checks the version and variant
 * digits. The JSON hooks are exercised through a one-field record, and the fmt formatter through
 * fmt::format.
 */
#include "registry/model/uuid.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <unordered_set>

namespace {

constexpr const char* kCanonical = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

TEST(UUIDParse, AcceptedFormsGiveCanonicalText) {
  struct Case {
    const char* name;
    std::string input;
  };
  // Every accepted spelling must decode to the same bytes, compared through the lower-case
  // canonical String.
  const Case cases[] = {
      {"canonical", "6ba7b810-9dad-11d1-80b4-00c04fd430c8"},
      {"upper case", "6BA7B810-9DAD-11D1-80B4-00C04FD430C8"},
      {"mixed case", "6Ba7B810-9dAd-11D1-80b4-00C04fD430c8"},
      {"braces", "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}"},
      {"any enclosing characters", "(6ba7b810-9dad-11d1-80b4-00c04fd430c8]"},
      {"urn prefix", "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8"},
      {"urn prefix in upper case", "URN:UUID:6BA7B810-9DAD-11D1-80B4-00C04FD430C8"},
      {"32 bare hex digits", "6ba7b8109dad11d180b400c04fd430c8"},
      {"32 bare hex digits upper", "6BA7B8109DAD11D180B400C04FD430C8"},
  };
  for (const auto& c : cases) {
    auto id = model::ParseUUID(c.input);
    ASSERT_TRUE(id.has_value()) << c.name << ": " << id.error().message();
    EXPECT_EQ(id->String(), kCanonical) << c.name;
  }
}

TEST(UUIDParse, RefusedFormsGiveExactTexts) {
  struct Case {
    const char* name;
    std::string input;
    std::string message;
  };
  // Length is counted in bytes: nine ASCII characters plus a two-byte character report 11, and 36
  // bytes containing one fail as a format error. 32 characters with hyphens are read as bare hex.
  // 38 characters without hyphens fail the hyphen check. A wrong urn prefix is quoted with its
  // escapes.
  const Case cases[] = {
      {"empty", "", "invalid UUID length: 0"},
      {"35 characters", "6ba7b810-9dad-11d1-80b4-00c04fd430c", "invalid UUID length: 35"},
      {"10 characters", "0123456789", "invalid UUID length: 10"},
      {"37 characters", "6ba7b810-9dad-11d1-80b4-00c04fd430c8a", "invalid UUID length: 37"},
      {"length counts bytes", "012345678\xc3\xa9", "invalid UUID length: 11"},
      {"36 bytes with a multi-byte character", "6ba7b810-9dad-11d1-80b4-00c04fd430\xc3\xa9", "invalid UUID format"},
      {"hyphen misplaced", "6ba7b8109-dad-11d1-80b4-00c04fd430c8", "invalid UUID format"},
      {"non-hex digit", "6ba7b810-9dad-11d1-80b4-00c04fd430cg", "invalid UUID format"},
      {"bare with non-hex", "6ba7b8109dad11d180b400c04fd430cz", "invalid UUID format"},
      {"32 with hyphens", "6ba7b810-9dad-11d1-80b4-00c04fd4", "invalid UUID format"},
      {"braces without hyphens", "{6ba7b8109dad11d180b400c04fd430c8xyzw}", "invalid UUID format"},
      {"wrong urn prefix", "urn:uuix:6ba7b810-9dad-11d1-80b4-00c04fd430c8", "invalid urn prefix: \"urn:uuix:\""},
      {"urn prefix quoted with escapes", "urn\"uuid\t6ba7b810-9dad-11d1-80b4-00c04fd430c8",
       "invalid urn prefix: \"urn\\\"uuid\\t\""},
  };
  for (const auto& c : cases) {
    auto id = model::ParseUUID(c.input);
    ASSERT_FALSE(id.has_value()) << c.name;
    EXPECT_EQ(id.error().message(), c.message) << c.name;
  }
}

TEST(UUIDParse, CanonicalTextRoundTrips) {
  // Fifty random identifiers must survive String and ParseUUID unchanged, and the nil value prints
  // as all zeros.
  for (int i = 0; i < 50; ++i) {
    auto id = model::NewUUID();
    auto back = model::ParseUUID(id.String());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, id);
  }
  model::UUID nil;
  EXPECT_TRUE(nil.IsNil());
  EXPECT_EQ(nil.String(), "00000000-0000-0000-0000-000000000000");
}

// Index 14 of the text holds the version digit and index 19 the variant digit. All 200 draws must
// differ, which also exercises std::hash<model::UUID>.
TEST(UUIDNew, RandomVersion4WithVariantBits) {
  std::unordered_set<model::UUID> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = model::NewUUID();
    std::string s = id.String();
    ASSERT_EQ(s.size(), 36u);
    EXPECT_EQ(s[14], '4') << s;
    EXPECT_TRUE(s[19] == '8' || s[19] == '9' || s[19] == 'a' || s[19] == 'b') << s;
    EXPECT_FALSE(id.IsNil());
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// A minimal record with one UUID member, declared through jsonFields under the key id.
struct Holder {
  model::UUID ID;
  static constexpr auto jsonFields() { return std::make_tuple(json::Field("id", &Holder::ID)); }
};

TEST(UUIDJSON, WrittenCanonicalAndReadStrictly) {
  Holder h{*model::ParseUUID("6BA7B8109DAD11D180B400C04FD430C8")};
  EXPECT_EQ(json::Marshal(h), std::string("{\"id\":\"") + kCanonical + "\"}");

  // The key ID matches id by case folding, and the braces are accepted just as ParseUUID accepts
  // them.
  auto ok = json::Unmarshal<Holder>(R"({"ID":"{6ba7b810-9dad-11d1-80b4-00c04fd430c8}"})");
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->ID.String(), kCanonical);

  // null leaves the member nil instead of failing.
  auto nullID = json::Unmarshal<Holder>(R"({"id":null})");
  ASSERT_TRUE(nullID.has_value());
  EXPECT_TRUE(nullID->ID.IsNil());

  // Parser errors reach the caller unchanged, with no field name. A non-string value instead names
  // the field and the type UUID.
  auto bad = json::Unmarshal<Holder>(R"({"id":"abc"})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "invalid UUID length: 3");

  auto wrongType = json::Unmarshal<Holder>(R"({"id":12})");
  ASSERT_FALSE(wrongType.has_value());
  EXPECT_EQ(wrongType.error().message(), "json: cannot unmarshal number into field id of type UUID");

  // A bare JSON string also decodes to a UUID at the top level.
  auto top = json::Unmarshal<model::UUID>(R"("6ba7b810-9dad-11d1-80b4-00c04fd430c8")");
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(top->String(), kCanonical);
}

// fmt prints the canonical text through the formatter specialisation.
TEST(UUIDFormat, FmtPrintsCanonical) {
  auto id = *model::ParseUUID(kCanonical);
  EXPECT_EQ(fmt::format("id={}", id), std::string("id=") + kCanonical);
}

}  // namespace
