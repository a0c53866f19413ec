/*
 * Gathers resource attributes by running detector callbacks and merging their results in order
 * through Upsert, stopping at the first detector that fails. EnvDetector reads
 * OTEL_RESOURCE_ATTRIBUTES and OTEL_SERVICE_NAME. The host, OS and process detectors query the
 * system through gethostname, uname, /etc/os-release, /proc/self and getpwuid_r. The SDK detector
 * reports fixed SDK constants.
 */
#include "common/telemetry/trace/resource.hpp"

#include <fmt/format.h>
#include <gnu/libc-version.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace trace {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Any byte other than '%' passes through unchecked. "a%2Cb" gives "a,b", while a '%' not followed
// by two hex digits fails the whole value.
std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) return std::nullopt;
    out.push_back(static_cast<char>(hexValue(s[i + 1]) << 4 | hexValue(s[i + 2])));
    i += 2;
  }
  return out;
}

// readlink does not NUL-terminate, so the buffer is cut to the returned length. On error the
// result is empty, and a longer target is cut at 4096 bytes.
std::string readLink(const char* path) {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink(path, buf.data(), buf.size());
  if (n <= 0) return {};
  buf.resize(static_cast<size_t>(n));
  return buf;
}

std::string osRelease() {
  std::ifstream in("/etc/os-release");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("PRETTY_NAME=")) continue;
    std::string v = line.substr(12);
    // Strips one pair of matching quotes, so PRETTY_NAME="X 1" gives X 1. A missing file yields an
    // empty string because getline fails at once.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    return v;
  }
  return {};
}

}  // namespace

errors::Result<Resource> Detect(const std::vector<Detector>& detectors) {
  Attributes all;
  for (const auto& d : detectors) {
    auto attrs = d();
    if (!attrs) return errors::Fail(attrs.error());
    for (auto& kv : *attrs) Upsert(all, std::move(kv));
  }
  return Resource(std::move(all));
}

Detector StaticDetector(Attributes attrs) {
  return [attrs = std::move(attrs)]() -> errors::Result<Attributes> { return attrs; };
}

// After the last part, start is set to size()+1 to end the loop, so a trailing comma still yields
// an empty final part, which fails as a missing value. Example: "a=1,b=x%20y" gives a "1" and b "x
// y". An empty or whitespace-only input gives no attributes.
errors::Result<Attributes> ParseResourceAttributes(std::string_view value) {
  Attributes out;
  if (trim(value).empty()) return out;
  size_t start = 0;
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    std::string_view part = value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    start = comma == std::string_view::npos ? value.size() + 1 : comma + 1;
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      return errors::Fail(errors::New(fmt::format("invalid OTEL_RESOURCE_ATTRIBUTES: missing value: \"{}\"", part)));
    }
    auto key = trim(part.substr(0, eq));
    auto raw = trim(part.substr(eq + 1));
    if (key.empty()) {
      return errors::Fail(errors::New(fmt::format("invalid OTEL_RESOURCE_ATTRIBUTES: missing key: \"{}\"", part)));
    }
    auto val = unescape(raw);
    if (!val) {
      return errors::Fail(errors::New(fmt::format("invalid OTEL_RESOURCE_ATTRIBUTES: invalid value: \"{}\"", part)));
    }
    Upsert(out, Attr(std::string(key), std::move(*val)));
  }
  return out;
}

Detector EnvDetector() {
  return []() -> errors::Result<Attributes> {
    Attributes out;
    if (const char* v = std::getenv("OTEL_RESOURCE_ATTRIBUTES")) {
      auto parsed = ParseResourceAttributes(v);
      if (!parsed) return errors::Fail(parsed.error());
      out = std::move(*parsed);
    }
    // A name that is empty after trimming is ignored. service.name is passed to Upsert after the
    // parsed list.
    if (const char* name = std::getenv("OTEL_SERVICE_NAME"); name && !trim(name).empty()) {
      Upsert(out, Attr("service.name", std::string(trim(name))));
    }
    return out;
  };
}

Resource EnvironmentResource() {
  // A parse error is discarded and yields an empty Resource.
  auto attrs = EnvDetector()();
  return attrs ? Resource(std::move(*attrs)) : Resource();
}

Detector HostDetector() {
  return []() -> errors::Result<Attributes> {
    char name[256] = {};
    // Passing one byte less than the zeroed buffer keeps a terminating NUL even if the name is
    // truncated.
    if (::gethostname(name, sizeof(name) - 1) != 0) {
      return errors::Fail(errors::New(fmt::format("failed to read the host name: {}", std::strerror(errno))));
    }
    return Attributes{Attr("host.name", std::string(name))};
  };
}

Detector OSDetector() {
  return []() -> errors::Result<Attributes> {
    struct utsname u {};
    if (::uname(&u) != 0) {
      return errors::Fail(errors::New(fmt::format("failed to read the operating system name: {}", std::strerror(errno))));
    }
    std::string type(u.sysname);
    // Example: sysname "Linux" becomes os.type "linux".
    for (auto& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string kernel = fmt::format("{} {} {} {}", u.sysname, u.release, u.version, u.machine);
    std::string pretty = osRelease();
    // The description is "PRETTY_NAME (kernel)", or only the kernel string when os-release gives
    // no PRETTY_NAME.
    std::string desc = pretty.empty() ? kernel : fmt::format("{} ({})", pretty, kernel);
    return Attributes{Attr("os.type", type), Attr("os.description", desc)};
  };
}

errors::Result<std::string> UserName(unsigned uid) {
  struct passwd pw {};
  struct passwd* result = nullptr;
  std::string buf(16384, '\0');
  // getpwuid_r returns the error number directly rather than setting errno. A 16384-byte buffer
  // too small for the entry shows up as ERANGE.
  int rc = ::getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &result);
  if (rc != 0) {
    return errors::Fail(errors::New(fmt::format("failed to look up user id {}: {}", uid, std::strerror(rc))));
  }
  // A zero return with a null result means the uid has no passwd entry.
  if (result == nullptr) return errors::Fail(errors::New(fmt::format("user id {} has no name", uid)));
  return std::string(pw.pw_name);
}

Detector ProcessDetector() {
  return []() -> errors::Result<Attributes> {
    auto owner = UserName(::getuid());
    if (!owner) return errors::Fail(errors::Errorf("failed to detect the process owner: {}", owner.error()));

    std::string exe = readLink("/proc/self/exe");
    // When there is no '/', npos+1 wraps to 0 and the whole string is kept.
    std::string exeName = exe.substr(exe.find_last_of('/') + 1);
    std::vector<std::string> args;
    {
      std::ifstream in("/proc/self/cmdline", std::ios::binary);
      std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      size_t start = 0;
      // Arguments are NUL-separated with a trailing NUL. "a\0b\0" yields "a" and "b", with no
      // empty last argument because start reaches size() and the loop ends.
      while (start < all.size()) {
        size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        args.emplace_back(all.substr(start, end - start));
        start = end + 1;
      }
    }
    // When cmdline could be read, argv[0]'s base name replaces the one taken from the exe link.
    if (!args.empty()) {
      std::string first = args.front();
      exeName = first.substr(first.find_last_of('/') + 1);
    }

    // These are compile-time values of the compiler that built this file, not values looked up at
    // run time.
    std::string version = fmt::format("{}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
    std::string desc = fmt::format("GNU C++ {} (C++ {}), glibc {}", version, __cplusplus, gnu_get_libc_version());
    return Attributes{
        Attr("process.pid", int64_t{::getpid()}),
        Attr("process.executable.name", exeName),
        Attr("process.executable.path", exe),
        Attr("process.command_args", std::move(args)),
        Attr("process.owner", *owner),
        Attr("process.runtime.name", "gcc"),
        Attr("process.runtime.version", version),
        Attr("process.runtime.description", desc),
    };
  };
}

Detector SDKDetector() {
  return []() -> errors::Result<Attributes> {
    return Attributes{Attr("telemetry.sdk.name", SDKName), Attr("telemetry.sdk.language", SDKLanguage),
                      Attr("telemetry.sdk.version", SDKVersion)};
  };
}

}  // namespace trace
