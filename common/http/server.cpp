// The only translation unit that includes Beast and Asio.
//
// Shape: one Session per connection, driven on its own strand of the I/O context:
//   waitForRequest -> readHeader [-> 100 Continue] -> readBody -> onRequest
//   -> handler on the worker pool, with a background read watching for the client
//      going away -> onHandlerDone -> writeResponse -> onWrite -> waitForRequest | close
// Every read and write is bounded by the stream's expiry (tcp_stream::expires_after).
#include "common/http/server.hpp"

#include "common/json/json.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

namespace http {

const errors::Error ErrServerClosed = errors::New("http: Server closed");

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

constexpr size_t kReadChunk = 4096;
// While a handler runs, bytes the client pipelines are buffered up to this much; past
// it the server stops reading (and so stops noticing a disconnect) until the answer.
constexpr size_t kMaxBuffered = 64 * 1024;
// After an error answer the request may still be arriving; reading it for a moment
// before closing keeps the kernel from resetting the connection under the answer.
constexpr auto kLingerTime = std::chrono::milliseconds(500);

std::string envelope(std::string_view type, std::string_view message) {
  json::Writer w;
  w.BeginObject();
  w.Key("success").Bool(false);
  w.Key("error").BeginObject();
  w.Key("type").String(type);
  w.Key("message").String(message);
  w.EndObject();
  w.EndObject();
  return w.take();
}

// RFC 7231 IMF-fixdate, independent of the C locale.
std::string httpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

bool isTokenChar(char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool validHeaderName(std::string_view n) {
  if (n.empty()) return false;
  for (char c : n) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

// Line breaks in a value would let it forge further headers; they become blanks.
std::string sanitizeHeaderValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\r' || c == '\n') out += ' ';
    else if (c != '\0') out += c;
  }
  return out;
}

bool bodyAllowed(int code) { return !(code >= 100 && code <= 199) && code != 204 && code != 304; }

std::string reasonFor(int code) {
  auto t = StatusText(code);
  return t.empty() ? fmt::format("status code {}", code) : std::string(t);
}

std::string formatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6()) {
    auto v6 = addr.to_v6();
    if (v6.is_v4_mapped()) return fmt::format("{}:{}", net::ip::make_address_v4(net::ip::v4_mapped, v6).to_string(), ep.port());
    return fmt::format("[{}]:{}", v6.to_string(), ep.port());
  }
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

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

void setExpiry(beast::tcp_stream& s, std::chrono::nanoseconds d) {
  if (d.count() > 0) {
    s.expires_after(std::chrono::duration_cast<net::steady_timer::duration>(d));
  } else {
    s.expires_never();
  }
}

}  // namespace

class Session;

class Server::Impl {
 public:
  Impl(ServerOptions o, Handler h)
      : opts(std::move(o)), handler(std::move(h)), acceptor_(net::make_strand(ioc_)), retry_(acceptor_.get_executor()) {
    if (opts.MaxBodyBytes == 0) opts.MaxBodyBytes = 4 << 20;
    if (opts.MaxHeaderBytes == 0) opts.MaxHeaderBytes = 1 << 20;
    if (opts.Workers <= 0) opts.Workers = 64;
    if (opts.QueueSize < 0) opts.QueueSize = 0;
    capacity_ = opts.Workers + opts.QueueSize;
  }

  ~Impl() {
    // Handlers still running hold sessions; they must finish before the I/O context goes.
    if (workers_) workers_->join();
  }

  errors::Status listen();
  errors::Error serve();
  errors::Status shutdown(const ctx::Context& c);

  // Session bookkeeping (any thread).
  void addSession(const std::shared_ptr<Session>& s);
  void removeSession(Session* s);

  // Admission to the worker pool: false when workers and queue are all taken.
  bool admit() {
    if (inflight_.fetch_add(1, std::memory_order_acq_rel) >= capacity_) {
      inflight_.fetch_sub(1, std::memory_order_acq_rel);
      return false;
    }
    return true;
  }
  void release() { inflight_.fetch_sub(1, std::memory_order_acq_rel); }

  void logError(std::string_view msg) const {
    if (opts.ErrorLog) opts.ErrorLog(msg);
  }

  net::thread_pool& workers() { return *workers_; }

  ServerOptions opts;
  Handler handler;
  std::atomic<bool> closing{false};
  std::atomic<int> port{0};

 private:
  void doAccept();
  void onAccept(error_code ec, tcp::socket s);
  void closeAcceptor();
  void runLoop();

  // Guards sessions_; sessionsCv_ is signalled when it becomes empty.
  std::mutex sessionsMu_;
  std::condition_variable sessionsCv_;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions_;

  // Guards the lifecycle flags and work_.
  std::mutex lifeMu_;
  bool listening_ = false;
  bool serving_ = false;
  bool closed_ = false;

  std::atomic<int> inflight_{0};
  int capacity_ = 0;

  net::io_context ioc_;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_;
  tcp::acceptor acceptor_;    // used on its strand once serving
  net::steady_timer retry_;   // accept back-off, on the acceptor's strand
  std::chrono::milliseconds retryDelay_{0};
  std::optional<net::thread_pool> workers_;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server::Impl& srv, tcp::socket s) : srv_(srv), stream_(std::move(s)) {
    error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_ = formatEndpoint(ep);
  }

  ~Session() { srv_.removeSession(this); }

  void start() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->waitForRequest(); });
  }

  // Shutdown: close the connection if it is between requests.
  void closeIfIdle() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      if (self->idle_) self->close();
    });
  }

  // Shutdown past its deadline: cancel the running request now, close whatever the state.
  void forceClose() {
    cancelRequest();
    net::post(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
  }

 private:
  void setCancel(ctx::CancelFunc f) {
    std::lock_guard l(cancelMu_);
    cancel_ = std::move(f);
  }

  void cancelRequest() {
    ctx::CancelFunc f;
    {
      std::lock_guard l(cancelMu_);
      f = cancel_;
    }
    if (f) f();
  }

  void waitForRequest() {
    if (closed_) return;
    if (srv_.closing.load()) return close();
    if (buffer_.size() > 0) return readHeader();  // a pipelined request is already here
    idle_ = true;
    const auto& o = srv_.opts;
    setExpiry(stream_, first_ || o.IdleTimeout.count() <= 0 ? o.ReadTimeout : o.IdleTimeout);
    stream_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = shared_from_this()](error_code ec, size_t n) { self->onFirstBytes(ec, n); });
  }

  void onFirstBytes(error_code ec, size_t n) {
    idle_ = false;
    if (ec) return close();
    buffer_.commit(n);
    readHeader();
  }

  void readHeader() {
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(
        std::min<size_t>(srv_.opts.MaxHeaderBytes, std::numeric_limits<uint32_t>::max())));
    parser_->body_limit(static_cast<uint64_t>(srv_.opts.MaxBodyBytes));
    setExpiry(stream_, srv_.opts.ReadTimeout);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = shared_from_this()](error_code ec, size_t) { self->onHeader(ec); });
  }

  void onHeader(error_code ec) {
    if (ec) return onReadError(ec);
    if (parser_->is_done()) return onRequest();
    const auto& req = parser_->get();
    if (req.version() >= 11 && beast::iequals(req[bhttp::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                       [self = shared_from_this()](error_code ec, size_t) {
                         if (ec) return self->close();
                         self->readBody();
                       });
      return;
    }
    readBody();
  }

  void readBody() {
    bhttp::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](error_code ec, size_t) {
      if (ec) return self->onReadError(ec);
      self->onRequest();
    });
  }

  void onReadError(error_code ec) {
    if (ec == bhttp::error::body_limit) {
      return sendAndClose(413, MIMEJSON, envelope("validation_error", "request body too large"));
    }
    if (ec == bhttp::error::header_limit) {
      return sendAndClose(431, MIMEPlain, "431 Request Header Fields Too Large");
    }
    // Malformed requests get an answer; a client that went away or stalled does not.
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
        ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      return sendAndClose(400, MIMEPlain, "400 Bad Request");
    }
    close();
  }

  void onRequest() {
    auto msg = parser_->release();
    parser_.reset();
    Request r;
    r.method = std::string(msg.method_string());
    r.target = std::string(msg.target());
    r.headers.reserve(static_cast<size_t>(std::distance(msg.begin(), msg.end())));
    for (const auto& f : msg) {
      r.headers.push_back(HeaderField{std::string(f.name_string()), std::string(f.value())});
    }
    r.body = std::move(msg.body());
    r.remoteAddr = remote_;
    r.version = static_cast<int>(msg.version());
    keepAlive_ = msg.keep_alive();

    // Request contexts have no shared parent: deriving from one would take its lock
    // on every request. Shutdown cancels them one by one through forceClose.
    auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
    setCancel(cancel);
    exchange_ = std::make_unique<Exchange>(std::move(r), c);
    handlerDone_ = false;
    peerClosed_ = false;
    peerBroken_ = false;

    if (!exchange_->ValidTarget()) {
      keepAlive_ = false;
      exchange_->Data(400, MIMEPlain, "400 Bad Request");
      return finishWithoutHandler();
    }
    if (!srv_.admit()) {
      exchange_->JSON(503, envelope("service_unavailable", "server is busy"));
      return finishWithoutHandler();
    }
    net::post(srv_.workers(), [self = shared_from_this()] { self->runHandler(); });
    watchPeer();
  }

  void finishWithoutHandler() {
    handlerDone_ = true;
    cancelRequest();
    writeResponse();
  }

  // On a worker thread. Touches only the exchange, which the strand leaves alone
  // until onHandlerDone.
  void runHandler() {
    try {
      srv_.handler(*exchange_);
    } catch (const std::exception& e) {
      lastResort(e.what());
    } catch (...) {
      lastResort("unknown exception");
    }
    srv_.release();
    net::post(stream_.get_executor(), [self = shared_from_this()] { self->onHandlerDone(); });
  }

  void lastResort(std::string_view what) {
    srv_.logError(fmt::format("http: panic serving {}: {}", remote_, what));
    exchange_->ResetResponse();
    exchange_->JSON(500, envelope("internal_error", "internal server error"));
  }

  // Keeps a read pending while the handler runs, to notice a client that goes away.
  void watchPeer() {
    if (buffer_.size() >= kMaxBuffered) return;
    stream_.expires_never();
    bgPending_ = true;
    stream_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = shared_from_this()](error_code ec, size_t n) { self->onPeerRead(ec, n); });
  }

  void onPeerRead(error_code ec, size_t n) {
    bgPending_ = false;
    if (closed_) return;
    if (!ec) {
      buffer_.commit(n);  // the start of a pipelined request: keep it for later
      if (handlerDone_) return writeResponse();
      return watchPeer();
    }
    if (ec == net::error::operation_aborted) {
      if (handlerDone_) writeResponse();
      return;
    }
    // End of stream: the client half-closed or closed; it may still read the answer.
    // Anything else: the connection is broken.
    if (ec == net::error::eof) {
      peerClosed_ = true;
    } else {
      peerBroken_ = true;
    }
    cancelRequest();
    if (!handlerDone_) return;
    if (peerBroken_) return close();
    writeResponse();
  }

  void onHandlerDone() {
    handlerDone_ = true;
    cancelRequest();  // the request is over; work it started on its context stops
    if (closed_) return;
    if (bgPending_) {
      stream_.cancel();  // onPeerRead then writes the answer
      return;
    }
    if (peerBroken_) return close();
    writeResponse();
  }

  void writeResponse() {
    if (closed_) return;
    Exchange& x = *exchange_;
    if (srv_.closing.load() || peerClosed_) keepAlive_ = false;

    int code = x.ResponseStatus();
    if (code < 100 || code > 999) code = 500;
    res_.emplace();
    auto& res = *res_;
    res.version(static_cast<unsigned>(x.Version() == 10 ? 10 : 11));
    res.result(static_cast<unsigned>(code));
    res.reason(reasonFor(code));
    bool hasDate = false;
    for (const auto& h : x.ResponseHeaders()) {
      if (!validHeaderName(h.name)) continue;
      if (HeaderNameEquals(h.name, "Content-Length") || HeaderNameEquals(h.name, "Transfer-Encoding")) continue;
      if (HeaderNameEquals(h.name, "Connection")) {
        if (beast::iequals(h.value, "close")) keepAlive_ = false;
        continue;
      }
      if (HeaderNameEquals(h.name, "Date")) hasDate = true;
      res.insert(h.name, sanitizeHeaderValue(h.value));
    }
    if (!hasDate) res.set(bhttp::field::date, httpDate());
    if (bodyAllowed(code)) {
      res.content_length(x.ResponseBody().size());
      // A HEAD answer announces the length but carries no body.
      if (x.Method() != "HEAD") res.body() = x.ResponseBody();
    }
    res.keep_alive(keepAlive_);

    setExpiry(stream_, srv_.opts.WriteTimeout);
    bhttp::async_write(stream_, res, [self = shared_from_this()](error_code ec, size_t) { self->onWrite(ec); });
  }

  void onWrite(error_code ec) {
    res_.reset();
    exchange_.reset();
    setCancel(nullptr);
    if (ec) return close();
    if (!keepAlive_) return shutdownAndClose();
    first_ = false;
    waitForRequest();
  }

  // An answer made without a request object (413, 431, 400), then a lingering close.
  void sendAndClose(int code, std::string_view contentType, std::string body) {
    parser_.reset();
    res_.emplace();
    auto& res = *res_;
    res.version(11);
    res.result(static_cast<unsigned>(code));
    res.reason(reasonFor(code));
    res.set(bhttp::field::content_type, contentType);
    res.set(bhttp::field::date, httpDate());
    res.body() = std::move(body);
    res.prepare_payload();
    res.keep_alive(false);
    setExpiry(stream_, srv_.opts.WriteTimeout);
    bhttp::async_write(stream_, res, [self = shared_from_this()](error_code ec, size_t) {
      self->res_.reset();
      if (ec) return self->close();
      self->lingerClose();
    });
  }

  void shutdownAndClose() {
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    close();
  }

  void lingerClose() {
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.expires_after(kLingerTime);
    drain();
  }

  void drain() {
    stream_.async_read_some(net::buffer(drainBuf_), [self = shared_from_this()](error_code ec, size_t) {
      if (ec) return self->close();
      self->drain();
    });
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    idle_ = false;
    if (!handlerDone_) cancelRequest();
    stream_.close();
  }

  Server::Impl& srv_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::optional<bhttp::response<bhttp::string_body>> res_;
  std::unique_ptr<Exchange> exchange_;
  // Guards cancel_, which Shutdown calls from its own thread.
  std::mutex cancelMu_;
  ctx::CancelFunc cancel_;
  std::string remote_;
  std::array<char, 4096> drainBuf_{};
  // Strand-only state.
  bool first_ = true;         // no request answered yet on this connection
  bool idle_ = false;         // waiting for the first byte of a request
  bool keepAlive_ = false;
  bool bgPending_ = false;    // the peer-watching read is pending
  bool handlerDone_ = false;
  bool peerClosed_ = false;   // the client sent end of stream during the handler
  bool peerBroken_ = false;   // the connection failed during the handler
  bool closed_ = false;
};

// ---- Impl ----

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
    tcp::resolver resolver(ioc_);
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
    acceptor_.close(ignored);
    return errors::Fail(errors::New(fmt::format("listen tcp {}: {}: {}", addr, step, ec.message())));
  };
  acceptor_.open(ep.protocol(), ec);
  if (ec && host.empty()) {
    // No IPv6 on this host: every IPv4 interface instead.
    ep = tcp::endpoint(tcp::v4(), ep.port());
    ec.clear();
    acceptor_.open(ep.protocol(), ec);
  }
  if (ec) return fail("socket");
  if (ep.address().is_v6() && host.empty()) acceptor_.set_option(net::ip::v6_only(false), ec);
  acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  ec.clear();
  acceptor_.bind(ep, ec);
  if (ec) return fail("bind");
  acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  port.store(acceptor_.local_endpoint(ec).port());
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
    work_.emplace(ioc_.get_executor());
    workers_.emplace(static_cast<size_t>(opts.Workers));
  }
  net::post(acceptor_.get_executor(), [this] { doAccept(); });

  int n = opts.IOThreads > 0 ? opts.IOThreads : static_cast<int>(std::thread::hardware_concurrency());
  if (n < 1) n = 1;
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(n - 1));
  for (int i = 1; i < n; ++i) threads.emplace_back([this] { runLoop(); });
  runLoop();
  for (auto& t : threads) t.join();
  return ErrServerClosed;
}

void Server::Impl::runLoop() {
  while (true) {
    try {
      ioc_.run();
      return;
    } catch (const std::exception& e) {
      logError(fmt::format("http: I/O thread: {}", e.what()));
    } catch (...) {
      logError("http: I/O thread: unknown exception");
    }
  }
}

void Server::Impl::doAccept() {
  if (!acceptor_.is_open()) return;
  acceptor_.async_accept(net::make_strand(ioc_), [this](error_code ec, tcp::socket s) { onAccept(ec, std::move(s)); });
}

void Server::Impl::onAccept(error_code ec, tcp::socket s) {
  if (!acceptor_.is_open() || ec == net::error::operation_aborted) return;
  if (ec) {
    // Out of descriptors and the like: back off rather than spin.
    retryDelay_ = retryDelay_.count() == 0 ? std::chrono::milliseconds(5)
                                           : std::min(retryDelay_ * 2, std::chrono::milliseconds(1000));
    logError(fmt::format("http: Accept error: {}; retrying in {}ms", ec.message(), retryDelay_.count()));
    retry_.expires_after(retryDelay_);
    retry_.async_wait([this](error_code werr) {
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
  error_code ignored;
  s.set_option(tcp::no_delay(true), ignored);
  s.set_option(net::socket_base::keep_alive(true), ignored);
  auto session = std::make_shared<Session>(*this, std::move(s));
  addSession(session);
  session->start();
  doAccept();
}

void Server::Impl::closeAcceptor() {
  error_code ignored;
  acceptor_.close(ignored);
  retry_.cancel();
}

errors::Status Server::Impl::shutdown(const ctx::Context& c) {
  {
    std::lock_guard l(lifeMu_);
    closed_ = true;
    closing.store(true);
    if (serving_) {
      net::post(acceptor_.get_executor(), [this] { closeAcceptor(); });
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
  for (auto& s : live()) s->closeIfIdle();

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
    for (auto& s : live()) s->forceClose();
  }
  {
    std::lock_guard l(lifeMu_);
    work_.reset();
  }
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
