/*
 * Implements a structured logger in which each Logger value holds a shared Core, a list of derived
 * fields and a dotted name, and the With, Named and WithContext helpers return new Loggers that
 * reuse the same Core. A record passes the level check in Logger::write, then Core::Dispatch runs
 * it through the sampling layers from the most recently added down, and Core::Encode renders it as
 * JSON, epoch-timestamped JSON or tab-separated console text before Emit writes the line to each
 * output. File outputs are shared per path through a weak-pointer table, and each writes a record
 * under its own mutex; write failures go to the error outputs instead of back to the caller. The
 * threshold is one process-wide atomic level, except for the logger from NewProductionLogger,
 * which keeps its own. Fatal and the variants that share its level sync every output and then end
 * the process.
 */
#include "common/logger/logger.hpp"

#include "common/ctx/span.hpp"
#include "common/logger/stack.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unordered_map>

namespace logger {

// Preset for WithHighVolumeSampling. Per level and message within each one-second tick, the first
// 1000 records pass and then every 100th, so record 1100 passes and record 1099 does not.
const SamplerConfig HighVolumeSamplerConfig{
    .Enabled = true,
    .Initial = 1000,
    .Thereafter = 100,
    .Tick = std::chrono::seconds(1),
    .MinLevel = "info",
    .LogSampledOut = true,
};

namespace {

// The process-wide level: every logger reads it on every record.
std::atomic<int8_t> globalLevel{static_cast<int8_t>(Level::Info)};

// Message of the record written in place of a dropped one by a layer added through
// WithCustomSampling.
constexpr std::string_view kSamplingNotice = "log sampling in effect, dropping similar messages";

// Builds the strerror text with its first letter lowered, so it reads naturally after a prefix
// such as "open name: ".
std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// ---- outputs ----

// A file descriptor written with one write(2) sequence per record under its own lock.
class FdOutput final : public Sink {
 public:
  // owned decides whether the destructor closes fd; the stdout and stderr outputs are not owned,
  // so they stay open for the life of the process.
  FdOutput(int fd, bool owned, std::string name) : fd_(fd), owned_(owned), name_(std::move(name)) {}
  ~FdOutput() override {
    if (owned_) ::close(fd_);
  }

  void Write(std::string_view line) override { (void)Put(line); }
  void Sync() override { (void)SyncStatus(); }

  // Loops because write(2) may accept only part of the buffer. Each pass drops the bytes already
  // written and retries on EINTR, so a signal does not cut a record short; any other error stops
  // the loop and returns a status naming the output.
  errors::Status Put(std::string_view line) {
    std::lock_guard lock(mu_);
    while (!line.empty()) {
      ssize_t n = ::write(fd_, line.data(), line.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return errors::Fail(errors::New("write " + name_ + ": " + errnoText(errno)));
      }
      line.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  // Takes the same lock as Put, so a sync never interleaves with a record being written.
  errors::Status SyncStatus() {
    std::lock_guard lock(mu_);
    if (::fsync(fd_) != 0) {
      // Terminals and pipes cannot be synced and need not be: nothing is buffered here.
      if (errno == EINVAL || errno == ENOTSUP || errno == EROFS) return {};
      return errors::Fail(errors::New("sync " + name_ + ": " + errnoText(errno)));
    }
    return {};
  }

 private:
  std::mutex mu_;  // keeps each record whole on the descriptor
  int fd_;
  bool owned_;
  std::string name_;
};

// Function-local statics give one shared output per standard stream, created on first use.
std::shared_ptr<FdOutput> stdoutOutput() {
  static auto out = std::make_shared<FdOutput>(STDOUT_FILENO, false, "/dev/stdout");
  return out;
}

std::shared_ptr<FdOutput> stderrOutput() {
  static auto out = std::make_shared<FdOutput>(STDERR_FILENO, false, "/dev/stderr");
  return out;
}

// Loggers that name the same file share one output, and so one lock.
errors::Result<std::shared_ptr<FdOutput>> openOutput(const std::string& name) {
  if (name == "stdout") return stdoutOutput();
  if (name == "stderr") return stderrOutput();

  static std::mutex filesMu;  // guards files
  // Entries are weak, so a file is closed once the last logger using it is gone. A later open of
  // the same name then finds an expired entry and opens a new descriptor.
  static std::unordered_map<std::string, std::weak_ptr<FdOutput>> files;
  std::lock_guard lock(filesMu);
  if (auto it = files.find(name); it != files.end()) {
    if (auto out = it->second.lock()) return out;
  }
  // O_APPEND makes each write land at the current end of the file; the file is created with mode
  // 0644 if it is absent.
  int fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return errors::Fail(errors::New("open " + name + ": " + errnoText(errno)));
  auto out = std::make_shared<FdOutput>(fd, true, name);
  files[name] = out;
  return out;
}

// ---- encoding ----

enum class Encoding { JSON, Console, Epoch };

// Merges several lambdas into one callable, so std::visit can pick the overload that matches the
// variant's active alternative.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Spelled out for compilers without deduction for aggregates (clang before 17).
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

void writeValue(json::Writer& w, const Field& f, Encoding enc) {
  // A raw field's string is spliced in as already-encoded JSON. An empty string, or a raw field
  // that holds anything other than a string, becomes null.
  if (f.raw) {
    const auto* s = std::get_if<std::string>(&f.value);
    if (s && !s->empty()) w.Raw(*s);
    else w.Null();
    return;
  }
  std::visit(Overloaded{
                 [&](const std::string& v) { w.String(v); },
                 [&](int64_t v) { w.Int(v); },
                 [&](uint64_t v) { w.Uint(v); },
                 [&](double v) { w.Double(v); },
                 [&](bool v) { w.Bool(v); },
                 [&](std::chrono::nanoseconds v) {
                   // Epoch encoding writes durations as seconds, so 1500ms becomes 1.5; the other
                   // encodings use the formatted text.
                   if (enc == Encoding::Epoch) w.Double(static_cast<double>(v.count()) / 1e9);
                   else w.String(text::FormatDuration(v));
                 },
                 [&](const text::Time& v) { w.Time(v); },
                 [&](const json::Value& v) { w.Any(v); },
             },
             f.value);
}

// Members "k":v,"k2":v2 without the braces, so fragments can be joined.
std::string encodeMembers(const Field* begin, const Field* end, Encoding enc) {
  // An empty range yields an empty string, which Encode skips when it joins the groups.
  if (begin == end) return {};
  json::Writer w;
  w.BeginObject();
  for (const Field* f = begin; f != end; ++f) {
    w.Key(f->key);
    writeValue(w, *f, enc);
  }
  w.EndObject();
  std::string s = w.take();
  // Strips the writer's opening and closing braces, so {"a":1,"b":2} becomes "a":1,"b":2.
  return s.substr(1, s.size() - 2);
}

// ISO 8601 in local time with milliseconds: 2006-01-02T15:04:05.000-0700, or ...Z for UTC.
std::string isoTime(const text::Time& t) {
  // The count is treated as nanoseconds since the epoch.
  auto ns = t.tp.time_since_epoch().count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  long nanos = static_cast<long>(ns % 1000000000);
  // Integer division truncates toward zero, so before the epoch the remainder is negative and is
  // folded back: -1ns gives secs 0 and nanos -1, which become secs -1 and nanos 999999999.
  if (nanos < 0) {
    nanos += 1000000000;
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, nanos / 1000000);
  // tm_gmtoff is the local offset east of UTC in seconds, so -25200 prints as -0700; an offset of
  // zero prints Z.
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    out += off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{:02}{:02}", off / 3600, (off % 3600) / 60);
  }
  return out;
}

// Seconds since the epoch as a decimal; for example, 1500000000ns gives 1.5.
std::string epochTime(const text::Time& t) {
  return text::FormatFloat(static_cast<double>(t.tp.time_since_epoch().count()) / 1e9);
}

// Level names wrapped in terminal color escape sequences for the console encoding; a value outside
// the enum falls through to UNKNOWN.
std::string_view consoleLevel(Level l) {
  switch (l) {
    case Level::Debug: return "\x1b[35mDEBUG\x1b[0m";
    case Level::Info: return "\x1b[34mINFO\x1b[0m";
    case Level::Warn: return "\x1b[33mWARN\x1b[0m";
    case Level::Error: return "\x1b[31mERROR\x1b[0m";
    case Level::DPanic: return "\x1b[31mDPANIC\x1b[0m";
    case Level::Panic: return "\x1b[31mPANIC\x1b[0m";
    case Level::Fatal: return "\x1b[31mFATAL\x1b[0m";
  }
  return "\x1b[31mUNKNOWN\x1b[0m";
}

// "lastdir/file:line" from a compiler-supplied path.
std::string shortCaller(const Caller& c) {
  // Keeps the last directory and the file name, so "/src/common/logger/logger.cpp" becomes
  // "logger/logger.cpp". A path with a single separator, or with only a leading one, is kept
  // whole, and a null file gives an empty name.
  std::string_view f = c.file ? c.file : "";
  if (auto last = f.rfind('/'); last != std::string_view::npos && last > 0) {
    if (auto prev = f.rfind('/', last - 1); prev != std::string_view::npos) f.remove_prefix(prev + 1);
  }
  std::string out(f);
  out += ':';
  out += std::to_string(c.line);
  return out;
}

// Lowercase hex, two digits per byte with the high nibble first: the bytes 0x0a and 0xff give
// "0aff".
std::string hexBytes(const uint8_t* p, size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = digits[p[i] >> 4];
    out[2 * i + 1] = digits[p[i] & 15];
  }
  return out;
}

// One shared empty field list, so loggers without fields need no allocation and write() has
// something to fall back to.
const std::shared_ptr<const Fields>& emptyFields() {
  static const auto empty = std::make_shared<const Fields>();
  return empty;
}

// ---- sampling ----

// Counts records per level and message within a tick. Dropped records either go to a hook
// (configured sampling, the start-up logger) or become notices (WithCustomSampling).
class Sampler {
 public:
  Sampler(int initial, int thereafter, std::chrono::nanoseconds tick) :
      initial_(initial), thereafter_(thereafter), tick_(tick) {}

  // The key is the level byte followed by the message, so the same text at two levels counts
  // separately. A counter whose tick has passed restarts at 1 and opens a new tick. The first
  // initial_ records of a tick pass, then only every thereafter_-th: with 100 and 100, records 1
  // to 100, 200 and 300 pass. A thereafter_ of zero or less drops everything after initial_.
  bool Allow(const Entry& e) {
    auto now = std::chrono::steady_clock::now();
    std::string key;
    key.reserve(e.message.size() + 1);
    key += static_cast<char>(e.level);
    key += e.message;
    int64_t n;
    {
      std::lock_guard lock(mu_);
      auto it = counts_.find(key);
      if (it == counts_.end()) {
        // Pruning runs only when a new key must be added, so existing counters keep counting.
        if (counts_.size() >= kMaxKeys) prune(now);
        it = counts_.emplace(std::move(key), Counter{}).first;
      }
      Counter& c = it->second;
      if (now < c.resetAt) {
        n = ++c.n;
      } else {
        c.n = n = 1;
        c.resetAt = now + tick_;
      }
    }
    if (n <= initial_) return true;
    return thereafter_ > 0 && (n - initial_) % thereafter_ == 0;
  }

  int initial() const { return initial_; }
  int thereafter() const { return thereafter_; }
  std::chrono::nanoseconds tick() const { return tick_; }

 private:
  // n counts the records in the current tick and resetAt marks when that tick ends. A default
  // resetAt is the clock's epoch, which now never precedes, so a fresh counter opens a tick on its
  // first use.
  struct Counter {
    int64_t n = 0;
    std::chrono::steady_clock::time_point resetAt{};
  };
  static constexpr size_t kMaxKeys = 4096;

  // Keeps the table bounded when messages vary: expired counters carry nothing.
  void prune(std::chrono::steady_clock::time_point now) {
    // Expired counters would restart anyway, so dropping them loses nothing. If every counter is
    // still live, the whole table is cleared, which restarts all counts.
    std::erase_if(counts_, [&](const auto& kv) { return kv.second.resetAt <= now; });
    if (counts_.size() >= kMaxKeys) counts_.clear();
  }

  const int initial_;
  const int thereafter_;
  const std::chrono::nanoseconds tick_;
  std::mutex mu_;  // guards counts_
  std::unordered_map<std::string, Counter> counts_;
};

// One sampling stage; a Core applies its layers from the last added down to the first.
struct SamplingLayer {
  std::shared_ptr<Sampler> sampler;
  // Set for configured sampling: told about each dropped record; no notice is written.
  bool silent = false;
  std::function<void(const Entry&)> hook;
  // Notices carry the derived fields attached before this layer was added.
  size_t fieldPrefix = 0;
};

}  // namespace

// ---- the core shared by a logger and the loggers derived from it ----

class Core {
 public:
  Encoding encoding = Encoding::JSON;
  Level stackLevel = Level::Error;
  std::optional<Level> ownLevel;  // the start-up logger's fixed threshold
  std::vector<std::shared_ptr<Sink>> outputs;
  std::vector<FdOutput*> fdOutputs;  // parallel to outputs; null for other sinks
  std::vector<std::shared_ptr<FdOutput>> errorOutputs;
  std::string fixed;                  // encoded fixed fields, in key order
  std::vector<SamplingLayer> layers;  // innermost first

  bool Enabled(Level l) const {
    Level min = ownLevel ? *ownLevel : GlobalLevel();
    return l >= min;
  }

  // Passes e through the sampling layers below depth, then writes it.
  void Dispatch(const Entry& e, const Fields& derived, size_t derivedCount, const Fields& call, size_t depth,
                bool allowStack) const {
    // Walks from layer depth-1 down to 0, so the newest layer samples first, and a record that
    // passes one layer moves on to the next older one.
    for (size_t i = depth; i-- > 0;) {
      const SamplingLayer& layer = layers[i];
      if (layer.sampler->Allow(e)) continue;
      if (layer.silent) {
        if (layer.hook) layer.hook(e);
        return;
      }
      // A notice replaces the dropped record with the same level, time, name and caller. It goes
      // only through the layers older than this one, keeps the derived fields that existed when
      // this layer was added, and never carries a stack. Each drop produces its own notice, which
      // the older layers may sample in turn.
      Entry notice{e.level, e.time, e.loggerName, e.caller, std::string(kSamplingNotice)};
      Fields noticeFields{String("sampled_message", e.message), Int("initial_count", layer.sampler->initial()),
                          Int("thereafter", layer.sampler->thereafter()),
                          Duration("tick", layer.sampler->tick())};
      Dispatch(notice, derived, std::min(layer.fieldPrefix, derivedCount), noticeFields, i, false);
      return;
    }
    std::string stack;
    // The stack is captured only after sampling, so dropped records cost no capture; records at
    // stackLevel and above get one.
    if (allowStack && e.level >= stackLevel) stack = detail::CaptureStack();
    Emit(Encode(e, derived, derivedCount, call, stack));
  }

  std::string Encode(const Entry& e, const Fields& derived, size_t derivedCount, const Fields& call,
                     const std::string& stack) const {
    // Fixed, derived and per-call fields are joined in that order, so a key set in more than one
    // group appears more than once in the line.
    const std::string derivedText = encodeMembers(derived.data(), derived.data() + derivedCount, encoding);
    const std::string callText = encodeMembers(call.data(), call.data() + call.size(), encoding);
    std::string out;
    out.reserve(128 + e.message.size() + fixed.size() + derivedText.size() + callText.size() + stack.size());

    // A console line holds the time, colored level, optional logger name, caller and message
    // separated by tabs, then every field as one {...} object, with the stack on the following
    // lines.
    if (encoding == Encoding::Console) {
      out += isoTime(e.time);
      out += '\t';
      out += consoleLevel(e.level);
      if (!e.loggerName.empty()) {
        out += '\t';
        out += e.loggerName;
      }
      out += '\t';
      out += e.caller;
      out += '\t';
      out += e.message;
      bool first = true;
      for (const std::string* part : {&fixed, &derivedText, &callText}) {
        if (part->empty()) continue;
        out += first ? "\t{" : ",";
        first = false;
        out += *part;
      }
      if (!first) out += '}';
      if (!stack.empty()) {
        out += '\n';
        out += stack;
      }
      out += '\n';
      return out;
    }

    // A JSON line starts with level, ts, the optional logger, caller and msg, then the field
    // groups, then a stacktrace member when a stack was captured, and it ends in a newline.
    out += "{\"level\":";
    json::AppendString(out, LevelName(e.level));
    out += ",\"ts\":";
    if (encoding == Encoding::Epoch) out += epochTime(e.time);
    else json::AppendString(out, isoTime(e.time));
    if (!e.loggerName.empty()) {
      out += ",\"logger\":";
      json::AppendString(out, e.loggerName);
    }
    out += ",\"caller\":";
    json::AppendString(out, e.caller);
    out += ",\"msg\":";
    json::AppendString(out, e.message);
    for (const std::string* part : {&fixed, &derivedText, &callText}) {
      if (part->empty()) continue;
      out += ',';
      out += *part;
    }
    if (!stack.empty()) {
      out += ",\"stacktrace\":";
      json::AppendString(out, stack);
    }
    out += "}\n";
    return out;
  }

  // File outputs report their failures to the error outputs; other sinks return nothing to check.
  void Emit(const std::string& line) const {
    for (size_t i = 0; i < outputs.size(); ++i) {
      if (fdOutputs[i]) {
        if (auto st = fdOutputs[i]->Put(line); !st) reportError(st.error());
      } else {
        outputs[i]->Write(line);
      }
    }
  }

  // Keeps the first file sync failure but still syncs the rest; sinks other than files are synced
  // without a status.
  errors::Status Sync() const {
    errors::Status result;
    for (size_t i = 0; i < outputs.size(); ++i) {
      if (fdOutputs[i]) {
        if (auto st = fdOutputs[i]->SyncStatus(); !st && result) result = st;
      } else {
        outputs[i]->Sync();
      }
    }
    return result;
  }

 private:
  // The logger's own failures never reach the caller; they go to the error outputs.
  void reportError(const errors::Error& err) const {
    // Writes straight to the error outputs with Put and drops their own failures, so a broken
    // error output never loops back here.
    std::string line = isoTime(text::Time::Now()) + " write error: " + err.message() + "\n";
    for (const auto& out : errorOutputs) (void)out->Put(line);
  }
};

// ---- levels ----

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warn: return "warn";
    case Level::Error: return "error";
    case Level::DPanic: return "dpanic";
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
  }
  return "unknown";
}

// Matching ignores case, and an empty name means info; the error quotes the name as given, not the
// lowered copy.
errors::Result<Level> ParseLevel(std::string_view name) {
  std::string lower = text::ToLower(name);
  static constexpr Level all[] = {Level::Debug, Level::Info,  Level::Warn, Level::Error,
                                  Level::DPanic, Level::Panic, Level::Fatal};
  if (lower.empty()) return Level::Info;
  for (Level l : all) {
    if (lower == LevelName(l)) return l;
  }
  return errors::Fail(errors::New("unrecognized level: " + text::Quote(name)));
}

// Relaxed ordering suffices because the level is a lone value with no other data published
// alongside it.
Level GlobalLevel() { return static_cast<Level>(globalLevel.load(std::memory_order_relaxed)); }
void SetGlobalLevel(Level l) { globalLevel.store(static_cast<int8_t>(l), std::memory_order_relaxed); }

// ---- sinks ----

Sink::~Sink() = default;

void MemorySink::Write(std::string_view line) {
  // One trailing newline is stripped, so Lines() returns only the record text.
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  std::lock_guard lock(mu_);
  lines_.emplace_back(line);
}

std::vector<std::string> MemorySink::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<json::Value> MemorySink::Records() const {
  std::vector<json::Value> out;
  for (const auto& line : Lines()) {
    auto v = json::Parse(line);
    // A line that does not parse becomes a null value, which keeps Records() aligned index for
    // index with Lines().
    out.push_back(v ? std::move(*v) : json::Value());
  }
  return out;
}

void MemorySink::Clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

// ---- construction ----

namespace {

// An empty name list falls back to the single default name, and any name that fails to open aborts
// the whole set.
errors::Result<std::vector<std::shared_ptr<FdOutput>>> openAll(const std::vector<std::string>& names,
                                                               const char* fallback) {
  std::vector<std::shared_ptr<FdOutput>> out;
  if (names.empty()) {
    auto o = openOutput(fallback);
    if (!o) return errors::Fail(o.error());
    out.push_back(*o);
    return out;
  }
  for (const auto& name : names) {
    auto o = openOutput(name);
    if (!o) return errors::Fail(o.error());
    out.push_back(*o);
  }
  return out;
}

// Shared by NewLogger and NewLoggerTo. debug selects console encoding with stacks from warn;
// otherwise JSON with stacks from error. An invalid level or output fails before SetGlobalLevel,
// so a failed build leaves the global level unchanged.
errors::Result<Logger> build(bool debug, const Config& cfg, std::shared_ptr<Sink> sink) {
  auto level = ParseLevel(cfg.Level);
  if (!level) return errors::Fail(level.error());

  auto core = std::make_shared<Core>();
  core->encoding = debug ? Encoding::Console : Encoding::JSON;
  core->stackLevel = debug ? Level::Warn : Level::Error;

  std::map<std::string, json::Value> fixed = cfg.InitialFields;
  // environment is taken from cfg.Environment unless the initial fields already set it, so fixed
  // is never empty here.
  if (!fixed.contains("environment")) fixed["environment"] = json::Value(cfg.Environment);
  json::Writer w;
  w.BeginObject();
  for (const auto& [k, v] : fixed) {  // std::map: ascending key order
    w.Key(k);
    w.Any(v);
  }
  w.EndObject();
  // Encoded once here and pasted into every record without re-encoding.
  core->fixed = w.str().substr(1, w.str().size() - 2);

  // A supplied sink replaces the configured outputs, and its null fdOutputs entry routes writes
  // through Sink::Write. Error outputs are opened either way.
  if (sink) {
    core->outputs.push_back(std::move(sink));
    core->fdOutputs.push_back(nullptr);
  } else {
    auto outs = openAll(cfg.Output, "stdout");
    if (!outs) return errors::Fail(outs.error());
    for (auto& o : *outs) {
      core->fdOutputs.push_back(o.get());
      core->outputs.push_back(std::move(o));
    }
  }
  auto errOuts = openAll(cfg.ErrorOutput, "stderr");
  if (!errOuts) return errors::Fail(errOuts.error());
  core->errorOutputs = std::move(*errOuts);

  // Configured sampling is silent and uses a fixed one-second tick, so dropped records reach only
  // cfg.Sampling->Hook.
  if (cfg.Sampling) {
    core->layers.push_back(SamplingLayer{
        std::make_shared<Sampler>(cfg.Sampling->Initial, cfg.Sampling->Thereafter, std::chrono::seconds(1)), true,
        cfg.Sampling->Hook, 0});
  }

  SetGlobalLevel(*level);
  return Logger(std::move(core), std::make_shared<Config>(cfg), emptyFields(), "");
}

}  // namespace

errors::Result<Logger> NewLogger(bool debug, const Config& cfg) { return build(debug, cfg, nullptr); }

errors::Result<Logger> NewLoggerTo(bool debug, const Config& cfg, std::shared_ptr<Sink> sink) {
  if (!sink) return errors::Fail(errors::New("log sink cannot be nil"));
  return build(debug, cfg, std::move(sink));
}

// The start-up logger writes epoch JSON to stderr. Its own info threshold ignores SetGlobalLevel,
// and it samples silently, passing 100 and then every 100th per second, with no hook.
errors::Result<Logger> NewProductionLogger() {
  auto core = std::make_shared<Core>();
  core->encoding = Encoding::Epoch;
  core->stackLevel = Level::Error;
  core->ownLevel = Level::Info;
  auto err = stderrOutput();
  core->outputs.push_back(err);
  core->fdOutputs.push_back(err.get());
  core->errorOutputs.push_back(err);
  core->layers.push_back(
      SamplingLayer{std::make_shared<Sampler>(100, 100, std::chrono::seconds(1)), true, nullptr, 0});
  auto cfg = std::make_shared<Config>();
  cfg->Level = "info";
  cfg->Output = {"stderr"};
  cfg->ErrorOutput = {"stderr"};
  return Logger(std::move(core), std::move(cfg), emptyFields(), "");
}

// ---- Logger ----

Logger Logger::Nop() { return Logger(); }

// A default Logger has no Core, so Enabled is false and every write, Sync and sampling call does
// nothing.
Logger::Logger() : cfg_(std::make_shared<Config>()), fields_(emptyFields()) {}

bool Logger::Enabled(Level level) const { return core_ && core_->Enabled(level); }

void Logger::write(Level level, std::string_view msg, const Fields& fields, const Caller& c) const {
  if (!Enabled(level)) return;
  // The time and caller are taken here, when the call is made.
  Entry e{level, text::Time::Now(), name_, shortCaller(c), std::string(msg)};
  const Fields& derived = fields_ ? *fields_ : *emptyFields();
  // depth starts at the full layer count, so every sampling layer sees the record.
  core_->Dispatch(e, derived, derived.size(), fields, core_->layers.size(), true);
}

// std::_Exit skips atexit handlers and static destructors, so the outputs are synced first; the
// exit status is 1.
void Logger::exitAfterFatal() const {
  if (core_) (void)core_->Sync();
  std::_Exit(1);
}

void Logger::Debug(std::string_view msg, Fields fields, Caller c) const { write(Level::Debug, msg, fields, c); }
void Logger::Info(std::string_view msg, Fields fields, Caller c) const { write(Level::Info, msg, fields, c); }
void Logger::Warn(std::string_view msg, Fields fields, Caller c) const { write(Level::Warn, msg, fields, c); }
void Logger::Error(std::string_view msg, Fields fields, Caller c) const { write(Level::Error, msg, fields, c); }

void Logger::Fatal(std::string_view msg, Fields fields, Caller c) const {
  write(Level::Fatal, msg, fields, c);
  exitAfterFatal();
}

void Logger::Critical(std::string_view msg, Fields fields, Caller c) const {
  // The record is written at Fatal. In JSON, this extra level field follows the built-in one, so
  // the line carries both.
  fields.push_back(String("level", "critical"));
  write(Level::Fatal, msg, fields, c);
  exitAfterFatal();
}

void Logger::Alert(std::string_view msg, Fields fields, Caller c) const {
  fields.push_back(String("level", "alert"));
  write(Level::Fatal, msg, fields, c);
  exitAfterFatal();
}

void Logger::Emergency(std::string_view msg, Fields fields, Caller c) const {
  fields.push_back(String("level", "emergency"));
  write(Level::Fatal, msg, fields, c);
  exitAfterFatal();
}

// Each Ctx variant adds trace and span ids when the context holds a valid span, then logs through
// the plain method.
void Logger::DebugCtx(const ctx::Context& c, std::string_view msg, Fields fields, Caller cl) const {
  WithContext(c).Debug(msg, std::move(fields), cl);
}
void Logger::InfoCtx(const ctx::Context& c, std::string_view msg, Fields fields, Caller cl) const {
  WithContext(c).Info(msg, std::move(fields), cl);
}
void Logger::WarnCtx(const ctx::Context& c, std::string_view msg, Fields fields, Caller cl) const {
  WithContext(c).Warn(msg, std::move(fields), cl);
}
void Logger::ErrorCtx(const ctx::Context& c, std::string_view msg, Fields fields, Caller cl) const {
  WithContext(c).Error(msg, std::move(fields), cl);
}
void Logger::FatalCtx(const ctx::Context& c, std::string_view msg, Fields fields, Caller cl) const {
  WithContext(c).Fatal(msg, std::move(fields), cl);
}
void Logger::CriticalCtx(const ctx::Context& c, std::string_view msg, Fields fields, Caller cl) const {
  WithContext(c).Critical(msg, std::move(fields), cl);
}
void Logger::AlertCtx(const ctx::Context& c, std::string_view msg, Fields fields, Caller cl) const {
  WithContext(c).Alert(msg, std::move(fields), cl);
}
void Logger::EmergencyCtx(const ctx::Context& c, std::string_view msg, Fields fields, Caller cl) const {
  WithContext(c).Emergency(msg, std::move(fields), cl);
}

void Logger::Log(Level level, std::string_view msg, Fields fields, Caller c) const { write(level, msg, fields, c); }

Logger Logger::With(Fields fields) const {
  // The new logger gets its own copy of the field list, so loggers derived earlier keep theirs;
  // the new fields go after the inherited ones.
  auto all = std::make_shared<Fields>(fields_ ? *fields_ : Fields{});
  all->insert(all->end(), std::make_move_iterator(fields.begin()), std::make_move_iterator(fields.end()));
  return Logger(core_, cfg_, std::move(all), name_);
}

Logger Logger::Named(std::string_view name) const {
  if (name.empty()) return *this;
  // Names join with dots, so "db" and then "pool" gives "db.pool"; an empty name returns this
  // logger unchanged.
  std::string full = name_.empty() ? std::string(name) : name_ + "." + std::string(name);
  return Logger(core_, cfg_, fields_, std::move(full));
}

Logger Logger::WithContext(const ctx::Context& c) const {
  const auto* span = c.Value<ctx::SpanKey, ctx::SpanContext>();
  if (!span || !span->Valid()) return *this;
  // Both ids are written as lowercase hex of their bytes.
  return With({String("trace_id", hexBytes(span->traceId.data(), span->traceId.size())),
               String("span_id", hexBytes(span->spanId.data(), span->spanId.size()))});
}

Logger Logger::WithError(const std::optional<errors::Error>& err) const {
  if (!err) return *this;
  return With({Err(*err)});
}

Logger Logger::WithRequest(std::string_view requestID, std::string_view method, std::string_view path) const {
  return With({String("request.id", requestID), String("request.method", method), String("request.path", path)});
}

Logger Logger::WithUser(std::string_view userID, std::string_view userName) const {
  return With({String("user.id", userID), String("user.name", userName)});
}

Logger Logger::WithCustomSampling(const SamplerConfig& cfg) const {
  if (!cfg.Enabled || !core_) return *this;
  // Copies the Core, so only the new logger and loggers derived from it sample through the added
  // layer; the copy shares its outputs and existing samplers with the original. The layer records
  // how many derived fields exist now, and that many are kept on its notices.
  auto core = std::make_shared<Core>(*core_);
  core->layers.push_back(SamplingLayer{std::make_shared<Sampler>(cfg.Initial, cfg.Thereafter, cfg.Tick), false,
                                       nullptr, fields_ ? fields_->size() : 0});
  return Logger(std::move(core), cfg_, fields_, name_);
}

Logger Logger::WithSampling(int initial, int thereafter, std::chrono::nanoseconds tick) const {
  // A Thereafter of zero passes nothing after the first initial records of a tick.
  return WithCustomSampling(SamplerConfig{.Enabled = true,
                                          .Initial = initial,
                                          .Thereafter = thereafter,
                                          .Tick = tick,
                                          .MinLevel = "info",
                                          .LogSampledOut = true});
}

Logger Logger::WithHighVolumeSampling() const { return WithCustomSampling(HighVolumeSamplerConfig); }

// Accepts only debug, info, warn and error, in any case. The global level changes for every logger
// that reads it, while the stored config changes only for this one.
errors::Status Logger::SetLevel(std::string_view name) {
  std::string lower = text::ToLower(name);
  Level l;
  if (lower == "debug") l = Level::Debug;
  else if (lower == "info") l = Level::Info;
  else if (lower == "warn") l = Level::Warn;
  else if (lower == "error") l = Level::Error;
  else
    return errors::Fail(errors::New(
        fmt::format("invalid log level: {}. Must be one of: debug, info, warn, error", name)));
  SetGlobalLevel(l);
  // Copy on write: loggers derived earlier keep reading their own, unchanged settings.
  auto cfg = std::make_shared<Config>(cfg_ ? *cfg_ : Config{});
  cfg->Level = std::move(lower);
  cfg_ = std::move(cfg);
  return {};
}

// Reports the process-wide level, not this logger's config or the start-up logger's own threshold.
std::string Logger::GetLevel() const { return std::string(LevelName(GlobalLevel())); }

errors::Status Logger::Sync() const {
  if (!core_) return {};
  return core_->Sync();
}

// Maps driverLevel 2 to error, 3 to warn, 4 to info and any other value to debug; data becomes
// fields in ascending key order.
void Logger::Log(const ctx::Context& c, int driverLevel, std::string_view msg,
                 const std::map<std::string, json::Value>& data, Caller cl) const {
  Fields fields;
  fields.reserve(data.size());
  for (const auto& [k, v] : data) fields.push_back(Any(k, v));
  switch (driverLevel) {
    case 2: ErrorCtx(c, msg, std::move(fields), cl); break;
    case 3: WarnCtx(c, msg, std::move(fields), cl); break;
    case 4: InfoCtx(c, msg, std::move(fields), cl); break;
    default: DebugCtx(c, msg, std::move(fields), cl); break;
  }
}

}  // namespace logger
