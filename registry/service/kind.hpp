// What a failed service operation means for its caller. Every error an operation of
// RegistryService returns says its kind, so that callers choose their answer by the kind
// instead of by the store's error values:
//
//   auto st = svc->DeleteServer(c, id);
//   if (!st && service::KindOf(st.error()) == service::ErrorKind::NotFound) ...
//
// The kind travels as a record in the error's chain (errors::As<service::KindMark>):
// marking keeps the text and the cause, so errors::Is still finds the store's error
// values and the logs read as before.
#pragma once

#include <string_view>

#include "common/errors/errors.hpp"

namespace service {

enum class ErrorKind {
  Internal,     // a fault of the service or of the store; also any error nobody marked
  NotFound,     // no live entry (or template) with that identity
  Conflict,     // the entry's state or a constraint of the store refuses the change
  Invalid,      // the service's own checks, or the store's, refuse the values given
  Unavailable,  // the store could not be reached in time or is shutting down
};

// "internal", "not_found", "conflict", "invalid", "unavailable".
std::string_view KindName(ErrorKind kind);

// The record WithKind puts into the chain.
struct KindMark {
  ErrorKind Kind = ErrorKind::Internal;
};

// err marked with kind: same text, err kept as the only cause.
errors::Error WithKind(ErrorKind kind, const errors::Error& err);

// The kind of the first mark in err's chain (the outermost one wins, depth first), or
// Internal when nothing in the chain is marked.
ErrorKind KindOf(const errors::Error& err);

}  // namespace service
