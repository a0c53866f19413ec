/*
 * Builds one configuration store from ordered sources: files (YAML, JSON, dotenv) and the process
 * environment. LayeredConfig keeps the registered sources and per-key validators; Load applies
 * each source in registration order to a shared Reader under an exclusive lock, then runs the
 * validators. File sources contribute leaf by leaf, so a later file overrides only the leaves it
 * names, while an environment source replaces whole top-level sections and switches on variable
 * lookup. Reads lower-case the key, walk the Reader's tree and fall back to environment variables,
 * all under a shared lock. RWMutex lets a waiting writer hold back new readers.
 */
#include "common/config/config.hpp"

#include "common/config/parse.hpp"
#include "common/text/text.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <system_error>

// The process environment, enumerated by EnvSource::Load.
extern char** environ;

namespace common::config {

// keyNotFound attaches this as the cause, so callers can match it while the message still names
// the key.
const errors::Error ErrKeyNotFound = errors::New("configuration key not found");

namespace {

namespace fs = std::filesystem;

errors::Error keyNotFound(std::string_view key) {
  return errors::Error::make(fmt::format("configuration key not found: {}", key), {ErrKeyNotFound});
}

// The same four types that Reader::ReadFile and FileSource::Load can parse.
bool isSupportedType(std::string_view t) { return t == "json" || t == "yaml" || t == "yml" || t == "env"; }

// The existence, access and kind tests a file gets before it is read.
errors::Status checkFile(const std::string& path) {
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  // A missing path is reported either as the error code or as a not_found status with no error,
  // depending on the platform; both give the same message.
  if (ec == std::errc::no_such_file_or_directory || (!ec && st.type() == fs::file_type::not_found))
    return errors::Fail(errors::Errorf("configuration file does not exist: {}", path));
  if (ec)
    return errors::Fail(errors::Errorf("error accessing configuration file: {}",
                                       errors::New(fmt::format("stat {}: {}", path, ec.message()))));
  // Directories are refused; other non-regular kinds pass this check and fail, if at all, when
  // read.
  if (st.type() == fs::file_type::directory)
    return errors::Fail(errors::Errorf("configuration path is a directory, not a file: {}", path));
  return {};
}

errors::Result<std::string> readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // errno is read straight after the failed open to name the cause.
  if (!in) return errors::Fail(errors::New(fmt::format("open {}: {}", path, std::strerror(errno))));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return errors::Fail(errors::New(fmt::format("read {}: input/output error", path)));
  return buf.str();
}

// Leaf keys of a parsed file as dotted paths; a list is one leaf, an empty map none.
void flatten(const Map& m, const std::string& prefix, std::vector<std::pair<std::string, Value>>& out) {
  for (const auto& [k, v] : m) {
    std::string key = prefix.empty() ? k : prefix + "." + k;
    if (const Map* inner = v.map()) flatten(*inner, key, out);
    else out.emplace_back(std::move(key), v);
  }
}

std::string replaceAll(std::string s, char from, char to) {
  for (char& c : s)
    if (c == from) c = to;
  return s;
}

// Prefix "APP" and key "server.port" give "APP_SERVER.PORT" after upper-casing and then
// "APP_SERVER_PORT".
std::string envName(const std::string& prefix, const std::string& lowerKey) {
  std::string name = prefix.empty() ? lowerKey : prefix + "_" + lowerKey;
  return replaceAll(text::ToUpper(name), '.', '_');
}

// A variable's value, with an empty one counting as unset.
std::optional<std::string> lookupEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  // An empty value counts as unset, so VAR= never overrides the tree or a binding.
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

}  // namespace

// ---- the reader: one lower-case tree plus environment lookup ----

class Reader {
 public:
  // Environment lookup for keys the tree lacks; active once an environment source
  // was loaded, so that a store without one never reads unrelated variables.
  bool automaticEnv = true;
  // Set by loading an environment source; until then Find ignores automatic environment names.
  bool envSourceLoaded = false;
  std::string envPrefix;
  std::map<std::string, std::string> bindings;  // lower-case key -> variable name
  Map tree;

  // The tree wins over the environment: automatic and bound variables are consulted only when the
  // path is absent or its leaf is null.
  std::optional<Value> Find(std::string_view key) const {
    std::string lower = text::ToLower(key);
    std::vector<std::string> path = SplitKey(lower);
    const Map* cur = &tree;
    for (size_t i = 0; i < path.size(); ++i) {
      auto it = cur->find(path[i]);
      if (it == cur->end()) break;
      const Value& v = it->second;
      if (i + 1 == path.size()) {
        if (!v.isNull()) return v;
        break;
      }
      if (const Map* inner = v.map()) {
        cur = inner;
        continue;
      }
      if (v.isNull()) break;
      // With a tree {server:"x"}, "server.port" returns nothing here and no environment variable
      // is consulted.
      return std::nullopt;  // a plain value stands where a level is needed: nothing below it
    }
    if (automaticEnv && envSourceLoaded) {
      // The automatic name is tried before an explicit binding, so when both variables are set the
      // automatic one wins.
      if (auto v = lookupEnv(envName(envPrefix, lower))) return Value(std::move(*v));
    }
    if (auto it = bindings.find(lower); it != bindings.end()) {
      if (auto v = lookupEnv(it->second)) return Value(std::move(*v));
    }
    return std::nullopt;
  }

  // Both the key path and every key inside a map value are lowered, matching the lowering Find
  // does.
  void Set(std::string_view key, Value v) { SetPath(tree, SplitKey(text::ToLower(key)), LowerKeys(std::move(v))); }

  static errors::Result<Map> ReadFile(const std::string& path, const std::string& type) {
    auto content = readWholeFile(path);
    if (!content) return errors::Fail(content.error());
    if (type == "yaml" || type == "yml") return ParseYAML(*content, path);
    if (type == "json") return ParseJSON(*content, path);
    if (type == "env") {
      auto pairs = ParseDotenv(*content, path);
      if (!pairs) return errors::Fail(pairs.error());
      Map out;
      // Dotenv names are only lowered here; a name such as DB_HOST stays the single key "db_host".
      for (auto& [name, value] : *pairs) out[text::ToLower(name)] = Value(std::move(value));
      return out;
    }
    return errors::Fail(errors::Errorf("unsupported file type: {}", type));
  }
};

// ---- sources ----

errors::Result<std::shared_ptr<FileSource>> NewFileSource(const std::string& path) {
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  if (ec == std::errc::no_such_file_or_directory || (!ec && st.type() == fs::file_type::not_found))
    return errors::Fail(errors::Errorf("configuration file does not exist: {}", path));
  // The type comes from the last extension, lowered: "app.prod.YAML" gives "yaml"; a name without
  // a dot fails.
  std::string base = fs::path(path).filename().string();
  size_t dot = base.rfind('.');
  if (dot == std::string::npos)
    return errors::Fail(errors::Errorf("file type cannot be determined from path: {}", path));
  std::string type = text::ToLower(base.substr(dot + 1));
  if (!isSupportedType(type)) return errors::Fail(errors::Errorf("unsupported file type: {}", type));
  return std::make_shared<FileSource>(path, type);
}

// Parses the file again on every call; values from out are merged with the parsed map through
// mergeMapValues.
errors::Status FileSource::Load(Map& out) const {
  if (auto st = checkFile(filePath_); !st) return st;
  auto content = readWholeFile(filePath_);
  if (!content) return errors::Fail(errors::Errorf("error reading configuration file: {}", content.error()));
  Map parsed;
  if (fileType_ == "env") {
    std::string_view rest = *content;
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      std::string_view line = text::TrimSpace(rest.substr(0, nl));
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (line.empty() || line[0] == '#') continue;
      size_t eq = line.find('=');
      if (eq == std::string_view::npos) continue;
      std::string name = text::ToLower(text::TrimSpace(line.substr(0, eq)));
      std::string_view value = text::TrimSpace(line.substr(eq + 1));
      // Quotes are stripped only when the first and last characters are the same quote: "'a'"
      // gives a, "'a" stays as is.
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
      // Each dotenv line is stored twice: DB_HOST=x gives both "db.host" and "db_host".
      parsed[replaceAll(name, '_', '.')] = Value(value);
      parsed[replaceAll(name, '.', '_')] = Value(value);
    }
  } else if (fileType_ == "yaml" || fileType_ == "yml") {
    auto m = ParseYAML(*content, filePath_);
    if (!m) return errors::Fail(errors::Errorf("error parsing YAML configuration: {}", m.error()));
    parsed = std::move(*m);
  } else if (fileType_ == "json") {
    auto m = ParseJSON(*content, filePath_);
    if (!m) return errors::Fail(errors::Errorf("error parsing JSON configuration: {}", m.error()));
    parsed = std::move(*m);
  } else {
    return errors::Fail(errors::Errorf("unsupported file type: {}", fileType_));
  }
  mergeMapValues(out, parsed);
  return {};
}

std::shared_ptr<EnvSource> NewEnvSource(std::string prefix, std::string delimiter,
                                        std::map<std::string, std::string> mapping) {
  return std::make_shared<EnvSource>(std::move(prefix), std::move(delimiter), std::move(mapping));
}

errors::Status EnvSource::Load(Map& out) const {
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = entry.substr(0, eq);
    std::string_view raw = entry.substr(eq + 1);
    // The prefix test is case-sensitive and is done on the raw variable name.
    if (!prefix_.empty() && name.substr(0, prefix_.size()) != prefix_) continue;

    std::string key;
    bool mapped = false;
    // An explicit mapping is found by linear search on the variable name and takes the key as
    // given, lowered, without splitting.
    for (const auto& [k, var] : mapping_) {
      if (var == name) {
        key = text::ToLower(k);
        mapped = true;
        break;
      }
    }
    if (!mapped) {
      // With prefix "APP_" and delimiter "__", APP_DB__HOST becomes parts DB and HOST and then key
      // "db.host".
      std::string_view rest = name.substr(prefix_.size());
      std::vector<std::string_view> parts;
      if (delimiter_.empty()) {
        parts.push_back(rest);
      } else {
        size_t start = 0;
        while (true) {
          size_t d = rest.find(delimiter_, start);
          parts.push_back(rest.substr(start, d == std::string_view::npos ? std::string_view::npos : d - start));
          if (d == std::string_view::npos) break;
          start = d + delimiter_.size();
        }
      }
      for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) key += '.';
        key += text::ToLower(parts[i]);
      }
    }
    // A variable named exactly the prefix leaves an empty key and is skipped.
    if (key.empty()) continue;
    SetPath(out, SplitKey(key), ConvertEnvValue(raw));
  }
  return {};
}

// ---- the store ----

void RWMutex::lock() {
  std::unique_lock l(mu_);
  // Counted before waiting so that lock_shared holds new readers back until this writer has run.
  ++waitingWriters_;
  cv_.wait(l, [&] { return !writer_ && readers_ == 0; });
  --waitingWriters_;
  writer_ = true;
}

void RWMutex::unlock() {
  {
    std::lock_guard l(mu_);
    writer_ = false;
  }
  // Readers and writers wait on one condition variable, so all are woken and each rechecks its own
  // condition.
  cv_.notify_all();
}

void RWMutex::lock_shared() {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return !writer_ && waitingWriters_ == 0; });
  ++readers_;
}

void RWMutex::unlock_shared() {
  bool last;
  {
    std::lock_guard l(mu_);
    last = --readers_ == 0;
  }
  // Only the last reader to leave can let a writer in, so only it notifies.
  if (last) cv_.notify_all();
}

LayeredConfig::LayeredConfig() : reader_(std::make_unique<Reader>()) {}
LayeredConfig::~LayeredConfig() = default;

std::shared_ptr<LayeredConfig> NewLayeredConfig() { return std::make_shared<LayeredConfig>(); }

std::optional<Value> LayeredConfig::getLocked(std::string_view key) const { return reader_->Find(key); }

// getLocked assumes the caller already holds mutex_; Get takes the shared lock itself.
std::optional<Value> LayeredConfig::Get(std::string_view key) const {
  std::shared_lock lock(mutex_);
  return getLocked(key);
}

bool LayeredConfig::IsSet(std::string_view key) const {
  std::shared_lock lock(mutex_);
  return getLocked(key).has_value();
}

errors::Result<std::string> LayeredConfig::String(std::string_view key) const {
  auto v = Get(key);
  if (!v) return errors::Fail(keyNotFound(key));
  return ToString(*v);
}

errors::Result<int> LayeredConfig::Int(std::string_view key) const {
  std::shared_lock lock(mutex_);
  auto v = getLocked(key);
  if (!v) return errors::Fail(keyNotFound(key));
  return ToInt(*v);
}

errors::Result<int64_t> LayeredConfig::Int64(std::string_view key) const {
  std::shared_lock lock(mutex_);
  auto v = getLocked(key);
  if (!v) return errors::Fail(keyNotFound(key));
  return ToInt64(*v);
}

errors::Result<double> LayeredConfig::Float64(std::string_view key) const {
  std::shared_lock lock(mutex_);
  auto v = getLocked(key);
  if (!v) return errors::Fail(keyNotFound(key));
  return ToFloat64(*v);
}

errors::Result<bool> LayeredConfig::Bool(std::string_view key) const {
  std::shared_lock lock(mutex_);
  auto v = getLocked(key);
  if (!v) return errors::Fail(keyNotFound(key));
  return ToBool(*v);
}

errors::Result<std::chrono::nanoseconds> LayeredConfig::Duration(std::string_view key) const {
  std::shared_lock lock(mutex_);
  auto v = getLocked(key);
  if (!v) return errors::Fail(keyNotFound(key));
  return ToDuration(*v);
}

errors::Result<std::vector<std::string>> LayeredConfig::StringSlice(std::string_view key) const {
  std::shared_lock lock(mutex_);
  auto v = getLocked(key);
  if (!v) return errors::Fail(keyNotFound(key));
  return ToStringSlice(*v);
}

errors::Result<Map> LayeredConfig::StringMap(std::string_view key) const {
  std::shared_lock lock(mutex_);
  auto v = getLocked(key);
  if (!v) return errors::Fail(keyNotFound(key));
  return ToStringMap(*v);
}

// Null sources are ignored; registration order is the order Load applies sources in.
void LayeredConfig::RegisterSource(std::shared_ptr<Source> source) {
  if (!source) return;
  std::unique_lock lock(mutex_);
  sources_.push_back(std::move(source));
}

void LayeredConfig::AddValidator(std::string_view key, std::shared_ptr<Validator> validator) {
  if (!validator) return;
  std::unique_lock lock(mutex_);
  // Keys are lowered so "Port" and "port" share one validator list.
  validators_[text::ToLower(key)].push_back(std::move(validator));
}

errors::Status LayeredConfig::Load() {
  std::unique_lock lock(mutex_);
  // Sources are applied in order; when one fails, values set by the ones before it stay in the
  // reader.
  auto sources = sources_;
  for (const auto& s : sources) {
    if (auto st = loadSourceLocked(*s); !st) return errors::Fail(errors::Errorf("failed to load from source: {}", st.error()));
  }
  if (auto st = validateLocked(); !st)
    return errors::Fail(errors::Errorf("validation failed after loading configuration: {}", st.error()));
  return {};
}

errors::Status LayeredConfig::Validate() const {
  std::shared_lock lock(mutex_);
  return validateLocked();
}

errors::Status LayeredConfig::validateLocked() const {
  // Every key with a validator must resolve, through the tree or the environment; a missing key
  // fails, and the first failing validator stops the run.
  for (const auto& [key, list] : validators_) {
    auto v = getLocked(key);
    if (!v) return errors::Fail(errors::Errorf("configuration key not found during validation: {}", key));
    for (const auto& validator : list) {
      if (auto st = validator->Validate(*v); !st)
        return errors::Fail(errors::Errorf("validation failed for key '{}': {}", key, st.error()));
    }
  }
  return {};
}

errors::Status LayeredConfig::loadSourceLocked(const Source& source) {
  if (const auto* file = dynamic_cast<const FileSource*>(&source)) {
    // File sources go through Reader::ReadFile, not FileSource::Load, so dotenv files loaded here
    // keep single lower-cased names.
    if (auto st = checkFile(file->FilePath()); !st) return st;
    auto parsed = Reader::ReadFile(file->FilePath(), file->FileType());
    if (!parsed) return errors::Fail(errors::Errorf("error reading configuration file: {}", parsed.error()));
    std::vector<std::pair<std::string, Value>> leaves;
    flatten(*parsed, "", leaves);
    // Set leaf by leaf, so a later file replaces only the leaves it names and keeps sibling keys
    // from earlier files.
    for (auto& [key, value] : leaves) reader_->Set(key, std::move(value));
    return {};
  }
  if (const auto* env = dynamic_cast<const EnvSource*>(&source)) {
    // An empty prefix keeps whatever prefix an earlier environment source set.
    if (!env->Prefix().empty()) reader_->envPrefix = env->Prefix();
    reader_->automaticEnv = true;
    reader_->envSourceLoaded = true;
    for (const auto& [key, var] : env->Mapping()) {
      // Every binding needs both a key and a variable name; the first incomplete pair fails the
      // whole source.
      if (key.empty() || var.empty()) {
        auto cause = errors::New(key.empty() ? "missing key to bind to" : "missing environment variable name");
        return errors::Fail(errors::Errorf("failed to bind environment variable {} to {}: {}", var, key, cause));
      }
      reader_->bindings[text::ToLower(key)] = var;
    }
    Map values;
    if (auto st = env->Load(values); !st) return st;
    // Each top-level entry is a whole section: it replaces what the file put there.
    for (auto& [section, value] : values) reader_->tree[section] = LowerKeys(std::move(value));
    return {};
  }
  // Any other kind of source contributes its leaf keys like a file does.
  Map values;
  if (auto st = source.Load(values); !st) return st;
  std::vector<std::pair<std::string, Value>> leaves;
  flatten(values, "", leaves);
  for (auto& [key, value] : leaves) reader_->Set(key, std::move(value));
  return {};
}

}  // namespace common::config
