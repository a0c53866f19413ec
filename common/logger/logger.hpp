// The platform's one logging facade: JSON lines (or console lines in debug mode),
// one process-wide level, structured fields.
//
//   log.Info("Server created", {logger::String("server_id", id), logger::Err(err)});
#pragma once

#include "common/ctx/ctx.hpp"
#include "common/errors/errors.hpp"
#include "common/json/json.hpp"
#include "common/text/text.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace logger {

enum class Level : int8_t { Debug = -1, Info = 0, Warn = 1, Error = 2, DPanic = 3, Panic = 4, Fatal = 5 };

std::string_view LevelName(Level l);  // "debug", "info", ... lower case

// One key/value of a record.
struct Field {
  using Value = std::variant<std::string, int64_t, uint64_t, double, bool, std::chrono::nanoseconds, text::Time,
                             json::Value>;
  std::string key;
  Value value;
  // Set for a value that is already-encoded JSON (written verbatim).
  bool raw = false;
};

inline Field String(std::string key, std::string_view v) { return Field{std::move(key), std::string(v)}; }
inline Field Int(std::string key, int64_t v) { return Field{std::move(key), v}; }
inline Field Uint(std::string key, uint64_t v) { return Field{std::move(key), v}; }
inline Field Float(std::string key, double v) { return Field{std::move(key), v}; }
inline Field Bool(std::string key, bool v) { return Field{std::move(key), v}; }
inline Field Duration(std::string key, std::chrono::nanoseconds v) { return Field{std::move(key), v}; }
inline Field Time(std::string key, text::Time v) { return Field{std::move(key), v}; }
inline Field Any(std::string key, json::Value v) { return Field{std::move(key), std::move(v)}; }
// Already-encoded JSON (a record written with json::Marshal).
inline Field Raw(std::string key, std::string encoded) { return Field{std::move(key), std::move(encoded), true}; }
// "error" with the error's text.
inline Field Err(const errors::Error& e) { return Field{"error", e.message()}; }
inline Field NamedErr(std::string key, const errors::Error& e) { return Field{std::move(key), e.message()}; }

using Fields = std::vector<Field>;

struct Entry {
  Level level;
  text::Time time;
  std::string loggerName;
  std::string caller;
  std::string message;
};

struct SamplingConfig {
  int Initial = 0;
  int Thereafter = 0;
  // Called for every record that sampling drops, with the record and no fields.
  std::function<void(const Entry&)> Hook;
};

struct Config {
  std::string Level;
  std::vector<std::string> Output;
  std::vector<std::string> ErrorOutput;
  std::map<std::string, json::Value> InitialFields;
  std::shared_ptr<SamplingConfig> Sampling;
  std::string Environment;
  std::string Format;
};

struct SamplerConfig {
  bool Enabled = false;
  int Initial = 0;
  int Thereafter = 0;
  std::chrono::nanoseconds Tick{0};
  std::string MinLevel;
  bool LogSampledOut = false;
};

extern const SamplerConfig HighVolumeSamplerConfig;

// Source location of a logging call; filled in by default arguments.
struct Caller {
  const char* file;
  int line;
  Caller(const char* f = __builtin_FILE(), int l = __builtin_LINE()) : file(f), line(l) {}
};

// Where encoded records go. Write receives one whole record, ending with a newline, and is
// called under no lock of the logger: an implementation shared by threads must guard itself.
struct Sink {
  virtual ~Sink();
  virtual void Write(std::string_view line) = 0;
  virtual void Sync() {}
};

// Keeps every record in memory, for tests that check log lines. Thread-safe.
class MemorySink : public Sink {
 public:
  void Write(std::string_view line) override;
  // The records written so far, without their final newline.
  std::vector<std::string> Lines() const;
  // Each line parsed as JSON (JSON encoding only; a line that does not parse gives null).
  std::vector<json::Value> Records() const;
  void Clear();

 private:
  mutable std::mutex mu_;  // guards lines_
  std::vector<std::string> lines_;
};

class Core;  // the encoder, outputs, sampler; shared by derived loggers

class Logger {
 public:
  // A logger that writes nothing (used when a logger cannot be built).
  static Logger Nop();
  // Same as Nop(), so that a Logger can be a plain member.
  Logger();

  void Debug(std::string_view msg, Fields fields = {}, Caller c = {}) const;
  void Info(std::string_view msg, Fields fields = {}, Caller c = {}) const;
  void Warn(std::string_view msg, Fields fields = {}, Caller c = {}) const;
  void Error(std::string_view msg, Fields fields = {}, Caller c = {}) const;
  [[noreturn]] void Fatal(std::string_view msg, Fields fields = {}, Caller c = {}) const;
  [[noreturn]] void Critical(std::string_view msg, Fields fields = {}, Caller c = {}) const;
  [[noreturn]] void Alert(std::string_view msg, Fields fields = {}, Caller c = {}) const;
  [[noreturn]] void Emergency(std::string_view msg, Fields fields = {}, Caller c = {}) const;

  void DebugCtx(const ctx::Context& c, std::string_view msg, Fields fields = {}, Caller cl = {}) const;
  void InfoCtx(const ctx::Context& c, std::string_view msg, Fields fields = {}, Caller cl = {}) const;
  void WarnCtx(const ctx::Context& c, std::string_view msg, Fields fields = {}, Caller cl = {}) const;
  void ErrorCtx(const ctx::Context& c, std::string_view msg, Fields fields = {}, Caller cl = {}) const;
  [[noreturn]] void FatalCtx(const ctx::Context& c, std::string_view msg, Fields fields = {}, Caller cl = {}) const;
  [[noreturn]] void CriticalCtx(const ctx::Context& c, std::string_view msg, Fields fields = {}, Caller cl = {}) const;
  [[noreturn]] void AlertCtx(const ctx::Context& c, std::string_view msg, Fields fields = {}, Caller cl = {}) const;
  [[noreturn]] void EmergencyCtx(const ctx::Context& c, std::string_view msg, Fields fields = {},
                                 Caller cl = {}) const;

  // Writes at the given level (no exit at fatal: used by adapters that decide themselves).
  void Log(Level level, std::string_view msg, Fields fields = {}, Caller c = {}) const;
  bool Enabled(Level level) const;

  // Derived loggers; the receiver is unchanged.
  Logger With(Fields fields) const;
  Logger Named(std::string_view name) const;
  Logger WithContext(const ctx::Context& c) const;
  Logger WithError(const std::optional<errors::Error>& err) const;
  Logger WithRequest(std::string_view requestID, std::string_view method, std::string_view path) const;
  Logger WithUser(std::string_view userID, std::string_view userName) const;
  Logger WithCustomSampling(const SamplerConfig& cfg) const;
  Logger WithSampling(int initial, int thereafter, std::chrono::nanoseconds tick) const;
  Logger WithHighVolumeSampling() const;

  // Process-wide level control.
  errors::Status SetLevel(std::string_view name);
  std::string GetLevel() const;
  errors::Status Sync() const;

  // The PostgreSQL driver adapter: 2 error, 3 warn, 4 info, anything else debug.
  void Log(const ctx::Context& c, int driverLevel, std::string_view msg,
           const std::map<std::string, json::Value>& data, Caller cl = {}) const;

  const Config& config() const { return *cfg_; }
  const std::string& name() const { return name_; }
  // True when this is the very same logger object state (WithContext without a span returns the receiver).
  bool SameAs(const Logger& o) const { return core_ == o.core_ && fields_ == o.fields_ && name_ == o.name_; }

  Logger(std::shared_ptr<Core> core, std::shared_ptr<Config> cfg, std::shared_ptr<const Fields> fields,
         std::string name)
      : core_(std::move(core)), cfg_(std::move(cfg)), fields_(std::move(fields)), name_(std::move(name)) {}

 private:
  void write(Level level, std::string_view msg, const Fields& fields, const Caller& c) const;
  [[noreturn]] void exitAfterFatal() const;

  std::shared_ptr<Core> core_;
  std::shared_ptr<Config> cfg_;
  std::shared_ptr<const Fields> fields_;  // attached by derived loggers, in order
  std::string name_;
};

// Builds the process logger from its configuration (JSON, or console in debug mode).
errors::Result<Logger> NewLogger(bool debug, const Config& cfg);

// As NewLogger, but every record goes to sink instead of the configured outputs.
errors::Result<Logger> NewLoggerTo(bool debug, const Config& cfg, std::shared_ptr<Sink> sink);

// The start-up logger: JSON to standard error, info and above, "ts" as epoch seconds,
// sampling 100 per message and second then every 100th.
errors::Result<Logger> NewProductionLogger();

// Parses a level name in any letter case; "" is info.
errors::Result<Level> ParseLevel(std::string_view name);

// The process-wide level shared by every logger.
Level GlobalLevel();
void SetGlobalLevel(Level l);

}  // namespace logger
