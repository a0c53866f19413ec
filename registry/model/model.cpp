#include "registry/model/model.hpp"

namespace model {

std::vector<ValidationError> Server::Validate() const {
  std::vector<ValidationError> errs;
  if (Name.empty()) errs.push_back({"name", "Name is required"});
  if (ProtocolVersion.empty()) errs.push_back({"protocol_version", "Protocol version is required"});
  return errs;
}

}  // namespace model
