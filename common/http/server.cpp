// The only translation unit that includes Beast and Asio.
//
// Shape: one io_context per I/O thread; each connection (a Session) lives on one of
// them, taken in turn, so its steps never run concurrently:
//   waitForRequest -> parse (reading as needed) [-> 100 Continue] -> onRequest
//   -> handler in a coroutine on the same thread, with a background read watching for
//      the client going away -> onHandlerDone -> writeResponse -> onWrite
//   -> waitForRequest | close
//   (an inline request: onRequest -> handler right there -> writeResponse)
// Every read and write is bounded by the connection's deadline (see setDeadline).
//
// Coroutines are stackful (Boost.Context through Asio's spawn): handler, service and
// query code keep their shape, and a wait deep inside the database or HTTP client layer
// suspends the whole stack through ctx::Suspender. Stacks come from a small per-thread
// cache, so a request costs no mmap and touches pages that are already resident.
#include "common/http/server.hpp"

#include "common/ctx/suspend.hpp"
#include "common/json/json.hpp"

#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/detail/reactive_socket_recv_op.hpp>
#include <boost/asio/posix/basic_stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/version.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <ctime>
#include <sys/mman.h>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

// Reads that tell the reactor when they emptied the socket. Asio's reactor retries a read
// at once unless the last one reported the socket exhausted, and its own reads report
// that only at end of stream; so after each answer the next request's read was tried
// before the client could have sent it, and failed (one wasted system call per
// keep-alive request, the most frequent call of all after send and receive). A read
// that fills less than its buffer drained the socket: the next read waits for the
// readiness event the arrival of more bytes brings (the descriptor is edge-triggered).
// The operation below is Asio's own for one buffer with that one difference; it is
// written against this Asio release's reactor and used only with it.
#if BOOST_VERSION == 108100 && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#define REGISTRY_DRAINING_READS 1
namespace http::detail {
struct DrainingBuffer : boost::asio::mutable_buffer {
  explicit DrainingBuffer(boost::asio::mutable_buffer b) : boost::asio::mutable_buffer(b) {}
};
}  // namespace http::detail

namespace boost::asio::detail {
template <>
class reactive_socket_recv_op_base<http::detail::DrainingBuffer> : public reactor_op {
 public:
  reactive_socket_recv_op_base(const boost::system::error_code& success_ec, socket_type socket,
                               socket_ops::state_type state, const http::detail::DrainingBuffer& buffer,
                               socket_base::message_flags flags, func_type complete_func)
      : reactor_op(success_ec, &reactive_socket_recv_op_base::do_perform, complete_func),
        socket_(socket),
        state_(state),
        buffer_(buffer),
        flags_(flags) {}

  static status do_perform(reactor_op* base) {
    auto* o = static_cast<reactive_socket_recv_op_base*>(base);
    const bool stream = (o->state_ & socket_ops::stream_oriented) != 0;
    if (!socket_ops::non_blocking_recv1(o->socket_, o->buffer_.data(), o->buffer_.size(), o->flags_, stream, o->ec_,
                                        o->bytes_transferred_)) {
      return not_done;
    }
    if (stream && o->bytes_transferred_ < o->buffer_.size()) return done_and_exhausted;
    return done;
  }

 private:
  socket_type socket_;
  socket_ops::state_type state_;
  http::detail::DrainingBuffer buffer_;
  socket_base::message_flags flags_;
};
}  // namespace boost::asio::detail
#endif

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

// RFC 7231 IMF-fixdate, independent of the C locale. Made once a second per thread:
// formatting it (and gmtime's lock) cost more than the rest of a /health answer's head.
std::string_view httpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t made = -1;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != made) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    text = fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                       tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    made = now;
  }
  return text;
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

// Appends a header value. Line breaks would let it forge further headers: they become
// blanks; NULs are dropped; blanks and tabs at either end are trimmed.
void appendHeaderValue(std::string& out, std::string_view v) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0'; };
  size_t b = 0, e = v.size();
  while (b < e && blank(v[b])) ++b;
  while (e > b && blank(v[e - 1])) --e;
  size_t clean = b;
  while (clean < e && v[clean] != '\r' && v[clean] != '\n' && v[clean] != '\0') ++clean;
  out.append(v.data() + b, clean - b);
  for (size_t i = clean; i < e; ++i) {
    char c = v[i];
    if (c == '\r' || c == '\n') out += ' ';
    else if (c != '\0') out += c;
  }
}

// Writes an answer's head into out (cleared first): the status line, then one
// "Name: value" line per field() call in call order, then end() closes the block.
class ResponseHead {
 public:
  ResponseHead(std::string& out, bool http10, int code) : out_(out) {
    out_.clear();
    out_ += http10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    number(code);
    out_ += ' ';
    if (auto reason = StatusText(code); !reason.empty()) {
      out_ += reason;
    } else {
      out_ += "status code ";
      number(code);
    }
    out_ += "\r\n";
  }
  void field(std::string_view name, std::string_view value) {
    out_ += name;
    out_ += ": ";
    appendHeaderValue(out_, value);
    out_ += "\r\n";
  }
  void contentLength(size_t n) {
    out_ += "Content-Length: ";
    number(n);
    out_ += "\r\n";
  }
  // Connection: HTTP/1.1 is persistent unless it says close; HTTP/1.0 only when it says keep-alive.
  void connection(bool http10, bool keepAlive) {
    if (http10 && keepAlive) out_ += "Connection: keep-alive\r\n";
    if (!http10 && !keepAlive) out_ += "Connection: close\r\n";
  }
  void end() { out_ += "\r\n"; }

 private:
  template <typename T>
  void number(T n) {
    char digits[24];
    auto r = std::to_chars(digits, digits + sizeof digits, n);
    out_.append(digits, r.ptr);
  }

  std::string& out_;
};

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

using Executor = net::io_context::executor_type;
using Socket = net::basic_stream_socket<tcp, Executor>;
using Acceptor = net::basic_socket_acceptor<tcp, Executor>;
using Timer = net::basic_waitable_timer<std::chrono::steady_clock, net::wait_traits<std::chrono::steady_clock>, Executor>;
using Descriptor = net::posix::basic_stream_descriptor<Executor>;

// Room for the next bytes of a connection, as the reads take it.
#ifdef REGISTRY_DRAINING_READS
detail::DrainingBuffer readRoom(beast::flat_buffer& b) { return detail::DrainingBuffer(b.prepare(kReadChunk)); }
#else
net::mutable_buffer readRoom(beast::flat_buffer& b) { return b.prepare(kReadChunk); }
#endif

// Coroutine stacks: mmap'd with a guard page below (an overflow faults instead of
// corrupting the heap), and kept for reuse by the thread that freed them. A request's
// stack holds the handler, the service, libpq and OpenSSL frames; sanitizers need
// several times more.
#if defined(BOOST_USE_ASAN) || defined(BOOST_USE_TSAN)
constexpr size_t kStackSize = 1 << 20;
#else
constexpr size_t kStackSize = 256 << 10;
#endif
constexpr size_t kCachedStacks = 64;  // per I/O thread: enough for the usual concurrency

class StackCache {
 public:
  ~StackCache() {
    for (void* p : free_) munmap(p, kStackSize);
  }
  void* take() {
    if (!free_.empty()) {
      void* p = free_.back();
      free_.pop_back();
      return p;
    }
    void* p = mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    (void)mprotect(p, 4096, PROT_NONE);
    return p;
  }
  void give(void* p) {
    if (free_.size() < kCachedStacks) {
      free_.push_back(p);
    } else {
      munmap(p, kStackSize);
    }
  }
  static StackCache& local() {
    thread_local StackCache cache;
    return cache;
  }

 private:
  std::vector<void*> free_;
};

// The stack allocator that spawn takes; every coroutine starts and ends on one thread.
struct CachedStack {
  boost::context::stack_context allocate() {
    boost::context::stack_context sc;
    void* p = StackCache::local().take();
    sc.size = kStackSize;
    sc.sp = static_cast<char*>(p) + kStackSize;
    return sc;
  }
  void deallocate(boost::context::stack_context& sc) {
    StackCache::local().give(static_cast<char*>(sc.sp) - sc.size);
  }
};

// A running request's coroutine as the code it runs sees it (ctx::Suspender).
// Every suspension is a wait on the I/O thread's event loop; resume functions post to
// that loop, so they are safe from any thread and after the wait has ended.
class Coroutine final : public ctx::Suspender {
 public:
  explicit Coroutine(net::basic_yield_context<Executor>& y) : yield_(y), ex_(y.get_executor()) {}

  void Suspend(const ctx::Context& c, std::optional<ctx::Clock::time_point> until,
               const std::function<void(Resume)>& arm) override {
    auto timer = std::make_shared<Timer>(ex_);
    timer->expires_at(until ? *until : ctx::Clock::time_point::max());
    Resume resume = wakeTimer(timer);
    ctx::Registration reg = c.OnDone(resume);
    if (arm) arm(resume);
    error_code ec;
    ctx::SuspendScope away(nullptr);
    timer->async_wait(yield_[ec]);
  }

  bool WaitFd(const ctx::Context& c, int fd, bool read, bool write,
              std::optional<ctx::Clock::time_point> until) override {
    struct FdWait {
      explicit FdWait(Executor ex) : d(ex) {}
      Descriptor d;
      bool ready = false;
    };
    auto w = std::make_shared<FdWait>(ex_);
    error_code ec;
    w->d.assign(fd, ec);
    if (ec) return true;  // the owner's next call on fd reports what is wrong with it
    Suspend(c, until, [&](Resume resume) {
      auto done = [w, resume](error_code e) {
        if (!e) w->ready = true;
        resume();
      };
      if (read) w->d.async_wait(Descriptor::wait_read, done);
      if (write) w->d.async_wait(Descriptor::wait_write, done);
    });
    (void)w->d.release();  // stops what is still pending; fd stays open for its owner
    return w->ready;
  }

  void Spawn(std::function<void()> fn) override {
    net::spawn(
        ex_, std::allocator_arg, CachedStack{},
        [fn = std::move(fn)](net::basic_yield_context<Executor> y) {
          Coroutine co(y);
          ctx::SuspendScope in(&co);
          fn();
        },
        net::detached);
  }

 private:
  Resume wakeTimer(const std::shared_ptr<Timer>& timer) {
    return [weak = std::weak_ptr<Timer>(timer), ex = ex_] {
      net::post(ex, [weak] {
        if (auto t = weak.lock()) t->cancel();
      });
    };
  }

  net::basic_yield_context<Executor>& yield_;
  Executor ex_;
};

}  // namespace

class Session;

class Server::Impl {
 public:
  Impl(ServerOptions o, Handler h) : opts(std::move(o)), handler(std::move(h)) {
    if (opts.MaxHeaderBytes == 0) opts.MaxHeaderBytes = 1 << 20;
    if (opts.MaxInFlight <= 0) opts.MaxInFlight = 1024;
    if (opts.IOThreads <= 0) opts.IOThreads = static_cast<int>(std::thread::hardware_concurrency());
    if (opts.IOThreads <= 0) opts.IOThreads = 1;
    capacity_ = opts.MaxInFlight;
    // One context per I/O thread, each run by that thread alone: a connection lives on
    // one of them, so its handlers never run concurrently and need no strand.
    for (int i = 0; i < opts.IOThreads; ++i) iocs_.push_back(std::make_unique<net::io_context>(1));
    acceptor_.emplace(iocs_[0]->get_executor());
    retry_.emplace(iocs_[0]->get_executor());
    if (opts.StallThreshold.count() > 0) stall_ = std::make_unique<StallWatchdog>(opts.StallThreshold, opts.OnStall);
  }

  ~Impl() = default;

  errors::Status listen();
  errors::Error serve();
  errors::Status shutdown(const ctx::Context& c);

  // Session bookkeeping (any thread).
  void addSession(const std::shared_ptr<Session>& s);
  void removeSession(Session* s);
  size_t openSessions() {
    std::lock_guard l(sessionsMu_);
    return sessions_.size();
  }

  // Admission: false when MaxInFlight requests are already in progress.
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

  ServerOptions opts;
  Handler handler;
  std::atomic<bool> closing{false};
  std::atomic<int> port{0};

 private:
  void doAccept();
  void onAccept(error_code ec, Socket s);
  void closeAcceptor();
  void runLoop(net::io_context& ioc);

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

  std::vector<std::unique_ptr<net::io_context>> iocs_;
  std::vector<net::executor_work_guard<Executor>> work_;
  // The acceptor, its back-off timer and nextIoc_ belong to the first context's thread.
  std::optional<Acceptor> acceptor_;
  std::optional<Timer> retry_;
  std::chrono::milliseconds retryDelay_{0};
  size_t nextIoc_ = 0;  // new connections go to the contexts in turn
  uint64_t refusedConnections_ = 0;  // past MaxConnections, since the last report
  std::chrono::steady_clock::time_point lastRefusalLog_{};
  // Watches the I/O threads' loops when StallThreshold is set; stopped once they drain.
  std::unique_ptr<StallWatchdog> stall_;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server::Impl& srv, Socket s) : srv_(srv), socket_(std::move(s)), timer_(socket_.get_executor()) {
    error_code ec;
    auto ep = socket_.remote_endpoint(ec);
    if (!ec) remote_ = formatEndpoint(ep);
  }

  ~Session() { srv_.removeSession(this); }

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
      if (ec == bhttp::error::need_more || (!ec && used == 0 && !parser_->is_done())) return readMore();
      if (ec) return onParseError(ec);
      if (parser_->is_header_done() && !headerDone_) {
        headerDone_ = true;
        if (!soundFraming(parser_->get())) return sendAndClose(400, MIMEPlain, "400 Bad Request");
        // Header in: the body has what is left of ReadTimeout from the request's start.
        restoreReadDeadline();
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
      return sendAndClose(413, MIMEJSON, envelope("validation_error", "request body too large"));
    }
    if (ec == bhttp::error::header_limit) {
      return sendAndClose(431, MIMEPlain, "431 Request Header Fields Too Large");
    }
    sendAndClose(400, MIMEPlain, "400 Bad Request");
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
    if (runsInline()) {
      invokeHandler();
      return finishRequest();
    }
    if (!srv_.admit()) {
      if (srv_.opts.OnBusy) srv_.opts.OnBusy();
      exchange_->JSON(503, envelope("service_unavailable", "server is busy"));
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

  bool runsInline() {
    if (!srv_.opts.RunInline) return false;
    try {
      return srv_.opts.RunInline(*exchange_);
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
    exchange_->JSON(500, envelope("internal_error", "internal server error"));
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

    int code = x.ResponseStatus();
    if (code < 100 || code > 999) code = 500;
    const bool http10 = x.Version() == 10;
    ResponseHead head(out_, http10, code);
    bool hasDate = false;
    for (const auto& h : x.ResponseHeaders()) {
      if (!validHeaderName(h.name)) continue;
      if (HeaderNameEquals(h.name, "Content-Length") || HeaderNameEquals(h.name, "Transfer-Encoding")) continue;
      if (HeaderNameEquals(h.name, "Connection")) {
        if (beast::iequals(h.value, "close")) keepAlive_ = false;
        continue;
      }
      if (HeaderNameEquals(h.name, "Date")) hasDate = true;
      head.field(h.name, h.value);
    }
    if (!hasDate) head.field("Date", httpDate());
    // A HEAD answer announces the length but carries no body.
    std::string_view body;
    if (BodyAllowed(code)) {
      head.contentLength(x.ResponseBody().size());
      if (x.Method() != "HEAD") body = x.ResponseBody();
    }
    head.connection(http10, keepAlive_);
    head.end();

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
    setCancel(nullptr);
    if (ec || closed_) return close();
    if (!keepAlive_) return shutdownAndClose();
    first_ = false;
    waitForRequest();
  }

  // An answer made without a request object (413, 431, 400), then a lingering close.
  void sendAndClose(int code, std::string_view contentType, std::string_view body) {
    parser_.reset();
    ResponseHead head(out_, /*http10=*/false, code);
    head.field("Content-Type", contentType);
    head.field("Date", httpDate());
    head.contentLength(body.size());
    head.connection(/*http10=*/false, /*keepAlive=*/false);
    head.end();
    out_ += body;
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
  bool handlerDone_ = true;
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
  auto session = std::make_shared<Session>(*this, std::move(s));
  addSession(session);
  session->start();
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
