// Messages and their JSON form, bus errors, backoff and the retry runner, configuration
// checks, TLS settings and the registry's event record. No Redis needed.
#include "common/messaging/bus.hpp"
#include "common/messaging/errors.hpp"
#include "common/messaging/events.hpp"
#include "common/messaging/message.hpp"
#include "common/messaging/retry.hpp"
#include "common/text/text.hpp"
#include "common/messaging/tls.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Two-member record whose members are written in jsonFields order, so name always precedes count
// in the bytes the tests compare.
struct Payload {
  std::string Name;
  int Count = 0;
  static constexpr auto jsonFields() {
    return std::make_tuple(json::Field("name", &Payload::Name), json::Field("count", &Payload::Count));
  }
};

// A fixed error value, so the test can check by equality that NewMessage hands back exactly what
// MarshalJSON returned.
const errors::Error kEncodeFailure = errors::New("json: unsupported value: NaN");
// Satisfies FallibleJSON because MarshalJSON returns errors::Result<std::string>, so NewMessage
// takes the fallible branch and never reaches NewMessageFromJSON.
struct Unencodable {
  errors::Result<std::string> MarshalJSON() const { return errors::Fail(kEncodeFailure); }
};

// ---- Message ----

TEST(Message, NewMessageWritesFieldsInOrderWithPaddedBase64AndUTCTime) {
  // The regex requires a version-4 UUID in lower-case hex: the third group starts with 4, and the
  // fourth with 8, 9, a or b.
  auto m = messaging::NewMessage("registry.server.updated", Payload{"a<b", 7});
  ASSERT_TRUE(m);
  EXPECT_TRUE(std::regex_match(m->ID, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << m->ID;
  EXPECT_EQ(m->Payload, R"({"name":"a\u003cb","count":7})");

  auto text = m->Marshal();
  ASSERT_TRUE(text);
  // The timestamp is formatted with the same function, so the expected envelope does not depend on
  // when the test runs.
  std::string ts = text::FormatRFC3339(m->Timestamp);
  EXPECT_EQ(*text, R"({"id":")" + m->ID + R"(","topic":"registry.server.updated","timestamp":")" + ts +
                       R"(","payload":")" + text::EncodeBase64(m->Payload) + R"("})");
  // UTC times are written with the Z suffix, not a numeric offset.
  EXPECT_EQ(ts.back(), 'Z');
  std::string b64 = text::EncodeBase64(m->Payload);
  // Padded base64 always has a length that is a multiple of 4, whatever the payload length.
  EXPECT_EQ(b64.size() % 4, 0u);

  // Two calls never share an ID.
  EXPECT_NE(messaging::NewMessage("t", Payload{})->ID, m->ID);
}

// The encoder's error is returned equal to kEncodeFailure, not wrapped in a bus error record.
TEST(Message, UnencodablePayloadReturnsTheEncoderErrorAndNoMessage) {
  auto m = messaging::NewMessage("t", Unencodable{});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), kEncodeFailure);
}

TEST(Message, JSONRoundTripAndNullPayload) {
  messaging::Message m;
  m.ID = "id-1";
  m.Topic = "t";
  // The parsed fraction has trailing zeros; the expected text shows they are trimmed to .12, and
  // that an empty Payload is written as null.
  m.Timestamp = *text::ParseRFC3339("2024-05-01T10:20:30.1200Z");
  EXPECT_EQ(*m.Marshal(), R"({"id":"id-1","topic":"t","timestamp":"2024-05-01T10:20:30.12Z","payload":null})");

  // Nine bytes including a NUL and a 0xff byte. The length argument keeps the embedded NUL, and
  // base64 in the envelope lets these non-text bytes survive the round trip.
  m.Payload = std::string("\x00\xff{\"k\":1}", 9);
  auto back = json::Unmarshal<messaging::Message>(*m.Marshal());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->ID, m.ID);
  EXPECT_EQ(back->Topic, m.Topic);
  EXPECT_EQ(back->Timestamp, m.Timestamp);
  EXPECT_EQ(back->Payload, m.Payload);

  // Unknown members are ignored; keys match case-insensitively as a fallback.
  auto other = json::Unmarshal<messaging::Message>(R"({"ID":"x","extra":[1],"payload":"eyJhIjoxfQ=="})");
  // "ID" matched id case-insensitively, "extra" was skipped, and the payload string was
  // base64-decoded into the raw JSON bytes.
  ASSERT_TRUE(other);
  EXPECT_EQ(other->ID, "x");
  EXPECT_EQ(other->Payload, R"({"a":1})");
}

TEST(Message, DecodingFailures) {
  // Each input must be rejected: text that is not JSON, a payload string that is not valid base64,
  // a payload that is not a string, a timestamp that is not RFC 3339, a numeric id, and a
  // top-level array instead of an object.
  for (const char* bad : {R"(not json)", R"({"payload":"abc"})", R"({"payload":7})", R"({"timestamp":"yesterday"})",
                          R"({"id":5})", R"([1])"}) {
    EXPECT_FALSE(json::Unmarshal<messaging::Message>(bad)) << bad;
  }
}

TEST(Message, UnmarshalPayloadDecodesIntoARecord) {
  auto m = messaging::NewMessage("t", Payload{"x", 3});
  Payload p;
  ASSERT_TRUE(m->UnmarshalPayload(p));
  EXPECT_EQ(p.Name, "x");
  EXPECT_EQ(p.Count, 3);

  // An empty Payload is not valid JSON, so json::Parse fails before any field is read.
  messaging::Message empty;
  EXPECT_FALSE(empty.UnmarshalPayload(p));
  messaging::Message wrong;
  // A number where name expects text makes json::Read fail.
  wrong.Payload = R"({"name":5})";
  EXPECT_FALSE(wrong.UnmarshalPayload(p));
}

TEST(Message, InternalMapIsSharedByCopies) {
  messaging::Message bare;
  // Internal on a message without a map finds nothing and creates no map.
  EXPECT_FALSE(bare.Internal("k"));
  EXPECT_FALSE(bare.HasInternal());

  // SetInternal on a message without map makes a map for that copy only.
  messaging::Message copyBefore = bare;
  // copyBefore was copied while bare had no map, so the map this SetInternal creates belongs to
  // bare alone.
  bare.SetInternal("k", std::string("v"));
  EXPECT_EQ(bare.InternalString("k"), "v");
  EXPECT_FALSE(copyBefore.Internal("k"));

  // NewMessage gives the message a map, so a copy made afterwards shares it, and writes through
  // copy are seen through made.
  auto made = messaging::NewMessage("t", Payload{});
  messaging::Message copy = *made;
  copy.SetInternal(messaging::RedisMessageIDKey, std::string("1-0"));
  // RedisMessageIDKey and the literal "redis_message_id" name the same entry.
  EXPECT_EQ(made->InternalString("redis_message_id"), "1-0");

  copy.SetInternal("n", 5);
  // InternalString yields nothing for a value that is not a std::string, while Internal still
  // returns the std::any holding the int.
  EXPECT_FALSE(made->InternalString("n"));  // not text
  EXPECT_EQ(std::any_cast<int>(*made->Internal("n")), 5);
}

// ---- errors ----

TEST(BusError, TextsAndKinds) {
  auto cause = errors::New("connection refused");
  auto pub = messaging::NewPublishError(cause, "registry.server.updated", true);
  // The text is the operation, then the sentinel's text, then the cause, then the topic in
  // parentheses.
  EXPECT_EQ(pub.message(),
            "publish: failed to publish message: connection refused (topic: registry.server.updated)");
  EXPECT_TRUE(errors::Is(pub, messaging::ErrPublishFailed));
  EXPECT_TRUE(errors::Is(pub, cause));
  // errors::As finds the messaging::Error record inside the chain; its RetryAfter is zero when
  // none was given.
  const auto* rec = errors::As<messaging::Error>(pub);
  ASSERT_NE(rec, nullptr);
  EXPECT_TRUE(rec->IsTemporary());
  EXPECT_EQ(rec->Operation, "publish");
  EXPECT_EQ(rec->RetryAfter, 0ns);
  // Unwrap of the record yields the sentinel, which is how errors::Is reaches ErrPublishFailed.
  EXPECT_TRUE(errors::Is(rec->Unwrap(), messaging::ErrPublishFailed));

  struct Case {
    errors::Error err;
    std::string text;
    errors::Error sentinel;
    bool permanent;
  };
  // The last flag of each constructor is the temporary kind, so permanent is its opposite. The
  // stream error has no sentinel of its own, so the cause is checked in that column. Several
  // subscribe topics name the first and count the rest, as in "a (+2 more)"; an empty topic or
  // list drops the suffix.
  std::vector<Case> cases{
      {messaging::NewAcknowledgeError(cause, "t", false), "acknowledge: failed to acknowledge message: connection refused (topic: t)",
       messaging::ErrAcknowledgeFailed, true},
      {messaging::NewConsumerGroupError(cause, "", true), "consumer_group: consumer group operation failed: connection refused",
       messaging::ErrConsumerGroupFailed, false},
      {messaging::NewStreamError(cause, "t", true), "stream: stream operation failed: connection refused (topic: t)", cause,
       false},
      {messaging::NewSubscribeError(cause, {"a", "b", "c"}, false),
       "subscribe: failed to subscribe to topic: connection refused (topic: a (+2 more))", messaging::ErrSubscribeFailed,
       true},
      {messaging::NewSubscribeError(cause, {"a"}, true), "subscribe: failed to subscribe to topic: connection refused (topic: a)",
       messaging::ErrSubscribeFailed, false},
      {messaging::NewSubscribeError(cause, {}, true), "subscribe: failed to subscribe to topic: connection refused",
       messaging::ErrSubscribeFailed, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.message(), c.text);
    EXPECT_TRUE(errors::Is(c.err, c.sentinel)) << c.text;
    EXPECT_TRUE(errors::Is(c.err, cause)) << c.text;
    EXPECT_EQ(errors::As<messaging::Error>(c.err)->IsPermanent(), c.permanent) << c.text;
  }

  // A connection error carries the given RetryAfter, here 1 s, and has no topic suffix.
  auto conn = messaging::NewConnectionError(cause, 1s);
  EXPECT_EQ(conn.message(), "connect: connection to messaging platform failed: connection refused");
  EXPECT_TRUE(errors::As<messaging::Error>(conn)->IsConnection());
  EXPECT_EQ(errors::As<messaging::Error>(conn)->RetryAfter, 1s);

  // MakeConnectionError prefixes "failed to connect to message bus: " and appends non-empty
  // details in parentheses; with empty details nothing is appended.
  auto open = messaging::MakeConnectionError({conn, "addresses=127.0.0.1:1"});
  EXPECT_EQ(open.message(), "failed to connect to message bus: " + conn.message() + " (addresses=127.0.0.1:1)");
  EXPECT_TRUE(errors::Is(open, messaging::ErrConnectionFailed));
  ASSERT_NE(errors::As<messaging::MessageBusConnectionError>(open), nullptr);
  EXPECT_EQ(messaging::MakeConnectionError({cause, ""}).message(), "failed to connect to message bus: connection refused");
}

TEST(BusError, DefaultRetryPredicate) {
  auto plain = errors::New("boom");
  struct Case {
    errors::Error err;
    bool retry;
  };
  // A publish error built as permanent is not retried even though it wraps ErrPublishFailed, since
  // the record's kind decides first. The timeout, connection, acknowledge, subscribe and
  // consumer-group sentinels are retried, also when wrapped by Errorf. Closed-bus, exhausted and
  // unrelated errors are not.
  std::vector<Case> cases{
      {messaging::NewPublishError(plain, "t", true), true},
      {messaging::NewPublishError(plain, "t", false), false},  // the record's kind wins over ErrPublishFailed
      {messaging::NewConnectionError(plain, 1s), true},
      {messaging::ErrTimeout, true},
      {errors::Errorf("while reading: {}", messaging::ErrConsumerGroupFailed), true},
      {messaging::ErrConnectionFailed, true},
      {messaging::ErrAcknowledgeFailed, true},
      {messaging::ErrSubscribeFailed, true},
      {messaging::ErrMessageBusClosed, false},
      {messaging::ErrRetryExhausted, false},
      {plain, false},
  };
  for (const auto& c : cases) EXPECT_EQ(messaging::DefaultShouldRetry(c.err), c.retry) << c.err.message();
}

// ---- backoff and retry ----

TEST(Backoff, ArithmeticWithAFixedRandomSource) {
  auto p = messaging::DefaultRetryPolicy();
  EXPECT_EQ(p.MaxRetries, 3);
  EXPECT_EQ(p.InitialBackoff, 500ms);
  EXPECT_EQ(p.MaxBackoff, 30s);
  EXPECT_EQ(p.BackoffMultiplier, 2.0);
  // Expected durations are InitialBackoff × 2^attempt, capped at MaxBackoff, times a jitter factor
  // set by the random source: 0.5 gives exactly 1, 0.0 gives 1.1 and 0.75 gives 0.95.
  auto half = [] { return 0.5; };   // no jitter
  auto low = [] { return 0.0; };    // +10 %
  auto high = [] { return 0.75; };  // -5 %
  EXPECT_EQ(utils::CalculateBackoff(0, p, half), 500ms);
  // A negative attempt is treated like attempt 0 and yields the initial 500 ms.
  EXPECT_EQ(utils::CalculateBackoff(-3, p, half), 500ms);
  EXPECT_EQ(utils::CalculateBackoff(1, p, half), 1s);
  // For attempt 2, 500 ms × 4 = 2 s; then 2 s × 1.1 = 2.2 s with the low source and 2 s × 0.95 =
  // 1.9 s with the high one.
  EXPECT_EQ(utils::CalculateBackoff(2, p, low), 2200ms);
  EXPECT_EQ(utils::CalculateBackoff(2, p, high), 1900ms);
  // Attempt 10 would be 500 ms × 1024 = 512 s, so the 30 s cap applies. Jitter is applied after
  // capping, so the low source gives 33 s.
  EXPECT_EQ(utils::CalculateBackoff(10, p, half), 30s);
  EXPECT_EQ(utils::CalculateBackoff(10, p, low), 33s);  // the cap itself gets jitter
  // A very large attempt count still ends at the cap.
  EXPECT_EQ(utils::CalculateBackoff(1000, p, half), 30s);

  // Truncation toward zero: 1ns initial with +10 % is 1.1ns.
  utils::RetryPolicy tiny{1, 1ns, 1s, 1.0, nullptr};
  // The tiny policy gives 1 ns × 1.1 = 1.1 ns, which truncates toward zero to 1 ns.
  EXPECT_EQ(utils::CalculateBackoff(0, tiny, low), 1ns);

  // Without a fixed source a real random value is used, and at the cap the result must stay within
  // 30 s ± 10 %, from 27 s to 33 s.
  for (int i = 0; i < 200; ++i) {
    auto d = utils::CalculateBackoff(10, p);
    EXPECT_GE(d, 27s);
    EXPECT_LE(d, 33s);
  }
}

// Records every wait on a fake clock instead of sleeping.
struct FakeSleeper {
  // FakeClock records each requested wait in order instead of sleeping, so the retry tests run
  // without delay.
  utils::FakeClock clock;
  std::vector<std::chrono::nanoseconds> waits() { return clock.Waits(); }
  // A constant 0.5 source removes jitter, and the fake clock records the waits, so they compare
  // exactly.
  utils::RetryHooks hooks() { return {[] { return 0.5; }, &clock}; }
};

TEST(RunWithRetry, TemporaryFailuresThenSuccessWaitsHalfOneTwoSeconds) {
  FakeSleeper sleeper;
  int runs = 0;
  auto st = utils::RunWithRetry(
      ctx::Context::Background(),
      [&](const ctx::Context&) -> errors::Status {
        // The first three runs fail with a temporary publish error, and the fourth succeeds.
        if (++runs <= 3) return errors::Fail(messaging::NewPublishError(errors::New("down"), "t", true));
        return {};
      },
      messaging::DefaultRetryPolicy(), sleeper.hooks());
  EXPECT_TRUE(st);
  EXPECT_EQ(runs, 4);
  // Waits come only between runs: attempts 0, 1 and 2 give 500 ms, 1 s and 2 s, and no wait
  // follows the success.
  EXPECT_EQ(sleeper.waits(), (std::vector<std::chrono::nanoseconds>{500ms, 1s, 2s}));
}

TEST(RunWithRetry, FourFailuresExhaustWithTheLastCause) {
  FakeSleeper sleeper;
  int runs = 0;
  std::vector<errors::Error> seen;
  auto st = utils::RunWithRetry(
      ctx::Context::Background(),
      [&](const ctx::Context&) -> errors::Status {
        ++runs;
        // Each run records a distinct cause, so the test can tell which one the final error wraps.
        seen.push_back(messaging::NewPublishError(errors::New("down " + std::to_string(runs)), "t", true));
        return errors::Fail(seen.back());
      },
      messaging::DefaultRetryPolicy(), sleeper.hooks());
  ASSERT_FALSE(st);
  EXPECT_EQ(runs, 4);
  EXPECT_TRUE(errors::Is(st.error(), messaging::ErrRetryExhausted));
  EXPECT_TRUE(errors::Is(st.error(), seen.back()));
  // Only the last attempt's error is kept; earlier causes are not in the result's chain.
  EXPECT_FALSE(errors::Is(st.error(), seen.front()));
  EXPECT_TRUE(errors::Is(st.error(), messaging::ErrPublishFailed));
  // The exhausted error's text is the fixed prefix followed by the last cause's message.
  EXPECT_EQ(st.error().message(), "retry attempts exhausted: " + seen.back().message());
}

TEST(RunWithRetry, ErrorsNotToRetryEndAtOnceUnchanged) {
  // Both a permanent publish error and ErrMessageBusClosed fail DefaultShouldRetry, so the first
  // run's error is returned as is, with no wait.
  for (const auto& err : {messaging::NewPublishError(errors::New("bad"), "t", false), messaging::ErrMessageBusClosed}) {
    FakeSleeper sleeper;
    int runs = 0;
    auto st = utils::RunWithRetry(
        ctx::Context::Background(),
        [&](const ctx::Context&) -> errors::Status {
          ++runs;
          return errors::Fail(err);
        },
        messaging::DefaultRetryPolicy(), sleeper.hooks());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), err);
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(sleeper.waits().empty());
  }
}

TEST(RunWithRetry, NegativeMaxRetriesRunsNothingAndFails) {
  auto p = messaging::DefaultRetryPolicy();
  // With MaxRetries below zero the function is never run, and the result is still
  // ErrRetryExhausted.
  p.MaxRetries = -1;
  int runs = 0;
  auto st = utils::RunWithRetry(
      ctx::Context::Background(), [&](const ctx::Context&) -> errors::Status {
        ++runs;
        return {};
      },
      p);
  EXPECT_EQ(runs, 0);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), messaging::ErrRetryExhausted));
}

TEST(RunWithRetry, CancellationDuringAWaitEndsItAtOnce) {
  auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
  auto p = messaging::DefaultRetryPolicy();
  p.InitialBackoff = 1h;  // the real sleeper: only the cancellation can end this wait
  p.MaxBackoff = 1h;
  std::atomic<int> runs = 0;
  // The canceller waits until the first run has happened, then 20 ms more, so the cancellation
  // lands during the hour-long wait rather than before the first run.
  std::thread canceller([&, cancel = cancel] {
    while (runs.load() == 0) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  auto st = utils::RunWithRetry(
      c,
      [&](const ctx::Context&) -> errors::Status {
        ++runs;
        return errors::Fail(messaging::ErrTimeout);
      },
      p);
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(st.error().message(), "operation cancelled during retry: context canceled");
  // The cancelled wait returns an error wrapping ctx::ErrCanceled behind a fixed prefix, and the
  // function is not run again.
  EXPECT_TRUE(errors::Is(st.error(), ctx::ErrCanceled));
}

TEST(RunWithRetry, ContextIsNotCheckedBeforeTheFirstRun) {
  auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
  // The context is cancelled before the call, yet the first run still happens and its success is
  // returned; cancellation is only seen while waiting.
  cancel();
  int runs = 0;
  auto st = utils::RunWithRetry(
      c, [&](const ctx::Context&) -> errors::Status {
        ++runs;
        return {};
      },
      messaging::DefaultRetryPolicy());
  EXPECT_TRUE(st);
  EXPECT_EQ(runs, 1);
}

// ---- configuration and opening ----

messaging::RedisConfig validConfig(std::string address) {
  // All three timeouts are set positive, so Validate passes and each case below fails only because
  // of what its change sets.
  messaging::RedisConfig c;
  c.Address = std::move(address);
  c.DialTimeout = 2s;
  c.ReadTimeout = 2s;
  c.WriteTimeout = 2s;
  return c;
}

TEST(BusConfig, ValidateChecksInOrder) {
  struct Case {
    std::function<void(messaging::RedisConfig&)> change;
    std::string text;
  };
  // The first two cases break two settings at once, and the error names only the earlier check,
  // showing that Validate stops at the first failure in the order address, dial, read, write.
  std::vector<Case> cases{
      {[](auto& c) { c.Address.clear(); c.DialTimeout = 0s; }, "at least one Redis address must be provided"},
      {[](auto& c) { c.DialTimeout = -1s; c.ReadTimeout = 0s; }, "redis dial timeout must be positive"},
      {[](auto& c) { c.ReadTimeout = 0s; }, "redis read timeout must be positive"},
      {[](auto& c) { c.WriteTimeout = 0s; }, "redis write timeout must be positive"},
  };
  for (const auto& c : cases) {
    auto cfg = validConfig("127.0.0.1:6379");
    c.change(cfg);
    auto st = cfg.Validate();
    ASSERT_FALSE(st) << c.text;
    EXPECT_EQ(st.error().message(), c.text);

    // NewMessageBus runs the same validation and prefixes its text with "invalid message bus
    // configuration: ".
    auto bus = messaging::NewMessageBus(ctx::Context::Background(), logger::Logger::Nop(), cfg);
    ASSERT_FALSE(bus);
    EXPECT_EQ(bus.error().message(), "invalid message bus configuration: " + c.text);
  }
  EXPECT_TRUE(validConfig("127.0.0.1:6379").Validate());
}

// A missing logger is refused with its own message, even with a valid configuration.
TEST(BusConfig, NoLogger) {
  auto bus = messaging::NewMessageBus(ctx::Context::Background(), std::nullopt, validConfig("127.0.0.1:1"));
  ASSERT_FALSE(bus);
  EXPECT_EQ(bus.error().message(), "logger cannot be nil");
}

// Returns a loopback port with nothing listening on it, so connecting there is refused.
int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // sin_port stays 0 from value-initialisation, so bind lets the system pick a free port.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // getsockname reads back the port the system chose, in network byte order.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);  // bound, never listening, now closed: connections are refused
  return port;
}

TEST(BusConfig, RedisNotListening) {
  auto addr = "127.0.0.1:" + std::to_string(closedPort());
  auto bus = messaging::NewMessageBus(ctx::Context::Background(), logger::Logger::Nop(), validConfig(addr));
  ASSERT_FALSE(bus);
  // The outer record is the MessageBusConnectionError, with the address list as Details; inside it
  // is a messaging::Error for the connect operation with a RetryAfter of 1 s.
  const auto* open = errors::As<messaging::MessageBusConnectionError>(bus.error());
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(open->Details, "addresses=" + addr);
  EXPECT_TRUE(errors::Is(bus.error(), messaging::ErrConnectionFailed));
  const auto* rec = errors::As<messaging::Error>(bus.error());
  ASSERT_NE(rec, nullptr);
  EXPECT_TRUE(rec->IsConnection());
  EXPECT_EQ(rec->Operation, "connect");
  EXPECT_EQ(rec->RetryAfter, 1s);
  EXPECT_THAT(bus.error().message(), StartsWith("failed to connect to message bus: connect: connection to messaging "
                                                "platform failed: "));
}

TEST(BusConfig, ReconnectWaitsDoubleUpToTheCap) {
  messaging::BusOptions o;
  std::vector<std::chrono::nanoseconds> waits;
  for (int failures : {0, 1, 2, 3, 4, 5, 6, 100}) waits.push_back(messaging::ReconnectWait(failures, o));
  // Waits start at 1 s and double per failure: 1, 2, 4, 8, 16 s, then 32 s is capped to 30 s, and
  // every later count stays at 30 s.
  EXPECT_EQ(waits, (std::vector<std::chrono::nanoseconds>{1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s}));
  EXPECT_EQ(o.HealthCheckInterval, 5s);
  EXPECT_EQ(o.PendingCheckInterval, 10s);
}

// ---- TLS settings ----

class TLSSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory is named by process ID, so concurrent test processes do not share files;
    // TearDown removes it.
    dir_ = std::filesystem::temp_directory_path() / ("bus-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& content) {
    auto p = (dir_ / name).string();
    // The temporary ofstream is flushed and closed at the end of the statement, so the file is
    // complete when the path is returned.
    std::ofstream(p) << content;
    return p;
  }
  std::filesystem::path dir_;
};

TEST_F(TLSSettings, CAFileChecks) {
  auto cfg = std::make_shared<messaging::TLSConfig>();
  cfg->Enabled = true;

  // The error names the path, carries the system's text for a missing file, and is a
  // CertificateError.
  cfg->CAFile = (dir_ / "missing.pem").string();
  auto r = messaging::NewTLSContext(cfg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to read CA file: open " + cfg->CAFile + ": No such file or directory");
  // Unusable TLS files are not worth another attempt.
  EXPECT_NE(errors::As<messaging::CertificateError>(r.error()), nullptr);

  // A certificate block that does not parse, followed by plain text, gives the parse error without
  // a path.
  cfg->CAFile = write("junk.pem", "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\nplain text\n");
  r = messaging::NewTLSContext(cfg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to parse CA certificate");

  // Through the bus, inside a connection error naming the address.
  auto redis = validConfig("127.0.0.1:1");
  // Through the bus, the TLS failure appears inside the connection error with the address list as
  // details, without the connect record's text.
  redis.TLS = cfg;
  auto bus = messaging::NewMessageBus(ctx::Context::Background(), logger::Logger::Nop(), redis);
  ASSERT_FALSE(bus);
  EXPECT_EQ(bus.error().message(),
            "failed to connect to message bus: failed to parse CA certificate (addresses=127.0.0.1:1)");
}

TEST_F(TLSSettings, ClientCertificateChecksAndDisabledTLS) {
  auto cfg = std::make_shared<messaging::TLSConfig>();
  cfg->Enabled = true;
  cfg->CertFile = (dir_ / "cert.pem").string();
  // The key file exists but the certificate file does not, so the certificate file's open error is
  // reported.
  cfg->KeyFile = write("key.pem", "garbage");
  auto r = messaging::NewTLSContext(cfg);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("failed to load client certificate: open " + cfg->CertFile));

  // Now both files exist, but neither holds PEM data.
  write("cert.pem", "garbage");
  r = messaging::NewTLSContext(cfg);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("failed to load client certificate: tls: failed to find any PEM data"));
  EXPECT_NE(errors::As<messaging::CertificateError>(r.error()), nullptr);

  // Only one of the pair: no client certificate, no error.
  cfg->KeyFile.clear();
  // With only CertFile set the pair is incomplete, so no client certificate is loaded and a
  // context is still returned, verifying the peer by default.
  r = messaging::NewTLSContext(cfg);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_NE(*r, nullptr);
  EXPECT_TRUE((*r)->verifyPeer());

  // InsecureSkipVerify turns peer verification off.
  cfg->InsecureSkipVerify = true;
  EXPECT_FALSE((*messaging::NewTLSContext(cfg))->verifyPeer());

  // Disabled TLS and a null config both yield a null context and no error.
  cfg->Enabled = false;
  EXPECT_EQ(*messaging::NewTLSContext(cfg), nullptr);
  EXPECT_EQ(*messaging::NewTLSContext(nullptr), nullptr);
}

// ---- the registry's event record ----

TEST(ServerUpdatedEvent, KeysInOrderAndOmissions) {
  messaging::ServerUpdatedEvent ev;
  ev.ServerID = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  ev.ServerName = "weather";
  ev.UpdatedAt = *text::ParseRFC3339("2024-01-02T03:04:05Z");
  ev.ApprovedAt = *text::ParseRFC3339("2024-01-02T03:04:06.5Z");
  ev.ApprovedBy = "reviewer";
  // ServerPayload wraps the record under a "server" member. Members appear in declaration order.
  // Unset Groups and Adapters are written as null, while secrets_required_for, config, redeploy
  // and secret_template are left out when empty.
  std::string text = json::Marshal(messaging::ServerPayload<messaging::ServerUpdatedEvent>{ev});
  EXPECT_EQ(text,
            R"({"server":{"server_id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","server_name":"weather","description":"",)"
            R"("protocol_version":"","version_id":"","version":"","registry_url":"","changelog":"","groups":null,)"
            R"("is_korvane_instance":false,"remote_url":"","requires_secrets":false,)"
            R"("updated_at":"2024-01-02T03:04:05Z","approved_by":"reviewer","approved_at":"2024-01-02T03:04:06.5Z",)"
            R"("created_by":"","adapters":null}})");

  // A set but empty Adapters list is written as [] rather than null.
  ev.Groups = std::vector<std::string>{"g"};
  ev.Adapters = std::vector<std::string>{};
  ev.SecretsRequiredFor = "adapter";
  // Config keys come out sorted, identifier before version, whatever the insertion order.
  ev.Config["version"] = 1;
  ev.Config["identifier"] = "pkg";
  ev.Redeploy = true;
  // Only the template's non-empty name is written, as {"name":"tpl"}.
  ev.SecretTemplate = vault::SecretTemplate{"", "tpl", "", std::nullopt};
  text = json::Marshal(ev);
  EXPECT_THAT(text, HasSubstr(R"("groups":["g"])"));
  EXPECT_THAT(text, HasSubstr(R"("adapters":[])"));
  EXPECT_THAT(text, HasSubstr(R"("requires_secrets":false,"secrets_required_for":"adapter","config":{"identifier":"pkg","version":1},"updated_at")"));
  EXPECT_THAT(text, HasSubstr(R"("created_by":"","redeploy":true,"adapters":[],"secret_template":{"name":"tpl"}})"));

  // TopicServerUpdated is the stream name, and the payload is exactly the record wrapped in
  // {"server": ...}.
  auto msg = messaging::NewMessage(messaging::TopicServerUpdated, messaging::ServerPayload<messaging::ServerUpdatedEvent>{ev});
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->Topic, "registry.server.updated");
  EXPECT_EQ(msg->Payload, R"({"server":)" + text + "}");

  // Decoding the unwrapped record restores the lists, the flag, the sub-second time and the
  // template.
  auto back = json::Unmarshal<messaging::ServerUpdatedEvent>(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->Groups, ev.Groups);
  EXPECT_TRUE(back->Redeploy);
  EXPECT_EQ(back->ApprovedAt, ev.ApprovedAt);
  EXPECT_EQ(back->SecretTemplate, ev.SecretTemplate);
}

}  // namespace
