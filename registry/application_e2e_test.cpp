// Starts the real registry binary and checks its command line, start-up failures,
// the start/stop sequence and that no secret reaches its output.
#include "common/json/json.hpp"
#include "common/testsupport/testsupport.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

std::string binary() { return testsupport::BuildPath("registry/registry"); }

// Environment for the child: no MCP_ variables leak in from the test runner.
std::map<std::string, std::string> cleanEnv() {
  // Only PATH and HOME are set, so the child reads its settings from the file given with -config
  // and not from MCP_ variables the runner happens to export.
  std::map<std::string, std::string> env{{"PATH", "/usr/bin:/bin"}, {"HOME", "/tmp"}};
  // The ThreadSanitizer run's settings (report files, suppressions) reach the binary too.
  if (const char* v = std::getenv("TSAN_OPTIONS")) env["TSAN_OPTIONS"] = v;
  return env;
}

// The JSON records of a stream, skipping lines that are not JSON objects.
std::vector<json::Object> records(const std::string& out) {
  std::vector<json::Object> recs;
  // Each output line is parsed on its own; a line that fails to parse or parses to something other
  // than an object is dropped, so plain-text output never fails these helpers.
  for (const auto& line : testsupport::Lines(out)) {
    auto v = json::Parse(line);
    if (v && v->is_object()) recs.push_back(v->as_object());
  }
  return recs;
}

// Waits until the registry on 127.0.0.1:port answers GET /health with 200. The process
// takes over SIGINT and SIGTERM only after it has started its server (until then they end
// it by default, exit 130 or 143), and it logs nothing at that moment: a test that signals
// right after the last start-up record can beat the registration. Once the server has
// answered, the main task has long moved on to waiting for the signal.
bool waitUntilServing(int port, std::chrono::seconds budget = 30s) {
  auto deadline = std::chrono::steady_clock::now() + budget;
  while (std::chrono::steady_clock::now() < deadline) {
    // A fresh socket for each attempt: a failed socket or a refused connect leaves answer empty,
    // and the loop tries again 50 ms later until the budget runs out.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      // HTTP/1.0 lets the server close the connection after the reply, so the recv loop below ends
      // at end of stream instead of waiting on a kept-alive connection.
      std::string req = "GET /health HTTP/1.0\r\n\r\n";
      // MSG_NOSIGNAL keeps a peer that closed early from raising SIGPIPE in the test process; a
      // short send skips reading and counts as a miss.
      if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
        char buf[512];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
      }
    }
    if (fd >= 0) ::close(fd);
    // Either protocol version in the status line is accepted, but only status 200 counts as
    // serving.
    if (answer.starts_with("HTTP/1.0 200") || answer.starts_with("HTTP/1.1 200")) {
      // A short margin after the first 200, before the caller sends its signal.
      std::this_thread::sleep_for(100ms);
      return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// The "msg" values in output order; records without a string "msg" are skipped, so positions here
// need not match those of records().
std::vector<std::string> messages(const std::string& out) {
  std::vector<std::string> msgs;
  for (const auto& r : records(out)) {
    if (auto it = r.find("msg"); it != r.end() && it->value().is_string()) msgs.emplace_back(it->value().as_string());
  }
  return msgs;
}

// The first record whose "msg" equals msg exactly, or nullptr; the pointer points into recs and is
// valid only while that vector lives.
const json::Object* find(const std::vector<json::Object>& recs, std::string_view msg) {
  for (const auto& r : recs) {
    if (auto it = r.find("msg"); it != r.end() && it->value().is_string() && it->value().as_string() == msg) return &r;
  }
  return nullptr;
}

TEST(RegistryCommandLine, HelpExitsZeroUnknownOptionExitsTwo) {
  testsupport::TempDir dir;
  {
    // -h exits 0 and prints the usage on stderr, including the configuration path's default text
    // checked word for word.
    testsupport::Process p({binary(), "-h"}, cleanEnv(), dir.path(), false);
    ASSERT_EQ(p.Wait(30s), 0);
    EXPECT_THAT(p.Stderr(), HasSubstr("Usage of registry:"));
    EXPECT_THAT(p.Stderr(), HasSubstr("Path to configuration file (default \"config/registry.yaml\")"));
  }
  {
    testsupport::Process p({binary(), "-bogus"}, cleanEnv(), dir.path(), false);
    // An undefined flag exits 2 and prints both the error and the usage on stderr.
    ASSERT_EQ(p.Wait(30s), 2);
    EXPECT_THAT(p.Stderr(), HasSubstr("flag provided but not defined: -bogus"));
    EXPECT_THAT(p.Stderr(), HasSubstr("Usage of registry:"));
  }
}

TEST(RegistryStartup, ConfigurationFailuresExitOneWithTheirMessage) {
  // Recognisable passwords in every case, so that the checks at the end can show neither reaches
  // stdout or stderr when validation refuses the file.
  const std::string dbOK = "database: {host: 127.0.0.1, port: 5432, user: registry, password: db-secret-Zq81}\n";
  const std::string redisOK = "redis: {address: 127.0.0.1:6379, password: redis-secret-Xv27}\n";
  struct Case {
    std::string yaml;
    std::string error;
  } cases[] = {
      {dbOK + redisOK, "config validation failed: invalid server port: 0"},
      {"server: {port: 65536}\n" + dbOK + redisOK, "config validation failed: invalid server port: 65536"},
      {"server: {port: 8080}\n" + dbOK + "redis: {address: 127.0.0.1:6379}\n",
       "config validation failed: invalid redis config, address and password required"},
      {"server: {port: 8080}\n" + redisOK + "database: {host: 127.0.0.1, user: registry, password: db-secret-Zq81}\n",
       "config validation failed: invalid config, database address and credentials are required"},
  };
  // Each case gets its own directory and file; the first has no server section, so its port reads
  // as 0.
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    std::string path = dir.Write("registry.yaml", c.yaml);
    testsupport::Process p({binary(), "-config", path}, cleanEnv(), dir.path(), false);
    ASSERT_EQ(p.Wait(30s), 1) << c.yaml;
    auto recs = records(p.Stderr());
    // The error record is JSON on stderr, written by the temporary production logger that Main
    // uses before the configuration is loaded.
    const json::Object* failed = find(recs, "failed to load configuration");
    ASSERT_NE(failed, nullptr) << p.Stderr();
    EXPECT_EQ(failed->at("level").as_string(), "error");
    EXPECT_EQ(failed->at("error").as_string(), c.error);
    EXPECT_THAT(p.Stderr() + p.Stdout(), Not(HasSubstr("db-secret-Zq81")));
    EXPECT_THAT(p.Stderr() + p.Stdout(), Not(HasSubstr("redis-secret-Xv27")));
  }
}

TEST(RegistryStartup, UnparsableFileExitsOneWithTheParserMessage) {
  testsupport::TempDir dir;
  // Malformed YAML: the error must carry the loader's prefix, the file path and a line position.
  std::string path = dir.Write("registry.yaml", "server:\n  port: 8080\n password: [unclosed\n");
  testsupport::Process p({binary(), "-config", path}, cleanEnv(), dir.path(), false);
  ASSERT_EQ(p.Wait(30s), 1);
  auto recs = records(p.Stderr());
  const json::Object* failed = find(recs, "failed to load configuration");
  ASSERT_NE(failed, nullptr) << p.Stderr();
  std::string err(failed->at("error").as_string());
  EXPECT_THAT(err, HasSubstr("failed to load registry configuration: "));
  EXPECT_THAT(err, HasSubstr(path));
  EXPECT_THAT(err, HasSubstr("line"));
}

class RegistryLifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    svc = testsupport::FromEnvironment();
    // Skipped rather than failed without the test services; each test gets a database of its own,
    // which TearDown drops only when it was created.
    if (!svc.havePostgres() || !svc.haveRedis()) GTEST_SKIP() << "needs the test PostgreSQL and Redis";
    db = testsupport::CreateDatabase(svc, "e2e_app");
  }
  void TearDown() override {
    if (!db.empty()) testsupport::DropDatabase(svc, db);
  }

  std::string config(const std::string& environment, int port) const {
    // shutdown_grace bounds the context Main gives to Shutdown; the environment value decides
    // whether the logger runs in debug mode.
    return "environment: " + environment + "\nserver:\n  host: 127.0.0.1\n  port: " + std::to_string(port) +
           "\n  shutdown_grace: 5s\ndatabase:\n  host: " + svc.pgHost + "\n  port: " + std::to_string(svc.pgPort) +
           "\n  user: " + svc.pgUser + "\n  password: \"" + svc.pgPassword + "\"\n  name: " + db +
           "\n  migration: " + testsupport::SourceDir() + "/registry/database/schema\nredis:\n  address: " +
           svc.redisAddr + "\n  password: \"" + svc.redisPassword +
           "\"\nauth:\n  client_secret: client-secret-Kp93\n  issuer: http://127.0.0.1:1/realms/none\n";
  }

  testsupport::Services svc;
  std::string db;
};

TEST_F(RegistryLifecycle, StartsAndStopsCleanlyOnSigtermWithoutLeakingSecrets) {
  // Main treats any environment other than "production" as debug, so the two runs cover both
  // logger modes.
  for (std::string environment : {"production", "development"}) {
    testsupport::TempDir dir;
    int port = testsupport::FreePort();
    std::string path = dir.Write("registry.yaml", config(environment, port));
    testsupport::Process p({binary(), "-config", path}, cleanEnv(), dir.path(), false);
    // The start-up record alone is not enough before signalling; waitUntilServing explains why.
    ASSERT_TRUE(p.WaitForOutput("Registry Application initialized successfully", 60s)) << p.Stdout() << p.Stderr();
    ASSERT_TRUE(waitUntilServing(port)) << p.Stdout() << p.Stderr();
    p.Signal(SIGTERM);
    ASSERT_EQ(p.Wait(30s), 0) << p.Stdout() << p.Stderr();

    std::string out = p.Stdout();
    std::string all = out + p.Stderr();
    for (const std::string& secret : {svc.pgPassword, svc.redisPassword, std::string("client-secret-Kp93")}) {
      EXPECT_THAT(all, Not(HasSubstr(secret))) << environment;
    }
    // Only the production run's stdout is read as JSON records below.
    if (environment != "production") continue;  // the console encoding is checked by the logger's tests

    auto msgs = messages(out);
    // These messages must appear in exactly this relative order; other messages may fall between
    // them because seen keeps only the wanted ones, but a repeated wanted message makes seen
    // longer and fails the check.
    std::vector<std::string> want = {"Initializing database", "Running database migrations",
                                     "Migration completed successfully", "Database components initialized successfully",
                                     "Initializing message bus", "Registry Application initialized successfully",
                                     "Received shutdown signal", "Shutting down registry application",
                                     "Registry application shut down successfully",
                                     "Registry application shutdown completed successfully"};
    std::vector<std::string> seen;
    for (const auto& m : msgs) {
      if (std::find(want.begin(), want.end(), m) != want.end()) seen.push_back(m);
    }
    EXPECT_EQ(seen, want) << out;
    auto recs = records(out);
    const json::Object* sig = find(recs, "Received shutdown signal");
    ASSERT_NE(sig, nullptr);
    // The signal is logged under its name, not its number: SIGTERM is "terminated".
    EXPECT_EQ(sig->at("signal").as_string(), "terminated");
    // The last record on stdout must be the completion message, so nothing is logged after
    // shutdown ends.
    EXPECT_EQ(msgs.back(), "Registry application shutdown completed successfully");
    // A clean run must not log a failed release of the migration lock.
    EXPECT_EQ(find(recs, "Failed to release migration lock: lock was not held"), nullptr);
  }
}

TEST_F(RegistryLifecycle, SecondSignalDuringShutdownIsAbsorbed) {
  testsupport::TempDir dir;
  int port = testsupport::FreePort();
  std::string path = dir.Write("registry.yaml", config("production", port));
  testsupport::Process p({binary(), "-config", path}, cleanEnv(), dir.path(), false);
  ASSERT_TRUE(p.WaitForOutput("Registry Application initialized successfully", 60s)) << p.Stderr();
  ASSERT_TRUE(waitUntilServing(port)) << p.Stdout() << p.Stderr();
  // The first SIGINT starts the shutdown; the signals after it arrive while shutdown runs and must
  // change neither the exit status nor the recorded signal, which stays "interrupt".
  p.Signal(SIGINT);
  p.Signal(SIGINT);
  p.Signal(SIGTERM);
  ASSERT_EQ(p.Wait(30s), 0) << p.Stdout() << p.Stderr();
  auto recs = records(p.Stdout());
  const json::Object* sig = find(recs, "Received shutdown signal");
  ASSERT_NE(sig, nullptr);
  EXPECT_EQ(sig->at("signal").as_string(), "interrupt");
  // Shutdown still runs to completion despite the extra signals.
  EXPECT_EQ(messages(p.Stdout()).back(), "Registry application shutdown completed successfully");
}

}  // namespace
