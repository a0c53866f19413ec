// RFC 3339 times at and past the span that 64-bit nanoseconds since 1970 hold. A date of
// year 1012 in a request body once overflowed the conversion (the fuzzer's find); such
// times are refused now, and the edges of the span still read exactly.
#include "common/text/text.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono;

TEST(RFC3339Range, TimesOutsideTheHeldSpanAreRefusedAndItsEdgesRead) {
  const char* refused[] = {
      "1012-01-02T03:04:05.123Z",       // the fuzzer's input
      "0001-01-01T00:00:01Z",           // just after the zero time, which alone is kept
      "1677-09-21T00:12:43Z",           // the last whole second before the span
      "2262-04-11T23:47:16Z",           // the first whole second after it
      "9999-12-31T23:59:59.999999999Z",
      "2262-04-11T23:47:00-00:01",      // inside as written, outside once the offset applies
  };
  for (const char* s : refused) EXPECT_FALSE(text::ParseRFC3339(s)) << s;

  auto first = text::ParseRFC3339("1677-09-21T00:12:44Z");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->tp.time_since_epoch().count(), -9223372036000000000LL);
  auto last = text::ParseRFC3339("2262-04-11T23:47:15.999999999Z");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->tp.time_since_epoch().count(), 9223372035999999999LL);
  EXPECT_TRUE(text::ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
}

}  // namespace
