// Frames are collected with Boost.Stacktrace and symbolised with libbacktrace through one
// process-wide state. Boost's own libbacktrace glue keeps one state per thread, each of
// which re-reads the debug information; a single state behind a lock costs less memory
// and stack traces are only taken for warnings and errors.
//
// The first symbolisation reads the binary's debug information (hundreds of milliseconds,
// more under sanitizers) while holding the lock. An event-loop thread never waits for
// that: until the state has been loaded, by a thread of this file's own started at the
// first such trace, or while another thread holds the lock, its traces carry the frames'
// addresses ("0x4f2a10" and "??") instead of names, in the same form.
#include "common/logger/stack.hpp"

#include "common/ctx/suspend.hpp"

#include <boost/core/demangle.hpp>
#include <boost/stacktrace/stacktrace.hpp>

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <string_view>
#include <vector>

#ifdef LOGGER_HAVE_LIBBACKTRACE
#include <backtrace.h>
#endif

namespace logger::detail {

namespace {

struct Frame {
  std::string function;
  std::string file;
  int line = 0;
  uintptr_t pc = 0;
};

constexpr std::size_t kMaxFrames = 64;

// Frames of the logger itself (and of the collector) sit on top of every trace.
bool internalFrame(const Frame& f) {
  std::string_view file = f.file;
  auto endsWith = [&](std::string_view suffix) {
    return file.size() >= suffix.size() && file.substr(file.size() - suffix.size()) == suffix;
  };
  return endsWith("logger/logger.cpp") || endsWith("logger/stack.cpp") ||
         file.find("boost/stacktrace") != std::string_view::npos;
}

#ifdef LOGGER_HAVE_LIBBACKTRACE

std::mutex symMu;  // guards state() and every libbacktrace call on it

void onError(void*, const char*, int) {}

backtrace_state* state() {
  static backtrace_state* s = backtrace_create_state(nullptr, 1, onError, nullptr);
  return s;
}

struct PcInfo {
  std::vector<Frame>* out;
  uintptr_t pc;
};

// Called innermost first, once per inlined function at pc.
int onPcInfo(void* data, uintptr_t, const char* file, int line, const char* function) {
  auto* d = static_cast<PcInfo*>(data);
  Frame f;
  f.pc = d->pc;
  if (function) f.function = boost::core::demangle(function);
  if (file) f.file = file;
  f.line = line;
  if (!function && !file) return 0;
  d->out->push_back(std::move(f));
  return 0;
}

void onSymInfo(void* data, uintptr_t, const char* symname, uintptr_t, uintptr_t) {
  if (symname) *static_cast<std::string*>(data) = boost::core::demangle(symname);
}

// Set once the state has read the binary's debug information.
std::atomic<bool> loaded{false};

// Loads the state off the event-loop threads, once; joined at exit.
class Loader {
 public:
  ~Loader() {
    if (thread_.joinable()) thread_.join();
  }
  void Start() {
    std::call_once(once_, [this] {
      thread_ = std::thread([] {
        std::lock_guard lock(symMu);
        if (backtrace_state* s = state()) {
          // A look-up of one of our own addresses reads the executable's debug information.
          std::vector<Frame> sink;
          PcInfo info{&sink, reinterpret_cast<uintptr_t>(&CaptureStack)};
          backtrace_pcinfo(s, info.pc, onPcInfo, onError, &info);
        }
        loaded = true;
      });
    });
  }

 private:
  std::once_flag once_;
  std::thread thread_;
};

Loader& loader() {
  static Loader l;
  return l;
}

std::vector<Frame> addressesOnly(const boost::stacktrace::stacktrace& st) {
  std::vector<Frame> frames;
  for (const auto& fr : st) frames.push_back(Frame{.pc = reinterpret_cast<uintptr_t>(fr.address())});
  return frames;
}

std::vector<Frame> resolve(const boost::stacktrace::stacktrace& st) {
  std::unique_lock lock(symMu, std::defer_lock);
  if (ctx::OnEventLoopThread()) {
    if (!loaded) {
      loader().Start();
      return addressesOnly(st);
    }
    if (!lock.try_lock()) return addressesOnly(st);
  } else {
    lock.lock();
  }
  std::vector<Frame> frames;
  backtrace_state* s = state();
  for (const auto& fr : st) {
    // A return address points after the call; step back into the call instruction.
    auto pc = reinterpret_cast<uintptr_t>(fr.address()) - 1;
    std::size_t before = frames.size();
    if (s) {
      PcInfo info{&frames, pc};
      backtrace_pcinfo(s, pc, onPcInfo, onError, &info);
    }
    if (frames.size() == before) {
      Frame f;
      f.pc = pc;
      if (s) backtrace_syminfo(s, pc, onSymInfo, onError, &f.function);
      frames.push_back(std::move(f));
    }
  }
  if (s) loaded = true;
  return frames;
}

#else

std::vector<Frame> resolve(const boost::stacktrace::stacktrace& st) {
  std::vector<Frame> frames;
  for (const auto& fr : st) {
    Frame f;
    f.pc = reinterpret_cast<uintptr_t>(fr.address());
    f.function = fr.name();
    f.file = fr.source_file();
    f.line = static_cast<int>(fr.source_line());
    frames.push_back(std::move(f));
  }
  return frames;
}

#endif

}  // namespace

std::string CaptureStack() {
  boost::stacktrace::stacktrace st(0, kMaxFrames);
  std::vector<Frame> frames = resolve(st);

  // Skip up to the last internal frame near the top; without debug information nothing
  // is recognised and the whole trace is kept.
  std::size_t start = 0;
  for (std::size_t i = 0; i < frames.size() && i < 24; ++i) {
    if (internalFrame(frames[i])) start = i + 1;
  }

  std::string out;
  for (std::size_t i = start; i < frames.size(); ++i) {
    const Frame& f = frames[i];
    if (!out.empty()) out += '\n';
    out += f.function.empty() ? fmt::format("0x{:x}", f.pc) : f.function;
    out += "\n\t";
    if (f.file.empty()) {
      out += "??";
    } else {
      out += f.file;
      out += ':';
      out += std::to_string(f.line);
    }
  }
  return out;
}

}  // namespace logger::detail
