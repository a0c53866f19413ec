/*
 * Maps failures to the ErrorKind callers branch on. WithKind wraps an error in a KindMark that
 * keeps its text and cause, and KindOf reads the outermost mark back. storeKind classifies store
 * and context failures so that storeError can mark them.
 */
#include "registry/service/kind.hpp"

#include "common/ctx/ctx.hpp"
#include "registry/database/pool.hpp"
#include "registry/service/registry_service.hpp"

namespace service {

std::string_view KindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Internal: return "internal";
    case ErrorKind::NotFound: return "not_found";
    case ErrorKind::Conflict: return "conflict";
    case ErrorKind::Invalid: return "invalid";
    case ErrorKind::Unavailable: return "unavailable";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer.
  return "internal";
}

errors::Error WithKind(ErrorKind kind, const errors::Error& err) {
  return errors::Make(KindMark{kind}, err.message(), {err});
}

ErrorKind KindOf(const errors::Error& err) {
  if (const auto* mark = errors::As<KindMark>(err)) return mark->Kind;
  return ErrorKind::Internal;
}

ErrorKind storeKind(const errors::Error& err) {
  // No rows is checked first, so it wins over any sentinel in the same chain.
  if (errors::Is(err, database::ErrNoRows)) return ErrorKind::NotFound;
  for (const auto& sentinel : {database::ErrPoolClosed, database::ErrAcquireTimeout, database::ErrConnBroken,
                               database::ErrServerUnresponsive, ctx::ErrDeadlineExceeded}) {
    if (errors::Is(err, sentinel)) return ErrorKind::Unavailable;
  }
  if (const auto* pg = errors::As<database::PgError>(err)) {
    std::string_view code = pg->Code;
    // The first two characters pick the class: "23505" gives "23", which is Conflict.
    std::string_view cls = code.substr(0, 2);
    if (cls == "23") return ErrorKind::Conflict;
    if (cls == "22") return ErrorKind::Invalid;
    // Connection exceptions, too many connections, and a server shutting down or starting.
    if (cls == "08" || code == "53300" || code == "57P01" || code == "57P02" || code == "57P03") {
      return ErrorKind::Unavailable;
    }
  }
  return ErrorKind::Internal;
}

errors::Error storeError(const errors::Error& err) { return WithKind(storeKind(err), err); }

}  // namespace service
