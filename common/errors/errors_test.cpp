/*
 * Tests the core error values: wrapping keeps the inner text and lets Is find the inner value,
 * every Error argument to Errorf is kept as a cause, and As finds a typed record below a wrapper.
 * The module-level sentinel made once with New is the value compared by identity.
 */
#include "common/errors/errors.hpp"

#include <gtest/gtest.h>

namespace {

const errors::Error ErrSentinel = errors::New("sentinel");

struct Record {
  int code;
};

TEST(Errors, WrapKeepsTextAndIdentity) {
  auto wrapped = errors::Errorf("failed to update server: {}", ErrSentinel);
  EXPECT_EQ(wrapped.message(), "failed to update server: sentinel");
  EXPECT_TRUE(errors::Is(wrapped, ErrSentinel));
  auto outer = errors::Wrap("outer", wrapped);
  EXPECT_EQ(outer.message(), "outer: failed to update server: sentinel");
  EXPECT_TRUE(errors::Is(outer, ErrSentinel));
  // Same text is not the same value.
  EXPECT_FALSE(errors::Is(errors::New("sentinel"), ErrSentinel));
}

TEST(Errors, TwoCausesBothFound) {
  auto a = errors::New("a");
  auto b = errors::New("b");
  auto both = errors::Errorf("{}; {}", a, b);
  EXPECT_EQ(both.message(), "a; b");
  EXPECT_TRUE(errors::Is(both, a));
  EXPECT_TRUE(errors::Is(both, b));
}

TEST(Errors, AsFindsFirstRecordInChain) {
  auto rec = errors::Make(Record{7}, "record seven");
  auto outer = errors::Errorf("ctx: {}", rec);
  const Record* r = errors::As<Record>(outer);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->code, 7);
  // As matches on the exact stored type, so asking for int finds nothing.
  EXPECT_EQ(errors::As<int>(outer), nullptr);
}

}  // namespace
