/*
 * Pins the exact JSON text of the secret records and of a stored secret list, so key order,
 * omitted members and escaping are all fixed. Decoding checks show that keys match in any letter
 * case, unknown keys are skipped and a type mismatch fails with a fixed message.
 */
#include "common/vault/vault.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Sets only the name and the injection method, so encoding writes just "name" and an injection
// holding "method".
vault::SecretSpec spec(std::string name, std::string method) {
  vault::SecretSpec s;
  s.Name = std::move(name);
  s.Injection.Method = std::move(method);
  return s;
}

TEST(VaultJSON, RecordsOmitEmptyMembersButKeepInjection) {
  vault::SecretSpec full;
  full.Name = "TOKEN";
  full.Type = "bearer";
  full.Required = true;
  full.Adapter = "slack";
  // Aggregate order follows the members: Method, HeaderName, Format, EnvName, QueryParam.
  full.Injection = {"header", "Authorization", "Bearer {value}", "SLACK_TOKEN", "token"};

  vault::SecretTemplate withEmptyList;
  withEmptyList.Name = "t";
  // A present but empty list, which the IsEmpty specialization treats like an absent one.
  withEmptyList.Secrets = std::vector<vault::SecretSpec>{};

  vault::SecretTemplate fullTemplate;
  fullTemplate.ServerID = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  fullTemplate.Name = "default";
  fullTemplate.Description = "keys <&>";
  fullTemplate.Secrets = std::vector<vault::SecretSpec>{spec("A", "env")};

  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  // Method has no OmitEmpty, so every written injection carries "method" even when it is blank.
  const Case cases[] = {
      {"empty spec still writes injection", json::Marshal(vault::SecretSpec{}), R"({"injection":{"method":""}})"},
      {"full spec", json::Marshal(full),
       R"({"name":"TOKEN","type":"bearer","required":true,"adapter":"slack","injection":{"method":"header",)"
       R"("header_name":"Authorization","format":"Bearer {value}","env_name":"SLACK_TOKEN","query_param":"token"}})"},
      {"empty template", json::Marshal(vault::SecretTemplate{}), "{}"},
      {"empty present list is left out", json::Marshal(withEmptyList), R"({"name":"t"})"},
      {"full template", json::Marshal(fullTemplate),
       R"({"server_id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","name":"default","description":"keys \u003c\u0026\u003e",)"
       R"("secrets":[{"name":"A","injection":{"method":"env"}}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(VaultJSON, DecodeIgnoresCaseAndUnknownKeys) {
  // "SERVER_ID", "Name" and "Query_Param" all match their fields; "other" and "zzz" are skipped.
  auto t = json::Unmarshal<vault::SecretTemplate>(
      R"({"SERVER_ID":"x","Name":"n","secrets":[{"NAME":"K","Required":true,"injection":{"Method":"query","Query_Param":"k"},"other":1}],"zzz":[]})");
  ASSERT_TRUE(t.has_value()) << t.error().message();
  EXPECT_EQ(t->ServerID, "x");
  EXPECT_EQ(t->Name, "n");
  ASSERT_TRUE(t->Secrets.has_value());
  ASSERT_EQ(t->Secrets->size(), 1u);
  EXPECT_EQ((*t->Secrets)[0].Name, "K");
  EXPECT_TRUE((*t->Secrets)[0].Required);
  // Injection members that are not given decode to empty strings, so the whole record compares
  // with ==.
  EXPECT_EQ((*t->Secrets)[0].Injection, (vault::SecretInjection{"query", "", "", "", "k"}));

  // A string where the bool field expects true or false makes the whole decode fail.
  auto bad = json::Unmarshal<vault::SecretTemplate>(R"({"secrets":[{"required":"yes"}]})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "json: cannot unmarshal string into field required of type bool");
}

// In the stored form, null, [] and a filled list stay distinct, unlike in a template's JSON, which
// leaves out both null and [].
TEST(VaultSecrets, StoredFormKeepsAbsentAsNull) {
  EXPECT_EQ(vault::MarshalSecrets(std::nullopt), "null");
  EXPECT_EQ(vault::MarshalSecrets(std::vector<vault::SecretSpec>{}), "[]");
  EXPECT_EQ(vault::MarshalSecrets(std::vector<vault::SecretSpec>{spec("A", "")}),
            R"([{"name":"A","injection":{"method":""}}])");

  auto absent = vault::UnmarshalSecrets("null");
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());

  // A stored injection with only a method reads back with no other injection keys.
  auto one = vault::UnmarshalSecrets(R"([{"name":"A","injection":{"method":"header"}}])");
  ASSERT_TRUE(one.has_value()) << one.error().message();
  ASSERT_TRUE(one->has_value());
  EXPECT_EQ(**one, std::vector<vault::SecretSpec>{spec("A", "header")});
  EXPECT_EQ(vault::MarshalSecrets(*one), R"([{"name":"A","injection":{"method":"header"}}])");

  // The stored form must be an array: an object, or text cut off after "[", is refused.
  auto notList = vault::UnmarshalSecrets(R"({"name":"A"})");
  ASSERT_FALSE(notList.has_value());
  EXPECT_EQ(notList.error().message(), "json: cannot unmarshal object into value of type array");
  EXPECT_FALSE(vault::UnmarshalSecrets("[").has_value());
}

TEST(VaultJSON, TemplateRoundTrip) {
  vault::SecretTemplate t;
  t.ServerID = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  t.Name = "n";
  t.Secrets = std::vector<vault::SecretSpec>{spec("A", "env"), spec("B", "header")};
  (*t.Secrets)[1].Injection.HeaderName = "X-API-Key";
  // The second spec's header name checks that a non-empty injection member survives the round
  // trip.
  auto back = json::Unmarshal<vault::SecretTemplate>(json::Marshal(t));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, t);
}

}  // namespace
