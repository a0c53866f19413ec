/*
 * Checks the resolver's two paths and its waiting rules through a test hook that replaces the name
 * service. Numeric hosts must never reach the hook, real names go through getaddrinfo, and a hook
 * that sleeps shows that a cancelled or timed-out caller leaves early while a caller with no limit
 * still gets its answer.
 */
#include "common/resolve/resolve.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

struct HookGuard {
  // The destructor restores getaddrinfo, so an ASSERT that ends a test early does not leave the
  // hook installed for later tests.
  explicit HookGuard(resolve::LookupFunc f) { resolve::SetLookupForTesting(std::move(f)); }
  ~HookGuard() { resolve::SetLookupForTesting(nullptr); }
};

TEST(Resolve, NumericAddressesNeverReachTheNameService) {
  std::atomic<int> calls{0};
  // Fails and counts every call, so a numeric host that reached the name service would show up in
  // calls.
  HookGuard hook([&](const std::string& h, const std::string&) -> errors::Result<std::vector<resolve::Endpoint>> {
    ++calls;
    return errors::Fail(errors::Errorf("lookup {}: refused by the test", h));
  });
  for (auto [host, family] : {std::pair{"127.0.0.1", AF_INET}, {"::1", AF_INET6}}) {
    auto r = resolve::Lookup(ctx::Context::Background(), host, "5432");
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].Text, host);
    EXPECT_EQ((*r)[0].Addr.ss_family, family);
  }
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(resolve::IsNumeric("10.1.2.3"));
  EXPECT_FALSE(resolve::IsNumeric("db.internal"));
  EXPECT_FALSE(resolve::IsNumeric("[::1]"));
}

TEST(Resolve, NamesGoThroughTheNameService) {
  auto r = resolve::Lookup(ctx::Context::Background(), "localhost", "6379");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_FALSE(r->empty());
  EXPECT_TRUE((*r)[0].Text == "127.0.0.1" || (*r)[0].Text == "::1") << (*r)[0].Text;

  auto bad = resolve::Lookup(ctx::Context::Background(), "no-such-host.invalid", "1");
  ASSERT_FALSE(bad);
  // The ".invalid" domain is reserved and never resolves; rfind at 0 checks only that the message
  // starts with "lookup HOST: ".
  EXPECT_EQ(bad.error().message().rfind("lookup no-such-host.invalid: ", 0), 0u) << bad.error().message();
}

// A slow name service: a caller whose context ends stops waiting at once, another caller
// of the same moment gets its answer, and the deadline of a third is kept.
TEST(Resolve, ACallerLeavesASlowLookupOnItsOwn) {
  // Each lookup takes 600ms and then answers through the numeric path, whatever name was asked.
  HookGuard hook([](const std::string&, const std::string& port) {
    std::this_thread::sleep_for(600ms);
    return resolve::SystemLookup("127.0.0.1", port);
  });
  auto [leaving, cancel] = ctx::WithCancel(ctx::Context::Background());
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  errors::Result<std::vector<resolve::Endpoint>> patient = errors::Fail(errors::New("not run"));
  std::thread other([&] { patient = resolve::Lookup(ctx::Context::Background(), "slow.test", "80"); });

  auto started = std::chrono::steady_clock::now();
  auto left = resolve::Lookup(leaving, "slow.test", "80");
  auto waited = std::chrono::steady_clock::now() - started;
  canceller.join();
  ASSERT_FALSE(left);
  EXPECT_EQ(left.error(), ctx::ErrCanceled);
  // Cancellation comes at 100ms; staying under 500ms shows the caller did not sit out the 600ms
  // lookup.
  EXPECT_LT(waited, 500ms);

  // The executor threads may still be busy with the other two lookups; either way the 50ms
  // deadline ends this wait first.
  auto timed = resolve::Lookup(ctx::Context::Background(), "slow.test", "80", std::chrono::steady_clock::now() + 50ms);
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error().message(), "lookup slow.test: i/o timeout");

  other.join();
  ASSERT_TRUE(patient) << patient.error().message();
  EXPECT_EQ((*patient)[0].Text, "127.0.0.1");
}

}  // namespace
