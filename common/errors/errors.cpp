/*
 * Builds error values as shared immutable nodes and walks their cause chains. Every builder goes
 * through Error::make, so each call yields a new node whose identity, not its text, is what Is
 * compares.
 */
#include "common/errors/errors.hpp"

namespace errors {

Error Error::make(std::string message, std::vector<Error> causes, std::shared_ptr<const void> payload,
                  const std::type_info* payloadType) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  n->causes = std::move(causes);
  n->payload = std::move(payload);
  n->payloadType = payloadType;
  return Error(std::move(n));
}

Error New(std::string message) { return Error::make(std::move(message)); }

// The prefix is joined to the cause's already complete message, so each layer's text holds the
// whole chain.
Error Wrap(std::string_view prefix, const Error& cause) {
  std::string text(prefix);
  text += ": ";
  text += cause.message();
  return Error::make(std::move(text), {cause});
}

// Depth first over every cause, stopping at the first match.
bool Is(const Error& err, const Error& target) {
  if (err == target) return true;
  for (const auto& c : err.causes()) {
    if (Is(c, target)) return true;
  }
  return false;
}

}  // namespace errors
