#include "common/http/clientip.hpp"

#include <gtest/gtest.h>

namespace http {
namespace {

TEST(TrustedProxies, ParsesAddressesAndNetworksAndRefusesTheRest) {
  auto ok = TrustedProxies::Parse({"10.0.0.0/8", " 192.0.2.7 ", "::1", "fd00::/8"});
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  for (const char* in : {"10.1.2.3", "192.0.2.7", "::1", "fd12::5", "::ffff:10.9.9.9"}) EXPECT_TRUE(ok->Contains(in)) << in;
  for (const char* in : {"11.0.0.1", "192.0.2.8", "::2", "fe80::1", "", "not-an-ip"}) EXPECT_FALSE(ok->Contains(in)) << in;
  EXPECT_TRUE(TrustedProxies::Parse({}).value().Empty());

  for (const char* bad : {"10.0.0.0/33", "example.com", "10.0.0", "", "fd00::/129"}) {
    auto r = TrustedProxies::Parse({bad});
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_NE(r.error().message().find("invalid trusted proxy"), std::string::npos);
  }
}

TEST(TrustedProxies, ClientIsTheFirstUntrustedHopFromTheRight) {
  auto proxies = TrustedProxies::Parse({"10.0.0.0/8"}).value();
  struct Case {
    const char* peer;
    std::vector<std::string_view> xff;
    const char* want;
  } cases[] = {
      // an untrusted peer's header is ignored, whatever it says
      {"203.0.113.5", {"198.51.100.1"}, "203.0.113.5"},
      {"10.0.0.2", {}, "10.0.0.2"},
      {"10.0.0.2", {"198.51.100.1"}, "198.51.100.1"},
      // a client that forges a left part does not get to choose
      {"10.0.0.2", {"1.2.3.4, 198.51.100.1"}, "198.51.100.1"},
      {"10.0.0.2", {"1.2.3.4, 198.51.100.1, 10.0.0.9"}, "198.51.100.1"},
      // several header lines read as one list
      {"10.0.0.2", {"1.2.3.4", "198.51.100.1 , 10.0.0.9"}, "198.51.100.1"},
      // only trusted hops: the leftmost
      {"10.0.0.2", {"10.0.0.7, 10.0.0.9"}, "10.0.0.7"},
      // garbage ends the walk at the last address that could be believed
      {"10.0.0.2", {"198.51.100.1, junk"}, "10.0.0.2"},
      {"10.0.0.2", {"junk, 10.0.0.9"}, "10.0.0.9"},
      {"10.0.0.2", {"2001:db8::1"}, "2001:db8::1"},
  };
  for (const auto& c : cases) EXPECT_EQ(proxies.ClientIP(c.peer, c.xff), c.want) << c.peer << " " << c.xff.size();
  EXPECT_EQ(TrustedProxies().ClientIP("10.0.0.2", {"198.51.100.1"}), "10.0.0.2");
}

}  // namespace
}  // namespace http
