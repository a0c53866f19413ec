// Helpers shared by the endpoints: the parsing of the entry identifier in the path.
#include "registry/handler/internal.hpp"

namespace handler::detail {

const errors::Error ErrServerIDMissing = errors::New("server ID is required");

errors::Result<model::UUID> serverIDParam(const http::Exchange& c) {
  std::string_view text = c.Param("serverId");
  auto id = model::ParseUUID(text);
  if (id || !text.empty()) return id;
  return errors::Fail(errors::Error::make(id.error().message(), {id.error(), ErrServerIDMissing}));
}

}  // namespace handler::detail
