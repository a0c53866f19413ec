// The UUID parser: every accepted form must write back as the canonical text, and that
// text must parse to the same value.
#include "fuzz/support.hpp"
#include "registry/model/uuid.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto id = model::ParseUUID(text);
  if (!id) {
    if (id.error().message().empty()) fuzz::Fail("refusal without a message");
    return 0;
  }
  std::string canonical = id->String();
  if (canonical.size() != 36) fuzz::Fail("canonical text of the wrong length: " + canonical);
  auto again = model::ParseUUID(canonical);
  if (!again || *again != *id) fuzz::Fail("canonical text does not read back: " + canonical);
  return 0;
}
