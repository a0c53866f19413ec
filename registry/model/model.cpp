#include "registry/model/model.hpp"

namespace model {

std::vector<ValidationError> Server::Validate() const {
  std::vector<ValidationError> errs;
  if (Name.empty()) errs.push_back({"name", "Name is required"});
  // The live-name index holds whole names, and an index row has a size limit: a longer
  // name would fail in the store instead of here.
  else if (Name.size() > kMaxNameBytes) errs.push_back({"name", "Name must be at most 1024 bytes"});
  if (ProtocolVersion.empty()) errs.push_back({"protocol_version", "Protocol version is required"});
  return errs;
}

}  // namespace model
