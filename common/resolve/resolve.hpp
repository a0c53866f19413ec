// Host name resolution that never holds the caller's thread.
//
// getaddrinfo blocks for as long as the name service takes (a slow or unreachable DNS
// server: seconds, several times over with retries), and there is no way to interrupt it.
// Callers on an I/O thread (a request's coroutine opening a database session) must not
// make that wait, so lookups run on a small executor owned by this module: kThreads
// threads, started on first use and joined at exit. The caller waits with its context
// (suspending its coroutine, or blocking a plain thread); when the context ends first the
// caller returns at once and the lookup's result is dropped when it comes.
//
// Numeric addresses ("127.0.0.1", "::1") are converted on the caller's thread: that never
// waits on anything.
#pragma once

#include "common/ctx/ctx.hpp"
#include "common/errors/errors.hpp"

#include <sys/socket.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace resolve {

// One address a host name resolved to, usable with connect().
struct Endpoint {
  sockaddr_storage Addr{};
  socklen_t Len = 0;
  // The numeric form of the address, without the port ("10.0.0.7", "fd00::7").
  std::string Text;
};

// Threads that run lookups: two, so that one slow name does not hold up every other
// lookup; lookups are rare (a connection being opened), so more would only sit idle.
inline constexpr int kThreads = 2;
// Lookups queued or running at once; past it a lookup fails at once instead of piling up
// behind a name service that stopped answering.
inline constexpr size_t kMaxPending = 256;

// True when host is a numeric IPv4 or IPv6 address (IPv6 without brackets).
bool IsNumeric(std::string_view host);

// Resolves host and port (a number or a service name) to stream-socket addresses, in the
// order the name service gave them. Fails with "lookup HOST: REASON" (the name service's
// reason), with c's error when c ends first, or when until passes first.
errors::Result<std::vector<Endpoint>> Lookup(const ctx::Context& c, const std::string& host, const std::string& port,
                                             std::optional<ctx::Clock::time_point> until = {});

// Replaces the name service for tests (a lookup that takes time, a name only tests know);
// an empty function restores getaddrinfo. The function runs on the executor's threads and
// returns what getaddrinfo would: endpoints, or an error text.
using LookupFunc = std::function<errors::Result<std::vector<Endpoint>>(const std::string& host, const std::string& port)>;
void SetLookupForTesting(LookupFunc f);

// The system's lookup (getaddrinfo), blocking: what the executor runs by default, and what
// a test hook can fall back to.
errors::Result<std::vector<Endpoint>> SystemLookup(const std::string& host, const std::string& port);

}  // namespace resolve
