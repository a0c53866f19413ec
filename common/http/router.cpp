/*
 * Keeps one tree of path segments per method, built during registration and only read while
 * serving. RouterGroup methods join their base path and put a copy of their middleware in front of
 * a route's handlers, then call Router::addRoute. That walks or creates static, parameter and
 * catch-all nodes and hangs a Route, owned by routes_, on the last node. ServeHTTP finds the
 * request's route with matchNode and runs its chain; a miss tries the path with its trailing slash
 * toggled, then runs the global chain and answers 404.
 */
#include "common/http/router.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>

namespace http {

namespace {

// Relaxed order is enough because each Router reads the mode once, in its constructor.
std::atomic<bool> gDebug{true};

[[noreturn]] void registrationError(const std::string& what) {
  std::fprintf(stderr, "http: invalid route registration: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

// Joins a group path and a relative route path: "/v1" + "/servers" = "/v1/servers",
// "/v1/servers" + "" = "/v1/servers", "/" + "/health" = "/health". A trailing slash of
// the relative path is kept.
std::string joinPaths(std::string_view base, std::string_view rel) {
  // Trailing slashes of base are stripped before the join, so "/" + "/health" gives "/health" and
  // "/v1/" + "x" gives "/v1/x"; an empty base with an empty rel gives "/".
  if (rel.empty()) return std::string(base.empty() ? "/" : base);
  std::string out(base);
  while (!out.empty() && out.back() == '/') out.pop_back();
  if (rel.front() != '/') out += '/';
  out += rel;
  return out;
}

}  // namespace

void SetDebugMode(bool debug) { gDebug.store(debug, std::memory_order_relaxed); }
bool DebugMode() { return gDebug.load(std::memory_order_relaxed); }

// One registered route: fullPath is the joined template that FullPath() reports and MarkInline
// compares, and handlers is the complete chain fixed at registration.
struct Router::Route {
  std::string method;
  std::string fullPath;
  HandlersChain handlers;
  bool runsInline = false;
};

// Static children are keyed by exact segment text, and the transparent std::less<> lets find take
// a string_view. At most one parameter child and one catch-all child exist, and their names are
// kept on this node for binding and for rejecting rival names. route is set when a registered
// template ends here.
struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
  std::unique_ptr<Node> param;
  std::string paramName;
  std::unique_ptr<Node> catchAll;
  std::string catchAllName;
  const Route* route = nullptr;
};

struct Router::Tree {
  std::string method;
  Node root;
};

namespace {

// Matches path from pos (the first byte of a segment, just after a '/'); npos means
// the path is used up. Prefers a static segment, then a parameter, then a catch-all,
// and backtracks when a preferred branch finds no route.
template <class Node, class Route>
const Route* matchNode(const Node& n, std::string_view path, size_t pos, PathParams& params) {
  if (pos == std::string_view::npos) return n.route;
  size_t end = path.find('/', pos);
  // A trailing '/' leaves next equal to path.size(), so the next call sees an empty final segment:
  // "/a/" reaches the static "" child that addRoute makes for a template ending in '/'.
  std::string_view seg = path.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
  size_t next = end == std::string_view::npos ? std::string_view::npos : end + 1;

  // Static first; when its subtree has no route the code falls through, so
  // "/v1/servers/new/versions/2" misses under "new" and then matches through ":serverId".
  if (auto it = n.statics.find(seg); it != n.statics.end()) {
    if (const Route* r = matchNode<Node, Route>(*it->second, path, next, params)) return r;
  }
  // An empty segment never binds a parameter. The value is pushed before descending and popped on
  // failure, so params holds only the branch that matched.
  if (n.param && !seg.empty()) {
    params.push_back(http::Param{n.paramName, std::string(seg)});
    if (const Route* r = matchNode<Node, Route>(*n.param, path, next, params)) return r;
    params.pop_back();
  }
  // A catch-all counts only with a route of its own, and it takes everything from the '/' before
  // this segment: at "/swagger/a/b" it binds "/a/b", and at "/swagger/" it binds "/".
  if (n.catchAll && n.catchAll->route) {
    params.push_back(http::Param{n.catchAllName, std::string(path.substr(pos - 1))});
    return n.catchAll->route;
  }
  return nullptr;
}

}  // namespace

RouterGroup& RouterGroup::Use(Handler middleware) {
  handlers_.push_back(std::move(middleware));
  return *this;
}

RouterGroup& RouterGroup::Use(HandlersChain middleware) {
  for (auto& m : middleware) handlers_.push_back(std::move(m));
  return *this;
}

// The chain is copied, so later Use calls on either group do not reach the other; both register
// through the same router_.
RouterGroup RouterGroup::Group(std::string_view relativePath, HandlersChain middleware) const {
  HandlersChain chain = handlers_;
  for (auto& m : middleware) chain.push_back(std::move(m));
  return RouterGroup(router_, joinPaths(basePath_, relativePath), std::move(chain));
}

void RouterGroup::Handle(std::string_view method, std::string_view relativePath, HandlersChain handlers) {
  HandlersChain chain = handlers_;
  for (auto& h : handlers) chain.push_back(std::move(h));
  router_->addRoute(method, joinPaths(basePath_, relativePath), std::move(chain));
}

Router::Router() : RouterGroup(this, "/", {}), debug_(DebugMode()) {}

Router::~Router() = default;

void Router::addRoute(std::string_view method, std::string path, HandlersChain handlers) {
  if (method.empty()) registrationError("empty method for path " + path);
  if (path.empty() || path.front() != '/') registrationError("path must begin with '/': \"" + path + "\"");

  Tree* tree = nullptr;
  for (auto& t : trees_) {
    if (t->method == method) tree = t.get();
  }
  if (!tree) {
    trees_.push_back(std::make_unique<Tree>());
    tree = trees_.back().get();
    tree->method = std::string(method);
  }

  Node* node = &tree->root;
  // Each pass consumes one segment of the text after the leading '/'. "/" alone yields one empty
  // segment, stored as the root's static "" child, which is where matchNode looks for "/".
  std::string_view rest = std::string_view(path).substr(1);
  while (true) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    bool last = slash == std::string_view::npos;
    if (!seg.empty() && (seg.front() == ':' || seg.front() == '*')) {
      std::string name(seg.substr(1));
      if (name.empty()) registrationError("wildcard without a name in \"" + path + "\"");
      if (name.find_first_of(":*") != std::string::npos) {
        registrationError("only one wildcard per segment in \"" + path + "\"");
      }
      if (seg.front() == ':') {
        // Each position has one parameter name across all templates, so "/a/:id" followed by
        // "/a/:name" aborts rather than giving one node two names.
        if (node->param && node->paramName != name) {
          registrationError("\":" + name + "\" in \"" + path + "\" conflicts with \":" + node->paramName +
                            "\" at the same position");
        }
        if (!node->param) {
          node->param = std::make_unique<Node>();
          node->paramName = name;
        }
        node = node->param.get();
      } else {
        if (!last) registrationError("catch-all must be the last segment in \"" + path + "\"");
        if (node->catchAll && node->catchAllName != name) {
          registrationError("\"*" + name + "\" in \"" + path + "\" conflicts with \"*" + node->catchAllName +
                            "\" at the same position");
        }
        if (!node->catchAll) {
          node->catchAll = std::make_unique<Node>();
          node->catchAllName = name;
        }
        node = node->catchAll.get();
      }
    } else {
      if (seg.find_first_of(":*") != std::string_view::npos) {
        registrationError("wildcards must span a whole segment in \"" + path + "\"");
      }
      auto it = node->statics.find(seg);
      if (it == node->statics.end()) it = node->statics.emplace(std::string(seg), std::make_unique<Node>()).first;
      node = it->second.get();
    }
    if (last) break;
    rest = rest.substr(slash + 1);
  }
  if (node->route) registrationError("route " + std::string(method) + " " + path + " is already registered");

  // Routes sit behind unique_ptr in routes_ so the raw pointer stored in the node stays valid as
  // the vector grows; runsInline stays false until MarkInline.
  routes_.push_back(std::make_unique<Route>(Route{std::string(method), path, std::move(handlers), false}));
  node->route = routes_.back().get();
  if (debug_) {
    fmt::print("[ROUTE] {} {} ({} handlers)\n", method, path, node->route->handlers.size());
    std::fflush(stdout);
  }
}

const Router::Route* Router::find(std::string_view method, std::string_view path, PathParams& params) const {
  if (path.empty() || path.front() != '/') return nullptr;
  for (const auto& t : trees_) {
    if (t->method == method) return matchNode<Node, Route>(t->root, path, 1, params);
  }
  return nullptr;
}

void Router::ServeHTTP(Exchange& x) const {
  if (!trusted_.Empty()) x.clientIP_ = trusted_.ClientIP(x.ClientIP(), x.HeaderValues("X-Forwarded-For"));
  const std::string& path = x.Path();
  PathParams params;
  if (const Route* r = find(x.Method(), path, params)) {
    x.setRoute(&r->handlers, &r->fullPath, std::move(params));
    x.Next();
    return;
  }

  // The same route with or without a trailing slash: send the client there before any
  // middleware runs. A target starting with "//" would read as another host, so never.
  if (x.Method() != "CONNECT" && path.size() > 1) {
    // Only the last '/' is toggled: "/v1/servers/" tries "/v1/servers" and "/swagger" tries
    // "/swagger/". "/" is never tried, because the size must exceed one.
    std::string alt = path.back() == '/' ? path.substr(0, path.size() - 1) : path + "/";
    PathParams ignored;
    if (!alt.starts_with("//") && find(x.Method(), alt, ignored)) {
      // The decoded path is re-encoded with '/' kept, so a space becomes %20; the raw query is
      // appended unchanged.
      std::string location =
          boost::urls::encode(alt, boost::urls::pchars + boost::urls::grammar::lut_chars('/'));
      if (!x.RawQuery().empty()) location += "?" + x.RawQuery();
      x.Redirect(x.Method() == "GET" ? 301 : 307, location);
      return;
    }
  }

  // Unmatched: the global chain still runs (CORS, logging, metrics), then 404.
  x.setRoute(&handlers_, nullptr, {});
  x.Status(404);
  x.Next();
  if (x.Written()) return;
  // When nothing was written, a status still at 404 gets the default body. A middleware that
  // changed the status without writing gets an empty answer with its status.
  if (x.ResponseStatus() == 404) {
    x.Data(404, "text/plain", "404 page not found");
  } else {
    x.WriteHeaderNow();
  }
}

// Compares the template text exactly, so "/v1/servers/:id" does not find a route registered as
// ":serverId". Templates without ':' or '*' go on the fast list; any other sets inlineDynamic_,
// which makes RunsInline do a tree lookup.
void Router::MarkInline(std::string_view method, std::string_view path) {
  for (auto& r : routes_) {
    if (r->method == method && r->fullPath == path) {
      r->runsInline = true;
      if (r->fullPath.find_first_of(":*") == std::string::npos) {
        inlineStatic_.push_back(r.get());
      } else {
        inlineDynamic_ = true;
      }
      return;
    }
  }
  registrationError("cannot mark " + std::string(method) + " " + std::string(path) +
                    " inline: no such route is registered");
}

bool Router::RunsInline(const Exchange& x) const {
  // A route without parameters matches only its own path: the probes are told apart
  // without a lookup, and so is every other request when no inline route has parameters.
  for (const Route* r : inlineStatic_) {
    // Path() holds no query, so "/health?probe=1" matches "/health" here.
    if (r->fullPath == x.Path() && r->method == x.Method()) return true;
  }
  if (!inlineDynamic_) return false;
  PathParams params;
  const Route* r = find(x.Method(), x.Path(), params);
  return r && r->runsInline;
}

std::vector<RouteInfo> Router::Routes() const {
  std::vector<RouteInfo> out;
  out.reserve(routes_.size());
  for (const auto& r : routes_) out.push_back(RouteInfo{r->method, r->fullPath, r->handlers.size()});
  return out;
}

}  // namespace http
