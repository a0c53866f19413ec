// http::Exchange: the request context of one HTTP request.
//
// One Exchange is made per request. It carries the request (method, target, decoded
// path, query, headers, body, remote address), the routing result (path parameters,
// matched route template), the handler chain with its position (Next/Abort), a
// per-request key/value store, the list of attached errors, the request's ctx::Context
// and the answer being built (status, headers, body).
//
// Handlers and middleware share one shape, `void(Exchange&)`. A middleware acts, calls
// Next() to run the rest of the chain, and acts again when Next() returns; or it
// aborts the chain (Abort*) so that no later handler runs.
//
// The answer is buffered: Data/String/JSON put the status and body into the Exchange
// and the server sends it when the whole chain has returned. "Written" means a body
// (possibly empty) has been committed: from then on the status no longer changes and
// further body writes append. Headers may still be set until the chain returns.
//
// An Exchange is used by one thread at a time (the worker running its chain); it is
// not safe for concurrent use. Its Context() may be shared with other threads.
//
// Client address: ClientIP() is the peer address of the connection. Forwarded-for
// headers are not trusted, because any client can send them, unless the router was
// given trusted proxies: then a trusted peer's X-Forwarded-For names the client
// (clientip.hpp). X-Real-IP and Forwarded are never read.
#pragma once

#include "common/ctx/ctx.hpp"
#include "common/errors/errors.hpp"

#include <any>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

class Exchange;
class Router;

// The one shape of handlers and middleware.
using Handler = std::function<void(Exchange&)>;
using HandlersChain = std::vector<Handler>;

// Content types written by the helpers.
inline constexpr std::string_view MIMEJSON = "application/json; charset=utf-8";
inline constexpr std::string_view MIMEPlain = "text/plain; charset=utf-8";
inline constexpr std::string_view MIMEHTML = "text/html; charset=utf-8";

struct HeaderField {
  std::string name;
  std::string value;
};
using HeaderList = std::vector<HeaderField>;

struct Param {
  std::string key;
  std::string value;
};
using PathParams = std::vector<Param>;

// Decoded query pairs in the order they were sent.
using QueryValues = std::vector<std::pair<std::string, std::string>>;

// Kind flags of an attached error. Errors attached without an explicit kind are Private.
enum class ErrorKind : uint64_t {
  Private = 1,        // internal; not meant for the client as such
  Public = 2,         // its text may be shown to the client
  Render = 1ull << 62,  // writing the answer failed
  Bind = 1ull << 63,    // decoding the request failed
};

struct AttachedError {
  errors::Error err;
  uint64_t kind = static_cast<uint64_t>(ErrorKind::Private);
};

// What the server hands to the router; also how tests build a request without sockets.
struct Request {
  std::string method = "GET";
  std::string target = "/";  // as sent: path and query, percent-encoded
  HeaderList headers;
  std::string body;
  std::string remoteAddr;  // "ip:port"
  int version = 11;        // 10 or 11
};

// Case-insensitive header name comparison (ASCII).
bool HeaderNameEquals(std::string_view a, std::string_view b);
// The conventional spelling of a header name ("x-request-id" -> "X-Request-Id").
std::string CanonicalHeaderKey(std::string_view name);
// The standard reason text of a status code ("Not Found"); empty when unknown.
std::string_view StatusText(int code);

// False for the statuses whose answers never carry a body: 1xx, 204 and 304.
bool BodyAllowed(int code);

class Exchange {
 public:
  // Parses the target. A target that cannot be parsed (bad percent-encoding) leaves
  // ValidTarget() false; the server answers such requests 400 without routing them.
  explicit Exchange(Request req, ctx::Context c = ctx::Context::Background());
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // ---- request ----
  const std::string& Method() const { return req_.method; }
  // The request target exactly as sent ("/v1/servers?page=2").
  const std::string& Target() const { return req_.target; }
  // The decoded path ("/v1/servers/a b" for "/v1/servers/a%20b").
  const std::string& Path() const { return path_; }
  // The query text after '?', undecoded; empty when there is none.
  const std::string& RawQuery() const { return rawQuery_; }
  bool ValidTarget() const { return validTarget_; }
  int Version() const { return req_.version; }

  // Decoded query parameters ('+' is a blank). Pairs with a malformed escape are left out.
  const QueryValues& QueryParams() const { return query_; }
  // First value of a query parameter; empty when absent.
  std::string Query(std::string_view key) const;
  std::optional<std::string> GetQuery(std::string_view key) const;
  std::string DefaultQuery(std::string_view key, std::string_view def) const;
  std::vector<std::string> QueryArray(std::string_view key) const;

  // Request headers, names compared without regard to case.
  const HeaderList& RequestHeaders() const { return req_.headers; }
  // First value of a request header; empty when absent.
  std::string_view GetHeader(std::string_view name) const;
  std::vector<std::string_view> HeaderValues(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  std::string_view UserAgent() const { return GetHeader("User-Agent"); }

  const std::string& Body() const { return req_.body; }
  // The peer address of the connection, "ip:port" ("[::1]:5000" for IPv6).
  const std::string& RemoteAddr() const { return req_.remoteAddr; }
  // The client's IP address without the port (see the note at the top).
  std::string ClientIP() const;

  // ---- routing ----
  // A path parameter (":serverId" or "*any"); empty when absent. A catch-all value
  // starts with '/' ("/index.html" for "/swagger/index.html" under "/swagger/*any").
  std::string_view Param(std::string_view name) const;
  const PathParams& Params() const { return params_; }
  // The matched route template ("/v1/servers/:serverId"); empty when nothing matched.
  const std::string& FullPath() const { return fullPath_; }

  // ---- cancellation context ----
  // Cancelled when the client goes away, when the chain has returned, or when the
  // server gives up on the request at shutdown.
  const ctx::Context& Context() const { return ctx_; }
  // Replaces the context, typically with one derived from Context() that carries more
  // values (the authenticated user). Derive it from Context() so cancellation still applies.
  void SetContext(ctx::Context c) { ctx_ = std::move(c); }

  // ---- per-request store ----
  void Set(std::string key, std::any value);
  // The stored value, or null when absent.
  const std::any* Lookup(std::string_view key) const;
  // The stored value as T, or null when absent or of another type.
  template <class T>
  const T* Get(std::string_view key) const {
    const std::any* v = Lookup(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }
  std::vector<std::string> Keys() const;

  // ---- attached errors ----
  void AddError(errors::Error err, ErrorKind kind = ErrorKind::Private);
  const std::vector<AttachedError>& Errors() const { return errors_; }

  // ---- chain ----
  // Runs the remaining handlers of the chain; returns when they have all returned.
  void Next();
  // No later handler runs; the handlers that already run continue after their Next().
  void Abort();
  bool IsAborted() const;
  void AbortWithStatus(int code);
  void AbortWithStatusJSON(int code, std::string_view encodedJson);

  // ---- answer ----
  // Sets the status of an answer not yet written (ignored after Written()).
  void Status(int code);
  // Sets a response header, replacing earlier values; an empty value removes it.
  void Header(std::string_view name, std::string_view value);
  // Adds a value without removing earlier ones.
  void AddHeader(std::string_view name, std::string_view value);
  // First value of a response header; empty when absent.
  std::string_view ResponseHeader(std::string_view name) const;
  std::span<const HeaderField> ResponseHeaders() const { return {resHeaders_.data(), resCount_}; }

  // Writes a body with a status and content type. For 1xx, 204 and 304 the body is dropped.
  void Data(int code, std::string_view contentType, std::string_view body);
  // text/plain; charset=utf-8
  void String(int code, std::string_view text);
  // An already-encoded JSON body with "application/json; charset=utf-8".
  void JSON(int code, std::string_view encodedJson);
  // Sets Location and writes the status (a short HTML body for GET, as browsers expect).
  void Redirect(int code, std::string_view location);
  // Commits the status with an empty body if nothing was written yet.
  void WriteHeaderNow();

  bool Written() const { return written_; }
  int ResponseStatus() const { return status_; }
  // Bytes of body written; -1 when nothing has been written.
  int64_t ResponseSize() const { return written_ ? static_cast<int64_t>(resBody_.size()) : -1; }
  const std::string& ResponseBody() const { return resBody_; }

  // Drops everything written so far (status back to 200, no headers, no body). Used for
  // the server's last-resort answer when a handler throws.
  void ResetResponse();

 private:
  friend class Router;
  void setRoute(const HandlersChain* chain, const std::string* fullPath, PathParams params);

  Request req_;
  std::string clientIP_;  // set by the router from a trusted proxy's X-Forwarded-For
  std::string path_;
  std::string rawQuery_;
  QueryValues query_;
  bool validTarget_ = true;

  PathParams params_;
  std::string fullPath_;
  const HandlersChain* chain_ = nullptr;
  int64_t index_ = -1;

  ctx::Context ctx_;
  std::vector<std::pair<std::string, std::any>> store_;
  std::vector<AttachedError> errors_;

  int status_ = 200;
  bool written_ = false;
  // The answer's headers are the first resCount_ entries; the ones after them are spare,
  // kept with their strings' storage. The list comes from and goes back to a per-thread
  // cache, so that the headers every answer carries cost no allocation once warm.
  HeaderList resHeaders_;
  size_t resCount_ = 0;
  std::string resBody_;
};

}  // namespace http
