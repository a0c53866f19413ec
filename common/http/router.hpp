// http::Router: a small tree router with route groups and middleware chains.
//
//   http::Router r;
//   r.Use(cors);                               // global chain
//   r.GET("/health", health);
//   auto api = r.Group("/v1");
//   api.Use(auth);                             // this group's chain
//   api.GET("/servers/:serverId", getServer);  // chain: cors, auth, getServer
//   r.GET("/swagger/*any", docs);              // "*any" takes the rest of the path
//
// Patterns: static segments, ":name" (exactly one non-empty segment) and "*name" (the
// rest of the path, last segment only). A static segment wins over a parameter, which
// wins over a catch-all; matching backtracks when a preferred branch dead-ends.
//
// A route's chain is assembled once, when the route is registered: the middleware of
// the router and of its group at that moment, then the route's handlers. Middleware
// added later does not reach routes registered earlier, so register middleware first.
//
// Requests:
//  - matched: the route's chain runs; FullPath() is the route template;
//  - the path differs from a route of the same method only by a trailing slash: a
//    redirect to the registered form (301 for GET, 307 otherwise), before any middleware;
//  - otherwise (unknown path, or a known path under another method): the router's own
//    global chain runs, then "404 page not found" (text/plain) unless a middleware
//    answered. No 405 answer is ever produced.
//
// Routes and middleware are registered during start-up, before serving; afterwards the
// router is read-only and ServeHTTP may run on any number of threads without locking.
//
// Inline routes: MarkInline flags a registered route whose whole chain (the global
// middleware included) answers from memory and never blocks. RunsInline tells the server
// (ServerOptions::RunInline) which requests it may run straight away on its I/O thread,
// without a coroutine; see server.hpp.
//
// Mode: in debug mode (the default) each route is printed to standard output when it is
// registered ("[ROUTE] GET /v1/servers/:serverId (8 handlers)"); release mode is quiet.
// The mode is process-wide and read when a Router is made.
//
// Registering a malformed pattern or a conflicting route is a programming error: the
// process prints the reason to standard error and aborts during start-up.
#pragma once

#include "common/http/clientip.hpp"
#include "common/http/exchange.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace http {

void SetDebugMode(bool debug);
bool DebugMode();

class Router;

class RouterGroup {
 public:
  // Appends middleware to this group's chain (affects routes registered afterwards).
  RouterGroup& Use(Handler middleware);
  RouterGroup& Use(HandlersChain middleware);

  // A subgroup below this one: its path is this group's path joined with relativePath,
  // its chain this group's chain followed by middleware.
  RouterGroup Group(std::string_view relativePath, HandlersChain middleware = {}) const;

  // Registers a route; an empty relativePath means the group's own path.
  void Handle(std::string_view method, std::string_view relativePath, HandlersChain handlers);

  template <class... H>
  void GET(std::string_view path, H&&... h) { Handle("GET", path, HandlersChain{Handler(std::forward<H>(h))...}); }
  template <class... H>
  void POST(std::string_view path, H&&... h) { Handle("POST", path, HandlersChain{Handler(std::forward<H>(h))...}); }
  template <class... H>
  void PUT(std::string_view path, H&&... h) { Handle("PUT", path, HandlersChain{Handler(std::forward<H>(h))...}); }
  template <class... H>
  void DELETE(std::string_view path, H&&... h) {
    Handle("DELETE", path, HandlersChain{Handler(std::forward<H>(h))...});
  }
  template <class... H>
  void PATCH(std::string_view path, H&&... h) {
    Handle("PATCH", path, HandlersChain{Handler(std::forward<H>(h))...});
  }
  template <class... H>
  void HEAD(std::string_view path, H&&... h) { Handle("HEAD", path, HandlersChain{Handler(std::forward<H>(h))...}); }
  template <class... H>
  void OPTIONS(std::string_view path, H&&... h) {
    Handle("OPTIONS", path, HandlersChain{Handler(std::forward<H>(h))...});
  }

  const std::string& BasePath() const { return basePath_; }
  const HandlersChain& Middleware() const { return handlers_; }

 protected:
  RouterGroup(Router* router, std::string basePath, HandlersChain handlers)
      : router_(router), basePath_(std::move(basePath)), handlers_(std::move(handlers)) {}

  Router* router_;
  std::string basePath_;
  HandlersChain handlers_;
};

struct RouteInfo {
  std::string method;
  std::string path;
  size_t handlers = 0;
};

class Router : public RouterGroup {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Routes one request and runs its chain (see the top of this file).
  void ServeHTTP(Exchange& x) const;

  // Every registered route, in registration order.
  std::vector<RouteInfo> Routes() const;

  // Proxies whose X-Forwarded-For names the client (see clientip.hpp); none by default,
  // so that ClientIP() is the connection's peer. Set before serving.
  void SetTrustedProxies(TrustedProxies proxies) { trusted_ = std::move(proxies); }

  // Flags the route registered for method and exact template (as given to Handle, group
  // path included) as inline; marking an unknown route aborts like a bad registration.
  void MarkInline(std::string_view method, std::string_view path);
  // True when the request matches an inline route. Cheap and lock-free: meant to be the
  // server's RunInline predicate, called for every request.
  bool RunsInline(const Exchange& x) const;

 private:
  friend class RouterGroup;
  struct Node;
  struct Route;
  struct Tree;

  void addRoute(std::string_view method, std::string path, HandlersChain handlers);
  const Route* find(std::string_view method, std::string_view path, PathParams& params) const;

  bool debug_;
  TrustedProxies trusted_;
  std::vector<std::unique_ptr<Tree>> trees_;  // one per method
  std::vector<std::unique_ptr<Route>> routes_;  // stable addresses for the trees
  std::vector<const Route*> inlineStatic_;      // inline routes without parameters
  bool inlineDynamic_ = false;                  // some inline route has parameters
};

}  // namespace http
