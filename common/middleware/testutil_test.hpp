// Helpers shared by this module's tests.
#pragma once

#include "common/http/exchange.hpp"
#include "common/json/json.hpp"
#include "common/logger/logger.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace middleware::testing {

// A JSON logger at debug level whose records stay in memory.
struct LogCapture {
  std::shared_ptr<logger::MemorySink> sink = std::make_shared<logger::MemorySink>();
  logger::Logger log;

  LogCapture() {
    logger::Config cfg;
    cfg.Level = "debug";
    cfg.Environment = "test";
    auto l = logger::NewLoggerTo(false, cfg, sink);
    EXPECT_TRUE(l.has_value());
    if (l) log = *l;
  }

  // One record: the parsed object and its line as written.
  struct Record {
    json::Object obj;
    std::string line;
  };

  // The records with the given message, in order.
  std::vector<Record> With(std::string_view msg) const {
    std::vector<Record> out;
    for (const auto& line : sink->Lines()) {
      auto r = json::Parse(line);
      if (!r || !r->is_object()) continue;
      const auto* m = r->as_object().if_contains("msg");
      if (m && m->is_string() && m->as_string() == msg) out.push_back({r->as_object(), line});
    }
    return out;
  }
  std::vector<std::string> Lines() const { return sink->Lines(); }
};

// The top-level keys of an encoded JSON object, in order and with repeats.
inline std::vector<std::string> TopLevelKeys(std::string_view line) {
  std::vector<std::string> keys;
  int depth = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '{' || c == '[') ++depth;
    else if (c == '}' || c == ']') --depth;
    else if (c == '"') {
      size_t j = i + 1;
      std::string s;
      while (j < line.size() && line[j] != '"') {
        if (line[j] == '\\') ++j;
        s += line[j++];
      }
      if (depth == 1 && j + 1 < line.size() && line[j + 1] == ':') keys.push_back(s);
      i = j;
    }
  }
  return keys;
}

// The keys of a record after "msg" and the fixed "environment", in order.
inline std::vector<std::string> FieldKeys(const LogCapture::Record& rec) {
  std::vector<std::string> out;
  for (auto& k : TopLevelKeys(rec.line)) {
    if (k == "level" || k == "ts" || k == "caller" || k == "msg" || k == "environment" || k == "stacktrace") continue;
    out.push_back(std::move(k));
  }
  return out;
}

inline std::string Str(const LogCapture::Record& rec, std::string_view key) {
  const auto* v = rec.obj.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string("<absent>");
}

inline http::Request Req(std::string method, std::string target, http::HeaderList headers = {},
                         std::string remote = "192.0.2.10:41000") {
  http::Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.headers = std::move(headers);
  r.remoteAddr = std::move(remote);
  return r;
}

}  // namespace middleware::testing
