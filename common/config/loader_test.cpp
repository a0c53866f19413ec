/*
 * Tests how NewConfigLoader picks its file source for service "svc": the user file when it reads,
 * the example file when the user file is missing or has an unsupported type, and only the
 * environment when neither exists. A parse error in either file is fatal. Each test runs in a
 * fresh temporary working directory with every MCP_ variable cleared, and the loader's log records
 * go to an in-memory sink. The tests then check both the resulting store and the exact log
 * sequence.
 */
#include "common/config/loader.hpp"

#include "common/config/testutil.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace common::config {
namespace {

using ::testing::HasSubstr;
using testutil::ScopedChdir;
using testutil::ScopedEnv;
using testutil::TempDir;

// One log record reduced to the fields the tests compare; a field that is missing or not a string
// becomes empty.
struct Record {
  std::string level, msg, file, error;
};

// Runs the loader for the service "svc" inside a temporary working directory and keeps
// its log records.
class LoaderTest : public ::testing::Test {
 protected:
  // Members are built in declaration order and destroyed in reverse. Clearing MCP_ first keeps the
  // host environment out of every test. On teardown, the working directory is restored before the
  // temporary directory is removed.
  ScopedEnv env{"MCP_"};
  TempDir dir;
  ScopedChdir cd{dir.path()};
  // The sink outlives each load() call, so records accumulate across loads until Clear() is
  // called.
  std::shared_ptr<logger::MemorySink> sink = std::make_shared<logger::MemorySink>();

  errors::Result<std::shared_ptr<Config>> load(const std::string& userPath) {
    logger::Config lc;
    // Debug level is needed so the "Registered environment variable source" record is captured.
    lc.Level = "debug";
    auto log = logger::NewLoggerTo(false, lc, sink);
    EXPECT_TRUE(log.has_value());
    // If the logger cannot be built, the EXPECT above already fails the test, and the Nop logger
    // still lets Load run.
    return NewConfigLoader("svc", log ? *log : logger::Logger::Nop()).Load(userPath);
  }

  std::vector<Record> records() const {
    std::vector<Record> out;
    for (const auto& v : sink->Records()) {
      const auto& o = v.as_object();
      // Reads a string field from the JSON record and returns an empty string for absent or
      // non-string values, so a missing field compares unequal instead of throwing.
      auto str = [&](const char* k) {
        auto it = o.find(k);
        return it != o.end() && it->value().is_string() ? std::string(it->value().get_string()) : std::string();
      };
      // Every record must carry the service name; the message is streamed so a failure shows which
      // record lacked it.
      EXPECT_EQ(str("service"), "svc") << str("msg");
      out.push_back({str("level"), str("msg"), str("file"), str("error")});
    }
    return out;
  }

  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& r : records()) out.push_back(r.level + " " + r.msg);
    return out;
  }

  // The relative path resolves inside the temporary directory because the fixture changed into it.
  // The fallback tests show the loader looks here for service "svc".
  void writeExample(const std::string& content = "source: example\n") { dir.Write("docker/svc.example.yaml", content); }
};

TEST_F(LoaderTest, UsesTheUserFile) {
  writeExample();
  std::string user = dir.Write("user.yaml", "source: user\n");
  auto store = load(user);
  ASSERT_TRUE(store.has_value()) << store.error().message();
  EXPECT_EQ((*store)->String("source"), "user");
  EXPECT_THAT(messages(), ::testing::ElementsAre("info Using user configuration file",
                                                 "debug Registered environment variable source",
                                                 "info Configuration loaded successfully"));
  EXPECT_EQ(records()[0].file, user);
  // The environment-source record is the second one, and it carries the variable prefix.
  EXPECT_EQ(sink->Records()[1].as_object().at("prefix"), "MCP_");
}

TEST_F(LoaderTest, FallsBackToTheExampleFile) {
  struct Case {
    std::string name, userPath, warning, cause;
  };
  const std::vector<Case> cases = {
      {"missing user file", "missing.yaml", "warn User config file not found, falling back to example",
       "No such file or directory"},
      {"unsupported type", "settings.toml", "warn Failed to load user config file", "unsupported file type: toml"},
      {"no extension", "settings", "warn Failed to load user config file", "file type cannot be determined from path"},
  };
  // Both files exist, so these cases fail on type detection rather than on a missing file.
  dir.Write("settings.toml", "a = 1\n");
  dir.Write("settings", "a: 1\n");
  writeExample();
  for (const auto& c : cases) {
    // Records from the previous case are dropped so the record indexes below start at zero.
    sink->Clear();
    auto store = load(c.userPath);
    ASSERT_TRUE(store.has_value()) << c.name;
    EXPECT_EQ((*store)->String("source"), "example") << c.name;
    auto recs = records();
    // Fallback adds a warning and an "example used" record ahead of the two records seen on the
    // normal path.
    ASSERT_EQ(recs.size(), 4u) << c.name;
    EXPECT_EQ(recs[0].level + " " + recs[0].msg, c.warning) << c.name;
    EXPECT_EQ(recs[0].file, c.userPath) << c.name;
    EXPECT_THAT(recs[0].error, HasSubstr(c.cause)) << c.name;
    EXPECT_EQ(recs[1].level + " " + recs[1].msg, "info Using example configuration as default") << c.name;
    EXPECT_EQ(recs[1].file, "docker/svc.example.yaml") << c.name;
  }
}

TEST_F(LoaderTest, WithoutAnyFileTheEnvironmentIsTheOnlySource) {
  env.Set("MCP_SERVER_PORT", "8080");
  // An empty user path skips the user file. MCP_SERVER_PORT reaches the store as the key
  // server.port.
  auto store = load("");
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ((*store)->Int("server.port"), 8080);
  auto recs = records();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].level + " " + recs[0].msg, "warn Example config file not found");
  EXPECT_EQ(recs[0].file, "docker/svc.example.yaml");
  EXPECT_THAT(recs[0].error, HasSubstr("No such file or directory"));
}

TEST_F(LoaderTest, AnUnparsableFileIsFatalAndTheExampleIsNotTried) {
  writeExample();
  // The flow sequence is never closed, so the user file fails to parse.
  std::string user = dir.Write("user.yaml", "database:\n  password: hunter2-secret\n  host: [a\n");
  auto store = load(user);
  ASSERT_FALSE(store.has_value());
  EXPECT_THAT(store.error().message(),
              HasSubstr("failed to load configuration for svc: failed to load from source: "
                        "error reading configuration file: " +
                        user + ": line "));
  // The error names the file and line but must not quote the file's content.
  EXPECT_THAT(store.error().message(), ::testing::Not(HasSubstr("hunter2")));
  // No "loaded successfully" record follows, and the example file is never opened.
  EXPECT_THAT(messages(), ::testing::ElementsAre("info Using user configuration file",
                                                 "debug Registered environment variable source"));
}

TEST_F(LoaderTest, AnUnparsableExampleIsFatalToo) {
  // The example is read when no user path is given, and its parse error is just as fatal.
  writeExample("a: [1\n");
  auto store = load("");
  ASSERT_FALSE(store.has_value());
  EXPECT_THAT(store.error().message(), HasSubstr("error reading configuration file: docker/svc.example.yaml: line "));
}

}  // namespace
}  // namespace common::config
