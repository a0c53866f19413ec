/*
 * Table-driven tests of the text helpers: duration formatting and parsing, string quoting, float
 * formatting, form query encoding, RFC 3339 times, strict integer parsing and padded standard
 * base64. Each test feeds fixed inputs and compares the result with an expected string or
 * optional, so the expected values pin down the exact output format that callers depend on.
 */
#include "common/text/text.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using namespace std::chrono_literals;

namespace {

// The cases expect hours and minutes once a value reaches a minute, and below that the largest
// unit that keeps a nonzero integer part: 500ms stays "500ms" but 1500ms becomes "1.5s". The int64
// minimum case checks that a negative extreme is printed without overflowing when its sign is
// taken off.
TEST(Text, FormatDuration) {
  struct Case {
    text::Duration d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1h, "1h0m0s"},
      {3min + 2100us, "3m0.0021s"},
      {1500ms, "1.5s"},
      {500ms, "500ms"},
      {1500ns, "1.5µs"},
      {7ns, "7ns"},
      {-2s, "-2s"},
      {180s + 2100us, "3m0.0021s"},
      {90min, "1h30m0s"},
      {text::Duration(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::FormatDuration(c.d), c.want);
}

// A bare "0" is the only number accepted without a unit, so "10" is refused. A fraction scales by
// its unit, so "1.5h" equals 90 minutes.
TEST(Text, ParseDuration) {
  EXPECT_EQ(text::ParseDuration("30s"), text::Duration(30s));
  EXPECT_EQ(text::ParseDuration("1m30s"), text::Duration(90s));
  EXPECT_EQ(text::ParseDuration("500ms"), text::Duration(500ms));
  EXPECT_EQ(text::ParseDuration("1.5h"), text::Duration(90min));
  EXPECT_EQ(text::ParseDuration("-2s"), text::Duration(-2s));
  EXPECT_EQ(text::ParseDuration("0"), text::Duration(0));
  EXPECT_FALSE(text::ParseDuration("10").has_value());
  EXPECT_FALSE(text::ParseDuration("abc").has_value());
  EXPECT_FALSE(text::ParseDuration("").has_value());
  EXPECT_FALSE(text::ParseDuration("5x").has_value());
}

// Quote is expected to backslash-escape quote, backslash, newline and tab, and to write \x escapes
// for a NUL byte and for a byte that is not valid UTF-8. Valid multibyte UTF-8 passes through
// unchanged.
TEST(Text, Quote) {
  EXPECT_EQ(text::Quote("warning"), "\"warning\"");
  EXPECT_EQ(text::Quote("a\"b\\c\n\t"), "\"a\\\"b\\\\c\\n\\t\"");
  // The explicit length of 1 is needed because a plain "\0" literal would be read as an empty
  // string.
  EXPECT_EQ(text::Quote(std::string_view("\0", 1)), "\"\\x00\"");
  EXPECT_EQ(text::Quote("héllo"), "\"héllo\"");
  EXPECT_EQ(text::Quote("\xff"), "\"\\xff\"");
}

// The expected outputs use the shortest digits that read back to the same value. Values from 1e-6
// up to 1e20 are written plainly, and values outside that range use an exponent with no zero
// padding (1e21, 1e-7).
TEST(Text, FormatFloat) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {1.5, "1.5"}, {100, "100"}, {0.1, "0.1"}, {1e21, "1e+21"}, {1e20, "100000000000000000000"},
      {1e-7, "1e-7"}, {1e-6, "0.000001"}, {-2.25, "-2.25"}, {123456789.125, "123456789.125"},
      {0, "0"}, {3, "3"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::FormatFloat(c.v), c.want) << c.v;
}

TEST(Text, FormQuery) {
  // A multimap is ordered by key, so "limit" comes before "search". The space becomes '+', and '&'
  // inside a value is percent-escaped so that it cannot split a pair.
  std::multimap<std::string, std::string> q{{"search", "a b&c"}, {"limit", "10"}};
  EXPECT_EQ(text::FormQuery(q), "limit=10&search=a+b%26c");
}

}  // namespace

namespace {

TEST(Text, RFC3339RoundTrip) {
  // The zero Time formats as midnight UTC in year 1.
  EXPECT_EQ(text::FormatRFC3339(text::Time{}), "0001-01-01T00:00:00Z");
  auto t = text::ParseRFC3339("2024-03-05T10:20:30.123400Z");
  ASSERT_TRUE(t);
  // Trailing zeros of the fraction are dropped on output.
  EXPECT_EQ(text::FormatRFC3339(*t), "2024-03-05T10:20:30.1234Z");
  auto off = text::ParseRFC3339("2024-03-05T12:20:30+02:00");
  ASSERT_TRUE(off);
  // The offset is folded into UTC: 12:20:30 at +02:00 is 10:20:30Z.
  EXPECT_EQ(text::FormatRFC3339(*off), "2024-03-05T10:20:30Z");
  EXPECT_TRUE(text::ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
  EXPECT_FALSE(text::ParseRFC3339("2024-13-05T10:20:30Z"));
  EXPECT_FALSE(text::ParseRFC3339("yesterday"));
}

// At most one leading sign is accepted, followed by decimal digits only. Leading zeros are
// allowed. Whitespace, hex prefixes and decimal points are refused, and a value one past either
// int64 bound gives nullopt rather than wrapping around.
TEST(Text, ParseInt) {
  struct Case {
    std::string_view in;
    std::optional<int64_t> want;
  } cases[] = {
      {"0", 0},
      {"007", 7},
      {"+5", 5},
      {"-12", -12},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-5", std::nullopt},
      {"++5", std::nullopt},
      {"--5", std::nullopt},
      {"-+5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"5x", std::nullopt},
      {"0x10", std::nullopt},
      {"1.0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(text::ParseInt(c.in), c.want) << c.in;
}

TEST(Base64, StandardAlphabetWithPadding) {
  struct Case {
    std::string in, out;
  };
  // Each pair is checked in both directions, and input lengths 0 to 4 cover both padding forms.
  for (const auto& c : std::vector<Case>{{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
                                         {"foob", "Zm9vYg=="}, {"\xfb\xff", "+/8="}}) {
    EXPECT_EQ(text::EncodeBase64(c.in), c.out);
    auto back = text::DecodeBase64(c.out);
    ASSERT_TRUE(back) << c.out;
    EXPECT_EQ(*back, c.in);
  }
  // Line breaks inside the encoded text are skipped by the decoder.
  EXPECT_EQ(*text::DecodeBase64("Zm9v\r\nYg=="), "foob");
  // The refused inputs cover missing or partial padding, URL-safe alphabet characters, data after
  // padding, and padding in the middle or at the front. Each refusal's message starts with the
  // byte-offset prefix.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v-_8=", "Zg==Zg==", "Zm=v", "=Zm9"}) {
    auto r = text::DecodeBase64(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_THAT(r.error().message(), ::testing::StartsWith("illegal base64 data at input byte "));
  }
}

TEST(Base64, ByteColumnCases) {
  struct Case {
    std::string raw, encoded;
  };
  // The explicit length is needed because the raw bytes contain a zero byte.
  for (const Case& c : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"},
                        Case{"foob", "Zm9vYg=="}, Case{std::string("\xff\x00\xfe", 3), "/wD+"}}) {
    EXPECT_EQ(text::EncodeBase64(c.raw), c.encoded);
    auto d = text::DecodeBase64(c.encoded);
    ASSERT_TRUE(d) << c.encoded;
    EXPECT_EQ(*d, c.raw);
  }
  // Only the refusal is checked here, not the message; "Zm9*" holds a character outside the
  // alphabet.
  for (std::string_view bad : {"Zg=", "Z===", "Zg==Zg==", "Zm9*", "=Zm9"}) {
    EXPECT_FALSE(text::DecodeBase64(bad)) << bad;
  }
}

}  // namespace
