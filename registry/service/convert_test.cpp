// validateServer and the conversions between entries and rows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "registry/service/registry_service.hpp"

namespace {

// Builds an entry with only the two fields validateServer checks; every other field keeps its
// default.
model::Server entry(std::string name, std::string protocol) {
  model::Server s;
  s.Name = std::move(name);
  s.ProtocolVersion = std::move(protocol);
  return s;
}

TEST(ValidateServer, FirstFailingCheckDecides) {
  std::string twoByte;
  for (int i = 0; i < 100; ++i) twoByte += "\xc3\xa9";  // 100 characters, 200 bytes
  struct Case {
    std::string name, protocol;
    std::optional<errors::Error> want;
  };
  // Cases with two bad fields pin the check order: a 256-byte name with an empty version fails on
  // the name.
  const Case cases[] = {
      {"files", "2025-06-18", std::nullopt},
      {"files", "20xxxxxxxx", std::nullopt},  // only length and prefix are checked
      {std::string(255, 'n'), "2025-06-18", std::nullopt},
      {twoByte, "2025-06-18", std::nullopt},
      {" ", "2025-06-18", std::nullopt},
      {"", "", service::ErrServerNameEmpty},
      {std::string(256, 'n'), "", service::ErrServerNameTooLong},
      {"files", "", service::ErrProtocolVersionEmpty},
      {"files", "2025-6-18", service::ErrProtocolVersionFormat},
      {"files", "1999-01-01", service::ErrProtocolVersionFormat},
      {"files", "2025-06-18x", service::ErrProtocolVersionFormat},
  };
  for (const auto& c : cases) {
    auto st = service::validateServer(entry(c.name, c.protocol));
    if (!c.want) {
      // The messages print the name's size rather than the name, since names here run to 256
      // bytes.
      EXPECT_TRUE(st) << c.name.size() << " " << c.protocol << ": " << st.error().message();
      continue;
    }
    ASSERT_FALSE(st) << c.name.size() << " " << c.protocol;
    EXPECT_TRUE(st.error() == *c.want) << st.error().message();  // the plain value, not a wrap
  }
  // Pins the exact message text of the format error.
  EXPECT_EQ(service::ErrProtocolVersionFormat.message(), "invalid protocol version format");
}

TEST(ConvertServer, CreateParamsStoreNoPackagesAndNullForEmptyOptionalTexts) {
  auto s = entry("files", "2025-06-18");
  // Packages are set only to show that create ignores them.
  s.Packages = std::vector<model::Package>{model::Package{.RegistryType = "npm", .Identifier = "x"}};
  // An empty ExternalID must become NULL, not an empty string.
  s.ExternalID = "";
  s.Changelog = "notes";
  // The half second must survive into the stored time.
  s.PublishedAt = *text::ParseRFC3339("2024-05-01T10:20:30.5Z");
  auto p = service::createServerParams(s);
  EXPECT_TRUE(p.Packages.IsNil());
  EXPECT_EQ(p.Package.Data(), "{}");  // absent map
  EXPECT_FALSE(p.RemoteUrl.Valid);
  EXPECT_FALSE(p.ExternalID.Valid);
  EXPECT_EQ(p.Changelog, gen::NullText::Of("notes"));
  EXPECT_EQ(p.SecretsRequiredFor, gen::NullText::Of(""));  // always present
  EXPECT_EQ(p.PublishedAt, gen::NullTime::Of(s.PublishedAt));
  EXPECT_FALSE(p.ReleaseDate.Valid);

  // The keys are set b first, yet the stored JSON lists a first: marshalling orders the object
  // keys.
  s.Package = model::FreeMap::Empty();
  s.Package.Set("b", 1);
  s.Package.Set("a", "x");
  EXPECT_EQ(service::createServerParams(s).Package.Data(), R"({"a":"x","b":1})");
}

TEST(ConvertServer, UpdateParamsCarryPackagesButNeverStatusCreatorOrExternalID) {
  auto s = entry("files", "2025-06-18");
  s.ID = model::NewUUID();
  s.Status = "approved";
  s.CreatedBy = "alice";
  s.ExternalID = "ext";
  // With Packages unset, the update stores an empty array.
  EXPECT_EQ(service::updateServerParams(s).Packages.Data(), "[]");
  s.Packages = std::vector<model::Package>{model::Package{.RegistryType = "npm", .Identifier = "x", .Version = "1"}};
  auto p = service::updateServerParams(s);
  EXPECT_EQ(p.ID, s.ID);
  // Packages go out with their keys in the order registry_type, identifier, version.
  EXPECT_EQ(p.Packages.Data(), R"([{"registry_type":"npm","identifier":"x","version":"1"}])");
  EXPECT_EQ(p.Package.Data(), "{}");
}

TEST(ConvertServer, RowPackageColumnDecodesAsAnObject) {
  struct Case {
    gen::Bytes column;
    bool present;
    size_t size;
  };
  // Unset and empty columns give a present, empty map; the text null gives an absent one; an
  // object gives its members, here one.
  for (const auto& c : {Case{gen::Bytes(), true, 0}, Case{gen::Bytes(""), true, 0}, Case{gen::Bytes("null"), false, 0},
                        Case{gen::Bytes(R"({"k": {"n": 2}})"), true, 1}}) {
    gen::Server row;
    row.Package = c.column;
    auto s = service::serverFromRow(row);
    ASSERT_TRUE(s) << c.column.Data() << ": " << s.error().message();
    EXPECT_EQ(s->Package.Present(), c.present) << c.column.Data();
    EXPECT_EQ(s->Package.Size(), c.size) << c.column.Data();
    // Packages are never filled from a row, whatever the package column holds.
    EXPECT_FALSE(s->Packages.has_value());
  }
  gen::Server row;
  row.Package = gen::Bytes("[1, 2]");
  auto bad = service::serverFromRow(row);
  ASSERT_FALSE(bad);
  // A JSON array is refused, and the JSON library's error text is passed through unchanged.
  EXPECT_EQ(bad.error().message(), "json: cannot unmarshal array into value of type object");
}

TEST(ConvertServer, RowNullsBecomeZeroValuesAndExternalIDIsOptional) {
  gen::Server row;
  row.ID = model::NewUUID();
  row.Status = gen::StatusRejected;
  row.RegistryUrl = "https://r";
  row.ExternalID = gen::NullText::Of("ext");
  // Microseconds must survive the conversion.
  row.UpdatedAt = gen::NullTime::Of(*text::ParseRFC3339("2024-05-01T10:20:30.000001Z"));
  row.DeletedAt = gen::NullTime::Of(*text::ParseRFC3339("2024-05-02T00:00:00Z"));
  // This time is Valid but carries a default time with an infinity modifier, so timeOf returns
  // that default, which is zero.
  row.CreatedAt = gen::NullTime{{}, database::InfinityModifier::Infinity, true};
  auto s = service::serverFromRow(row);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Status, "rejected");
  EXPECT_EQ(s->RegistryURL, "https://r");
  EXPECT_EQ(s->ExternalID, "ext");
  EXPECT_EQ(s->UpdatedAt, row.UpdatedAt.Time);
  EXPECT_TRUE(s->CreatedAt.IsZero());
  EXPECT_TRUE(s->PublishedAt.IsZero());
  ASSERT_TRUE(s->DeletedAt.has_value());
  EXPECT_EQ(*s->DeletedAt, row.DeletedAt.Time);
  // With withExternalID false, the same row yields no ExternalID.
  EXPECT_EQ(service::serverFromRow(row, false)->ExternalID, "");
}

}  // namespace
