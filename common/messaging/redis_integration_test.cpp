// The client against a real Redis (TEST_REDIS_ADDR, TEST_REDIS_PASSWORD).
#include "common/messaging/redis.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;
using messaging::Reply;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

class RedisClientIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* addr = std::getenv("TEST_REDIS_ADDR");
    const char* pass = std::getenv("TEST_REDIS_PASSWORD");
    if (addr == nullptr || pass == nullptr) GTEST_SKIP() << "TEST_REDIS_ADDR / TEST_REDIS_PASSWORD not set";
    config_.Address = addr;
    config_.Password = pass;
    config_.DialTimeout = 2s;
    config_.ReadTimeout = 2s;
    config_.WriteTimeout = 2s;
    prefix_ = "test:redis:" + std::to_string(::getpid()) + ":" +
              std::to_string(Clock::now().time_since_epoch().count()) + ":";
  }

  void TearDown() override {
    if (keys_.empty()) return;
    for (int db : dbs_) {
      auto c = client(db);
      std::vector<std::string> del{"DEL"};
      del.insert(del.end(), keys_.begin(), keys_.end());
      (void)c->Do(ctx::Context::Background(), del);
    }
  }

  messaging::ClientOptions options(int db = 0) {
    messaging::ClientOptions o;
    o.Address = config_.Address;
    o.Password = config_.Password;
    o.Database = db;
    o.DialTimeout = config_.DialTimeout;
    o.ReadTimeout = config_.ReadTimeout;
    o.WriteTimeout = config_.WriteTimeout;
    return o;
  }
  std::shared_ptr<messaging::Client> client(int db = 0) { return messaging::NewRedisClient(options(db)); }

  // A key of this test, deleted afterwards.
  std::string key(const std::string& name, int db = 0) {
    keys_.push_back(prefix_ + name);
    if (std::find(dbs_.begin(), dbs_.end(), db) == dbs_.end()) dbs_.push_back(db);
    return keys_.back();
  }

  messaging::RedisConfig config_;
  std::string prefix_;
  std::vector<std::string> keys_;
  std::vector<int> dbs_{0};
};

TEST_F(RedisClientIntegration, NewClientWithThePasswordPings) {
  auto c = messaging::NewClient(ctx::Context::Background(), config_);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE((*c)->Ping(ctx::Context::Background()));
  EXPECT_EQ((*c)->Stats().TotalConns, 1u);
  EXPECT_TRUE((*c)->Close());
  EXPECT_EQ((*c)->Stats().TotalConns, 0u);
}

TEST_F(RedisClientIntegration, AuthFailuresCarryRedisTextButNeverThePassword) {
  struct Case {
    const char* name;
    std::string password;
    std::string want;
  };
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
    EXPECT_EQ(text.rfind(tc.want, 0), 0u) << text;
    EXPECT_NE(errors::As<messaging::ServerError>(c.error()), nullptr);
    EXPECT_EQ(text.find(config_.Password), std::string::npos) << "password leaked: " << text;
  }
}

TEST_F(RedisClientIntegration, SelectsTheConfiguredDatabase) {
  auto k = key("db", 3);
  auto db3 = client(3);
  ASSERT_TRUE(db3->Do(ctx::Context::Background(), {"SET", k, "three"}));
  auto got3 = db3->Do(ctx::Context::Background(), {"GET", k});
  ASSERT_TRUE(got3);
  EXPECT_EQ(*got3, Reply::String("three"));
  auto got0 = client(0)->Do(ctx::Context::Background(), {"GET", k});
  ASSERT_TRUE(got0);
  EXPECT_TRUE(got0->IsNil());
}

TEST_F(RedisClientIntegration, CommandsAndReplyKinds) {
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
  EXPECT_EQ(c->Stats().TotalConns, 1u) << "an error reply must not cost the connection";

  auto empty = c->Do(bg, std::vector<std::string>{});
  EXPECT_FALSE(empty);
}

TEST_F(RedisClientIntegration, PipelineReturnsOneReplyPerCommandInOrder) {
  auto c = client();
  auto bg = ctx::Context::Background();
  auto counter = key("counter");
  auto list = key("plist");
  ASSERT_TRUE(c->Do(bg, {"RPUSH", list, "v"}));

  messaging::Pipeline p;
  const int n = 2000;  // more than one socket buffer of commands and replies
  for (int i = 0; i < n; ++i) p.Append({"INCR", counter});
  p.Append({"INCR", list});  // fails on its own
  p.Append({"GET", counter});
  auto replies = c->Exec(bg, p);
  ASSERT_TRUE(replies) << replies.error().message();
  ASSERT_EQ(replies->size(), static_cast<size_t>(n + 2));
  for (int i = 0; i < n; ++i) ASSERT_EQ((*replies)[i], Reply::Integer(i + 1)) << i;
  EXPECT_TRUE((*replies)[n].IsError());
  EXPECT_EQ((*replies)[n + 1], Reply::String(std::to_string(n)));
  auto first = messaging::FirstError(*replies);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->message().rfind("WRONGTYPE", 0), 0u);

  auto none = c->Exec(bg, messaging::Pipeline{});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(RedisClientIntegration, BlockingCommandEndsPromptlyWhenTheContextEnds) {
  auto c = client();
  auto list = key("blocking");
  {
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
  EXPECT_EQ(*pop, Reply::Array({Reply::String(list), Reply::String("after")}));
}

TEST_F(RedisClientIntegration, BlockBeyondTheReadTimeoutGetsTheServersNil) {
  auto o = options();
  o.ReadTimeout = 200ms;
  auto c = messaging::NewRedisClient(o);
  auto start = Clock::now();
  auto r = c->Do(ctx::Context::Background(), {"BLPOP", key("nil"), "1"}, messaging::CommandOptions{1s});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->IsNil());
  EXPECT_GE(secondsSince(start), 0.9);
}

TEST_F(RedisClientIntegration, CloseEndsABlockedCommand) {
  auto c = client();
  errors::Result<Reply> r = Reply::Nil();
  auto start = Clock::now();
  std::thread t([&] { r = c->Do(ctx::Context::Background(), {"BLPOP", key("closing"), "10"}, messaging::CommandOptions{10s}); });
  ctx::Context::Background().Wait(200ms);
  ASSERT_TRUE(c->Close());
  t.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), messaging::ErrClientClosed);
  EXPECT_LT(secondsSince(start), 1.5);
  EXPECT_EQ(c->Stats().TotalConns, 0u);
}

TEST_F(RedisClientIntegration, ThreadsShareTheBoundedPool) {
  auto o = options();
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

TEST_F(RedisClientIntegration, DeadOrExpiredIdleConnectionsAreReplaced) {
  auto bg = ctx::Context::Background();
  auto id = [&](messaging::Client& c) {
    auto r = c.Do(bg, {"CLIENT", "ID"});
    return r ? r->integer : -1;
  };
  {
    // Killed by the server while idle: the next command runs on a new connection.
    auto c = client();
    auto first = id(*c);
    ASSERT_GT(first, 0);
    ASSERT_TRUE(client()->Do(bg, {"CLIENT", "KILL", "ID", std::to_string(first)}));
    // The kill lands asynchronously on our socket; give it a moment.
    bg.Wait(100ms);
    auto second = id(*c);
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);
  }
  {
    auto o = options();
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

}  // namespace
