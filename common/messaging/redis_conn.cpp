#include "common/messaging/redis_conn.hpp"

#include <hiredis/hiredis.h>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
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
  redisReaderFree(reader_);
  ::close(fd_);
}

errors::Result<std::unique_ptr<Conn>> Conn::Dial(const Interrupt& in, const ClientOptions& o, std::shared_ptr<Waker> waker) {
  if (auto why = in.Reason()) return errors::Fail(*why);
  // Refused rather than silently sent in clear (the password included).
  if (o.TLS) return errors::Fail(errors::New("redis: TLS connections are not supported"));
  auto hp = splitHostPort(o.Address);
  if (!hp) return errors::Fail(hp.error());

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int gai = ::getaddrinfo(hp->host.c_str(), hp->port.c_str(), &hints, &res);
  if (gai != 0) {
    return errors::Fail(errors::Errorf("dial tcp {}: lookup {}: {}", o.Address, hp->host, ::gai_strerror(gai)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> resGuard(res, &::freeaddrinfo);

  auto deadline = after(o.DialTimeout);
  std::optional<errors::Error> lastErr;
  int fd = -1;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int s = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (s < 0) {
      lastErr = errors::Errorf("dial tcp {}: socket: {}", o.Address, errnoText(errno));
      continue;
    }
    int rc = ::connect(s, ai->ai_addr, ai->ai_addrlen);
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
    if (written < out.size()) {
      ssize_t k = ::send(fd_, out.data() + written, out.size() - written, MSG_NOSIGNAL);
      if (k > 0) {
        written += static_cast<size_t>(k);
        progress = true;
        if (written == out.size()) readDeadline = after(readTimeout);
      } else if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return fail(errors::Errorf("write tcp {}: {}", address_, errnoText(errno)));
      }
    }
    // Replies are read while writing, too, so that a long pipeline never stalls on a
    // full receive buffer.
    ssize_t k = ::recv(fd_, buf, sizeof buf, 0);
    if (k > 0) {
      if (redisReaderFeed(reader_, buf, static_cast<size_t>(k)) != REDIS_OK) {
        return fail(errors::Errorf("redis: protocol error from {}: {}", address_, reader_->errstr));
      }
      progress = true;
    } else if (k == 0) {
      return fail(errors::Errorf("read tcp {}: connection closed by server", address_));
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return fail(errors::Errorf("read tcp {}: {}", address_, errnoText(errno)));
    }
    if (progress) continue;

    bool writing = written < out.size();
    auto w = waitFd(fd_, *waker_, in, writing ? (POLLOUT | POLLIN) : POLLIN, writing ? writeDeadline : readDeadline,
                    writing ? "write" : "read", address_);
    if (!w) return fail(w.error());
  }
}

bool Conn::IdleCheck() {
  if (broken_) return false;
  char c;
  ssize_t k = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
  // Closed by the server (k == 0), an error, or bytes nobody asked for: not reusable.
  return false;
}

}  // namespace messaging::detail
