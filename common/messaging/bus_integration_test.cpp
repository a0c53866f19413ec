// The bus, publisher and subscriber against a real Redis 7: the shared one of the test run
// (TEST_REDIS_ADDR, TEST_REDIS_PASSWORD), and a private redis-server for the tests that
// stop and restart it.
#include "common/messaging/bus.hpp"
#include "common/messaging/publisher.hpp"
#include "common/messaging/subscriber.hpp"
#include "common/testsupport/testsupport.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;
using messaging::Reply;

// A single background context is shared by every call the tests make; it is never cancelled, so
// commands end only by their own timeouts.
const ctx::Context bg = ctx::Context::Background();

// A client of the test's own for looking at what the bus wrote.
std::shared_ptr<messaging::Client> plainClient(const std::string& address, const std::string& password) {
  // A separate client from the bus's own one, used only to inspect and delete the keys the tests
  // write.
  messaging::ClientOptions o;
  o.Address = address;
  o.Password = password;
  o.PoolSize = 4;
  o.DialTimeout = 2s;
  o.ReadTimeout = 2s;
  o.WriteTimeout = 2s;
  return messaging::NewRedisClient(o);
}

// Polls pred every 20 ms until it holds or the timeout passes, then checks once more, so a
// condition that becomes true right at the deadline still counts.
bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto until = Clock::now() + timeout;
  while (Clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

struct Payload {
  std::string Name;
  // Maps Name to the JSON field "name", so a Payload round-trips through NewMessage and
  // UnmarshalPayload.
  static constexpr auto jsonFields() { return std::make_tuple(json::Field("name", &Payload::Name)); }
};

// What a handler saw, safe to read from the test thread.
struct Received {
  std::mutex mu;
  std::vector<messaging::Message> messages;

  void add(const messaging::Message& m) {
    std::lock_guard lk(mu);
    messages.push_back(m);
  }
  size_t size() {
    std::lock_guard lk(mu);
    return messages.size();
  }
  std::vector<messaging::Message> all() {
    std::lock_guard lk(mu);
    return messages;
  }
  size_t count(const std::string& id) {
    std::lock_guard lk(mu);
    // Tests use count to detect redelivery: the same message ID seen twice means the same entry
    // was handed over twice.
    return std::count_if(messages.begin(), messages.end(), [&](const auto& m) { return m.ID == id; });
  }
};

// A redis-server of the test's own on a free port, to stop and restart.
struct OwnRedis : testsupport::RedisServer {
  // Every OwnRedis uses this fixed password, which the tests pass to config_ and plainClient to
  // reach it.
  OwnRedis() : RedisServer(password()) {}
  static std::string password() { return "own-redis-secret"; }
};

class BusIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* addr = std::getenv("TEST_REDIS_ADDR");
    const char* pass = std::getenv("TEST_REDIS_PASSWORD");
    // Without a shared Redis, each test in this fixture is skipped rather than failed.
    if (addr == nullptr || pass == nullptr) GTEST_SKIP() << "TEST_REDIS_ADDR / TEST_REDIS_PASSWORD not set";
    config_.Address = addr;
    config_.Password = pass;
    config_.DialTimeout = 2s;
    config_.ReadTimeout = 2s;
    config_.WriteTimeout = 2s;
    config_.PoolSize = 10;
    // The process ID and a steady-clock count make each test's keys unique, so parallel runs and
    // reruns against the same Redis never see each other's streams.
    prefix_ = "test:bus:" + std::to_string(::getpid()) + ":" + std::to_string(Clock::now().time_since_epoch().count()) +
              ":";
    logger::Config lc;
    lc.Level = "debug";
    // Records go to the in-memory sink, so tests can count log messages with logged and lines.
    auto log = logger::NewLoggerTo(false, lc, sink_);
    ASSERT_TRUE(log) << log.error().message();
    log_ = *log;
    raw_ = plainClient(config_.Address, config_.Password);
  }

  void TearDown() override {
    logger::SetGlobalLevel(logger::Level::Info);
    // All tracked keys go in one DEL. A skipped test has no client, and keys on a test's own Redis
    // are not listed in keys_.
    if (!raw_ || keys_.empty()) return;
    std::vector<std::string> del{"DEL"};
    del.insert(del.end(), keys_.begin(), keys_.end());
    (void)raw_->Do(bg, del);
  }

  // Each open goes through NewMessageBus, so it also runs the configuration check and the first
  // health check. On failure the test is marked failed and null is returned for the caller's
  // ASSERT.
  std::shared_ptr<messaging::MessageBus> open(messaging::BusOptions opts = {}) {
    auto bus = messaging::NewMessageBus(bg, log_, config_, opts);
    EXPECT_TRUE(bus) << bus.error().message();
    return bus ? *bus : nullptr;
  }
  static messaging::RedisMessage& redis(const std::shared_ptr<messaging::MessageBus>& bus) {
    // Gives access to the stream and group helpers; dynamic_cast to a reference throws
    // std::bad_cast if the bus is of another type.
    return dynamic_cast<messaging::RedisMessage&>(*bus);
  }

  // A stream key of this test, deleted afterwards.
  std::string topic(const std::string& name) {
    keys_.push_back(prefix_ + name);
    return keys_.back();
  }

  Reply cmd(std::vector<std::string> args) {
    auto r = raw_->Do(bg, args);
    EXPECT_TRUE(r) << args[0] << ": " << r.error().message();
    // A failed command records a test failure and yields an empty Reply, so the test continues to
    // its next check.
    return r ? *r : Reply{};
  }
  int64_t xlen(const std::string& key) { return cmd({"XLEN", key}).integer; }
  // Entries as (id, fields).
  std::vector<std::pair<std::string, std::vector<std::string>>> entries(const std::string& key) {
    std::vector<std::pair<std::string, std::vector<std::string>>> out;
    // XRANGE returns each entry as [id, [field, value, ...]], so elements[1] is the flat list of
    // fields and values.
    for (const auto& e : cmd({"XRANGE", key, "-", "+"}).elements) {
      std::vector<std::string> fields;
      for (const auto& f : e.elements[1].elements) fields.push_back(f.str);
      out.emplace_back(e.elements[0].str, fields);
    }
    return out;
  }
  int64_t pendingCount(const std::string& key, const std::string& group) {
    auto r = raw_->Do(bg, {"XPENDING", key, group});
    // The summary form of XPENDING starts with the pending count. -1 marks an error, such as a
    // group that does not exist yet, so waitFor keeps polling.
    return r && r->IsArray() ? r->elements[0].integer : -1;
  }

  size_t logged(std::string_view msg) {
    size_t n = 0;
    for (const auto& r : sink_->Records()) {
      if (r.is_object()) {
        const auto* m = r.as_object().if_contains("msg");
        // Only exact matches of the msg field are counted; records that are not JSON objects are
        // ignored.
        if (m && m->is_string() && m->get_string() == msg) ++n;
      }
    }
    return n;
  }
  std::vector<std::string> lines(std::string_view msg) {
    std::vector<std::string> out;
    for (const auto& l : sink_->Lines()) {
      // Works on the raw text lines, so a test can check where keys sit within one record, as the
      // outage test does with its two "level" keys.
      if (l.find("\"msg\":\"" + std::string(msg) + "\"") != std::string::npos) out.push_back(l);
    }
    return out;
  }

  messaging::RedisConfig config_;
  std::string prefix_;
  std::vector<std::string> keys_;
  std::shared_ptr<logger::MemorySink> sink_ = std::make_shared<logger::MemorySink>();
  logger::Logger log_;
  std::shared_ptr<messaging::Client> raw_;
};

// A Redis stream entry ID: milliseconds, a hyphen, then a sequence number.
const std::regex kEntryID("[0-9]+-[0-9]+");

// ---- publishing ----

TEST_F(BusIntegration, PublishToANewStreamWritesTheInitEntryThenTheMessage) {
  auto bus = open();
  ASSERT_TRUE(bus);
  auto t = topic("fresh");
  auto msg = messaging::NewMessage(t, Payload{"first"});
  ASSERT_TRUE(msg);
  ASSERT_TRUE(bus->Publisher(t)->Publish(bg, *msg));

  auto es = entries(t);
  // There are two entries: the "_init" written when the stream was made, then the message, stored
  // as a single "data" field holding the marshalled message.
  ASSERT_EQ(es.size(), 2u);
  EXPECT_EQ(es[0].second, (std::vector<std::string>{"_init", "stream"}));
  ASSERT_EQ(es[1].second.size(), 2u);
  EXPECT_EQ(es[1].second[0], "data");
  EXPECT_EQ(es[1].second[1], *msg->Marshal());

  // The publisher records the entry ID in the message's internal map under redis_message_id, which
  // lets the test match it to es[1].
  auto id = msg->InternalString("redis_message_id");
  ASSERT_TRUE(id);
  EXPECT_TRUE(std::regex_match(*id, kEntryID)) << *id;
  EXPECT_EQ(*id, es[1].first);

  // The stream exists now: no second "_init".
  ASSERT_TRUE(bus->Publisher(t)->Publish(bg, *messaging::NewMessage(t, Payload{"second"})));
  EXPECT_EQ(xlen(t), 3);
}

TEST_F(BusIntegration, MaxStreamLengthTrimsExactly) {
  config_.MaxStreamLength = 10000;
  auto bus = open();
  ASSERT_TRUE(bus);
  auto t = topic("trimmed");
  auto pub = bus->Publisher(t);
  // 1 "_init" + 10 × 1000 + 1 appends.
  for (int batch = 0; batch < 10; ++batch) {
    std::vector<messaging::Message> msgs;
    for (int i = 0; i < 1000; ++i) msgs.push_back(*messaging::NewMessage(t, Payload{std::to_string(batch * 1000 + i)}));
    ASSERT_TRUE(pub->PublishBatch(bg, msgs));
  }
  // 10001 entries were appended and 10000 remain, so the trim is exact: only "_init" is gone at
  // this point.
  EXPECT_EQ(xlen(t), 10000);
  auto last = messaging::NewMessage(t, Payload{"last"});
  ASSERT_TRUE(pub->Publish(bg, *last));
  EXPECT_EQ(xlen(t), 10000);
  // The oldest went first: "_init" and the first message are gone, the last one is in.
  auto first = cmd({"XRANGE", t, "-", "+", "COUNT", "1"});
  // The oldest remaining entry is a message, not "_init": its data field holds JSON with a
  // payload.
  EXPECT_THAT(first.elements[0].elements[1].elements[1].str, HasSubstr("\"payload\":\""));
  auto tail = cmd({"XREVRANGE", t, "+", "-", "COUNT", "1"});
  EXPECT_EQ(tail.elements[0].elements[0].str, *last->InternalString("redis_message_id"));

  // Without a limit nothing is trimmed.
  config_.MaxStreamLength = 0;
  auto untrimmed = open();
  auto u = topic("untrimmed");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(untrimmed->Publisher(u)->Publish(bg, *messaging::NewMessage(u, Payload{})));
  // Three messages plus "_init" make 4, so nothing was trimmed.
  EXPECT_EQ(xlen(u), 4);
}

TEST_F(BusIntegration, MessageMadeForAnotherTopicCarriesThePublishersTopic) {
  auto bus = open();
  auto a = topic("a");
  auto b = topic("b");
  auto msg = *messaging::NewMessage(a, Payload{"x"});
  ASSERT_TRUE(bus->Publisher(b)->Publish(bg, msg));
  EXPECT_EQ(msg.Topic, a);  // the caller's record is untouched but for its internal map
  // The message's own topic a is never created; only the publisher's stream b is written.
  EXPECT_EQ(cmd({"EXISTS", a}).integer, 0);
  auto es = entries(b);
  ASSERT_EQ(es.size(), 2u);
  // The stored JSON carries topic b with the original ID and payload.
  auto written = json::Unmarshal<messaging::Message>(es[1].second[1]);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->Topic, b);
  EXPECT_EQ(written->ID, msg.ID);
  EXPECT_EQ(written->Payload, msg.Payload);
}

TEST_F(BusIntegration, PublishBatchRecordsIDsInPlaceAndAnEmptyBatchSendsNothing) {
  auto bus = open();
  auto t = topic("batch");
  auto pub = bus->Publisher(t);
  std::vector<messaging::Message> none;
  // An empty batch succeeds without sending anything, not even the stream creation.
  ASSERT_TRUE(pub->PublishBatch(bg, none));
  EXPECT_EQ(cmd({"EXISTS", t}).integer, 0);

  std::vector<messaging::Message> msgs{*messaging::NewMessage("elsewhere", Payload{"1"}),
                                       *messaging::NewMessage(t, Payload{"2"})};
  msgs.push_back(messaging::Message{});  // no internal map: the batch makes one
  msgs.back().ID = "bare";
  ASSERT_TRUE(pub->PublishBatch(bg, msgs));
  auto es = entries(t);
  ASSERT_EQ(es.size(), 4u);
  // Entry i+1 belongs to msgs[i] because entry 0 is "_init". The batch order is kept, and each
  // message's topic and entry ID are set in the caller's vector.
  for (size_t i = 0; i < msgs.size(); ++i) {
    EXPECT_EQ(msgs[i].Topic, t);
    EXPECT_EQ(msgs[i].InternalString("redis_message_id"), es[i + 1].first);
  }
}

TEST_F(BusIntegration, PublishAsyncDeliversExactlyOneResultThenCloses) {
  auto bus = open();
  auto t = topic("async");
  auto pub = bus->Publisher(t);
  auto msg = *messaging::NewMessage(t, Payload{"async"});
  auto q = pub->PublishAsync(bg, msg);
  // The queue yields exactly one result; after that, Receive returns empty and the queue reports
  // closed.
  auto r = q->Receive();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Error) << r->Error->message();
  EXPECT_EQ(r->Message.ID, msg.ID);
  EXPECT_FALSE(r->Timestamp.IsZero());
  EXPECT_TRUE(msg.InternalString("redis_message_id"));
  EXPECT_FALSE(q->Receive());
  EXPECT_TRUE(q->Closed());

  // A closed publisher reports through the queue as well.
  ASSERT_TRUE(pub->Close());
  // After Close, PublishAsync still returns a queue, and the failure arrives as its single result.
  auto failed = pub->PublishAsync(bg, msg)->Receive();
  ASSERT_TRUE(failed && failed->Error);
  EXPECT_EQ(*failed->Error, messaging::ErrPublishFailed);
}

TEST_F(BusIntegration, ClosedPublisherAndClosedBus) {
  auto bus = open();
  auto t = topic("closed");
  auto pub = bus->Publisher(t);
  auto other = bus->Publisher(t);
  auto msg = *messaging::NewMessage(t, Payload{});

  ASSERT_TRUE(pub->Close());
  ASSERT_TRUE(pub->Close());
  auto st = pub->Publish(bg, msg);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), messaging::ErrPublishFailed);
  std::vector<messaging::Message> batch{msg};
  EXPECT_EQ(pub->PublishBatch(bg, batch).error(), messaging::ErrPublishFailed);

  EXPECT_TRUE(bus->Health(bg));
  ASSERT_TRUE(bus->Close());
  ASSERT_TRUE(bus->Close());
  EXPECT_EQ(bus->Health(bg).error(), messaging::ErrMessageBusClosed);
  auto start = Clock::now();
  st = other->Publish(bg, msg);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), messaging::ErrMessageBusClosed);  // at the first attempt, not retried
  EXPECT_LT(Clock::now() - start, 400ms);
  // Nothing reached Redis: neither publisher created the stream.
  EXPECT_EQ(cmd({"EXISTS", t}).integer, 0);
}

// ---- streams and groups ----

TEST_F(BusIntegration, ConcurrentGroupCreationAllSucceeds) {
  auto bus = open();
  auto t = topic("race");
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  // Six threads call ensureConsumerGroup at once, and all must succeed, including those that lose
  // the race and get BUSYGROUP.
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      if (!redis(bus).ensureConsumerGroup(bg, t, "racers")) ++failures;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto groups = cmd({"XINFO", "GROUPS", t});
  ASSERT_EQ(groups.elements.size(), 1u);
  // Each group's info is a flat list starting with name, <name>, so elements[1] is the group's
  // name.
  EXPECT_EQ(groups.elements[0].elements[1].str, "racers");
  EXPECT_GE(xlen(t), 1);  // the "_init" entry (racing creators may each add one)

  // Two subscribers of one group subscribing at once.
  auto u = topic("race-sub");
  auto s1 = bus->Subscriber({u}, "pair");
  auto s2 = bus->Subscriber({u}, "pair");
  auto handler = [](const ctx::Context&, const messaging::Message&) -> errors::Status { return {}; };
  errors::Status r1, r2;
  // Both Subscribe calls set up the same group concurrently, and neither may log a creation
  // failure.
  std::thread t1([&] { r1 = s1->Subscribe(handler); });
  std::thread t2([&] { r2 = s2->Subscribe(handler); });
  t1.join();
  t2.join();
  EXPECT_TRUE(r1) << r1.error().message();
  EXPECT_TRUE(r2) << r2.error().message();
  EXPECT_TRUE(s1->Unsubscribe());
  EXPECT_TRUE(s2->Unsubscribe());
  EXPECT_EQ(logged("Failed to create consumer group"), 0u);
}

// ---- subscribing ----

TEST_F(BusIntegration, SubscriberOfTwoTopicsHandlesBothAndDropsWhatItCannotHandle) {
  auto bus = open();
  auto a = topic("sub-a");
  auto b = topic("sub-b");
  auto pubA = bus->Publisher(a);
  auto first = *messaging::NewMessage(a, Payload{"on a"});
  ASSERT_TRUE(pubA->Publish(bg, first));  // stream a: "_init", first
  // A data field that is not JSON: the subscriber logs a deserialization error for it and does not
  // call the handler.
  cmd({"XADD", a, "*", "data", "not json"});
  cmd({"XADD", b, "*", "other", "field"});  // stream b made without "_init"

  Received got;
  // The group is created at "0" when subscribing, so entries already in both streams are read, not
  // only new ones.
  auto sub = bus->Subscriber({a, b}, "workers");
  ASSERT_TRUE(sub->Subscribe([&](const ctx::Context&, const messaging::Message& m) -> errors::Status {
    got.add(m);
    return {};
  }));
  auto second = *messaging::NewMessage(b, Payload{"on b"});
  ASSERT_TRUE(bus->Publisher(b)->Publish(bg, second));

  ASSERT_TRUE(waitFor([&] { return got.size() >= 2; }, 10s));
  std::this_thread::sleep_for(300ms);  // nothing else may arrive
  auto all = got.all();
  ASSERT_EQ(all.size(), 2u);
  std::map<std::string, messaging::Message> byID;
  for (const auto& m : all) byID[m.ID] = m;
  ASSERT_TRUE(byID.count(first.ID) && byID.count(second.ID));
  EXPECT_EQ(byID[first.ID].Topic, a);
  EXPECT_EQ(byID[second.ID].Topic, b);
  // The delivered message carries the entry ID it was read from, which is the same one the
  // publisher recorded.
  EXPECT_EQ(byID[first.ID].InternalString("redis_message_id"), first.InternalString("redis_message_id"));
  Payload p;
  ASSERT_TRUE(byID[second.ID].UnmarshalPayload(p));
  EXPECT_EQ(p.Name, "on b");

  // Everything was acknowledged, the entries that were skipped or dropped included.
  ASSERT_TRUE(waitFor([&] { return pendingCount(a, "workers") == 0 && pendingCount(b, "workers") == 0; }, 5s));
  EXPECT_EQ(logged("Error deserializing message"), 1u);
  EXPECT_EQ(logged("Skipping initialization message"), 1u);  // a's; b was made without one
  EXPECT_EQ(logged("Message has no 'data' field, skipping"), 1u);
  EXPECT_TRUE(sub->Unsubscribe());
}

TEST_F(BusIntegration, HandlerThatFailsOnceGetsTheSameEntryAfterAPendingTick) {
  // A zero claim idle time and a 300 ms pending tick let the subscriber claim the failed,
  // unacknowledged entry back almost at once.
  config_.ClaimMinIdleTime = 0s;
  messaging::BusOptions opts;
  opts.PendingCheckInterval = 300ms;
  auto bus = open(opts);
  auto t = topic("retry");
  std::mutex mu;
  std::vector<std::string> seenIDs;
  auto sub = bus->Subscriber({t}, "flaky");
  ASSERT_TRUE(sub->Subscribe([&](const ctx::Context&, const messaging::Message& m) -> errors::Status {
    std::lock_guard lk(mu);
    seenIDs.push_back(m.InternalString("redis_message_id").value_or("?"));
    // Only the first delivery fails, which leaves the entry pending; the second delivery, after
    // the claim, succeeds.
    if (seenIDs.size() == 1) return errors::Fail(errors::New("not yet"));
    return {};
  }));
  auto msg = *messaging::NewMessage(t, Payload{"again"});
  ASSERT_TRUE(bus->Publisher(t)->Publish(bg, msg));
  ASSERT_TRUE(waitFor(
      [&] {
        std::lock_guard lk(mu);
        return seenIDs.size() >= 2;
      },
      10s));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(seenIDs[0], *msg.InternalString("redis_message_id"));
    // The redelivery is the same stream entry, not a new one.
    EXPECT_EQ(seenIDs[1], seenIDs[0]);
  }
  // The claim may run while the first call is still on its way out: wait for its log line.
  EXPECT_TRUE(waitFor([&] { return logged("Error processing message") == 1; }, 5s));
  ASSERT_TRUE(waitFor([&] { return pendingCount(t, "flaky") == 0; }, 5s));
  EXPECT_TRUE(sub->Unsubscribe());
}

TEST_F(BusIntegration, DeletedGroupUnderARunningSubscriberIsRecreated) {
  auto bus = open();
  auto t = topic("nogroup");
  Received got;
  auto sub = bus->Subscriber({t}, "phoenix");
  ASSERT_TRUE(sub->Subscribe([&](const ctx::Context&, const messaging::Message& m) -> errors::Status {
    got.add(m);
    return {};
  }));
  auto before = *messaging::NewMessage(t, Payload{"before"});
  ASSERT_TRUE(bus->Publisher(t)->Publish(bg, before));
  ASSERT_TRUE(waitFor([&] { return got.count(before.ID) == 1; }, 10s));

  // XGROUP DESTROY returns 1 when it removed the group.
  EXPECT_EQ(cmd({"XGROUP", "DESTROY", t, "phoenix"}).integer, 1);
  auto after = *messaging::NewMessage(t, Payload{"after"});
  ASSERT_TRUE(bus->Publisher(t)->Publish(bg, after));
  // The group comes back at "0": the entry still in the stream is delivered again.
  ASSERT_TRUE(waitFor([&] { return got.count(after.ID) == 1 && got.count(before.ID) == 2; }, 10s));
  // The recovery logs neither of these errors.
  EXPECT_EQ(logged("Error creating consumer group for topic"), 0u);
  EXPECT_EQ(logged("Error reading from Redis streams"), 0u);
  EXPECT_TRUE(sub->Unsubscribe());
}

TEST_F(BusIntegration, SubscriberStateOperationsAndTheirErrors) {
  auto bus = open();
  auto t = topic("state");
  auto sub = bus->Subscriber({t}, "ops");
  EXPECT_EQ(sub->Topics(), std::vector<std::string>{t});
  EXPECT_EQ(sub->GroupID(), "ops");
  EXPECT_FALSE(sub->IsSubscribed());
  // Before Subscribe, every state operation fails with ErrNotSubscribed.
  EXPECT_EQ(sub->Pause().error(), messaging::ErrNotSubscribed);
  EXPECT_EQ(sub->Resume().error(), messaging::ErrNotSubscribed);
  EXPECT_EQ(sub->Unsubscribe().error(), messaging::ErrNotSubscribed);
  EXPECT_EQ(sub->Acknowledge(bg, messaging::Message{}).error(), messaging::ErrNotSubscribed);

  // A null handler is a permanent error and leaves the subscriber unsubscribed.
  auto nil = sub->Subscribe(nullptr);
  ASSERT_FALSE(nil);
  EXPECT_THAT(nil.error().message(), HasSubstr("handler cannot be nil"));
  EXPECT_TRUE(errors::As<messaging::Error>(nil.error())->IsPermanent());
  EXPECT_FALSE(sub->IsSubscribed());

  Received got;
  auto handler = [&](const ctx::Context&, const messaging::Message& m) -> errors::Status {
    got.add(m);
    return {};
  };
  ASSERT_TRUE(sub->Subscribe(handler));
  EXPECT_TRUE(sub->IsSubscribed());
  EXPECT_EQ(sub->Subscribe(handler).error(), messaging::ErrAlreadySubscribed);

  auto* rs = dynamic_cast<messaging::RedisSubscriber*>(sub.get());
  ASSERT_NE(rs, nullptr);
  // gethostname writes into a 256-byte buffer, and the string is then cut at the first NUL.
  std::string host(256, '\0');
  ::gethostname(host.data(), host.size());
  host.resize(std::strlen(host.c_str()));
  std::string firstConsumer = rs->ConsumerID();
  // The expected consumer ID is the group, the host with dots and hyphens escaped for the regex,
  // the process ID, then a 19-digit number.
  EXPECT_TRUE(std::regex_match(firstConsumer, std::regex("ops-" + std::regex_replace(host, std::regex(R"([.\-])"), R"(\$&)") +
                                                         "-" + std::to_string(::getpid()) + "-[0-9]{19}")))
      << firstConsumer;

  // Paused: nothing is delivered; resumed: it is.
  ASSERT_TRUE(sub->Pause());
  std::this_thread::sleep_for(1500ms);  // a read in flight when pausing ends within its 1 s block
  auto msg = *messaging::NewMessage(t, Payload{"held"});
  ASSERT_TRUE(bus->Publisher(t)->Publish(bg, msg));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(got.size(), 0u);
  ASSERT_TRUE(sub->Resume());
  ASSERT_TRUE(waitFor([&] { return got.size() == 1; }, 10s));

  // Acknowledge: by the recorded entry ID only.
  auto received = got.all().front();
  EXPECT_TRUE(sub->Acknowledge(bg, received));
  EXPECT_TRUE(sub->Acknowledge(bg, received));  // twice is harmless
  messaging::Message noID = received;
  // ResetInternal drops the recorded entry ID, so Acknowledge has nothing to send and fails with a
  // permanent error.
  noID.ResetInternal();
  auto ack = sub->Acknowledge(bg, noID);
  ASSERT_FALSE(ack);
  EXPECT_THAT(ack.error().message(), HasSubstr("message does not have Redis ID"));
  EXPECT_TRUE(errors::Is(ack.error(), messaging::ErrAcknowledgeFailed));
  EXPECT_TRUE(errors::As<messaging::Error>(ack.error())->IsPermanent());

  // Unsubscribe while paused; the pause outlives the subscription.
  ASSERT_TRUE(sub->Pause());
  ASSERT_TRUE(sub->Unsubscribe());
  EXPECT_FALSE(sub->IsSubscribed());
  EXPECT_EQ(sub->Unsubscribe().error(), messaging::ErrNotSubscribed);
  EXPECT_EQ(sub->Acknowledge(bg, received).error(), messaging::ErrNotSubscribed);

  ASSERT_TRUE(sub->Subscribe(handler));
  // The new subscription gets a new consumer ID and starts paused, because the pause outlived
  // Unsubscribe.
  EXPECT_NE(rs->ConsumerID(), firstConsumer);
  auto paused = *messaging::NewMessage(t, Payload{"while paused"});
  ASSERT_TRUE(bus->Publisher(t)->Publish(bg, paused));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(got.count(paused.ID), 0u);
  ASSERT_TRUE(sub->Resume());
  ASSERT_TRUE(waitFor([&] { return got.count(paused.ID) == 1; }, 10s));
  EXPECT_TRUE(sub->Unsubscribe());
}

TEST_F(BusIntegration, HandlerContextEndsAtUnsubscribe) {
  auto bus = open();
  auto t = topic("slow");
  std::atomic<bool> started = false;
  std::atomic<bool> sawCancel = false;
  auto sub = bus->Subscriber({t}, "slow");
  ASSERT_TRUE(sub->Subscribe([&](const ctx::Context& c, const messaging::Message&) -> errors::Status {
    started = true;
    // The handler waits on its context for up to 20 s. Unsubscribe must cancel that context, so
    // sawCancel becomes true and Unsubscribe returns well before the 20 s.
    c.Wait(std::chrono::seconds(20));
    sawCancel = c.Done();
    return errors::Fail(errors::New("interrupted"));
  }));
  ASSERT_TRUE(bus->Publisher(t)->Publish(bg, *messaging::NewMessage(t, Payload{})));
  ASSERT_TRUE(waitFor([&] { return started.load(); }, 10s));
  auto start = Clock::now();
  // The test expects Unsubscribe to return only after the handler has finished, which is why
  // sawCancel is read right after it.
  ASSERT_TRUE(sub->Unsubscribe());
  EXPECT_TRUE(sawCancel.load());
  EXPECT_LT(Clock::now() - start, 10s);
}

// ---- losing Redis ----

TEST_F(BusIntegration, RedisStoppedThenBackPublishingRecoversWithoutRestart) {
  OwnRedis own;
  ASSERT_TRUE(own.Start());
  config_.Address = own.Address();
  config_.Password = OwnRedis::password();
  messaging::BusOptions opts;
  // Short periods, so the health thread notices the outage and reconnects within seconds.
  opts.HealthCheckInterval = 200ms;
  opts.ReconnectBaseWait = 100ms;
  opts.ReconnectMaxWait = 400ms;
  auto bus = open(opts);
  ASSERT_TRUE(bus);
  // A fixed key is enough here: this Redis belongs to the test alone, so keys_ need not track it.
  const std::string t = "own:stopped";
  auto pub = bus->Publisher(t);
  ASSERT_TRUE(pub->Publish(bg, *messaging::NewMessage(t, Payload{"before"})));

  own.Stop();
  auto start = Clock::now();
  auto st = pub->Publish(bg, *messaging::NewMessage(t, Payload{"while down"}));
  auto took = Clock::now() - start;
  ASSERT_FALSE(st);
  // With Redis stopped, the publish runs out of retries, and its error wraps both
  // ErrRetryExhausted and ErrPublishFailed and names the topic.
  EXPECT_TRUE(errors::Is(st.error(), messaging::ErrRetryExhausted)) << st.error().message();
  EXPECT_TRUE(errors::Is(st.error(), messaging::ErrPublishFailed)) << st.error().message();
  EXPECT_THAT(st.error().message(), HasSubstr("(topic: own:stopped)"));
  EXPECT_GE(took, 3s);  // the three backoff waits ran (about 0.5 + 1 + 2 s)
  EXPECT_LT(took, 20s);

  ASSERT_TRUE(waitFor([&] { return logged("Redis health check failed.") >= 2; }, 10s));
  auto line = lines("Redis health check failed.").front();
  EXPECT_THAT(line, HasSubstr(R"("level":"error")"));
  EXPECT_THAT(line, HasSubstr(R"("level":"alert")"));
  // One record holds the logger's "level":"error" first and the added "level":"alert" field after
  // it.
  EXPECT_LT(line.find(R"("level":"error")"), line.find(R"("level":"alert")"));
  ASSERT_TRUE(waitFor([&] { return logged("Failed to reconnect to Redis.") >= 1; }, 10s));
  // While Redis is down, no reconnection may be reported as successful.
  EXPECT_EQ(logged("Successfully reconnected to Redis"), 0u);

  ASSERT_TRUE(own.Start());
  // After the restart, a reconnection swaps in a fresh client, and the same publisher works again
  // without being recreated.
  ASSERT_TRUE(waitFor([&] { return logged("Successfully reconnected to Redis") >= 1; }, 15s));
  auto after = *messaging::NewMessage(t, Payload{"after"});
  ASSERT_TRUE(pub->Publish(bg, after));
  EXPECT_TRUE(after.InternalString("redis_message_id"));
  EXPECT_TRUE(bus->Health(bg));
  EXPECT_TRUE(bus->Close());
}

TEST_F(BusIntegration, ExistingGroupIsNotCreatedAgain) {
  OwnRedis own;
  ASSERT_TRUE(own.Start());
  config_.Address = own.Address();
  config_.Password = OwnRedis::password();
  auto bus = open();
  ASSERT_TRUE(bus);
  auto client = plainClient(own.Address(), OwnRedis::password());
  auto creates = [&] {
    // INFO commandstats counts calls per command; the xgroup|create counter shows how many XGROUP
    // CREATE commands reached this Redis.
    auto info = client->Do(bg, {"INFO", "commandstats"});
    std::smatch m;
    std::string text = info ? info->str : "";
    return std::regex_search(text, m, std::regex(R"(cmdstat_xgroup\|create:calls=([0-9]+))")) ? std::stoi(m[1]) : 0;
  };
  ASSERT_TRUE(redis(bus).ensureConsumerGroup(bg, "own:groups", "g"));
  ASSERT_TRUE(redis(bus).ensureConsumerGroup(bg, "own:groups", "g"));
  // The second call finds the group through XINFO GROUPS and sends no create.
  EXPECT_EQ(creates(), 1);
  auto init = client->Do(bg, {"XRANGE", "own:groups", "-", "+"});
  ASSERT_TRUE(init);
  ASSERT_EQ(init->elements.size(), 1u);
  // ensureConsumerGroup created the stream with only its "_init" entry.
  EXPECT_EQ(init->elements[0].elements[1].elements[0].str, "_init");
  EXPECT_TRUE(bus->Close());
}

}  // namespace
