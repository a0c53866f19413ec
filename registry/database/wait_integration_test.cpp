// WaitForPostgres and ConnectWhenReady against the live PostgreSQL (TEST_PG_*).
#include "registry/database/wait.hpp"

#include "registry/database/pool.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

using namespace std::chrono_literals;

// Finds a loopback port that nothing listens on. Binding to port 0 makes the kernel choose a free
// ephemeral port, getsockname reads which port it chose, and closing the socket frees it again, so
// connection attempts to it are refused instead of answered.
int closedPort() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// Builds the connection settings from the four TEST_PG_* variables. If any one is missing, every
// test in this fixture is skipped instead of failing. The tests connect to the "postgres"
// database, which a default server has, and turn TLS off.
class WaitForPostgresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* host = std::getenv("TEST_PG_HOST");
    const char* port = std::getenv("TEST_PG_PORT");
    const char* user = std::getenv("TEST_PG_USER");
    const char* pass = std::getenv("TEST_PG_PASSWORD");
    if (!host || !port || !user || !pass) GTEST_SKIP() << "TEST_PG_* not set";
    config_.Host = host;
    config_.Port = std::stoi(port);
    config_.User = user;
    config_.Password = pass;
    config_.Name = "postgres";
    config_.Params["sslmode"] = "disable";
  }
  database::Config config_;
};

TEST_F(WaitForPostgresTest, LivePostgresAnswersAtOnce) {
  auto start = std::chrono::steady_clock::now();
  auto st = database::WaitForPostgres(ctx::Context::Background(), config_);
  ASSERT_TRUE(st) << st.error().message();
  // A reachable server answers on the first attempt, so no backoff delay should be spent; two
  // seconds leaves room for a slow connect.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// The wait's session is the one the caller goes on with: its first statement opens none.
TEST_F(WaitForPostgresTest, TheConnectionThatAnsweredIsHandedOverOpen) {
  auto conn = database::ConnectWhenReady(ctx::Context::Background(), config_);
  ASSERT_TRUE(conn) << conn.error().message();
  auto pool = (*conn)->Pool();
  ASSERT_TRUE(pool);
  // A total of 1 right after the handover shows that the pool already holds the wait's session.
  // The same total after the query shows the query used that session instead of opening a second
  // one.
  EXPECT_EQ(pool->Stat().Total, 1);
  auto row = pool->QueryRow(ctx::Context::Background(), "SELECT 1");
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(pool->Stat().Total, 1);
  EXPECT_TRUE((*conn)->Close());
}

// Every attempt is refused, so the wait has to run until its budget ends and then report the last
// error.
TEST_F(WaitForPostgresTest, ClosedPortFailsWithinTheBudget) {
  auto cfg = config_;
  cfg.Port = closedPort();
  utils::RetryOptions o;
  // The whole wait gets 500 ms and each attempt 200 ms, with delays starting at 50 ms and capped
  // at 100 ms. This allows several refused attempts before the budget runs out.
  o.MaxElapsed = 500ms;
  o.AttemptTimeout = 200ms;
  o.InitialDelay = 50ms;
  o.MaxDelay = 100ms;
  auto start = std::chrono::steady_clock::now();
  auto st = database::WaitForPostgres(ctx::Context::Background(), cfg, o);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st);
  const auto& text = st.error().message();
  EXPECT_EQ(text.rfind("PostgreSQL not available after ", 0), 0u) << text;
  EXPECT_NE(text.find("(last error: failed to connect: "), std::string::npos) << text;
  // The error text must not repeat the password from the connection settings.
  EXPECT_EQ(text.find(config_.Password), std::string::npos) << "password leaked: " << text;
  // The wait uses its whole budget before giving up. The 3 s ceiling allows for the last attempt
  // still running and for scheduling.
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 3s);
}

}  // namespace
