// The reader of an outside registry's answer: the first JSON value of the body, which
// must be an object, re-encoded by our writer. What the writer gives must parse again to
// the same object: numbers as below, texts (keys too) as the writer writes them, since it
// replaces what is not UTF-8.
//
// Numbers must read back as the very same double: the writer gives the shortest text that
// names it and the reader takes the double nearest a text.
#include "common/json/json.hpp"
#include "fuzz/support.hpp"
#include "registry/handler/internal.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace {

bool numeric(const json::Value& v) { return v.is_int64() || v.is_uint64() || v.is_double(); }

double asDouble(const json::Value& v) {
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return v.get_double();
}

std::string written(std::string_view text) {
  json::Writer w;
  w.String(text);
  return w.str();
}

bool same(const json::Value& a, const json::Value& b);

// Members by their written key, in that order.
std::vector<std::pair<std::string, const json::Value*>> members(const json::Object& o) {
  std::vector<std::pair<std::string, const json::Value*>> out;
  for (const auto& kv : o) out.emplace_back(written(kv.key()), &kv.value());
  std::stable_sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  return out;
}

bool same(const json::Value& a, const json::Value& b) {
  // A number past the range of a double reads as infinite, which JSON cannot hold: the
  // writer gives null for it.
  if (a.is_double() && !std::isfinite(a.get_double())) return b.is_null();
  if (numeric(a) && numeric(b)) {
    return asDouble(a) == asDouble(b);
  }
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto &p = a.get_array(), &q = b.get_array();
    if (p.size() != q.size()) return false;
    for (size_t i = 0; i < p.size(); ++i)
      if (!same(p[i], q[i])) return false;
    return true;
  }
  if (a.is_object()) {
    auto p = members(a.get_object()), q = members(b.get_object());
    if (p.size() != q.size()) return false;
    for (size_t i = 0; i < p.size(); ++i)
      if (p[i].first != q[i].first || !same(*p[i].second, *q[i].second)) return false;
    return true;
  }
  if (a.is_string()) return written(a.get_string()) == written(b.get_string());
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto doc = handler::detail::decodeFirstValue(body);
  if (!doc || !doc->is_object()) return 0;
  json::Writer w;
  w.Any(*doc);
  auto again = json::Parse(w.str());
  if (!again) fuzz::Fail("the writer wrote what does not parse: " + again.error().message() + ": " + w.str());
  if (!again->is_object()) fuzz::Fail("an object written as something else");
  if (!same(*doc, *again)) fuzz::Fail("the written object reads back as another: " + w.str());
  return 0;
}
