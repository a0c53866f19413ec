// One connection: the session's state machine. Each session lives on one I/O thread (the
// io_context its socket was accepted onto), so its steps never run concurrently:
//
//   waitForRequest            idle: waits for a request's first byte (IdleTimeout, or the
//                             header time of a new connection)
//   -> readMore / parse       reading: the header block (HeaderTimeout), then the body
//                             (what is left of ReadTimeout); a request with a body is
//                             admitted on its header (admitBeforeBody) or refused 503
//                             unread (refuseBusy); [-> 100 Continue]
//   -> onRequest              the request is whole: 400, inline, 503 or a coroutine
//   -> runHandler             the handler in a coroutine on this thread; meanwhile
//      + watchPeer/onPeerRead a background read notices the client going away
//   -> onHandlerDone
//   -> writeResponse/onWrite  answering (WriteTimeout)
//   -> waitForRequest | close
//   (an inline request: onRequest -> handler right there -> writeResponse)
//   (a server-made answer, 400/413/431/503: sendAndClose -> lingerClose -> close)
//
// Every read and write is bounded by the connection's deadline (see setDeadline); the
// flags at the end of the class say where a session is.
#include "common/http/session.hpp"

#include "common/http/coroutine.hpp"
#include "common/http/receive.hpp"
#include "common/http/response_writer.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <string>

namespace http::detail {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

constexpr size_t kReadChunk = 4096;
// While a handler runs, bytes the client pipelines are buffered up to this much; past
// it the server stops reading (and so stops noticing a disconnect) until the answer.
constexpr size_t kMaxBuffered = 64 * 1024;
// After an error answer the request may still be arriving; reading it for a moment
// before closing keeps the kernel from resetting the connection under the answer.
constexpr auto kLingerTime = std::chrono::milliseconds(500);

std::string formatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6()) {
    auto v6 = addr.to_v6();
    if (v6.is_v4_mapped()) return fmt::format("{}:{}", net::ip::make_address_v4(net::ip::v4_mapped, v6).to_string(), ep.port());
    return fmt::format("[{}]:{}", v6.to_string(), ep.port());
  }
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

// Room for the next bytes of a connection, as the reads take it (receive.hpp).
ReadRoom readRoom(beast::flat_buffer& b) { return ReadRoom(b.prepare(kReadChunk)); }

}  // namespace

bool sessionReadsDrain() { return kDrainingReads; }

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server::Impl& srv, Socket s) : srv_(srv), socket_(std::move(s)), timer_(socket_.get_executor()) {
    error_code ec;
    auto ep = socket_.remote_endpoint(ec);
    if (!ec) remote_ = formatEndpoint(ep);
  }

  ~Session() {
    releaseAdmission();
    srv_.removeSession(this);
  }

  void start() {
    net::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->waitForRequest(); });
  }

  // Shutdown: close the connection if it is between requests.
  void closeIfIdle() {
    net::post(socket_.get_executor(), [self = shared_from_this()] {
      if (self->idle_) self->close();
    });
  }

  // Shutdown past its deadline: cancel the running request now, close whatever the state.
  void forceClose() {
    cancelRequest();
    net::post(socket_.get_executor(), [self = shared_from_this()] { self->close(); });
  }

 private:
  using Clock = std::chrono::steady_clock;

  void setCancel(ctx::CancelFunc f) {
    std::lock_guard l(cancelMu_);
    cancel_ = std::move(f);
  }

  // Cancelling is once and for all: the function is taken out, and later calls find none.
  void cancelRequest() {
    ctx::CancelFunc f;
    {
      std::lock_guard l(cancelMu_);
      f = std::move(cancel_);
      cancel_ = nullptr;
    }
    if (f) f();
  }

  // ---- timeouts ----
  // One timer per connection, re-armed lazily: each read or write only moves deadline_,
  // and the timer, when it wakes, either closes the connection (deadline passed) or
  // sleeps on until deadline_. It is re-armed early only for a nearer deadline.
  void setDeadline(std::chrono::nanoseconds d) {
    // Zero means no limit; so does a century, which now() + d could not even hold.
    if (d.count() <= 0 || d > std::chrono::hours(24 * 365 * 100)) {
      deadline_ = Clock::time_point::max();
      return;
    }
    deadline_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(d);
    if (!timerArmed_ || deadline_ < timerAt_) armTimer();
  }

  void armTimer() {
    timerArmed_ = true;
    timerAt_ = deadline_;
    timer_.expires_at(deadline_);  // a wait still pending completes as aborted: stale
    timer_.async_wait([self = shared_from_this(), gen = ++timerGen_](error_code) { self->onTimer(gen); });
  }

  void onTimer(uint64_t gen) {
    if (gen != timerGen_ || closed_) return;  // superseded by a later arming, or over
    timerArmed_ = false;
    if (deadline_ == Clock::time_point::max()) return;  // no limit now; the next one arms it
    if (Clock::now() >= deadline_) {
      if (!handlerDone_) {
        // The request ran out of time: its waits end with "context deadline exceeded"
        // and the handler answers as it does for any failed wait.
        deadline_ = Clock::time_point::max();
        if (auto expire = std::exchange(expire_, nullptr)) expire();
        return;
      }
      return close();  // timed out: no answer
    }
    armTimer();
  }

  // ---- reading a request ----
  void waitForRequest() {
    if (closed_) return;
    if (srv_.closing.load()) return close();
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(
        std::min<size_t>(srv_.opts.MaxHeaderBytes, std::numeric_limits<uint32_t>::max())));
    parser_->body_limit(static_cast<uint64_t>(srv_.opts.MaxBodyBytes));
    continueSent_ = false;
    runsInline_.reset();
    if (buffer_.size() > 0) {  // a pipelined request is already here
      headerDone_ = false;
      requestStart_ = Clock::now();
      setDeadline(headerTime());
      return parse();
    }
    idle_ = true;
    headerDone_ = false;
    const auto& o = srv_.opts;
    if (first_) setDeadline(headerTime());  // the header of a new connection is due from accept
    else setDeadline(o.IdleTimeout.count() <= 0 ? o.ReadTimeout : o.IdleTimeout);
    readMore();
  }

  // The deadline for a header block: HeaderTimeout, or ReadTimeout when it is shorter or
  // HeaderTimeout is not set.
  std::chrono::nanoseconds headerTime() const {
    const auto& o = srv_.opts;
    if (o.HeaderTimeout.count() <= 0) return o.ReadTimeout;
    if (o.ReadTimeout.count() <= 0) return o.HeaderTimeout;
    return std::min(o.HeaderTimeout, o.ReadTimeout);
  }

  void restoreReadDeadline() {
    const auto& o = srv_.opts;
    if (o.HeaderTimeout.count() <= 0) return;  // ReadTimeout was the deadline all along
    if (o.ReadTimeout.count() <= 0) return setDeadline(std::chrono::nanoseconds::zero());
    auto spent = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - requestStart_);
    auto left = o.ReadTimeout - spent;
    setDeadline(left.count() > 0 ? left : std::chrono::nanoseconds(1));
  }

  // Message framing every parser reads the same way. Beast already refuses
  // Content-Length with chunked and two different Content-Length values; Transfer-Encoding
  // must also be exactly "chunked" (no other coding, alone or before it) and never come
  // with Content-Length in either order.
  static bool soundFraming(const bhttp::request<bhttp::string_body>& req) {
    bool te = false;
    std::string codings;
    for (const auto& f : req) {
      if (f.name() != bhttp::field::transfer_encoding) continue;
      if (te) return false;  // a second Transfer-Encoding line
      te = true;
      codings = std::string(f.value());
    }
    if (!te) return true;
    if (req.find(bhttp::field::content_length) != req.end()) return false;
    auto trimmed = std::string_view(codings);
    while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\t')) trimmed.remove_prefix(1);
    while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\t')) trimmed.remove_suffix(1);
    return beast::iequals(trimmed, "chunked");
  }

  void readMore() {
    socket_.async_read_some(readRoom(buffer_),
                            [self = shared_from_this()](error_code ec, size_t n) { self->onRead(ec, n); });
  }

  void onRead(error_code ec, size_t n) {
    if (closed_) return;
    if (ec) return close();  // gone, reset or timed out mid-request: nobody to answer
    buffer_.commit(n);
    if (idle_) {
      idle_ = false;
      // The request's own time starts with its first byte; a new connection's header
      // time already runs from accept.
      requestStart_ = Clock::now();
      if (!first_) setDeadline(headerTime());
    }
    parse();
  }

  // Feeds the buffered bytes to the parser; reads more while it needs them.
  void parse() {
    while (true) {
      error_code ec;
      size_t used = buffer_.size() > 0 ? parser_->put(buffer_.data(), ec) : 0;
      buffer_.consume(used);
      // A chunked body says its size as it comes: its share of the bound grows with it.
      if (countsBody_ && parser_->get().body().size() > bodyBytes_ && !reserveBody(parser_->get().body().size())) {
        return refuseBusy();
      }
      if (ec == bhttp::error::need_more || (!ec && used == 0 && !parser_->is_done())) return readMore();
      if (ec) return onParseError(ec);
      if (parser_->is_header_done() && !headerDone_) {
        headerDone_ = true;
        if (!soundFraming(parser_->get())) return sendAndClose(400, MIMEPlain, "400 Bad Request");
        // Header in: the body has what is left of ReadTimeout from the request's start.
        restoreReadDeadline();
        if (!parser_->is_done() && !admitBeforeBody()) return refuseBusy();
      }
      if (parser_->is_done()) return onRequest();
      if (parser_->is_header_done() && !continueSent_) {
        continueSent_ = true;
        const auto& req = parser_->get();
        if (req.version() >= 11 && beast::iequals(req[bhttp::field::expect], "100-continue")) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          net::async_write(socket_, net::buffer(kContinue.data(), kContinue.size()),
                           [self = shared_from_this()](error_code ec, size_t) {
                             if (ec || self->closed_) return self->close();
                             self->parse();
                           });
          return;
        }
      }
    }
  }

  void onParseError(error_code ec) {
    if (ec == bhttp::error::body_limit) {
      return sendAndClose(413, MIMEJSON, errorEnvelope("validation_error", "request body too large"));
    }
    if (ec == bhttp::error::header_limit) {
      return sendAndClose(431, MIMEPlain, "431 Request Header Fields Too Large");
    }
    sendAndClose(400, MIMEPlain, "400 Bad Request");
  }

  // The request as the handler sees it, without its body.
  Request headerPart(const bhttp::request<bhttp::string_body>& msg) const {
    Request r;
    r.method = std::string(msg.method_string());
    r.target = std::string(msg.target());
    r.headers.reserve(static_cast<size_t>(std::distance(msg.begin(), msg.end())));
    for (const auto& f : msg) {
      r.headers.push_back(HeaderField{std::string(f.name_string()), std::string(f.value())});
    }
    r.remoteAddr = remote_;
    r.version = static_cast<int>(msg.version());
    return r;
  }

  // ---- admission ----
  // A request runs its handler in a coroutine only with one of MaxInFlight slots, taken
  // once it has been read (onRequest). One with a body is looked at on its header as
  // well, before any of the body is read: when every slot is taken, or its body does not
  // fit in what is left of MaxBufferedBodyBytes (all of Content-Length at once; a chunked
  // body as it grows), it is answered 503 at once and its body is never read. Reading a
  // body holds no slot, so that clients sending theirs slowly cannot keep every request
  // out; their bytes are what the buffered-body bound counts. Inline requests are
  // neither counted nor refused.
  bool admitBeforeBody() {
    if (srv_.opts.RunInline) {
      Exchange probe(headerPart(parser_->get()));
      runsInline_ = runsInline(probe);
      if (*runsInline_) return true;
    }
    if (srv_.full()) return false;
    countsBody_ = true;
    const auto length = parser_->content_length();
    return reserveBody(length ? static_cast<size_t>(*length) : 0);
  }

  // Grows this request's share of the buffered-body bound to n bytes; false when it
  // does not fit (the share stays as it was).
  bool reserveBody(size_t n) {
    if (n <= bodyBytes_) return true;
    if (!srv_.reserveBody(n - bodyBytes_)) return false;
    bodyBytes_ = n;
    return true;
  }

  // Gives back what this request holds of the buffered-body bound (held until its
  // answer is written or the connection ends).
  void releaseAdmission() {
    if (bodyBytes_ > 0) srv_.releaseBody(bodyBytes_);
    bodyBytes_ = 0;
    countsBody_ = false;
  }

  // 503 "server is busy" before the body was read: the answer goes at once, then the
  // connection closes, reading (and dropping) what the client still sends for a moment.
  void refuseBusy() {
    releaseAdmission();
    if (srv_.opts.OnBusy) srv_.opts.OnBusy();
    sendAndClose(503, MIMEJSON, errorEnvelope("service_unavailable", "server is busy"));
  }

  void onRequest() {
    auto msg = parser_->release();
    parser_.reset();
    Request r = headerPart(msg);
    r.body = std::move(msg.body());
    keepAlive_ = msg.keep_alive();

    expire_ = nullptr;
    requestDeadline_ = Clock::time_point::max();
    exchange_.emplace(std::move(r), requestContext());
    handlerDone_ = false;
    peerClosed_ = false;
    peerBroken_ = false;

    if (!exchange_->ValidTarget()) {
      keepAlive_ = false;
      exchange_->Data(400, MIMEPlain, "400 Bad Request");
      return finishRequest();
    }
    if (runsInline_ ? *runsInline_ : runsInline(*exchange_)) {
      invokeHandler();
      return finishRequest();
    }
    if (!srv_.admit()) {
      // Nothing unread: the connection stays for the next request.
      if (srv_.opts.OnBusy) srv_.opts.OnBusy();
      exchange_->JSON(503, errorEnvelope("service_unavailable", "server is busy"));
      return finishRequest();
    }
    try {
      net::spawn(
          socket_.get_executor(), std::allocator_arg, CachedStack{},
          [self = shared_from_this()](net::basic_yield_context<Executor> y) { self->runHandler(y); }, net::detached);
    } catch (const std::exception& e) {
      // No stack for a coroutine (out of memory): the request is answered, not left hanging.
      srv_.release();
      lastResort(e.what());
      return finishRequest();
    }
    watchPeer();
  }

  // A request's context: cancelled when the client goes away or the server shuts down,
  // and ended at the request's deadline. Request contexts have no shared parent: deriving
  // from one would take its lock on every request. Shutdown cancels them one by one
  // through forceClose. The deadline is fired by the connection's own timer (see onTimer).
  ctx::Context requestContext() {
    ctx::Context c = ctx::Context::Background();
    if (const auto t = srv_.opts.RequestTimeout; t.count() > 0 && t < std::chrono::hours(24 * 365)) {
      requestDeadline_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(t);
      auto d = ctx::WithOwnedDeadline(c, requestDeadline_);
      setCancel(std::move(d.Cancel));
      expire_ = std::move(d.Expire);
      return std::move(d.Ctx);
    }
    auto [cc, cancel] = ctx::WithCancel(c);
    setCancel(std::move(cancel));
    return std::move(cc);
  }

  bool runsInline(const Exchange& x) {
    if (!srv_.opts.RunInline) return false;
    try {
      return srv_.opts.RunInline(x);
    } catch (...) {
      return false;  // a coroutine is always a safe place for a request
    }
  }

  // The request is over (answered by the server, or by an inline handler that returned).
  void finishRequest() {
    handlerDone_ = true;
    cancelRequest();
    writeResponse();
  }

  // In the request's coroutine. Between its suspensions the connection's other steps
  // (the watch for the client going away) run on the same thread; they leave the
  // exchange alone until onHandlerDone. That runs after the coroutine has ended, so
  // the next request of the connection never starts on this coroutine's stack.
  void runHandler(net::basic_yield_context<Executor>& y) {
    Coroutine co(y);
    {
      ctx::SuspendScope in(&co);
      invokeHandler();
    }
    srv_.release();
    net::post(socket_.get_executor(), [self = shared_from_this()] { self->onHandlerDone(); });
  }

  void invokeHandler() {
    try {
      srv_.handler(*exchange_);
    } catch (const boost::context::detail::forced_unwind&) {
      throw;  // a coroutine destroyed while suspended unwinds through here
    } catch (const std::exception& e) {
      lastResort(e.what());
    } catch (...) {
      lastResort("unknown exception");
    }
  }

  void lastResort(std::string_view what) {
    srv_.logError(fmt::format("http: panic serving {}: {}", remote_, what));
    exchange_->ResetResponse();
    exchange_->JSON(500, errorEnvelope("internal_error", "internal server error"));
  }

  // Keeps a read pending while the handler runs, to notice a client that goes away.
  void watchPeer() {
    // While the handler runs, the connection's timer watches the request's deadline.
    deadline_ = requestDeadline_;
    if (deadline_ != Clock::time_point::max() && (!timerArmed_ || deadline_ < timerAt_)) armTimer();
    if (buffer_.size() >= kMaxBuffered) return;
    bgPending_ = true;
    socket_.async_read_some(readRoom(buffer_),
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
      error_code ignored;
      socket_.cancel(ignored);  // onPeerRead then writes the answer
      return;
    }
    if (peerBroken_) return close();
    writeResponse();
  }

  // ---- answering ----
  void writeResponse() {
    if (closed_) return;
    Exchange& x = *exchange_;
    if (srv_.closing.load() || peerClosed_) keepAlive_ = false;

    std::string_view body = writeAnswerHead(out_, x, keepAlive_);

    // The body stays in the exchange until the write completes.
    std::array<net::const_buffer, 2> bufs{net::buffer(out_), net::buffer(body.data(), body.size())};
    setDeadline(srv_.opts.WriteTimeout);
    // Most answers fit in the socket's send buffer: tried at once, they are done without
    // an operation for the event loop to finish later. Only what is left waits.
    error_code ec;
    const size_t sent = socket_.write_some(bufs, ec);
    if (ec && ec != net::error::would_block && ec != net::error::try_again) return onWrite(ec);
    if (!ec && sent == out_.size() + body.size()) {
      // A pipelined request already here is served from a fresh turn of the loop, so
      // that a long pipeline does not nest one answer inside the previous one.
      if (buffer_.size() == 0) return onWrite({});
      net::post(socket_.get_executor(), [self = shared_from_this()] { self->onWrite({}); });
      return;
    }
    const size_t done = ec ? 0 : sent;
    if (done < bufs[0].size()) {
      bufs[0] += done;
    } else {
      bufs[1] += done - bufs[0].size();
      bufs[0] = net::const_buffer();
    }
    net::async_write(socket_, bufs, [self = shared_from_this()](error_code ec, size_t) { self->onWrite(ec); });
  }

  void onWrite(error_code ec) {
    exchange_.reset();
    releaseAdmission();  // the body went with the exchange
    setCancel(nullptr);
    if (ec || closed_) return close();
    if (!keepAlive_) return shutdownAndClose();
    first_ = false;
    waitForRequest();
  }

  // An answer made without a request object (400, 413, 431, 503), then a lingering close.
  void sendAndClose(int code, std::string_view contentType, std::string_view body) {
    parser_.reset();
    releaseAdmission();
    writeServerAnswer(out_, code, contentType, body);
    setDeadline(srv_.opts.WriteTimeout);
    net::async_write(socket_, net::buffer(out_), [self = shared_from_this()](error_code ec, size_t) {
      if (ec || self->closed_) return self->close();
      self->lingerClose();
    });
  }

  void shutdownAndClose() {
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    close();
  }

  void lingerClose() {
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    setDeadline(kLingerTime);
    drain();
  }

  void drain() {
    socket_.async_read_some(net::buffer(drainBuf_), [self = shared_from_this()](error_code ec, size_t) {
      if (ec || self->closed_) return self->close();
      self->drain();
    });
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    idle_ = false;
    if (!handlerDone_) cancelRequest();
    // A running handler still has the body; the session gives its share back when it ends.
    if (handlerDone_) releaseAdmission();
    error_code ignored;
    socket_.close(ignored);
    timer_.cancel();
  }

  Server::Impl& srv_;
  Socket socket_;
  Timer timer_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::optional<Exchange> exchange_;
  std::string out_;  // the answer's head (or a whole server-made answer) being written
  // Guards cancel_, which Shutdown calls from its own thread.
  std::mutex cancelMu_;
  ctx::CancelFunc cancel_;
  ctx::CancelFunc expire_;  // ends the running request with its deadline (this thread only)
  Clock::time_point requestDeadline_ = Clock::time_point::max();
  std::string remote_;
  std::array<char, 4096> drainBuf_{};
  // State of the connection's own thread.
  Clock::time_point deadline_ = Clock::time_point::max();  // of the current read or write
  Clock::time_point timerAt_{};                             // when the armed timer wakes
  uint64_t timerGen_ = 0;     // numbers the timer's arming; older waits are stale
  bool timerArmed_ = false;
  bool first_ = true;         // no request answered yet on this connection
  bool idle_ = false;         // waiting for the first byte of a request
  bool continueSent_ = false; // the header was looked at for "Expect: 100-continue"
  bool headerDone_ = false;   // the header block of the current request was checked
  Clock::time_point requestStart_ = Clock::now();  // first byte of the current request (accept for the first)
  bool keepAlive_ = false;
  bool bgPending_ = false;    // the peer-watching read is pending
  // Admission of the current request (see admitBeforeBody).
  std::optional<bool> runsInline_;  // whether it runs inline, when asked on its header
  bool countsBody_ = false;   // its body counts against MaxBufferedBodyBytes
  size_t bodyBytes_ = 0;      // its share of MaxBufferedBodyBytes
  bool handlerDone_ = true;
  bool peerClosed_ = false;   // the client sent end of stream during the handler
  bool peerBroken_ = false;   // the connection failed during the handler
  bool closed_ = false;
};

void startSession(Server::Impl& srv, Socket s) {
  auto session = std::make_shared<Session>(srv, std::move(s));
  srv.addSession(session);
  session->start();
}

void closeIfIdle(Session& s) { s.closeIfIdle(); }

void forceClose(Session& s) { s.forceClose(); }

}  // namespace http::detail
