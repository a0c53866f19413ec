// WaitForRedis against the live Redis (TEST_REDIS_ADDR, TEST_REDIS_PASSWORD).
#include "common/messaging/redis.hpp"
#include "common/messaging/wait.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

using namespace std::chrono_literals;

// Binds a loopback socket to port 0 so the kernel picks a free port, reads the port back, then
// closes the socket without listening. The result is an address where a dial is expected to fail.
std::string closedPortAddress() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

// A 500ms overall budget with 200ms attempts and 50–100ms pauses: a case that keeps failing ends
// after at least 500ms and well inside the 2s bound.
utils::RetryOptions smallBudget() {
  utils::RetryOptions o;
  o.MaxElapsed = 500ms;
  o.AttemptTimeout = 200ms;
  o.InitialDelay = 50ms;
  o.MaxDelay = 100ms;
  return o;
}

class WaitForRedisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* addr = std::getenv("TEST_REDIS_ADDR");
    const char* pass = std::getenv("TEST_REDIS_PASSWORD");
    // Each test is skipped, not failed, when the environment does not name a live server.
    if (addr == nullptr || pass == nullptr) GTEST_SKIP() << "TEST_REDIS_ADDR / TEST_REDIS_PASSWORD not set";
    config_.Address = addr;
    config_.Password = pass;
    config_.DialTimeout = 2s;
    config_.ReadTimeout = 2s;
    config_.WriteTimeout = 2s;
  }

  // Clients connected to the server, as the server counts them.
  int64_t connectedClients(messaging::Client& c) {
    // Reads the server's own client count from INFO clients, or -1 when the command fails or the
    // field is missing.
    auto r = c.Do(ctx::Context::Background(), {"INFO", "clients"});
    if (!r) return -1;
    auto pos = r->str.find("connected_clients:");
    if (pos == std::string::npos) return -1;
    // 18 is the length of "connected_clients:"; stoll parses the digits and stops at the line
    // break after them.
    return std::stoll(r->str.substr(pos + 18));
  }

  messaging::RedisConfig config_;
};

TEST_F(WaitForRedisTest, LiveRedisAnswersAtOnceAndNothingStaysOpen) {
  // A separate connection that stays open through the probe, so it is counted both before and
  // after.
  auto watcher = messaging::NewClient(ctx::Context::Background(), config_);
  ASSERT_TRUE(watcher) << watcher.error().message();
  auto before = connectedClients(**watcher);
  auto start = std::chrono::steady_clock::now();
  auto st = messaging::WaitForRedis(ctx::Context::Background(), config_);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // The server notices the probe's close asynchronously.
  auto after = connectedClients(**watcher);
  // Polls up to 50 times at 20ms intervals, about one second, until the count returns to its
  // starting value.
  for (int i = 0; i < 50 && after != before; ++i) {
    ctx::Context::Background().Wait(20ms);
    after = connectedClients(**watcher);
  }
  EXPECT_EQ(after, before);
}

TEST_F(WaitForRedisTest, UnreachableOrRefusingRedisFailsWithinTheBudget) {
  struct Case {
    const char* name;
    bool closedPort;
    std::string password;
    std::string lastError;
  };
  // Each case names the start of the last attempt's error: a dial error for the closed port,
  // WRONGPASS for the wrong password.
  const Case cases[] = {
      {"closed port", true, config_.Password, "failed to connect: failed to connect to Redis: dial tcp 127.0.0.1:"},
      {"wrong password", false, "not-" + config_.Password, "failed to connect: failed to connect to Redis: WRONGPASS"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto cfg = config_;
    if (tc.closedPort) cfg.Address = closedPortAddress();
    cfg.Password = tc.password;
    auto start = std::chrono::steady_clock::now();
    auto st = messaging::WaitForRedis(ctx::Context::Background(), cfg, smallBudget());
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(st);
    const auto& text = st.error().message();
    EXPECT_EQ(text.rfind("Redis not available after ", 0), 0u) << text;
    EXPECT_NE(text.find("(last error: " + tc.lastError), std::string::npos) << text;
    // The wrong password "not-<password>" contains the real one, so this check also catches the
    // wrong password being echoed.
    EXPECT_EQ(text.find(config_.Password), std::string::npos) << "password leaked: " << text;
    // Neither failure carries a CertificateError, so attempts go on until the 500ms budget is
    // spent.
    EXPECT_GE(took, 500ms);
    EXPECT_LT(took, 2s);
  }
}

}  // namespace
