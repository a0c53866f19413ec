// The reader of an outside registry's answer: the first JSON value of the body, which
// must be an object, re-encoded by our writer. What the writer gives must parse again to
// an object, and writing that gives the same text.
#include "common/json/json.hpp"
#include "fuzz/support.hpp"
#include "registry/handler/internal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto doc = handler::detail::decodeFirstValue(body);
  if (!doc || !doc->is_object()) return 0;
  json::Writer w;
  w.Any(*doc);
  auto again = json::Parse(w.str());
  if (!again) fuzz::Fail("the writer wrote what does not parse: " + again.error().message() + ": " + w.str());
  if (!again->is_object()) fuzz::Fail("an object written as something else");
  json::Writer w2;
  w2.Any(*again);
  if (w2.str() != w.str()) fuzz::Fail("a second write differs: " + w.str() + " | " + w2.str());
  return 0;
}
