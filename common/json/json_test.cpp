/*
 * Exercises the JSON layer through two record types that list their members in jsonFields() as
 * json::Field entries: a key, a member pointer and an optional OmitEmpty flag. The tests cover
 * encoding order and escaping, free-form parsing into doubles, the whole-text and chunked stream
 * parsers, and decoding with case-insensitive keys and typed error messages.
 */
#include "common/json/json.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace {

struct Inner {
  std::string name;
  int64_t count = 0;
  static constexpr auto jsonFields() {
    return std::make_tuple(json::Field("name", &Inner::name), json::Field("count", &Inner::count, json::OmitEmpty));
  }
};

struct Outer {
  std::string id;
  std::vector<Inner> items;
  std::optional<std::string> note;
  std::map<std::string, json::Value> meta;
  text::Time at;
  bool flag = false;
  static constexpr auto jsonFields() {
    return std::make_tuple(json::Field("id", &Outer::id), json::Field("items", &Outer::items, json::OmitEmpty),
                           json::Field("note", &Outer::note, json::OmitEmpty),
                           json::Field("meta", &Outer::meta, json::OmitEmpty), json::Field("at", &Outer::at),
                           json::Field("flag", &Outer::flag));
  }
};

TEST(Json, RecordOrderOmitEmptyAndEscapes) {
  Outer o;
  o.id = "<a&b>";
  EXPECT_EQ(json::Marshal(o), R"({"id":"\u003ca\u0026b\u003e","at":"0001-01-01T00:00:00Z","flag":false})");
  o.items = {{"x", 0}, {"y", 2}};
  o.note = "n";
  o.meta["z"] = 1;
  o.meta["a"] = json::Value{{"k2", 2.5}, {"k1", true}};
  // Record members follow jsonFields order, but map keys and free-form object keys come out
  // sorted: k2 was set first, yet k1 is written first. The zero count of "x" is omitted.
  EXPECT_EQ(json::Marshal(o),
            R"({"id":"\u003ca\u0026b\u003e","items":[{"name":"x"},{"name":"y","count":2}],"note":"n",)"
            R"("meta":{"a":{"k1":true,"k2":2.5},"z":1},"at":"0001-01-01T00:00:00Z","flag":false})");
}

TEST(Json, ControlAndInvalidUtf8Escaped) {
  std::string out;
  json::AppendString(out, std::string("a\x01\xff\xe2\x80\xa8", 6));
  EXPECT_EQ(out, R"("a\u0001\ufffd\u2028")");
  out.clear();
  json::AppendString(out, "héllo");
  EXPECT_EQ(out, "\"héllo\"");
}

TEST(Json, FreeFormNumbersAreDoubles) {
  auto v = json::Parse(R"({"b":1e21,"a":[1,1.5,-0.000001,1e-7]})");
  ASSERT_TRUE(v);
  json::Writer w;
  w.Any(*v);
  // Integral values print without a fraction, 1e21 gains an explicit exponent sign, and the
  // object's keys come out sorted, so b follows a.
  EXPECT_EQ(w.str(), R"({"a":[1,1.5,-0.000001,1e-7],"b":1e+21})");
}

// Boost.JSON 1.81 alone reads these a unit or two in the last place off the nearest double.
TEST(Json, NumbersReadAsTheNearestDouble) {
  struct Case {
    std::string_view text;
    double nearest;
  } cases[] = {
      {"1844.7447370955163", 0x1.cd2fa9c5c7571p+10},
      {"-9.446744073709509e+229", -0x1.f27742f56b927p+763},
      {"1e400", std::numeric_limits<double>::infinity()},
  };
  for (const auto& c : cases) {
    auto v = json::Parse(std::string("[") + std::string(c.text) + "]");
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->at(0).get_double(), c.nearest) << c.text;

    // Split across writes, as a body arriving in pieces would be.
    json::StreamParser p;
    boost::system::error_code ec;
    // For "1e400" (5 characters) half is 2, so the parser sees "[1e" and then "400]", which splits
    // the number mid-token.
    size_t half = c.text.size() / 2;
    p.WriteSome(std::string("[") + std::string(c.text.substr(0, half)), ec);
    p.WriteSome(std::string(c.text.substr(half)) + "]", ec);
    ASSERT_FALSE(ec) << c.text;
    ASSERT_TRUE(p.Done());
    EXPECT_EQ(p.Release().at(0).get_double(), c.nearest) << c.text;
  }
}

TEST(Json, DecodeCaseInsensitiveAndTypeErrors) {
  // Keys match fields regardless of case, and unknown keys such as "unknown" are skipped without
  // error.
  auto r = json::Unmarshal<Outer>(R"({"ID":"x","Items":[{"NAME":"n","count":3}],"unknown":1,"flag":true})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->id, "x");
  ASSERT_EQ(r->items.size(), 1u);
  EXPECT_EQ(r->items[0].name, "n");
  EXPECT_EQ(r->items[0].count, 3);
  EXPECT_TRUE(r->flag);

  auto bad = json::Unmarshal<Outer>(R"({"id":5})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "json: cannot unmarshal number into field id of type string");
  // A fractional number does not decode into the int64_t count.
  auto frac = json::Unmarshal<Inner>(R"({"count":1.5})");
  ASSERT_FALSE(frac);
  auto eof = json::Unmarshal<Inner>(R"({"count":)");
  ASSERT_FALSE(eof);
  EXPECT_EQ(eof.error().message(), "unexpected end of JSON input");
}

TEST(Json, ExactKeyWinsOverCaseInsensitive) {
  // The exact spelling wins even though the case-folded match comes first in the text.
  auto r = json::Unmarshal<Inner>(R"({"Name":"upper","name":"exact"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "exact");
}

}  // namespace
