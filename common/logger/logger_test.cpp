/*
 * Exercises the logging facade through its public API only. Records are either captured in the
 * fixture's MemorySink via NewLoggerTo, or written to real temporary files and standard error via
 * NewLogger and NewProductionLogger, then read back as raw lines or parsed JSON. Because the level
 * is process-wide and NewLoggerTo or SetLevel change it, the fixture resets it around every test
 * so results do not depend on test order. Helpers make per-process temporary directories, read
 * files line by line and build a span context whose identifiers have known hex forms.
 */
#include "common/ctx/suspend.hpp"
#include "common/logger/logger.hpp"

#include "common/ctx/span.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Every test starts from the process default level, whatever the previous test set.
class LoggerTest : public ::testing::Test {
 protected:
  // Reset before each test because a logger built with Config.Level, or any SetLevel call, changes
  // the one level every logger shares.
  void SetUp() override { logger::SetGlobalLevel(logger::Level::Info); }
  // Reset again on exit so a test that leaves Debug or Fatal in place does not leak into later
  // code.
  void TearDown() override { logger::SetGlobalLevel(logger::Level::Info); }

  // Every logger built here writes into the same fixture sink. On a build error this records a
  // non-fatal failure with the error text and returns Nop, so the test runs on and fails on its
  // line counts instead of crashing.
  logger::Logger make(bool debug, logger::Config cfg = {}) {
    auto log = logger::NewLoggerTo(debug, cfg, sink);
    // error() is only called on the failing branch, never on a successful result.
    EXPECT_TRUE(log) << (log ? "" : log.error().message());
    return log ? *log : logger::Logger::Nop();
  }

  // The member names of a JSON line in the order written.
  static std::vector<std::string> keysOf(const json::Value& v) {
    std::vector<std::string> keys;
    // The key-order assertions only hold if the parsed object keeps members in the order they
    // appear in the line.
    for (const auto& kv : v.as_object()) keys.emplace_back(kv.key());
    return keys;
  }

  // Gives "<missing>" both for an absent key and for a non-string value, so a wrong type shows up
  // as a readable mismatch.
  static std::string str(const json::Value& rec, std::string_view key) {
    const auto* v = rec.as_object().if_contains(key);
    return v && v->is_string() ? std::string(v->get_string()) : std::string("<missing>");
  }

  std::shared_ptr<logger::MemorySink> sink = std::make_shared<logger::MemorySink>();
};

// The directory name includes the process id and test name and is wiped first, so output from an
// earlier run cannot add lines. The returned file itself is not created.
std::string tempPath(std::string_view name) {
  auto dir = std::filesystem::temp_directory_path() /
             ("logger-test-" + std::to_string(::getpid()) + "-" + std::string(name));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return (dir / "out.log").string();
}

// Lines come back without their newline. A file that cannot be opened yields an empty vector,
// because getline fails at once.
std::vector<std::string> readLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Trace bytes are 0xa0, 0xa1, … and span bytes 1, 2, …, whose lower-case hex is kTraceHex and
// kSpanHex below. The span id is nonzero on purpose, since a zero span id counts as no span.
ctx::SpanContext sampleSpan() {
  ctx::SpanContext sc;
  for (size_t i = 0; i < sc.traceId.size(); ++i) sc.traceId[i] = static_cast<uint8_t>(0xa0 + i);
  for (size_t i = 0; i < sc.spanId.size(); ++i) sc.spanId[i] = static_cast<uint8_t>(i + 1);
  return sc;
}
constexpr std::string_view kTraceHex = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";
constexpr std::string_view kSpanHex = "0102030405060708";

// ---- record format ----

TEST_F(LoggerTest, JsonRecordKeyOrderAndValues) {
  // Expected order: the fixed keys, then initial fields plus environment sorted by name (the map
  // is ordered, so environment falls between application and service), then fields of derived
  // loggers in attach order, then the call's fields, and stacktrace last.
  logger::Config cfg;
  cfg.Environment = "production";
  cfg.InitialFields["service"] = json::Value("registry");
  cfg.InitialFields["application"] = json::Value("web");
  auto log = make(false, cfg)
                 .Named("api")
                 .Named("v1")
                 .WithRequest("req-1", "GET", "/v1/servers")
                 .WithUser("u-7", "ann");
  auto t = text::ParseRFC3339("2024-03-01T10:00:00.5Z");
  ASSERT_TRUE(t);
  // The caller field must name the line where the call begins, even though its arguments run over
  // four lines.
  const int line = __LINE__ + 1;
  log.Error("Server <created>", {logger::Int("count", -3), logger::Float("ratio", 0.25), logger::Bool("ok", true),
                                 logger::Duration("latency", 1500ms), logger::Time("at", *t),
                                 logger::Err(errors::New("boom")), logger::Raw("payload", R"({"a":[1,2]})"),
                                 logger::Uint("big", 18446744073709551615ull)});

  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr(R"("msg":"Server \u003ccreated\u003e")"));
  auto rec = sink->Records()[0];
  EXPECT_EQ(keysOf(rec), (std::vector<std::string>{"level", "ts", "logger", "caller", "msg", "application",
                                                    "environment", "service", "request.id", "request.method",
                                                    "request.path", "user.id", "user.name", "count", "ratio", "ok",
                                                    "latency", "at", "error", "payload", "big", "stacktrace"}));
  EXPECT_EQ(str(rec, "level"), "error");
  // ts is local or UTC time with exactly three fractional digits and either Z or a four-digit
  // offset.
  EXPECT_TRUE(std::regex_match(str(rec, "ts"), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d{4}))")))
      << str(rec, "ts");
  // Each Named call appends its name with a dot separator, so "api" then "v1" gives "api.v1".
  EXPECT_EQ(str(rec, "logger"), "api.v1");
  // Only the last two path components of the source file are kept.
  EXPECT_EQ(str(rec, "caller"), "logger/logger_test.cpp:" + std::to_string(line));
  EXPECT_EQ(str(rec, "msg"), "Server <created>");
  EXPECT_EQ(str(rec, "environment"), "production");
  EXPECT_EQ(str(rec, "request.path"), "/v1/servers");
  EXPECT_EQ(str(rec, "user.name"), "ann");
  // A duration becomes text ("1.5s"), a time keeps its given fraction, a Raw field is embedded as
  // a JSON object rather than a string, and the largest uint64 is written exactly.
  EXPECT_THAT(lines[0], HasSubstr(R"("count":-3,"ratio":0.25,"ok":true,"latency":"1.5s",)"
                                  R"("at":"2024-03-01T10:00:00.5Z","error":"boom","payload":{"a":[1,2]},)"
                                  R"("big":18446744073709551615,)"));
  // The trace starts at the caller, not inside the logger.
  std::string stack = str(rec, "stacktrace");
  // Takes the trace up to its second newline, i.e. the first frame's lines. That frame must be in
  // this test file, so the logger's own frames are left out.
  EXPECT_THAT(stack.substr(0, stack.find('\n', stack.find('\n') + 1)), HasSubstr("logger_test.cpp"));
  EXPECT_THAT(stack, Not(HasSubstr("logger/logger.cpp")));
}

TEST_F(LoggerTest, InitialFieldNamedEnvironmentReplacesIt) {
  logger::Config cfg;
  cfg.Environment = "production";
  // An initial field named environment wins over Config.Environment. A numeric initial value stays
  // a number.
  cfg.InitialFields["environment"] = json::Value("staging");
  cfg.InitialFields["zone"] = json::Value(3);
  make(false, cfg).Info("hi");
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  // The closing brace right after zone shows an info record carries no stacktrace.
  EXPECT_THAT(lines[0], HasSubstr(R"("msg":"hi","environment":"staging","zone":3})"));
}

TEST_F(LoggerTest, ConsoleLineInDebugMode) {
  logger::Config cfg;
  cfg.Environment = "development";
  auto log = make(true, cfg).Named("db");
  const int line = __LINE__ + 1;
  log.Info("connected", {logger::Duration("took", 250ms), logger::String("host", "localhost")});
  log.Warn("slow");

  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 2u);
  std::vector<std::string> parts;
  std::stringstream ss(lines[0]);
  // A console line is tab-separated: time, coloured upper-case level, logger name, caller,
  // message, and the fields as one JSON object.
  for (std::string p; std::getline(ss, p, '\t');) parts.push_back(p);
  ASSERT_EQ(parts.size(), 6u) << lines[0];
  EXPECT_TRUE(std::regex_match(parts[0], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d{4}))")));
  EXPECT_EQ(parts[1], "\x1b[34mINFO\x1b[0m");
  EXPECT_EQ(parts[2], "db");
  EXPECT_EQ(parts[3], "logger/logger_test.cpp:" + std::to_string(line));
  EXPECT_EQ(parts[4], "connected");
  // environment comes first in the console fields object, ahead of the call's fields in call
  // order.
  EXPECT_EQ(parts[5], R"({"environment":"development","took":"250ms","host":"localhost"})");
  // An info console record is a single line; only records with a stack trace span several.
  EXPECT_THAT(lines[0], Not(HasSubstr("\n")));

  // Warnings already carry a stack trace in debug mode, below the line.
  EXPECT_THAT(lines[1], HasSubstr("\x1b[33mWARN\x1b[0m"));
  // The stack trace follows the first newline inside the same record, because the sink receives
  // each whole record in one Write.
  auto nl = lines[1].find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_THAT(lines[1].substr(nl), HasSubstr("logger_test.cpp"));
}

// ---- levels ----

TEST_F(LoggerTest, LevelNames) {
  struct Case {
    std::string name;
    std::optional<logger::Level> want;
  };
  // Letter case is ignored and "" means info. "warning", "trace" and a name with a leading space
  // are refused, with the name quoted by text::Quote in the error.
  const Case cases[] = {
      {"debug", logger::Level::Debug}, {"INFO", logger::Level::Info},     {"Warn", logger::Level::Warn},
      {"WARN", logger::Level::Warn},   {"error", logger::Level::Error},   {"dpanic", logger::Level::DPanic},
      {"PANIC", logger::Level::Panic}, {"fatal", logger::Level::Fatal},   {"", logger::Level::Info},
      {"warning", std::nullopt},       {"trace", std::nullopt},           {" info", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = logger::ParseLevel(c.name);
    if (c.want) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "unrecognized level: " + text::Quote(c.name));
    }
  }

  // Building a logger with Config.Level sets the shared level as a side effect.
  logger::Config cfg;
  cfg.Level = "Warn";
  ASSERT_TRUE(logger::NewLoggerTo(false, cfg, sink));
  EXPECT_EQ(logger::GlobalLevel(), logger::Level::Warn);
  cfg.Level = "warning";
  auto bad = logger::NewLoggerTo(false, cfg, sink);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), R"(unrecognized level: "warning")");
  EXPECT_EQ(logger::GlobalLevel(), logger::Level::Warn);  // a refused logger changes nothing
}

TEST_F(LoggerTest, LevelFilterAndStacktraceByMode) {
  struct Case {
    const char* what;
    bool debug;
    std::string level;
    logger::Level call;
    bool written;
    bool stack;
  };
  // In JSON mode a stacktrace key appears from error up; in debug console mode a trace appears
  // from warn up. A level of "" means info, so the debug record is dropped.
  const Case cases[] = {
      {"info below error", false, "error", logger::Level::Info, false, false},
      {"error at error", false, "error", logger::Level::Error, true, true},
      {"warn in production", false, "info", logger::Level::Warn, true, false},
      {"debug below info", false, "", logger::Level::Debug, false, false},
      {"dpanic in production", false, "info", logger::Level::DPanic, true, true},
      {"warn in debug", true, "info", logger::Level::Warn, true, true},
      {"info in debug", true, "debug", logger::Level::Info, true, false},
      {"debug in debug", true, "debug", logger::Level::Debug, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sink->Clear();
    logger::Config cfg;
    cfg.Level = c.level;
    // Log is used so no case can end the process. The loop also carries on past DPanic, so in
    // production mode that level neither aborts nor exits here.
    make(c.debug, cfg).Log(c.call, "m");
    auto lines = sink->Lines();
    ASSERT_EQ(lines.size(), c.written ? 1u : 0u);
    if (!c.written) continue;
    // Console records are checked for a newline, JSON records for the stacktrace key.
    bool hasStack = c.debug ? lines[0].find('\n') != std::string::npos
                            : sink->Records()[0].as_object().contains("stacktrace");
    EXPECT_EQ(hasStack, c.stack);
  }
}

TEST_F(LoggerTest, SetLevelIsSharedByEveryLogger) {
  auto a = make(false);
  // b comes from a separate NewLoggerTo call, yet it sees a's SetLevel, because the level is
  // process-wide.
  auto b = make(false).Named("other").With({logger::String("k", "v")});

  ASSERT_TRUE(a.SetLevel("WARN"));
  EXPECT_EQ(a.GetLevel(), "warn");
  EXPECT_EQ(b.GetLevel(), "warn");
  // SetLevel also stores the lower-case name in the Config that both loggers share.
  EXPECT_EQ(a.config().Level, "warn");
  b.Info("hidden");
  b.Warn("shown");
  ASSERT_EQ(sink->Lines().size(), 1u);
  EXPECT_EQ(str(sink->Records()[0], "msg"), "shown");

  // SetLevel accepts only debug, info, warn and error. Fatal and "" are refused even though
  // ParseLevel takes them, and a refused name leaves the level unchanged.
  for (std::string_view bad : {"trace", "Fatal", "warning", ""}) {
    auto st = b.SetLevel(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().message(),
              "invalid log level: " + std::string(bad) + ". Must be one of: debug, info, warn, error");
  }
  EXPECT_EQ(a.GetLevel(), "warn");

  // GetLevel reports whatever the shared level is, including levels SetLevel itself refuses.
  logger::SetGlobalLevel(logger::Level::Fatal);
  EXPECT_EQ(b.GetLevel(), "fatal");
}

// ---- derived loggers ----

TEST_F(LoggerTest, WithContextAddsTraceIdsOrReturnsReceiver) {
  auto log = make(false).With({logger::String("k", "v")});

  // Without a span in the context, or with a zero span id, WithContext returns the very same
  // logger state.
  EXPECT_TRUE(log.WithContext(ctx::Context::Background()).SameAs(log));
  ctx::SpanContext zeroSpan = sampleSpan();
  zeroSpan.spanId = {};
  EXPECT_TRUE(log.WithContext(ctx::Context::Background().WithValue<ctx::SpanKey>(zeroSpan)).SameAs(log));

  auto c = ctx::Context::Background().WithValue<ctx::SpanKey>(sampleSpan());
  EXPECT_FALSE(log.WithContext(c).SameAs(log));
  log.InfoCtx(c, "traced", {logger::Int("n", 1)});
  log.InfoCtx(ctx::Context::Background(), "untraced");

  auto recs = sink->Records();
  ASSERT_EQ(recs.size(), 2u);
  // No logger key appears when the logger has no name. trace_id and span_id come after the
  // attached field k and before the call's field n.
  EXPECT_EQ(keysOf(recs[0]), (std::vector<std::string>{"level", "ts", "caller", "msg", "environment", "k",
                                                        "trace_id", "span_id", "n"}));
  EXPECT_EQ(str(recs[0], "trace_id"), kTraceHex);
  EXPECT_EQ(str(recs[0], "span_id"), kSpanHex);
  EXPECT_FALSE(recs[1].as_object().contains("trace_id"));
}

TEST_F(LoggerTest, DerivedLoggersLeaveReceiverUnchanged) {
  auto base = make(false);
  auto err = errors::New("disk full");
  // WithError with no error returns the receiver itself.
  EXPECT_TRUE(base.WithError(std::nullopt).SameAs(base));
  base.WithError(err).Named("a").Named("b").Info("one");
  base.Info("two");

  auto recs = sink->Records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(str(recs[0], "error"), "disk full");
  EXPECT_EQ(str(recs[0], "logger"), "a.b");
  // The base keeps only the fields every record has; the error and names went to the derived copy
  // only.
  EXPECT_EQ(keysOf(recs[1]), (std::vector<std::string>{"level", "ts", "caller", "msg", "environment"}));
}

TEST_F(LoggerTest, DriverAdapterMapsLevels) {
  logger::Config cfg;
  // The debug level is needed so the records mapped to debug are not filtered out.
  cfg.Level = "debug";
  auto log = make(false, cfg);
  auto c = ctx::Context::Background().WithValue<ctx::SpanKey>(sampleSpan());
  // Only driver levels 2, 3 and 4 map to error, warn and info; 0, 1, 5 and 6 all fall to debug.
  const std::pair<int, std::string> cases[] = {{2, "error"}, {3, "warn"}, {4, "info"}, {5, "debug"},
                                               {6, "debug"}, {1, "debug"}, {0, "debug"}};
  std::map<std::string, json::Value> data{{"sql", json::Value("select 1")}, {"rows", json::Value(2)}};
  for (const auto& [driverLevel, want] : cases) {
    SCOPED_TRACE(driverLevel);
    sink->Clear();
    log.Log(c, driverLevel, "Query", data);
    auto recs = sink->Records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(str(recs[0], "level"), want);
    EXPECT_EQ(str(recs[0], "trace_id"), kTraceHex);
    EXPECT_EQ(str(recs[0], "sql"), "select 1");
    // Data values keep their JSON type, so rows stays a number.
    EXPECT_EQ(recs[0].as_object().at("rows"), json::Value(2));
  }
}

// ---- sampling ----

TEST_F(LoggerTest, SamplingWritesNoticesForDroppedRecords) {
  // A tick far longer than the test: the first stack trace below loads the symbol tables,
  // which on a loaded machine under sanitizers can take over a second.
  auto log = make(false).With({logger::String("before", "x")}).WithSampling(2, 3, 1min).With(
      {logger::String("after", "y")});
  // Per tick and message, two records are written, then every third one after those. Counts 1 and
  // 2 are written, then 5 and 8; each dropped record is replaced by a notice, so ten records
  // arrive.
  for (int i = 1; i <= 10; ++i) log.Info("same", {logger::Int("i", i)});

  auto recs = sink->Records();
  ASSERT_EQ(recs.size(), 10u);
  std::vector<std::string> got;
  for (const auto& r : recs) {
    got.push_back(str(r, "msg") == "same" ? std::to_string(r.as_object().at("i").as_int64()) : "notice");
  }
  EXPECT_EQ(got, (std::vector<std::string>{"1", "2", "notice", "notice", "5", "notice", "notice", "8", "notice",
                                           "notice"}));

  // A notice: same level, no fields of the dropped record, only the fields attached
  // before sampling was added.
  EXPECT_EQ(str(recs[2], "msg"), "log sampling in effect, dropping similar messages");
  // A notice keeps the dropped record's level and omits its fields, including i. Of the attached
  // fields it carries only those attached before WithSampling ("before" but not "after").
  EXPECT_EQ(str(recs[2], "level"), "info");
  EXPECT_EQ(keysOf(recs[2]), (std::vector<std::string>{"level", "ts", "caller", "msg", "environment", "before",
                                                        "sampled_message", "initial_count", "thereafter", "tick"}));
  EXPECT_EQ(str(recs[2], "sampled_message"), "same");
  EXPECT_EQ(recs[2].as_object().at("initial_count"), json::Value(2));
  EXPECT_EQ(recs[2].as_object().at("thereafter"), json::Value(3));
  // The tick is written as duration text, one minute giving "1m0s".
  EXPECT_EQ(str(recs[2], "tick"), "1m0s");
  // Records that are written still carry the fields attached after sampling was added.
  EXPECT_EQ(str(recs[4], "after"), "y");

  // Error notices carry no stack trace; counts are per level and message.
  sink->Clear();
  // Three errors: the first two are written with stack traces and the third becomes a notice. The
  // warn "same" is written because counts are kept per level and message, and the info "same"
  // count does not apply.
  for (int i = 0; i < 3; ++i) log.Error("fail");
  log.Warn("same");
  recs = sink->Records();
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_TRUE(recs[1].as_object().contains("stacktrace"));
  EXPECT_EQ(str(recs[2], "level"), "error");
  EXPECT_EQ(str(recs[2], "sampled_message"), "fail");
  EXPECT_FALSE(recs[2].as_object().contains("stacktrace"));
  EXPECT_EQ(str(recs[3], "msg"), "same");
}

// A trace taken on an event-loop thread never waits for the debug information: its frames
// are named from the dynamic symbol table, or as module and offset, in the same form; a
// plain thread's trace names functions and source lines.
TEST_F(LoggerTest, EventLoopThreadsNameFramesWithoutTheDebugInformation) {
  auto log = make(false);
  log.Error("from a plain thread");
  std::thread loop([&] {
    // Marks this thread as an event loop, so its stack trace takes the symbol-table path asserted
    // below.
    ctx::MarkEventLoopThread();
    log.Error("from an event loop");
  });
  loop.join();
  auto recs = sink->Records();
  ASSERT_EQ(recs.size(), 2u);
  std::string plain = str(recs[0], "stacktrace");
  EXPECT_THAT(plain.substr(0, plain.find('\n', plain.find('\n') + 1)), HasSubstr("logger_test.cpp"));
  std::string fromLoop = str(recs[1], "stacktrace");
  EXPECT_THAT(fromLoop, HasSubstr("common_logger_test+0x"));
  EXPECT_THAT(fromLoop, HasSubstr("\n\t??"));
  EXPECT_THAT(fromLoop, Not(HasSubstr("logger_test.cpp")));
}

TEST_F(LoggerTest, SamplingCountRestartsEachTick) {
  // A tick of one nanosecond has always passed by the next record.
  auto log = make(false).WithSampling(1, 0, 1ns);
  // With initial 1 and thereafter 0, only the first record of each tick is written; a
  // one-nanosecond tick makes every record the first of a new tick, so all five pass and no
  // notices appear.
  for (int i = 0; i < 5; ++i) log.Info("same");
  for (const auto& r : sink->Records()) EXPECT_EQ(str(r, "msg"), "same");
  EXPECT_EQ(sink->Lines().size(), 5u);
}

TEST_F(LoggerTest, SamplingDisabledReturnsReceiver) {
  auto log = make(false);
  logger::SamplerConfig off = logger::HighVolumeSamplerConfig;
  off.Enabled = false;
  // A disabled sampler config returns the receiver. The high-volume config must be enabled, since
  // it yields a new logger.
  EXPECT_TRUE(log.WithCustomSampling(off).SameAs(log));
  EXPECT_FALSE(log.WithHighVolumeSampling().SameAs(log));
}

TEST_F(LoggerTest, ConfiguredSamplingCallsHookOnlyForDropped) {
  std::vector<std::string> dropped;
  logger::Config cfg;
  cfg.Sampling = std::make_shared<logger::SamplingConfig>();
  cfg.Sampling->Initial = 2;
  cfg.Sampling->Thereafter = 3;
  cfg.Sampling->Hook = [&](const logger::Entry& e) { dropped.push_back(e.message); };
  auto log = make(false, cfg);
  // Configured sampling calls the hook instead of writing notices. Of ten "same" records, 1, 2, 5
  // and 8 are written and the other six reach the hook; "other" has its own count.
  for (int i = 0; i < 10; ++i) log.Info("same");
  log.Info("other");

  EXPECT_EQ(sink->Lines().size(), 5u);  // 1, 2, 5, 8 and "other"; no notices
  EXPECT_EQ(dropped, std::vector<std::string>(6, "same"));
}

// ---- the start-up logger ----

TEST_F(LoggerTest, ProductionLoggerWritesEpochSeconds) {
  auto log = logger::NewProductionLogger();
  ASSERT_TRUE(log);
  // The production logger keeps its own info threshold, so raising the shared level to debug must
  // not let "hidden" through.
  logger::SetGlobalLevel(logger::Level::Debug);  // its own threshold stays info

  auto before = std::chrono::system_clock::now();
  // The production logger writes to standard error, so that stream is captured.
  testing::internal::CaptureStderr();
  log->Debug("hidden");
  log->Info("loaded", {logger::Duration("took", 1500ms)});
  for (int i = 0; i < 250; ++i) log->Info("burst");
  std::string out = testing::internal::GetCapturedStderr();
  auto after = std::chrono::system_clock::now();

  std::vector<std::string> lines;
  std::stringstream ss(out);
  for (std::string l; std::getline(ss, l);) lines.push_back(l);
  // "loaded" plus the burst: 100 written in the first second, then every 100th after those, which
  // is only the 200th of 250.
  ASSERT_EQ(lines.size(), 1u + 101u) << out.substr(0, 500);  // burst: 100, then the 200th

  auto rec = json::Parse(lines[0]);
  ASSERT_TRUE(rec);
  // The production format has no environment or logger key.
  EXPECT_EQ(keysOf(*rec), (std::vector<std::string>{"level", "ts", "caller", "msg", "took"}));
  ASSERT_TRUE(rec->at("ts").is_double());
  double ts = rec->at("ts").as_double();
  auto secs = [](auto tp) { return std::chrono::duration<double>(tp.time_since_epoch()).count(); };
  // ts is a floating-point count of epoch seconds, checked against clock readings taken around the
  // writes with one millisecond of slack.
  EXPECT_GE(ts, secs(before) - 0.001);
  EXPECT_LE(ts, secs(after) + 0.001);
  // Durations are written as a number of seconds here, not as text.
  EXPECT_EQ(rec->at("took"), json::Value(1.5));
}

// ---- outputs ----

TEST_F(LoggerTest, FileOutputAppendsAndIsCreated) {
  // Outputs open in append mode: the existing line stays and a file that does not exist is
  // created. Two loggers on the same paths both append, in write order.
  std::string path = tempPath("append");
  std::string second = std::filesystem::path(path).parent_path() / "second.log";  // does not exist yet
  {
    std::ofstream(path) << "existing\n";
  }
  logger::Config cfg;
  cfg.Output = {path, second};
  auto log = logger::NewLogger(false, cfg);
  ASSERT_TRUE(log) << log.error().message();
  log->Info("one");
  auto again = logger::NewLogger(false, cfg);
  ASSERT_TRUE(again);
  again->Info("two");
  // Sync is called before reading so buffered records reach the files.
  ASSERT_TRUE(log->Sync());

  auto lines = readLines(path);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "existing");
  EXPECT_THAT(lines[1], HasSubstr(R"("msg":"one")"));
  EXPECT_THAT(lines[2], HasSubstr(R"("msg":"two")"));
  EXPECT_EQ(readLines(second).size(), 2u);
  std::filesystem::remove_all(std::filesystem::path(path).parent_path());
}

TEST_F(LoggerTest, OutputThatCannotBeOpenedFails) {
  logger::Config cfg;
  cfg.Output = {"/nonexistent-logger-dir/x.log"};
  auto log = logger::NewLogger(false, cfg);
  ASSERT_FALSE(log);
  // The open error is the word open, the path and the lower-case system error text.
  EXPECT_EQ(log.error().message(), "open /nonexistent-logger-dir/x.log: no such file or directory");

  cfg.Output = {"stdout"};
  // Error outputs are also opened at build time, so a bad error path fails NewLogger even when the
  // main output is fine.
  cfg.ErrorOutput = {"/nonexistent-logger-dir/err.log"};
  EXPECT_FALSE(logger::NewLogger(false, cfg));
}

TEST_F(LoggerTest, WriteErrorsGoToErrorOutput) {
  // Writes to /dev/full fail with no space left, which makes the write error path reachable.
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  std::string errPath = tempPath("errout");
  logger::Config cfg;
  cfg.Output = {"/dev/full"};
  cfg.ErrorOutput = {errPath};
  auto log = logger::NewLogger(false, cfg);
  ASSERT_TRUE(log) << log.error().message();
  log->Info("lost");  // must not throw or stop the caller

  auto lines = readLines(errPath);
  ASSERT_EQ(lines.size(), 1u);
  // The failed write is reported as one line in the error output, and Info returns normally.
  EXPECT_THAT(lines[0], HasSubstr("write error: write /dev/full: no space left on device"));
  std::filesystem::remove_all(std::filesystem::path(errPath).parent_path());
}

TEST_F(LoggerTest, ConcurrentRecordsStayWhole) {
  std::string path = tempPath("concurrent");
  logger::Config cfg;
  cfg.Output = {path};
  auto log = logger::NewLogger(false, cfg);
  ASSERT_TRUE(log);
  // Eight threads write 200 records each with a 3000-byte field. Each line must parse and keep its
  // whole payload, showing that concurrent records never interleave in the file.
  constexpr int kThreads = 8, kEach = 200;
  const std::string payload(3000, 'x');  // longer than one pipe buffer unit
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread derives its own logger from the shared one, which is used from all threads at
      // once.
      auto mine = log->With({logger::Int("thread", t)});
      for (int i = 0; i < kEach; ++i) mine.Info("tick", {logger::Int("i", i), logger::String("p", payload)});
    });
  }
  for (auto& th : threads) th.join();

  auto lines = readLines(path);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEach));
  for (const auto& line : lines) {
    auto rec = json::Parse(line);
    ASSERT_TRUE(rec) << line.substr(0, 200);
    EXPECT_EQ(str(*rec, "p").size(), payload.size());
  }
  std::filesystem::remove_all(std::filesystem::path(path).parent_path());
}

// ---- records that end the process ----

TEST_F(LoggerTest, FatalSeveritiesWriteThenExitWithStatusOne) {
  struct Case {
    const char* named;  // the appended "level" field, or null for plain Fatal
    std::function<void(const logger::Logger&, const ctx::Context&)> call;
  };
  // Every exiting call writes the record at level fatal and exits with status 1. Critical, Alert
  // and Emergency append a second level field with their own name after the call's fields, just
  // before stacktrace.
  const Case cases[] = {
      {nullptr, [](const logger::Logger& l, const ctx::Context&) { l.Fatal("bye", {logger::Int("n", 1)}); }},
      {"critical", [](const logger::Logger& l, const ctx::Context&) { l.Critical("bye", {logger::Int("n", 1)}); }},
      {"alert", [](const logger::Logger& l, const ctx::Context&) { l.Alert("bye", {logger::Int("n", 1)}); }},
      {"emergency",
       [](const logger::Logger& l, const ctx::Context& c) { l.EmergencyCtx(c, "bye", {logger::Int("n", 1)}); }},
  };
  auto c = ctx::Context::Background().WithValue<ctx::SpanKey>(sampleSpan());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.named ? tc.named : "fatal");
    // Each case gets its own file so one case's record cannot count toward another's.
    std::string path = tempPath(std::string("fatal-") + (tc.named ? tc.named : "fatal"));
    logger::Config cfg;
    cfg.Output = {path};
    cfg.Environment = "production";
    auto log = logger::NewLogger(false, cfg);
    ASSERT_TRUE(log);
    // EXPECT_EXIT runs the call in a child process. The parent reads the file afterwards, so the
    // record must be in the file before the child exits.
    EXPECT_EXIT(tc.call(*log, c), ::testing::ExitedWithCode(1), "");

    auto lines = readLines(path);
    ASSERT_EQ(lines.size(), 1u);
    const std::string& line = lines[0];
    EXPECT_EQ(line.rfind(R"({"level":"fatal","ts":)", 0), 0u) << line;
    std::string tail = tc.named ? R"("n":1,"level":")" + std::string(tc.named) + R"(","stacktrace":)"
                                : R"("n":1,"stacktrace":)";
    EXPECT_THAT(line, HasSubstr(R"("msg":"bye","environment":"production",)"));
    EXPECT_THAT(line, HasSubstr(tail));
    // Only the Ctx variant receives the context, so only it carries trace_id.
    if (std::string_view(tc.named ? tc.named : "") == "emergency") {
      EXPECT_THAT(line, HasSubstr(std::string(R"("trace_id":")") + std::string(kTraceHex)));
    }
    std::filesystem::remove_all(std::filesystem::path(path).parent_path());
  }
}

TEST_F(LoggerTest, NopWritesNothing) {
  auto nop = logger::Logger::Nop();
  // Nop reports every level disabled, even fatal. Loggers derived from it write nothing, and its
  // Sync succeeds.
  EXPECT_FALSE(nop.Enabled(logger::Level::Fatal));
  nop.With({logger::String("k", "v")}).Named("x").WithSampling(1, 1, 1s).Error("nothing");
  EXPECT_TRUE(nop.Sync());
}

}  // namespace
