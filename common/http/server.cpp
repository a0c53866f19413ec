// The server: listening, accepting, the I/O threads and shutdown.
//
// Shape: one io_context per I/O thread; each connection (a Session, session.cpp) lives on
// one of them, taken in turn, for its whole life. The rest lives in files of its own:
//   session.cpp          a connection's state machine: reading, admission, the handler's
//                        coroutine, answering, timeouts, closing
//   coroutine.cpp        the coroutines requests run in (stacks, ctx::Suspender)
//   response_writer.cpp  the bytes of an answer's head and of the server's own answers
//   receive.hpp          the socket read that tells the reactor it emptied the socket
// Beast is included by session.cpp alone, Asio by this file, session.cpp and
// coroutine.cpp (io.hpp, coroutine.hpp, receive.hpp and server_impl.hpp are theirs).
#include "common/http/server.hpp"

#include "common/http/server_impl.hpp"
#include "common/http/session.hpp"

#include "common/ctx/suspend.hpp"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>

namespace http {

const errors::Error ErrServerClosed = errors::New("http: Server closed");

using namespace detail;

namespace {

// Splits "host:port", "[v6]:port" and ":port".
bool splitHostPort(std::string_view addr, std::string& host, std::string& port) {
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return false;
    host = std::string(addr.substr(1, close - 1));
    port = std::string(addr.substr(close + 2));
  } else {
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = std::string(addr.substr(0, colon));
    port = std::string(addr.substr(colon + 1));
    if (host.find(':') != std::string::npos) return false;
  }
  return !port.empty();
}

}  // namespace

// ---- Impl ----

Server::Impl::Impl(ServerOptions o, Handler h) : opts(std::move(o)), handler(std::move(h)) {
  if (opts.MaxHeaderBytes == 0) opts.MaxHeaderBytes = 1 << 20;
  if (opts.MaxInFlight <= 0) opts.MaxInFlight = 1024;
  if (opts.IOThreads <= 0) opts.IOThreads = static_cast<int>(std::thread::hardware_concurrency());
  if (opts.IOThreads <= 0) opts.IOThreads = 1;
  capacity_ = opts.MaxInFlight;
  if (opts.MaxBufferedBodyBytes == 0) opts.MaxBufferedBodyBytes = kDefaultMaxBufferedBodyBytes;
  maxBufferedBody_ = opts.MaxBufferedBodyBytes;
  // One context per I/O thread, each run by that thread alone: a connection lives on
  // one of them, so its handlers never run concurrently and need no strand.
  for (int i = 0; i < opts.IOThreads; ++i) iocs_.push_back(std::make_unique<net::io_context>(1));
  acceptor_.emplace(iocs_[0]->get_executor());
  retry_.emplace(iocs_[0]->get_executor());
  if (opts.StallThreshold.count() > 0) stall_ = std::make_unique<StallWatchdog>(opts.StallThreshold, opts.OnStall);
}

void Server::Impl::addSession(const std::shared_ptr<Session>& s) {
  std::lock_guard l(sessionsMu_);
  sessions_[s.get()] = s;
}

void Server::Impl::removeSession(Session* s) {
  std::lock_guard l(sessionsMu_);
  sessions_.erase(s);
  if (sessions_.empty()) sessionsCv_.notify_all();
}

errors::Status Server::Impl::listen() {
  std::lock_guard l(lifeMu_);
  if (closed_) return errors::Fail(ErrServerClosed);
  if (listening_) return {};

  const std::string& addr = opts.Addr;
  std::string host, portText;
  if (!splitHostPort(addr, host, portText)) {
    return errors::Fail(errors::New(fmt::format("listen tcp {}: missing port in address", addr)));
  }

  error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), 0);
  } else {
    tcp::resolver resolver(*iocs_[0]);
    auto results = resolver.resolve(host, portText, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) {
      return errors::Fail(errors::New(fmt::format("listen tcp {}: lookup {}: {}", addr, host,
                                                  ec ? ec.message() : std::string("no such host"))));
    }
    ep = results.begin()->endpoint();
    // Prefer an IPv4 address when a name resolves to both.
    for (const auto& r : results) {
      if (r.endpoint().address().is_v4()) {
        ep = r.endpoint();
        break;
      }
    }
  }
  unsigned long portNum = 0;
  try {
    size_t used = 0;
    portNum = std::stoul(portText, &used);
    if (used != portText.size() || portNum > 65535) throw std::out_of_range("port");
  } catch (const std::exception&) {
    return errors::Fail(errors::New(fmt::format("listen tcp {}: invalid port \"{}\"", addr, portText)));
  }
  ep.port(static_cast<unsigned short>(portNum));

  auto fail = [&](std::string_view step) {
    error_code ignored;
    acceptor_->close(ignored);
    return errors::Fail(errors::New(fmt::format("listen tcp {}: {}: {}", addr, step, ec.message())));
  };
  acceptor_->open(ep.protocol(), ec);
  if (ec && host.empty()) {
    // No IPv6 on this host: every IPv4 interface instead.
    ep = tcp::endpoint(tcp::v4(), ep.port());
    ec.clear();
    acceptor_->open(ep.protocol(), ec);
  }
  if (ec) return fail("socket");
  if (ep.address().is_v6() && host.empty()) acceptor_->set_option(net::ip::v6_only(false), ec);
  acceptor_->set_option(net::socket_base::reuse_address(true), ec);
  ec.clear();
  acceptor_->bind(ep, ec);
  if (ec) return fail("bind");
  acceptor_->listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  port.store(acceptor_->local_endpoint(ec).port());
  listening_ = true;
  return {};
}

errors::Error Server::Impl::serve() {
  {
    std::lock_guard l(lifeMu_);
    if (closed_) return ErrServerClosed;
    if (!listening_) return errors::New("http: Serve called before Listen");
    if (serving_) return errors::New("http: Server is already serving");
    serving_ = true;
    for (auto& ioc : iocs_) work_.emplace_back(ioc->get_executor());
  }
  net::post(acceptor_->get_executor(), [this] { doAccept(); });

  std::vector<std::thread> threads;
  threads.reserve(iocs_.size() - 1);
  for (size_t i = 1; i < iocs_.size(); ++i) threads.emplace_back([this, i] { runLoop(*iocs_[i]); });
  runLoop(*iocs_[0]);
  for (auto& t : threads) t.join();
  return ErrServerClosed;
}

void Server::Impl::runLoop(net::io_context& ioc) {
  ctx::MarkEventLoopThread();
  StallWatchdog::HeartbeatPtr heartbeat;
  if (stall_) {
    auto index = std::find_if(iocs_.begin(), iocs_.end(), [&](const auto& p) { return p.get() == &ioc; }) - iocs_.begin();
    heartbeat = stall_->Watch(ioc, fmt::format("io-{}", index + 1));
  }
  while (true) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      logError(fmt::format("http: I/O thread: {}", e.what()));
    } catch (...) {
      logError("http: I/O thread: unknown exception");
    }
  }
}

void Server::Impl::doAccept() {
  if (!acceptor_->is_open()) return;
  net::io_context& target = *iocs_[nextIoc_++ % iocs_.size()];
  acceptor_->async_accept(target.get_executor(), [this](error_code ec, Socket s) { onAccept(ec, std::move(s)); });
}

void Server::Impl::onAccept(error_code ec, Socket s) {
  if (!acceptor_->is_open() || ec == net::error::operation_aborted) return;
  if (ec) {
    // Out of descriptors and the like: back off rather than spin.
    retryDelay_ = retryDelay_.count() == 0 ? std::chrono::milliseconds(5)
                                           : std::min(retryDelay_ * 2, std::chrono::milliseconds(1000));
    logError(fmt::format("http: Accept error: {}; retrying in {}ms", ec.message(), retryDelay_.count()));
    retry_->expires_after(retryDelay_);
    retry_->async_wait([this](error_code werr) {
      if (!werr) doAccept();
    });
    return;
  }
  retryDelay_ = std::chrono::milliseconds(0);
  if (closing.load()) {
    error_code ignored;
    s.close(ignored);
    return;
  }
  if (opts.MaxConnections > 0 && openSessions() >= opts.MaxConnections) {
    // Past the cap a connection is closed unread, so that slow or idle clients cannot
    // take every descriptor; the warning is rate-limited, the count is not.
    error_code ignored;
    s.close(ignored);
    ++refusedConnections_;
    auto now = std::chrono::steady_clock::now();
    if (lastRefusalLog_ == std::chrono::steady_clock::time_point{} || now - lastRefusalLog_ >= std::chrono::seconds(10)) {
      lastRefusalLog_ = now;
      logError(fmt::format("http: connection limit {} reached: {} connections closed at once since the last report",
                           opts.MaxConnections, refusedConnections_));
      refusedConnections_ = 0;
    }
    doAccept();
    return;
  }
  error_code ignored;
  s.set_option(tcp::no_delay(true), ignored);
  s.set_option(net::socket_base::keep_alive(true), ignored);
  // Writes are tried at once (see writeResponse) and must not block the I/O thread.
  s.non_blocking(true, ignored);
  startSession(*this, std::move(s));
  doAccept();
}

void Server::Impl::closeAcceptor() {
  error_code ignored;
  acceptor_->close(ignored);
  retry_->cancel();
}

errors::Status Server::Impl::shutdown(const ctx::Context& c) {
  {
    std::lock_guard l(lifeMu_);
    closed_ = true;
    closing.store(true);
    if (serving_) {
      net::post(acceptor_->get_executor(), [this] { closeAcceptor(); });
    } else {
      closeAcceptor();  // no I/O thread runs: nothing else touches the acceptor
    }
  }

  auto live = [this] {
    std::vector<std::shared_ptr<Session>> out;
    std::lock_guard l(sessionsMu_);
    for (auto& [p, w] : sessions_) {
      if (auto s = w.lock()) out.push_back(std::move(s));
    }
    return out;
  };
  for (auto& s : live()) closeIfIdle(*s);

  bool drained = false;
  {
    auto wake = c.OnDone([this] {
      std::lock_guard l(sessionsMu_);
      sessionsCv_.notify_all();
    });
    std::unique_lock l(sessionsMu_);
    sessionsCv_.wait(l, [&] { return sessions_.empty() || c.Done(); });
    drained = sessions_.empty();
  }

  if (!drained) {
    for (auto& s : live()) forceClose(*s);
  }
  {
    std::lock_guard l(lifeMu_);
    work_.clear();
  }
  // Its timers would keep the loops from running out of work.
  if (stall_) stall_->Stop();
  if (!drained) return errors::Fail(c.Err().value_or(ctx::ErrCanceled));
  return {};
}

// ---- Server ----

Server::Server(ServerOptions opts, Handler handler) : impl_(std::make_unique<Impl>(std::move(opts), std::move(handler))) {}

Server::~Server() = default;

const std::string& Server::Addr() const { return impl_->opts.Addr; }

errors::Status Server::Listen() { return impl_->listen(); }

int Server::Port() const { return impl_->port.load(); }

errors::Error Server::Serve() { return impl_->serve(); }

errors::Error Server::ListenAndServe() {
  if (auto st = impl_->listen(); !st) return st.error();
  return impl_->serve();
}

errors::Status Server::Shutdown(const ctx::Context& c) { return impl_->shutdown(c); }

}  // namespace http
