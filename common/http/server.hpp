// http::Server: an HTTP/1.1 server on Boost.Beast whose handlers run as coroutines.
//
//   http::Server srv(http::ServerOptions{.Addr = "0.0.0.0:8080", ...},
//                    [&router](http::Exchange& x) { router.ServeHTTP(x); });
//   std::thread serving([&] { auto err = srv.ListenAndServe(); ... });
//   ...
//   auto st = srv.Shutdown(deadlineCtx);   // graceful, bounded by the context
//
// Threads: I/O threads (as many as cores by default) accept connections, read them, run
// their handlers and write the answers, each connection on one I/O thread (dealt out in
// turn) for its whole life. A handler runs as a coroutine on that thread: when it waits
// (database, Redis, outbound HTTP, through ctx/suspend.hpp), the coroutine is suspended
// and the thread serves other connections meanwhile, so no thread is held by a waiting
// request. A handler must not block its thread (a blocking call stalls every connection
// of that thread) and must not hold a std::mutex across a wait.
//
// Admission: at most MaxInFlight requests are in progress at once, and at most
// MaxBufferedBodyBytes of their bodies are held in memory. A request past either is
// answered at once with 503
// {"success":false,"error":{"type":"service_unavailable","message":"server is busy"}},
// OnBusy is told, and the handler never runs. A request with a body is looked at on its
// header, before its body is read: refused when every slot is taken, or when its body
// does not fit beside those already held (a Content-Length body takes its whole length
// from the bound at once, a chunked one takes it as it arrives). Then its body is never
// read and the connection is closed after the answer (what the client still sends
// meanwhile is read and dropped for a moment, so that the answer is not lost to a
// reset). A request takes its slot once read, so a client sending its body slowly holds
// bytes of the bound but no slot. A refused request without a body leaves the
// connection open. Refusing rather than waiting for room keeps the decision immediate
// and tells the client to come back, instead of holding its connection with no sign of
// why.
//
// Deadline: with RequestTimeout set, a request's context ends with "context deadline
// exceeded" that long after the request was read, which ends whatever it waits on.
//
// Per connection: keep-alive (HTTP/1.1 default, HTTP/1.0 on request); one request at a
// time, pipelined requests are answered in order after the previous one. A client that
// half-closes its side while its handler runs counts as gone (its context is cancelled)
// but still gets the answer. Timeouts:
// ReadTimeout bounds reading one request (header and body) and the wait for the first
// request of a new connection, HeaderTimeout (when set) reading its header block, IdleTimeout (ReadTimeout when zero) the wait for the
// next request on a kept-alive connection, WriteTimeout writing one answer. Zero means
// no limit. A connection that times out is closed without an answer.
//
// Limits: a body over MaxBodyBytes is answered 413
// {"success":false,"error":{"type":"validation_error","message":"request body too large"}}
// and the connection is closed; a header block over MaxHeaderBytes 431; a malformed
// request or target 400. Framing that two parsers could read differently (request
// smuggling) is answered 400 and the connection closed: Content-Length together with
// Transfer-Encoding, a Transfer-Encoding other than exactly "chunked", two different
// Content-Length values. These answers are made by the server without running the handler.
//
// Inline requests: a request for which RunInline returns true runs its handler straight
// away on the I/O thread, without a coroutine (the cost of a trivial request is mostly
// that). Such a handler, middleware included, must answer from memory and never wait.
// It is never refused with 503, and nothing watches for the client going away while it
// runs (it is over before that could matter); its context is otherwise the same.
// Timeouts, limits, keep-alive and shutdown apply to it as to any request.
//
// Each request gets a ctx::Context, cancelled when the client closes or resets the
// connection while the handler runs (a read stays pending to notice it), when the
// handler has returned, and when Shutdown gives up on the request at its deadline.
//
// A C++ exception escaping the handler is caught here as a last resort: the answer so
// far is dropped, the client gets 500
// {"success":false,"error":{"type":"internal_error","message":"internal server error"}},
// ErrorLog is told, and the server keeps serving.
#pragma once

#include "common/ctx/ctx.hpp"
#include "common/errors/errors.hpp"
#include "common/http/exchange.hpp"
#include "common/http/stall.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace http {

// What ListenAndServe/Serve return after Shutdown: "http: Server closed".
extern const errors::Error ErrServerClosed;

// 64 MiB: sixteen bodies of the largest size the registry takes by default (4 MiB) at
// once, or thousands of the usual few-KiB documents, in a fraction of a small machine's
// memory; unbounded, 10,000 connections could each hold 4 MiB (40 GiB).
inline constexpr size_t kDefaultMaxBufferedBodyBytes = size_t{64} << 20;

struct ServerOptions {
  // "host:port"; an empty host listens on every interface, port 0 picks a free port.
  std::string Addr;
  std::chrono::nanoseconds ReadTimeout{0};
  std::chrono::nanoseconds WriteTimeout{0};
  std::chrono::nanoseconds IdleTimeout{0};
  // Bounds receiving a request's header block: from accept on a new connection, from the
  // request's first byte on a kept-alive one; the rest of the request then has until
  // ReadTimeout from its start. Zero: only ReadTimeout applies.
  std::chrono::nanoseconds HeaderTimeout{0};
  // Most connections open at once; a connection accepted past it is closed at once and
  // ErrorLog is told (at most once every 10 seconds, with the count). Zero: no cap.
  size_t MaxConnections = 0;
  // The largest body, taken as given (0: every body is refused). The registry passes its
  // configured "server.max_body_bytes"; this initializer serves direct users of the server.
  size_t MaxBodyBytes = 4 << 20;
  // For these three, zero selects the default.
  size_t MaxHeaderBytes = 1 << 20;
  int IOThreads = 0;  // default: one per core
  // The most requests in progress at once (inline ones not counted); past it, 503. A
  // request with a body is refused on its header when all are taken; reading its body
  // takes none.
  int MaxInFlight = 1024;
  // The most bytes of request bodies held at once (read, being read or handled; inline
  // requests not counted); a request whose body would pass it gets 503 at once. Zero
  // selects kDefaultMaxBufferedBodyBytes. Keep it at least MaxBodyBytes, or the largest
  // bodies are always refused.
  size_t MaxBufferedBodyBytes = kDefaultMaxBufferedBodyBytes;
  // The longest a request may run, from the end of its reading; zero: no limit.
  std::chrono::nanoseconds RequestTimeout{0};
  // Which requests run on the I/O thread (see the top of this file); empty: none.
  // Called on an I/O thread for every request that reached its handler (for one with a
  // body, on its header: Body() is then empty): cheap, no blocking.
  std::function<bool(const Exchange& x)> RunInline;
  // Told about what the server cannot report to a client: a handler's escaped exception,
  // accept failures. Optional; must be safe to call from any thread.
  std::function<void(std::string_view message)> ErrorLog;
  // Told each time a request is refused 503 "server is busy" (on an I/O thread, so it
  // must be cheap and never block). Optional.
  std::function<void()> OnBusy;
  // Stall detection (common/http/stall.hpp): an I/O thread whose loop has not turned for
  // this long is reported to OnStall (named "io-1", "io-2", ...), once when found, with its
  // stack, and once when it turns again. Zero: off, no watchdog thread.
  std::chrono::nanoseconds StallThreshold{0};
  std::function<void(const StallReport&)> OnStall;
};

class Server {
 public:
  Server(ServerOptions opts, Handler handler);
  // Destroy only after Serve has returned (or was never called).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The configured listen address.
  const std::string& Addr() const;

  // Binds and listens. Fails with the system's reason ("listen tcp 127.0.0.1:80: bind:
  // Permission denied"), or ErrServerClosed after Shutdown.
  errors::Status Listen();
  // The bound port once Listen succeeded; 0 before.
  int Port() const;

  // Serves on the listener made by Listen, blocking. Returns ErrServerClosed once
  // Shutdown has finished its work.
  errors::Error Serve();
  // Listen then Serve: the listen error, or ErrServerClosed after Shutdown.
  errors::Error ListenAndServe();

  // Stops accepting, closes idle connections, and waits for requests in flight to
  // finish, until c is done. Then it cancels the contexts of the requests still running,
  // closes their connections and returns c's error. Later Listen/Serve calls return
  // ErrServerClosed.
  errors::Status Shutdown(const ctx::Context& c);

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace http
