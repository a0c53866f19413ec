// Frames are collected with Boost.Stacktrace and symbolised with libbacktrace through one
// process-wide state. Boost's own libbacktrace glue keeps one state per thread, each of
// which re-reads the debug information; a single state behind a lock costs less memory
// and stack traces are only taken for warnings and errors.
//
// Symbolising reads the binary's debug information under that lock: the first time
// hundreds of milliseconds (more under sanitizers), and later too, the first time a
// compilation unit's line table is needed. An event-loop thread never waits for that: its
// traces name each frame as the dynamic symbol table does (dladdr, no lock held across a
// read), "function" or "module+0xoffset" (addr2line -Cfe module offset names the latter),
// with "??" for the file.
#include "common/logger/stack.hpp"

#include "common/ctx/suspend.hpp"

#include <boost/core/demangle.hpp>
#include <boost/stacktrace/stacktrace.hpp>

#include <fmt/format.h>

#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

#include <dlfcn.h>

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

std::vector<Frame> addressesOnly(const boost::stacktrace::stacktrace& st) {
  std::vector<Frame> frames;
  for (const auto& fr : st) {
    Frame f;
    f.pc = reinterpret_cast<uintptr_t>(fr.address());
    Dl_info info{};
    if (dladdr(fr.address(), &info) != 0 && info.dli_fname != nullptr) {
      if (info.dli_sname != nullptr) {
        f.function = boost::core::demangle(info.dli_sname);
      } else {
        f.function = fmt::format("{}+0x{:x}", info.dli_fname, f.pc - reinterpret_cast<uintptr_t>(info.dli_fbase));
      }
    }
    frames.push_back(std::move(f));
  }
  return frames;
}

std::vector<Frame> resolve(const boost::stacktrace::stacktrace& st) {
  if (ctx::OnEventLoopThread()) return addressesOnly(st);
  std::lock_guard lock(symMu);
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
