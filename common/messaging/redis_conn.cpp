#include "common/messaging/redis_conn.hpp"

#include "common/messaging/tls.hpp"
#include "common/resolve/resolve.hpp"

#include <hiredis/hiredis.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <system_error>

namespace messaging::detail {

namespace {

std::string errnoText(int e) { return std::generic_category().message(e); }

Clock::time_point after(std::optional<std::chrono::nanoseconds> d) {
  if (!d || d->count() < 0) return Clock::time_point::max();
  auto now = Clock::now();
  if (*d > Clock::time_point::max() - now) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(*d);
}

Reply convert(const redisReply* r) {
  switch (r->type) {
    case REDIS_REPLY_STATUS:
      return Reply::Status(std::string(r->str, r->len));
    case REDIS_REPLY_ERROR:
      return Reply::Error(std::string(r->str, r->len));
    case REDIS_REPLY_INTEGER:
      return Reply::Integer(r->integer);
    case REDIS_REPLY_STRING:
      return Reply::String(std::string(r->str, r->len));
    case REDIS_REPLY_ARRAY: {
      std::vector<Reply> elems;
      elems.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) elems.push_back(convert(r->element[i]));
      return Reply::Array(std::move(elems));
    }
    default:
      return Reply::Nil();
  }
}

struct HostPort {
  std::string host;
  std::string port;
};

errors::Result<HostPort> splitHostPort(const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return errors::Fail(errors::Errorf("address {}: missing port in address", addr));
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (port.empty()) return errors::Fail(errors::Errorf("address {}: missing port in address", addr));
  if (host.empty()) host = "localhost";
  return HostPort{host, port};
}

// Waits until fd has one of events. Ends early with the interruption's reason, or with a
// timeout at the deadline (the context's deadline error when that came first).
errors::Result<short> waitFd(int fd, Waker& waker, const Interrupt& in, short events, Clock::time_point deadline,
                             std::string_view op, std::string_view address) {
  auto ctxDeadline = in.ctx.Deadline();
  Clock::time_point effective = deadline;
  if (ctxDeadline && *ctxDeadline < effective) effective = *ctxDeadline;
  for (;;) {
    if (auto why = in.Reason()) return errors::Fail(*why);
    auto now = Clock::now();
    if (now >= effective) {
      if (ctxDeadline && now >= *ctxDeadline) return errors::Fail(ctx::ErrDeadlineExceeded);
      return errors::Fail(errors::Errorf("{} tcp {}: {}", op, address, ErrIOTimeout));
    }
    pollfd fds[2] = {{fd, events, 0}, {waker.fd(), POLLIN, 0}};
    timespec ts{};
    timespec* tsp = nullptr;
    if (effective != Clock::time_point::max()) {
      auto rem = std::chrono::duration_cast<std::chrono::nanoseconds>(effective - now);
      ts.tv_sec = static_cast<time_t>(rem.count() / 1'000'000'000);
      ts.tv_nsec = static_cast<long>(rem.count() % 1'000'000'000);
      tsp = &ts;
    }
    int rc = ::ppoll(fds, 2, tsp, nullptr);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(errors::Errorf("{} tcp {}: poll: {}", op, address, errnoText(errno)));
    }
    // A stale signal from an earlier call only costs one more turn: Reason() decides.
    if (fds[1].revents != 0) waker.Drain();
    if (fds[0].revents != 0) return fds[0].revents;
  }
}

// ---- TLS plumbing ----

int bioFd(BIO* b) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))); }

// OpenSSL's own socket BIO writes with write(), which raises SIGPIPE on a connection the
// server has closed; this one sends with MSG_NOSIGNAL, as the plain path does.
int bioWrite(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  ssize_t k = ::send(bioFd(b), data, static_cast<size_t>(len), MSG_NOSIGNAL);
  if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
  return static_cast<int>(k);
}

int bioRead(BIO* b, char* data, int len) {
  BIO_clear_retry_flags(b);
  ssize_t k = ::recv(bioFd(b), data, static_cast<size_t>(len), 0);
  if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
  return static_cast<int>(k);
}

long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

const BIO_METHOD* socketBIO() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "redis socket");
    if (m != nullptr) {
      BIO_meth_set_write(m, bioWrite);
      BIO_meth_set_read(m, bioRead);
      BIO_meth_set_ctrl(m, bioCtrl);
    }
    return m;
  }();
  return method;
}

bool isIPAddress(const std::string& host) {
  unsigned char addr[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), addr) == 1 || ::inet_pton(AF_INET6, host.c_str(), addr) == 1;
}

// Failures about certificates: ours turned down by the server, or the server's by us.
// Another attempt with the same files meets the same answer.
bool certificateFailure(int reason) {
  switch (reason) {
    case SSL_R_CERTIFICATE_VERIFY_FAILED:
    case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
    case SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
    case SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE:
    case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
    case SSL_R_TLSV1_ALERT_ACCESS_DENIED:
    case SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED:
      return true;
    default:
      return false;
  }
}

}  // namespace

// ---- Waker ----

errors::Result<std::shared_ptr<Waker>> Waker::Make() {
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return errors::Fail(errors::Errorf("redis: eventfd: {}", errnoText(errno)));
  return std::make_shared<Waker>(fd);
}

Waker::~Waker() { ::close(fd_); }

void Waker::Signal() {
  uint64_t one = 1;
  // EAGAIN means the counter is saturated: already signalled.
  [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
}

void Waker::Drain() {
  uint64_t v;
  [[maybe_unused]] auto n = ::read(fd_, &v, sizeof v);
}

std::optional<errors::Error> Interrupt::Reason() const {
  if (auto e = ctx.Err()) return e;
  if (closed.load(std::memory_order_acquire)) return ErrClientClosed;
  return std::nullopt;
}

// ---- command formatting ----

void AppendCommand(std::string& buf, size_t argc, const char** argv, const size_t* lens) {
  char* cmd = nullptr;
  int len = redisFormatCommandArgv(&cmd, static_cast<int>(argc), argv, lens);
  if (len < 0 || cmd == nullptr) throw std::bad_alloc();
  buf.append(cmd, static_cast<size_t>(len));
  // The command may hold a password (AUTH): clear it before it goes back to the heap.
  explicit_bzero(cmd, static_cast<size_t>(len));
  redisFreeCommand(cmd);
}

void AppendCommand(std::string& buf, const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  argv.reserve(args.size());
  lens.reserve(args.size());
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  AppendCommand(buf, args.size(), argv.data(), lens.data());
}

// ---- Conn ----

Conn::Conn(int fd, std::string address, std::shared_ptr<Waker> waker)
    : lastUsed(Clock::now()), fd_(fd), address_(std::move(address)), waker_(std::move(waker)), reader_(redisReaderCreate()) {
  if (reader_ == nullptr) throw std::bad_alloc();
}

Conn::~Conn() {
  if (ssl_ != nullptr) {
    // A close_notify, best effort: never waited for, and never after a failure (OpenSSL
    // forbids it then).
    if (!broken_ && SSL_is_init_finished(ssl_)) (void)SSL_shutdown(ssl_);
    ERR_clear_error();
    SSL_free(ssl_);
  }
  redisReaderFree(reader_);
  ::close(fd_);
}

errors::Result<std::unique_ptr<Conn>> Conn::Dial(const Interrupt& in, const ClientOptions& o, std::shared_ptr<Waker> waker) {
  if (auto why = in.Reason()) return errors::Fail(*why);
  auto hp = splitHostPort(o.Address);
  if (!hp) return errors::Fail(hp.error());

  auto deadline = after(o.DialTimeout);
  // The name is looked up off this thread (the caller may be an I/O thread), within the
  // dial's time.
  std::optional<ctx::Clock::time_point> lookupUntil;
  if (deadline != Clock::time_point::max()) lookupUntil = deadline;
  auto found = resolve::Lookup(in.ctx, hp->host, hp->port, lookupUntil);
  if (auto why = in.Reason()) return errors::Fail(*why);
  if (!found) return errors::Fail(errors::Errorf("dial tcp {}: {}", o.Address, found.error()));

  std::optional<errors::Error> lastErr;
  int fd = -1;
  for (const auto& ep : *found) {
    int s = ::socket(ep.Addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) {
      lastErr = errors::Errorf("dial tcp {}: socket: {}", o.Address, errnoText(errno));
      continue;
    }
    int rc = ::connect(s, reinterpret_cast<const sockaddr*>(&ep.Addr), ep.Len);
    if (rc < 0 && errno == EINPROGRESS) {
      auto w = waitFd(s, *waker, in, POLLOUT, deadline, "dial", o.Address);
      if (!w) {
        ::close(s);
        // A timeout or an interruption ends the dial; a refusal moves on to the next address.
        return errors::Fail(w.error());
      }
      int soerr = 0;
      socklen_t len = sizeof soerr;
      if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &soerr, &len) < 0) soerr = errno;
      rc = soerr == 0 ? 0 : -1;
      errno = soerr;
    }
    if (rc < 0) {
      lastErr = errors::Errorf("dial tcp {}: connect: {}", o.Address, errnoText(errno));
      ::close(s);
      continue;
    }
    fd = s;
    break;
  }
  if (fd < 0) return errors::Fail(lastErr.value_or(errors::Errorf("dial tcp {}: no address", o.Address)));

  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  std::unique_ptr<Conn> conn(new Conn(fd, o.Address, std::move(waker)));
  // The password goes out only once the session is up.
  if (o.TLS) {
    if (auto st = conn->handshake(in, *o.TLS, hp->host, deadline); !st) return errors::Fail(st.error());
  }

  std::string init;
  size_t n = 0;
  if (!o.Password.empty()) {
    AppendCommand(init, {std::string("AUTH"), o.Password});
    ++n;
  }
  if (o.Database != 0) {
    AppendCommand(init, {std::string("SELECT"), std::to_string(o.Database)});
    ++n;
  }
  if (n > 0) {
    auto replies = conn->RoundTrip(in, init, n, o.WriteTimeout, o.ReadTimeout);
    explicit_bzero(init.data(), init.size());
    if (!replies) return errors::Fail(replies.error());
    for (auto& r : *replies) {
      if (!r.IsError()) continue;
      // A server that echoes its arguments (AUTH renamed away: "unknown command ... with
      // args beginning with: ...") must not carry the password into an error text.
      if (!o.Password.empty()) {
        for (auto pos = r.str.find(o.Password); pos != std::string::npos; pos = r.str.find(o.Password, pos)) {
          r.str.replace(pos, o.Password.size(), "[redacted]");
          pos += 10;
        }
      }
      return errors::Fail(MakeServerError(std::move(r.str)));
    }
  }
  return conn;
}

errors::Status Conn::handshake(const Interrupt& in, const TLSContext& tls, const std::string& host,
                               Clock::time_point deadline) {
  auto fail = [this](errors::Error e) -> errors::Status {
    broken_ = true;
    return errors::Fail(std::move(e));
  };
  ERR_clear_error();
  ssl_ = SSL_new(tls.native());
  BIO* bio = ssl_ != nullptr ? BIO_new(socketBIO()) : nullptr;
  if (bio == nullptr) {
    ERR_clear_error();
    return fail(errors::Errorf("dial tcp {}: tls: cannot create a session", address_));
  }
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd_)));
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl_, bio, bio);
  // A write may end after any whole record, so that a long pipeline goes out as the socket
  // takes it, and is continued from the new position.
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Replies delimit themselves: an end of stream without close_notify is an ordinary close.
  SSL_set_options(ssl_, SSL_OP_IGNORE_UNEXPECTED_EOF);
  const bool address = isIPAddress(host);
  // Server Name Indication names hosts only, never addresses.
  bool ok = address || SSL_set_tlsext_host_name(ssl_, host.c_str()) == 1;
  if (ok && tls.verifyPeer()) {
    if (address) {
      ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str()) == 1;
    } else {
      SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      ok = SSL_set1_host(ssl_, host.c_str()) == 1;
    }
  }
  if (!ok) {
    ERR_clear_error();
    return fail(errors::Errorf("dial tcp {}: tls: cannot use {} as the server name", address_, host));
  }
  SSL_set_connect_state(ssl_);
  for (;;) {
    ERR_clear_error();
    errno = 0;
    int rc = SSL_do_handshake(ssl_);
    if (rc == 1) return {};
    int code = SSL_get_error(ssl_, rc);
    short want = code == SSL_ERROR_WANT_READ ? POLLIN : code == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (want == 0) return fail(tlsError("dial", code));
    auto w = waitFd(fd_, *waker_, in, want, deadline, "dial", address_);
    if (!w) return fail(w.error());
  }
}

errors::Error Conn::tlsError(std::string_view op, int code) {
  const int savedErrno = errno;
  unsigned long last = 0;
  for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) last = e;
  const std::string_view stage = op == "dial" ? "tls handshake" : "tls";
  if (code == SSL_ERROR_ZERO_RETURN || (code == SSL_ERROR_SYSCALL && last == 0 && savedErrno == 0)) {
    return errors::Errorf("{} tcp {}: {}: connection closed by server", op, address_, stage);
  }
  if (code == SSL_ERROR_SYSCALL && last == 0) {
    return errors::Errorf("{} tcp {}: {}", op, address_, errnoText(savedErrno));
  }
  const int reason = last != 0 && ERR_GET_LIB(last) == ERR_LIB_SSL ? ERR_GET_REASON(last) : 0;
  if (reason == SSL_R_CERTIFICATE_VERIFY_FAILED) {
    return MarkCertificateError(errors::Errorf("{} tcp {}: {}: certificate verify failed ({})", op, address_, stage,
                                               X509_verify_cert_error_string(SSL_get_verify_result(ssl_))));
  }
  const char* why = last != 0 ? ERR_reason_error_string(last) : nullptr;
  auto err = why != nullptr ? errors::Errorf("{} tcp {}: {}: {}", op, address_, stage, why)
                            : errors::Errorf("{} tcp {}: {}: protocol error", op, address_, stage);
  return certificateFailure(reason) ? MarkCertificateError(err) : err;
}

errors::Result<size_t> Conn::send(const char* p, size_t n, short& want) {
  if (ssl_ == nullptr) {
    ssize_t k = ::send(fd_, p, n, MSG_NOSIGNAL);
    if (k >= 0) return static_cast<size_t>(k);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    return errors::Fail(errors::Errorf("write tcp {}: {}", address_, errnoText(errno)));
  }
  ERR_clear_error();
  errno = 0;
  size_t done = 0;
  int rc = SSL_write_ex(ssl_, p, n, &done);
  if (rc == 1) return done;
  int code = SSL_get_error(ssl_, rc);
  if (code == SSL_ERROR_WANT_WRITE || code == SSL_ERROR_WANT_READ) {
    want = code == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
    return 0;
  }
  auto err = tlsError("write", code);
  if (code == SSL_ERROR_SYSCALL) {
    // A server that turns our certificate down sends its reason (an alert) and closes at
    // once, so the first write after the handshake can meet the reset before that alert is
    // read. The alert, still in the receive queue, is the better error.
    char c;
    size_t got = 0;
    ERR_clear_error();
    int r = SSL_read_ex(ssl_, &c, 1, &got);
    if (r != 1 && SSL_get_error(ssl_, r) == SSL_ERROR_SSL) return errors::Fail(tlsError("read", SSL_ERROR_SSL));
    ERR_clear_error();
  }
  return errors::Fail(err);
}

errors::Result<size_t> Conn::recv(char* p, size_t n, short& want) {
  if (ssl_ == nullptr) {
    ssize_t k = ::recv(fd_, p, n, 0);
    if (k > 0) return static_cast<size_t>(k);
    if (k == 0) return errors::Fail(errors::Errorf("read tcp {}: connection closed by server", address_));
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    return errors::Fail(errors::Errorf("read tcp {}: {}", address_, errnoText(errno)));
  }
  // Whatever OpenSSL has already decrypted comes out here before the socket is read, so a
  // wait only follows a WANT_READ: bytes in its buffer never sit unseen behind a poll().
  ERR_clear_error();
  errno = 0;
  size_t got = 0;
  int rc = SSL_read_ex(ssl_, p, n, &got);
  if (rc == 1) return got;
  int code = SSL_get_error(ssl_, rc);
  if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
    want = code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
    return 0;
  }
  return errors::Fail(tlsError("read", code));
}

errors::Result<std::vector<Reply>> Conn::RoundTrip(const Interrupt& in, std::string_view out, size_t n,
                                                   std::chrono::nanoseconds writeTimeout,
                                                   std::optional<std::chrono::nanoseconds> readTimeout) {
  auto fail = [this](errors::Error e) -> errors::Result<std::vector<Reply>> {
    broken_ = true;
    return errors::Fail(std::move(e));
  };
  if (broken_) return errors::Fail(errors::Errorf("redis: connection to {} is broken", address_));

  std::vector<Reply> replies;
  replies.reserve(n);
  size_t written = 0;
  auto writeDeadline = after(writeTimeout);
  auto readDeadline = out.empty() ? after(readTimeout) : Clock::time_point::max();
  char buf[16384];
  for (;;) {
    while (replies.size() < n) {
      void* raw = nullptr;
      if (redisReaderGetReply(reader_, &raw) != REDIS_OK) {
        return fail(errors::Errorf("redis: protocol error from {}: {}", address_, reader_->errstr));
      }
      if (raw == nullptr) break;
      replies.push_back(convert(static_cast<redisReply*>(raw)));
      freeReplyObject(raw);
    }
    if (replies.size() == n && written == out.size()) {
      lastUsed = Clock::now();
      return replies;
    }

    bool progress = false;
    // What each side waits for when it cannot go on; TLS may turn a write into a wait for
    // input and the other way round.
    short wantWrite = POLLOUT, wantRead = POLLIN;
    if (written < out.size()) {
      auto k = send(out.data() + written, out.size() - written, wantWrite);
      if (!k) return fail(k.error());
      if (*k > 0) {
        written += *k;
        progress = true;
        if (written == out.size()) readDeadline = after(readTimeout);
      }
    }
    // Replies are read while writing, too, so that a long pipeline never stalls on a
    // full receive buffer.
    auto k = recv(buf, sizeof buf, wantRead);
    if (!k) return fail(k.error());
    if (*k > 0) {
      if (redisReaderFeed(reader_, buf, *k) != REDIS_OK) {
        return fail(errors::Errorf("redis: protocol error from {}: {}", address_, reader_->errstr));
      }
      progress = true;
    }
    if (progress) continue;

    bool writing = written < out.size();
    auto w = waitFd(fd_, *waker_, in, writing ? (wantWrite | wantRead) : wantRead,
                    writing ? writeDeadline : readDeadline, writing ? "write" : "read", address_);
    if (!w) return fail(w.error());
  }
}

bool Conn::IdleCheck() {
  if (broken_) return false;
  // Bytes OpenSSL has already decrypted never show on the socket: a reply nobody asked for.
  if (ssl_ != nullptr && SSL_pending(ssl_) > 0) return false;
  char c;
  ssize_t k = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
  // Closed by the server (k == 0), an error, or bytes nobody asked for: not reusable.
  if (ssl_ == nullptr || k <= 0) return false;
  // Over TLS the bytes may be a record that carries no data (a session ticket): read it.
  ERR_clear_error();
  size_t got = 0;
  int rc = SSL_read_ex(ssl_, &c, 1, &got);
  int code = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
  ERR_clear_error();
  if (code == SSL_ERROR_WANT_READ) return true;
  // Data (SSL_ERROR_NONE) or the server's close_notify leave the session sound; anything
  // else is a failure, after which no close_notify may be sent.
  if (code != SSL_ERROR_NONE && code != SSL_ERROR_ZERO_RETURN) broken_ = true;
  return false;
}

}  // namespace messaging::detail
