/*
 * Table-driven checks of the value conversions and tree helpers declared in value.hpp. Each row
 * pairs an input with its expected typed result and compares the two with Value equality, which
 * ignores source text. A separate test reads values back through ToString to check that the
 * original text survives conversion. The tree tests build maps with SetPath, mergeMapValues and
 * LowerKeys and compare whole trees. Each failure message streams the input, so a failing row
 * identifies itself.
 */
#include "common/config/value.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

namespace common::config {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// One row: the raw variable text, and the Value that ConvertEnvValue should produce from it,
// compared by type and value only.
struct EnvCase {
  std::string text;
  Value want;
};

TEST(ConvertEnvValueTest, AppliesTheRulesInOrder) {
  // The rows follow the rule order. "1" and "0" become bools before the int rule is tried.
  // "99999999999999999999" overflows int64 and falls through to a float. "0x10" and " 5" fit no
  // numeric form, so they stay text. With commas, "1, 2.5" becomes floats, "1,x" becomes strings,
  // and "," is an empty int list because empty parts are dropped.
  const std::vector<EnvCase> cases = {
      // rule 1
      {"", Value(std::string())},
      // rule 2: exact spellings only
      {"true", Value(true)},
      {"yes", Value(true)},
      {"1", Value(true)},
      {"false", Value(false)},
      {"no", Value(false)},
      {"0", Value(false)},
      {"TRUE", Value("TRUE")},
      {"Yes", Value("Yes")},
      // rule 3
      {"8080", Value(8080)},
      {"-12", Value(-12)},
      {"+7", Value(7)},
      {"007", Value(7)},
      {"1.5", Value(1.5)},
      {"-2e3", Value(-2000.0)},
      {"99999999999999999999", Value(1e20)},  // too big for int64: a float
      {"30s", Value(nanoseconds(30s))},
      {"1m30s", Value(nanoseconds(90s))},
      {"-1.5h", Value(-nanoseconds(90min))},
      {"localhost", Value("localhost")},
      {"nan", Value("nan")},
      {"inf", Value("inf")},
      {"0x10", Value("0x10")},
      {" 5", Value(" 5")},
      // rule 4
      {"api, web", Value(List{"api", "web"})},
      {"1,2,3", Value(List{1, 2, 3})},
      {"1, 2.5", Value(List{1.0, 2.5})},
      {"1,,2", Value(List{1, 2})},
      {"a,,b", Value(List{"a", "", "b"})},
      {"1,x", Value(List{"1", "x"})},
      {",", Value(List{})},
  };
  for (const auto& c : cases) {
    // Value(7) matches ConvertEnvValue("007") because equality does not compare the source text
    // the conversion keeps.
    EXPECT_EQ(ConvertEnvValue(c.text), c.want) << "text: \"" << c.text << "\"";
  }
}

TEST(ConvertEnvValueTest, TypedValuesReadBackAsTheirText) {
  // A password or version that looks like a number must not change when read as text.
  const std::vector<std::string> texts = {"007", "1.50", "1", "no", "90s", "+7", "1e3"};
  // ToString gives back the kept source text, so "1.50" and "+7" return unchanged even though they
  // were typed as numbers.
  for (const auto& t : texts) EXPECT_EQ(ToString(ConvertEnvValue(t)), t) << t;
  EXPECT_EQ(ToInt64(ConvertEnvValue("007")), 7);
  EXPECT_EQ(ToDuration(ConvertEnvValue("90s")), nanoseconds(90s));
  // List elements keep their own source text as well, so "01" comes back as "01", not "1".
  EXPECT_EQ(ToStringSlice(ConvertEnvValue("01, 2")), (std::vector<std::string>{"01", "2"}));
}

TEST(ConversionTest, ToInt) {
  // "20.0" converts because its fraction is zero, but "20.5" gives 0, while the float 3.9
  // truncates to 3. "010" is decimal 10, not octal.
  const std::vector<std::pair<Value, int64_t>> cases = {
      {Value(42), 42},
      {Value("20"), 20},
      {Value(" -3 "), -3},
      {Value("20.0"), 20},
      {Value("20.5"), 0},
      {Value("0x1f"), 31},
      {Value("0b101"), 5},
      {Value("0o17"), 15},
      {Value("010"), 10},
      {Value("abc"), 0},
      {Value(true), 1},
      {Value(false), 0},
      {Value(3.9), 3},
      {Value(-3.9), -3},
      {Value(1e300), 0},
      {Value(nanoseconds(2s)), 2000000000},
      {Value(List{1, 2}), 0},
      {Value(Map{{"a", 1}}), 0},
      {Value(), 0},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(ToInt64(v), want) << v;
  // Values beyond an int give 0, not a wrapped-around number.
  EXPECT_EQ(ToInt(Value(int64_t{4294967297})), 0);
  EXPECT_EQ(ToInt64(Value(int64_t{4294967297})), 4294967297);
  EXPECT_EQ(ToInt(Value("65536")), 65536);
  // 9223372036854775808 is one past the int64 maximum, so it gives 0, while its negation is
  // exactly INT64_MIN and fits.
  EXPECT_EQ(ToInt64(Value("9223372036854775808")), 0);
  EXPECT_EQ(ToInt64(Value("-9223372036854775808")), INT64_MIN);
}

TEST(ConversionTest, ToFloat64) {
  EXPECT_EQ(ToFloat64(Value(1.5)), 1.5);
  EXPECT_EQ(ToFloat64(Value(2)), 2.0);
  EXPECT_EQ(ToFloat64(Value("2.25")), 2.25);
  EXPECT_EQ(ToFloat64(Value("1e3")), 1000.0);
  EXPECT_EQ(ToFloat64(Value(true)), 1.0);
  EXPECT_EQ(ToFloat64(Value("fast")), 0.0);
  EXPECT_EQ(ToFloat64(Value(List{1.5})), 0.0);
}

TEST(ConversionTest, ToBool) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) EXPECT_TRUE(ToBool(Value(t))) << t;
  // Only the listed spellings are true. "yes", which ConvertEnvValue accepts, and mixed-case
  // "tRuE" are false here.
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False", "yes", "tRuE", "on", ""})
    EXPECT_FALSE(ToBool(Value(f))) << f;
  EXPECT_TRUE(ToBool(Value(true)));
  EXPECT_TRUE(ToBool(Value(2)));
  EXPECT_FALSE(ToBool(Value(0)));
  EXPECT_TRUE(ToBool(Value(0.5)));
  EXPECT_FALSE(ToBool(Value(List{true})));
  EXPECT_FALSE(ToBool(Value()));
}

TEST(ConversionTest, ToDuration) {
  // A bare number, as text or int, counts nanoseconds, and the float 2.9 truncates to 2ns. "30 s"
  // is not duration text because of the space.
  const std::vector<std::pair<Value, nanoseconds>> cases = {
      {Value("30s"), 30s},
      {Value("1m30s"), 90s},
      {Value("500ms"), 500ms},
      {Value("1500"), 1500ns},  // a bare number counts nanoseconds
      {Value(1500000000), 1500ms},
      {Value(2.9), 2ns},
      {Value(nanoseconds(5min)), 5min},
      {Value("soon"), 0ns},
      {Value("30 s"), 0ns},
      {Value(true), 0ns},
      {Value(List{"1s"}), 0ns},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(ToDuration(v), want) << v;
}

TEST(ConversionTest, ToStringSliceAndToString) {
  using Strings = std::vector<std::string>;
  // Runs of blanks and tabs form one separator, and edge blanks yield no empty words.
  EXPECT_EQ(ToStringSlice(Value("a b\t c ")), (Strings{"a", "b", "c"}));
  EXPECT_EQ(ToStringSlice(Value("a,b")), (Strings{"a,b"}));  // commas are not separators here
  EXPECT_EQ(ToStringSlice(Value(List{1, 2})), (Strings{"1", "2"}));
  EXPECT_EQ(ToStringSlice(Value(List{"x", 1.5, true})), (Strings{"x", "1.5", "true"}));
  EXPECT_EQ(ToStringSlice(Value(8080)), (Strings{"8080"}));
  EXPECT_EQ(ToStringSlice(Value(Map{{"a", 1}})), Strings{});
  // An empty string gives no words, not one empty word.
  EXPECT_EQ(ToStringSlice(Value("")), Strings{});

  EXPECT_EQ(ToString(Value(8080)), "8080");
  EXPECT_EQ(ToString(Value(1.5)), "1.5");
  EXPECT_EQ(ToString(Value(false)), "false");
  EXPECT_EQ(ToString(Value(nanoseconds(90s))), "1m30s");
  EXPECT_EQ(ToString(Value(List{"a", 1, true})), "[a 1 true]");
  // "b" is inserted first yet prints after "a", because keys come out sorted.
  EXPECT_EQ(ToString(Value(Map{{"b", "x"}, {"a", 1}})), "map[a:1 b:x]");
}

TEST(TreeTest, SetPathReplacesLeavesThatStandInTheWay) {
  Map m;
  SetPath(m, {"redis", "pool"}, Value("x"));
  SetPath(m, {"redis", "pool", "size"}, Value(20));  // "pool" was a leaf: becomes a level
  EXPECT_EQ(m, (Map{{"redis", Map{{"pool", Map{{"size", 20}}}}}}));
  // A one-level path replaces the whole "redis" subtree with a leaf.
  SetPath(m, {"redis"}, Value(1));
  EXPECT_EQ(m, (Map{{"redis", 1}}));
}

TEST(TreeTest, MergeMapValuesMergesMapsAndReplacesTheRest) {
  Map dst{{"db", Map{{"host", "a"}, {"port", 1}}}, {"list", List{1, 2}}, {"x", Map{{"y", 1}}}};
  Map src{{"db", Map{{"port", 2}, {"user", "u"}}}, {"list", List{3}}, {"x", "flat"}};
  mergeMapValues(dst, src);
  // Only map-with-map merges. "list" becomes [3] rather than [1 2 3], "x" loses its map to "flat",
  // and "db" keeps "host".
  EXPECT_EQ(dst, (Map{{"db", Map{{"host", "a"}, {"port", 2}, {"user", "u"}}}, {"list", List{3}}, {"x", "flat"}}));
}

TEST(TreeTest, LowerKeysReachesListsOfMaps) {
  Value v(Map{{"Outer", List{Map{{"Inner", 1}}}}});
  // The key inside the list element is lowered too, so LowerKeys descends through lists.
  EXPECT_EQ(LowerKeys(v), Value(Map{{"outer", List{Map{{"inner", 1}}}}}));
}

}  // namespace
}  // namespace common::config
