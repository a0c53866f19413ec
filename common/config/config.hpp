// The configuration store: a thread-safe, case-insensitive key/value view over one
// configuration file and the process environment.
//
//   auto store = common::config::NewLayeredConfig();
//   auto file = common::config::NewFileSource("config/registry.yaml");
//   if (file) store->RegisterSource(*file);
//   store->RegisterSource(common::config::NewEnvSource("MCP_", "_"));
//   if (auto st = store->Load(); !st) ...
//   int port = store->Int("server.port").value_or(0);
//
// Keys are dotted paths ("database.host") matched without regard to case. After an
// environment source is loaded, a key with no value in the tree is also looked up in
// the variable <prefix>_<KEY> (MCP__DATABASE_HOST for "database.host").
#pragma once

#include "common/config/value.hpp"
#include "common/errors/errors.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace common::config {

class Source;

// Cause of every "configuration key not found: <key>" error.
extern const errors::Error ErrKeyNotFound;

// The store interface.
class Config {
 public:
  virtual ~Config() = default;

  // The typed getters convert the value (zero value when it cannot be converted) and
  // fail only with "configuration key not found: <key>".
  virtual errors::Result<bool> Bool(std::string_view key) const = 0;
  virtual errors::Result<std::chrono::nanoseconds> Duration(std::string_view key) const = 0;
  virtual errors::Result<double> Float64(std::string_view key) const = 0;
  // The value when the key is set.
  virtual std::optional<Value> Get(std::string_view key) const = 0;
  virtual errors::Result<int> Int(std::string_view key) const = 0;
  virtual errors::Result<int64_t> Int64(std::string_view key) const = 0;
  virtual bool IsSet(std::string_view key) const = 0;
  // Loads every registered source in order, then validates.
  virtual errors::Status Load() = 0;
  virtual void RegisterSource(std::shared_ptr<Source> source) = 0;
  // A string, or another value in its text form (see ToString).
  virtual errors::Result<std::string> String(std::string_view key) const = 0;
  virtual errors::Result<Map> StringMap(std::string_view key) const = 0;
  virtual errors::Result<std::vector<std::string>> StringSlice(std::string_view key) const = 0;
  virtual errors::Status Validate() const = 0;
};

// Something that contributes keys to a map of values.
class Source {
 public:
  virtual ~Source() = default;
  virtual errors::Status Load(Map& out) const = 0;
};

// A check on one key's value.
class Validator {
 public:
  virtual ~Validator() = default;
  virtual std::string Description() const = 0;
  virtual errors::Status Validate(const Value& value) const = 0;
};

// One configuration file; its type comes from the extension ("json", "yaml", "yml", "env").
class FileSource final : public Source {
 public:
  FileSource(std::string filePath, std::string fileType)
      : filePath_(std::move(filePath)), fileType_(std::move(fileType)) {}

  const std::string& FilePath() const { return filePath_; }
  const std::string& FileType() const { return fileType_; }

  // Reads the file on its own and merges its keys into out (dotenv names appear both
  // with "_" turned into "." and with "." turned into "_"). The store does not use this:
  // it reads files through its own reader.
  errors::Status Load(Map& out) const override;

 private:
  std::string filePath_;
  std::string fileType_;
};

// Fails with "configuration file does not exist: <path>", "file type cannot be
// determined from path: <path>" or "unsupported file type: <type>".
errors::Result<std::shared_ptr<FileSource>> NewFileSource(const std::string& path);

// The process environment: variables that start with prefix, the rest split at every
// delimiter into lower-case levels (MCP_SERVER_READ_TIMEOUT -> server.read.timeout),
// unless mapping names the variable for a key.
class EnvSource final : public Source {
 public:
  EnvSource(std::string prefix, std::string delimiter, std::map<std::string, std::string> mapping = {})
      : prefix_(std::move(prefix)), delimiter_(std::move(delimiter)), mapping_(std::move(mapping)) {}

  const std::string& Prefix() const { return prefix_; }
  const std::string& Delimiter() const { return delimiter_; }
  // Configuration key -> environment variable name.
  const std::map<std::string, std::string>& Mapping() const { return mapping_; }

  // Adds every matching variable's converted value (ConvertEnvValue) at its key's path.
  errors::Status Load(Map& out) const override;

 private:
  std::string prefix_;
  std::string delimiter_;
  std::map<std::string, std::string> mapping_;
};

std::shared_ptr<EnvSource> NewEnvSource(std::string prefix, std::string delimiter,
                                        std::map<std::string, std::string> mapping = {});

class Reader;  // the key/value tree with file parsing and environment lookup

// A reader/writer lock that lets a waiting writer in ahead of newly arriving readers, so
// that a Load is not starved by a steady stream of getters. Not recursive.
class RWMutex {
 public:
  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

 private:
  std::mutex mu_;  // guards the counters below
  std::condition_variable cv_;
  int readers_ = 0;
  int waitingWriters_ = 0;
  bool writer_ = false;
};

// The store. Getters, IsSet and Validate share mutex_; RegisterSource and Load hold it
// exclusively (Load for its whole run).
class LayeredConfig final : public Config {
 public:
  LayeredConfig();
  ~LayeredConfig() override;
  LayeredConfig(const LayeredConfig&) = delete;
  LayeredConfig& operator=(const LayeredConfig&) = delete;

  errors::Result<bool> Bool(std::string_view key) const override;
  errors::Result<std::chrono::nanoseconds> Duration(std::string_view key) const override;
  errors::Result<double> Float64(std::string_view key) const override;
  std::optional<Value> Get(std::string_view key) const override;
  errors::Result<int> Int(std::string_view key) const override;
  errors::Result<int64_t> Int64(std::string_view key) const override;
  bool IsSet(std::string_view key) const override;
  errors::Status Load() override;
  void RegisterSource(std::shared_ptr<Source> source) override;
  errors::Result<std::string> String(std::string_view key) const override;
  errors::Result<Map> StringMap(std::string_view key) const override;
  errors::Result<std::vector<std::string>> StringSlice(std::string_view key) const override;
  errors::Status Validate() const override;

  // Adds a check that runs on the key's value in every validation (in the order added).
  void AddValidator(std::string_view key, std::shared_ptr<Validator> validator);

 private:
  std::optional<Value> getLocked(std::string_view key) const;
  errors::Status validateLocked() const;
  errors::Status loadSourceLocked(const Source& source);

  std::unique_ptr<Reader> reader_;                                           // guarded by mutex_
  std::map<std::string, std::vector<std::shared_ptr<Validator>>> validators_;  // guarded by mutex_
  mutable RWMutex mutex_;
  std::vector<std::shared_ptr<Source>> sources_;  // guarded by mutex_
};

std::shared_ptr<LayeredConfig> NewLayeredConfig();

}  // namespace common::config
