// The client against a real Redis: the test Redis over plain TCP (TEST_REDIS_ADDR,
// TEST_REDIS_PASSWORD), and a TLS-only Redis of the test's own that also asks for a client
// certificate. Every test of the client runs over both; what only TLS has (certificate
// checks, the readiness wait giving up on them) has tests of its own at the end.
#include "common/messaging/redis.hpp"
#include "common/messaging/wait.hpp"
#include "common/testsupport/testsupport.hpp"
#include "common/utils/clock.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;
using messaging::Reply;

// Elapsed steady-clock time as fractional seconds, so the tests can compare against bounds such as
// 1.5 or 0.9 seconds.
double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The password the TLS-only server is started with; SetUp and tlsConfig send it, and the
// certificate tests check that no error text ever contains it.
const std::string kTLSPassword = "tls-redis-secret-5e0b";

// The certificates and the TLS-only Redis (client certificates required), made on first
// use and kept for the rest of the test binary.
struct TLSRedis {
  // The certificates are made before the server, because the server is started with paths taken
  // from them.
  testsupport::TestCertificates certs;
  std::unique_ptr<testsupport::RedisServer> server;
  std::string why;  // empty when both are up

  static TLSRedis& Get() {
    // A function-local static initialised by a lambda runs the setup once, on the first Get from
    // any test; the object is made with new and never deleted, so the server stays up for the rest
    // of the binary.
    static TLSRedis* r = [] {
      auto* t = new TLSRedis;
      // If certificate generation fails, server stays null and why says so; every caller must
      // check why before touching server, as SetUp and both TLS tests do.
      if (!t->certs.Make()) {
        t->why = t->certs.Why();
        return t;
      }
      // The trailing true makes this server require a client certificate; the two servers in
      // CertificateChecks leave it out, which is why they accept clients without one.
      t->server = std::make_unique<testsupport::RedisServer>(
          kTLSPassword, testsupport::RedisTLS{t->certs.ServerCert, t->certs.ServerKey, t->certs.CA, true});
      if (!t->server->Start()) t->why = "the TLS Redis did not start";
      return t;
    }();
    return *r;
  }

  // Trusts the test CA and presents the client certificate.
  std::shared_ptr<messaging::TLSConfig> ClientSettings() const {
    // Sets the CA, the client certificate and the key, so this config passes both the server's
    // verification and the client's.
    auto c = std::make_shared<messaging::TLSConfig>();
    c->Enabled = true;
    c->CAFile = certs.CA;
    c->CertFile = certs.ClientCert;
    c->KeyFile = certs.ClientKey;
    return c;
  }
};

// Each test runs once per string in the instantiation below; SetUp treats "tls" as the test's own
// server, and any other value as the server named by the environment.
class RedisClientIntegration : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // A TLS setup failure is reported as a FAIL, while missing environment variables for the plain
    // transport only skip the test.
    if (GetParam() == "tls") {
      auto& tls = TLSRedis::Get();
      if (!tls.why.empty()) FAIL() << tls.why;
      config_.Address = tls.server->Address();
      config_.Password = kTLSPassword;
      config_.TLS = tls.ClientSettings();
    } else {
      const char* addr = std::getenv("TEST_REDIS_ADDR");
      const char* pass = std::getenv("TEST_REDIS_PASSWORD");
      if (addr == nullptr || pass == nullptr) GTEST_SKIP() << "TEST_REDIS_ADDR / TEST_REDIS_PASSWORD not set";
      config_.Address = addr;
      config_.Password = pass;
    }
    // Both transports get the same two-second limits; a test that needs shorter ones changes the
    // ClientOptions returned by options().
    config_.DialTimeout = 2s;
    config_.ReadTimeout = 2s;
    config_.WriteTimeout = 2s;
    // The process id plus the clock's tick count keeps key names apart across runs and parallel
    // test processes that share one server; key() puts every key under this prefix.
    prefix_ = "test:redis:" + std::to_string(::getpid()) + ":" +
              std::to_string(Clock::now().time_since_epoch().count()) + ":";
  }

  void TearDown() override {
    // A test that made no keys, including one skipped in SetUp, has nothing to delete.
    if (keys_.empty()) return;
    // keys_ does not record which database each key came from, so every key is deleted in every
    // database used; DEL ignores keys that are absent, and its result is discarded.
    for (int db : dbs_) {
      auto c = client(db);
      std::vector<std::string> del{"DEL"};
      del.insert(del.end(), keys_.begin(), keys_.end());
      (void)c->Do(ctx::Context::Background(), del);
    }
  }

  // Builds fresh options from config_ for one database; a failed TLS context is recorded as a test
  // failure, and the options are then returned without TLS.
  messaging::ClientOptions options(int db = 0) {
    messaging::ClientOptions o;
    o.Address = config_.Address;
    o.Password = config_.Password;
    o.Database = db;
    o.DialTimeout = config_.DialTimeout;
    o.ReadTimeout = config_.ReadTimeout;
    o.WriteTimeout = config_.WriteTimeout;
    auto tls = messaging::NewTLSContext(config_.TLS);
    EXPECT_TRUE(tls) << tls.error().message();
    if (tls) o.TLS = *tls;
    return o;
  }
  // Every call makes a separate client with its own pool, so tests can look at one database from
  // two clients.
  std::shared_ptr<messaging::Client> client(int db = 0) { return messaging::NewRedisClient(options(db)); }

  // A key of this test, deleted afterwards.
  std::string key(const std::string& name, int db = 0) {
    keys_.push_back(prefix_ + name);
    // Each database is listed once; dbs_ starts with 0, so TearDown always visits database 0.
    if (std::find(dbs_.begin(), dbs_.end(), db) == dbs_.end()) dbs_.push_back(db);
    return keys_.back();
  }

  messaging::RedisConfig config_;
  std::string prefix_;
  std::vector<std::string> keys_;
  std::vector<int> dbs_{0};
};

// Two instances of each test, named with the suffixes plain and tls through the name generator.
INSTANTIATE_TEST_SUITE_P(Transport, RedisClientIntegration, ::testing::Values("plain", "tls"),
                         [](const auto& info) { return info.param; });

// NewClient connects before returning: one connection exists after Ping, and Close brings the
// count back to zero.
TEST_P(RedisClientIntegration, NewClientWithThePasswordPings) {
  auto c = messaging::NewClient(ctx::Context::Background(), config_);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE((*c)->Ping(ctx::Context::Background()));
  EXPECT_EQ((*c)->Stats().TotalConns, 1u);
  EXPECT_TRUE((*c)->Close());
  EXPECT_EQ((*c)->Stats().TotalConns, 0u);
}

TEST_P(RedisClientIntegration, AuthFailuresCarryRedisTextButNeverThePassword) {
  struct Case {
    const char* name;
    std::string password;
    std::string want;
  };
  // The wrong password contains the real one, so the leak check below also catches an error text
  // that echoes the password that was sent.
  const std::string wrong = "wrong-" + config_.Password + "-pw";
  const Case cases[] = {
      {"wrong password", wrong, "failed to connect to Redis: WRONGPASS"},
      {"no password", "", "failed to connect to Redis: NOAUTH"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto cfg = config_;
    cfg.Password = tc.password;
    auto c = messaging::NewClient(ctx::Context::Background(), cfg);
    ASSERT_FALSE(c);
    const auto& text = c.error().message();
    // rfind with position 0 is a starts-with test: the text must begin with the expected prefix.
    EXPECT_EQ(text.rfind(tc.want, 0), 0u) << text;
    EXPECT_NE(errors::As<messaging::ServerError>(c.error()), nullptr);
    EXPECT_EQ(text.find(config_.Password), std::string::npos) << "password leaked: " << text;
  }
}

TEST_P(RedisClientIntegration, SelectsTheConfiguredDatabase) {
  // The key is registered under database 3, so TearDown deletes it there as well.
  auto k = key("db", 3);
  auto db3 = client(3);
  ASSERT_TRUE(db3->Do(ctx::Context::Background(), {"SET", k, "three"}));
  auto got3 = db3->Do(ctx::Context::Background(), {"GET", k});
  ASSERT_TRUE(got3);
  EXPECT_EQ(*got3, Reply::String("three"));
  // A client on database 0 gets nil for the same key, which shows that SELECT took effect on the
  // database-3 client.
  auto got0 = client(0)->Do(ctx::Context::Background(), {"GET", k});
  ASSERT_TRUE(got0);
  EXPECT_TRUE(got0->IsNil());
}

TEST_P(RedisClientIntegration, CommandsAndReplyKinds) {
  auto c = client();
  auto bg = ctx::Context::Background();
  auto k = key("kinds");
  auto list = key("list");
  // Arguments are binary-safe and never re-parsed: CR LF, NUL and blanks stay inside one value.
  const std::string tricky = "a b\r\n*1\r\n$8\r\nFLUSHALL\r\n\0end"s;
  auto set = c->Do(bg, {"SET", k, tricky});
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ(*set, Reply::Status("OK"));
  auto get = c->Do(bg, {"GET", k});
  ASSERT_TRUE(get);
  EXPECT_EQ(*get, Reply::String(tricky));
  EXPECT_EQ(*c->Do(bg, {"RPUSH", list, "x", "y"}), Reply::Integer(2));
  EXPECT_EQ(*c->Do(bg, {"LRANGE", list, "0", "-1"}), Reply::Array({Reply::String("x"), Reply::String("y")}));
  EXPECT_TRUE(c->Do(bg, {"GET", key("missing")})->IsNil());

  auto wrongType = c->Do(bg, {"INCR", list});
  ASSERT_FALSE(wrongType);
  EXPECT_EQ(wrongType.error().message().rfind("WRONGTYPE", 0), 0u) << wrongType.error().message();
  ASSERT_NE(errors::As<messaging::ServerError>(wrongType.error()), nullptr);
  // An error reply is one reply like any other: the connection returns to the pool.
  EXPECT_EQ(c->Stats().TotalConns, 1u) << "an error reply must not cost the connection";

  // An empty argument list is refused rather than sent to the server.
  auto empty = c->Do(bg, std::vector<std::string>{});
  EXPECT_FALSE(empty);
}

TEST_P(RedisClientIntegration, PipelineReturnsOneReplyPerCommandInOrder) {
  auto c = client();
  auto bg = ctx::Context::Background();
  auto counter = key("counter");
  auto list = key("plist");
  ASSERT_TRUE(c->Do(bg, {"RPUSH", list, "v"}));

  messaging::Pipeline p;
  const int n = 2000;  // more than one socket buffer of commands and replies
  for (int i = 0; i < n; ++i) p.Append({"INCR", counter});
  // INCR on a list gives an error reply in its own slot; the replies around it are unaffected.
  p.Append({"INCR", list});  // fails on its own
  p.Append({"GET", counter});
  auto replies = c->Exec(bg, p);
  ASSERT_TRUE(replies) << replies.error().message();
  ASSERT_EQ(replies->size(), static_cast<size_t>(n + 2));
  // The counter key is new, so the replies to commands 0 to 1999 are 1 to 2000, and the final GET
  // returns "2000" as a bulk string.
  for (int i = 0; i < n; ++i) ASSERT_EQ((*replies)[i], Reply::Integer(i + 1)) << i;
  EXPECT_TRUE((*replies)[n].IsError());
  EXPECT_EQ((*replies)[n + 1], Reply::String(std::to_string(n)));
  auto first = messaging::FirstError(*replies);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->message().rfind("WRONGTYPE", 0), 0u);

  // A pipeline with no commands yields an empty vector, not an error.
  auto none = c->Exec(bg, messaging::Pipeline{});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // A value of many socket buffers (and TLS records) each way, its bytes a pattern so that
  // a lost or repeated chunk shows.
  std::string big(3 << 20, '\0');
  // 3 << 20 bytes is 3 MiB; each byte depends on its index, so a dropped, repeated or shifted
  // chunk breaks the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
  auto k = key("big");
  messaging::Pipeline setGet;
  setGet.Append({"SET", k, big}).Append({"GET", k}).Append({"STRLEN", k});
  auto got = c->Exec(bg, setGet);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0], Reply::Status("OK"));
  // Comparing with == inside EXPECT_TRUE stops gtest from printing both multi-megabyte values on
  // failure.
  EXPECT_TRUE((*got)[1] == Reply::String(big)) << "the value came back changed";
  EXPECT_EQ((*got)[2], Reply::Integer(static_cast<int64_t>(big.size())));
}

TEST_P(RedisClientIntegration, BlockingCommandEndsPromptlyWhenTheContextEnds) {
  auto c = client();
  auto list = key("blocking");
  {
    // The server would block for 10 seconds, and CommandOptions{10s} stretches the client's wait
    // to match, so only the cancellation after 200ms can end the call within 1.5 seconds.
    auto [bctx, cancel] = ctx::WithCancel(ctx::Context::Background());
    std::thread canceller([bctx, cancel] {
      bctx.Wait(200ms);
      cancel();
    });
    auto start = Clock::now();
    auto r = c->Do(bctx, {"BLPOP", list, "10"}, messaging::CommandOptions{10s});
    double took = secondsSince(start);
    canceller.join();
    ASSERT_FALSE(r);
    // The error is ctx::ErrCanceled itself, not a wrapper around it.
    EXPECT_EQ(r.error(), ctx::ErrCanceled);
    EXPECT_LT(took, 1.5);
  }
  {
    auto [dctx, cancel] = ctx::WithTimeout(ctx::Context::Background(), 300ms);
    ctx::ScopedCancel guard(cancel);
    auto start = Clock::now();
    auto r = c->Do(dctx, {"BLPOP", list, "10"}, messaging::CommandOptions{10s});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ctx::ErrDeadlineExceeded);
    EXPECT_LT(secondsSince(start), 1.5);
  }
  // The interrupted connections were dropped; the client goes on with a fresh one.
  auto ok = c->Do(ctx::Context::Background(), {"RPUSH", list, "after"});
  ASSERT_TRUE(ok) << ok.error().message();
  auto pop = c->Do(ctx::Context::Background(), {"BLPOP", list, "1"}, messaging::CommandOptions{1s});
  ASSERT_TRUE(pop) << pop.error().message();
  // BLPOP replies with a two-element array: the list's key, then the popped value.
  EXPECT_EQ(*pop, Reply::Array({Reply::String(list), Reply::String("after")}));
}

TEST_P(RedisClientIntegration, BlockBeyondTheReadTimeoutGetsTheServersNil) {
  // ReadTimeout is 200ms, but the 1-second block option stretches the wait past the server's
  // 1-second BLPOP timeout, so the server's nil arrives; taking at least 0.9 seconds shows that
  // the server, not the client, ended the wait.
  auto o = options();
  o.ReadTimeout = 200ms;
  auto c = messaging::NewRedisClient(o);
  auto start = Clock::now();
  auto r = c->Do(ctx::Context::Background(), {"BLPOP", key("nil"), "1"}, messaging::CommandOptions{1s});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->IsNil());
  EXPECT_GE(secondsSince(start), 0.9);
}

TEST_P(RedisClientIntegration, CloseEndsABlockedCommand) {
  auto c = client();
  errors::Result<Reply> r = Reply::Nil();
  auto start = Clock::now();
  std::thread t([&] { r = c->Do(ctx::Context::Background(), {"BLPOP", key("closing"), "10"}, messaging::CommandOptions{10s}); });
  // The delay lets the worker's BLPOP reach the server and block before Close runs.
  ctx::Context::Background().Wait(200ms);
  ASSERT_TRUE(c->Close());
  t.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), messaging::ErrClientClosed);
  EXPECT_LT(secondsSince(start), 1.5);
  // Close also removes the connection the blocked command was using.
  EXPECT_EQ(c->Stats().TotalConns, 0u);
}

TEST_P(RedisClientIntegration, ThreadsShareTheBoundedPool) {
  auto o = options();
  // Eight threads share at most three connections; the 800 INCRs must all land, and the pool must
  // never grow past PoolSize.
  o.PoolSize = 3;
  auto c = messaging::NewRedisClient(o);
  auto counter = key("shared");
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        if (!c->Do(ctx::Context::Background(), {"INCR", counter})) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(*c->Do(ctx::Context::Background(), {"GET", counter}), Reply::String("800"));
  EXPECT_LE(c->Stats().TotalConns, 3u);
  EXPECT_GE(c->Stats().TotalConns, 1u);
}

TEST_P(RedisClientIntegration, DeadOrExpiredIdleConnectionsAreReplaced) {
  auto bg = ctx::Context::Background();
  // Each server connection has its own CLIENT ID, so a new id means a new connection; -1 marks a
  // failed call, and the > 0 checks catch that case.
  auto id = [&](messaging::Client& c) {
    auto r = c.Do(bg, {"CLIENT", "ID"});
    return r ? r->integer : -1;
  };
  {
    // Killed by the server while idle: the next command runs on a new connection.
    auto c = client();
    auto first = id(*c);
    ASSERT_GT(first, 0);
    // The kill comes from a second client while the first one's connection sits idle; the first
    // client must dial again rather than report the dead connection.
    ASSERT_TRUE(client()->Do(bg, {"CLIENT", "KILL", "ID", std::to_string(first)}));
    // The kill lands asynchronously on our socket; give it a moment.
    bg.Wait(100ms);
    auto second = id(*c);
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);
  }
  {
    auto o = options();
    // After 120ms the 50ms idle timeout has passed, so the next command gets a new connection;
    // TotalConns stays 1 because the expired one was closed, not kept.
    o.IdleTimeout = 50ms;
    auto c = messaging::NewRedisClient(o);
    auto first = id(*c);
    EXPECT_EQ(id(*c), first) << "a fresh idle connection is reused";
    bg.Wait(120ms);
    auto third = id(*c);
    EXPECT_GT(third, 0);
    EXPECT_NE(third, first);
    EXPECT_EQ(c->Stats().TotalConns, 1u);
  }
}

// ---- TLS only ----

messaging::RedisConfig tlsConfig(const std::string& address, const std::string& ca, bool clientCert, bool insecure) {
  // Every server's certificates come from the one shared set, so the client certificate applies to
  // any address passed in.
  const auto& certs = TLSRedis::Get().certs;
  messaging::RedisConfig c;
  c.Address = address;
  c.Password = kTLSPassword;
  // The same two-second limit applies to dialling, reading and writing.
  c.DialTimeout = c.ReadTimeout = c.WriteTimeout = 2s;
  c.TLS = std::make_shared<messaging::TLSConfig>();
  c.TLS->Enabled = true;
  c.TLS->CAFile = ca;
  if (clientCert) {
    c.TLS->CertFile = certs.ClientCert;
    c.TLS->KeyFile = certs.ClientKey;
  }
  c.TLS->InsecureSkipVerify = insecure;
  return c;
}

// NewClient (the readiness wait's probe) for each certificate situation: connected, or an
// error that names the reason and is marked as one that no later attempt cures.
TEST(RedisTLS, CertificateChecks) {
  const auto& tls = TLSRedis::Get();
  ASSERT_TRUE(tls.why.empty()) << tls.why;
  const auto& certs = tls.certs;
  // Neither asks for a client certificate.
  testsupport::RedisServer selfSigned(kTLSPassword,
                                      testsupport::RedisTLS{certs.SelfSignedCert, certs.SelfSignedKey, certs.CA});
  testsupport::RedisServer otherHost(kTLSPassword,
                                     testsupport::RedisTLS{certs.OtherHostCert, certs.OtherHostKey, certs.CA});
  // Both servers are destroyed at the end of this test; only the shared server outlives it.
  ASSERT_TRUE(selfSigned.Start());
  ASSERT_TRUE(otherHost.Start());
  // Dialling "localhost" rather than the IP address makes the client check the certificate's host
  // names instead of its IP addresses, hence "hostname mismatch" against "IP address mismatch"
  // below.
  auto byName = [](const testsupport::RedisServer& s) { return "localhost:" + std::to_string(s.Port()); };

  struct Case {
    const char* name;
    messaging::RedisConfig config;
    std::string want;  // empty: connects
  };
  const Case cases[] = {
      {"trusted CA, by address", tlsConfig(tls.server->Address(), certs.CA, true, false), ""},
      {"trusted CA, by name", tlsConfig(byName(*tls.server), certs.CA, true, false), ""},
      {"unrelated CA", tlsConfig(tls.server->Address(), certs.OtherCA, true, false),
       "tls handshake: certificate verify failed (self-signed certificate in certificate chain)"},
      {"self-signed", tlsConfig(selfSigned.Address(), certs.CA, false, false),
       "tls handshake: certificate verify failed (self-signed certificate)"},
      {"self-signed, verification off", tlsConfig(selfSigned.Address(), "", false, true), ""},
      {"another host's, by address", tlsConfig(otherHost.Address(), certs.CA, false, false),
       "tls handshake: certificate verify failed (IP address mismatch)"},
      {"another host's, by name", tlsConfig(byName(otherHost), certs.CA, false, false),
       "tls handshake: certificate verify failed (hostname mismatch)"},
      {"another host's, verification off", tlsConfig(otherHost.Address(), certs.CA, false, true), ""},
      {"no client certificate", tlsConfig(tls.server->Address(), certs.CA, false, false),
       "tls: tlsv13 alert certificate required"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = messaging::NewClient(ctx::Context::Background(), tc.config);
    if (tc.want.empty()) {
      ASSERT_TRUE(c) << c.error().message();
      EXPECT_TRUE((*c)->Close());
      continue;
    }
    ASSERT_FALSE(c);
    const auto& text = c.error().message();
    // Only the prefix is compared exactly; the rest of the text includes the address, so find
    // checks the reason inside it.
    EXPECT_EQ(text.rfind("failed to connect to Redis: ", 0), 0u) << text;
    EXPECT_NE(text.find(tc.want), std::string::npos) << text;
    // CertificateError is the mark that tells the readiness wait that a retry cannot succeed.
    EXPECT_NE(errors::As<messaging::CertificateError>(c.error()), nullptr) << text;
    EXPECT_EQ(text.find(kTLSPassword), std::string::npos) << "password leaked: " << text;
  }
}

// A certificate failure or an unreadable CA file ends WaitForRedis at its first attempt, and the
// message reports 0s waited.
TEST(RedisTLS, ReadinessWaitGivesUpAtOnceOnCertificates) {
  const auto& tls = TLSRedis::Get();
  ASSERT_TRUE(tls.why.empty()) << tls.why;
  const auto addr = tls.server->Address();
  struct Case {
    const char* name;
    messaging::RedisConfig config;
    std::string lastError;  // empty: ready
  };
  const Case cases[] = {
      {"trusted", tlsConfig(addr, tls.certs.CA, true, false), ""},
      {"unrelated CA", tlsConfig(addr, tls.certs.OtherCA, true, false),
       "failed to connect: failed to connect to Redis: dial tcp " + addr +
           ": tls handshake: certificate verify failed (self-signed certificate in certificate chain)"},
      {"missing CA file", tlsConfig(addr, tls.certs.CA + ".missing", true, false),
       "failed to connect: failed to connect to Redis: failed to read CA file: open " + tls.certs.CA +
           ".missing: No such file or directory"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Waits on this clock take no time and are recorded: a retry would show as one.
    utils::FakeClock clock;
    utils::RetryOptions o;
    o.clock = &clock;
    auto st = messaging::WaitForRedis(ctx::Context::Background(), tc.config, o);
    // No recorded waits means the readiness wait slept zero times, whether it succeeded or gave
    // up.
    EXPECT_TRUE(clock.Waits().empty());
    if (tc.lastError.empty()) {
      EXPECT_TRUE(st) << st.error().message();
      continue;
    }
    ASSERT_FALSE(st);
    // The full text nests every layer, from the readiness wait down to the TLS or file-open
    // reason.
    EXPECT_EQ(st.error().message(), "Redis not available after 0s (last error: " + tc.lastError + ")");
  }
}

}  // namespace
