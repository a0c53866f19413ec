/*
 * Serves canned HTTP/1.1 replies on a loopback port, one request per connection. Start binds the
 * socket, builds the Server and starts a thread running acceptLoop; acceptLoop polls the listening
 * socket and a wake pipe, and gives each accepted connection its own thread running serve. serve
 * reads and parses the request head, drains any body, calls the handler with the stop context,
 * writes the reply and marks its Conn done so acceptLoop can reap it. Stop cancels the context,
 * wakes and joins the acceptor, then shuts down and joins every connection. mu_ guards conns_ and
 * stopped_, which all three threads touch.
 */
#include "common/httpclient/testserver.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>

namespace httpclient::testing {

namespace {

// Reads stop once the head passes kMaxHead or the drained body passes kMaxBody; each read waits at
// most kReadTimeoutMs; acceptLoop refuses connections beyond kMaxConnections live ones.
constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kMaxBody = 1 << 20;
constexpr int kReadTimeoutMs = 10000;
constexpr std::size_t kMaxConnections = 128;

// Unknown codes get the generic phrase, so 418 yields the status line "HTTP/1.1 418 Status".
std::string_view reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// Reads errno, so it must run before any other call that could overwrite it; Start builds the
// error before closing the socket for this reason.
errors::Error sysError(std::string_view what) { return errors::New(std::string(what) + ": " + std::strerror(errno)); }

// Reads once with a time-out; 0 on end of stream or time-out, -1 on error.
ssize_t readSome(int fd, char* buf, std::size_t n) {
  pollfd p{fd, POLLIN, 0};
  // A time-out returns 0, the same as end of stream, so callers treat a silent peer like one that
  // closed.
  int r = ::poll(&p, 1, kReadTimeoutMs);
  if (r <= 0) return r;
  return ::recv(fd, buf, n, 0);
}

// Loops over partial sends. MSG_NOSIGNAL turns a closed peer into an error return instead of
// SIGPIPE, and the counter only grows by bytes the kernel took, so a reply cut short counts
// partially.
bool sendAll(int fd, std::string_view data, std::atomic<uint64_t>* counter) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (counter) counter->fetch_add(static_cast<uint64_t>(n));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

errors::Result<std::unique_ptr<Server>> Server::Start(Handler handler, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errors::Fail(sysError("socket"));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    auto err = sysError("listen on 127.0.0.1:" + std::to_string(port));
    ::close(fd);
    return errors::Fail(err);
  }
  // With port 0 the kernel chooses the port; reading the address back gives the real one for Port
  // and URL.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::unique_ptr<Server> s(new Server(std::move(handler), fd, ntohs(addr.sin_port)));
  // On failure the returned pointer is destroyed, and its destructor runs Stop, which closes the
  // listening socket.
  if (::pipe2(s->wakeFds_, O_CLOEXEC) != 0) return errors::Fail(sysError("pipe"));
  // The raw pointer stays valid because the destructor joins this thread through Stop before any
  // member is destroyed.
  s->acceptor_ = std::thread([p = s.get()] { p->acceptLoop(); });
  return s;
}

Server::Server(Handler h, int fd, uint16_t port)
    : handler_(std::move(h)), listenFd_(fd), port_(port), stopCtx_(ctx::Context::Background()) {
  // The cancellable child becomes the context handlers receive; stop_ ends it in Stop.
  auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
  stopCtx_ = c;
  stop_ = cancel;
}

Server::~Server() { Stop(); }

std::string Server::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

// stopped_ is set under mu_ so a second call returns at once and acceptLoop, which checks it under
// the same lock, adds no connection afterwards.
void Server::Stop() {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  // Cancelling first lets handlers waiting on the context return; otherwise the joins below could
  // wait forever.
  stop_();
  // The byte wakes the poll in acceptLoop, which returns on any wake-pipe event.
  if (wakeFds_[1] >= 0) {
    char b = 1;
    (void)!::write(wakeFds_[1], &b, 1);
  }
  if (acceptor_.joinable()) acceptor_.join();
  // shutdown wakes threads blocked in recv or send. The list is moved out so the joins run without
  // mu_, which serve's markDone must take before its thread can end.
  std::list<Conn> conns;
  {
    std::lock_guard lk(mu_);
    for (auto& c : conns_) ::shutdown(c.fd, SHUT_RDWR);
    conns.swap(conns_);
  }
  for (auto& c : conns) {
    if (c.th.joinable()) c.th.join();
    ::close(c.fd);
  }
  ::close(listenFd_);
  for (int& f : wakeFds_) {
    if (f >= 0) ::close(f);
    f = -1;
  }
}

void Server::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before accepting, so a pending connection is not taken once Stop has signalled.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int cfd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (cfd < 0) continue;

    // Joining under mu_ cannot deadlock: a Conn is marked done only at the end of markDone, after
    // its thread's last use of mu_.
    std::list<Conn> finished;
    std::lock_guard lk(mu_);
    if (stopped_) {
      ::close(cfd);
      return;
    }
    // Reap connections that are over; their threads have returned or are about to.
    for (auto it = conns_.begin(); it != conns_.end();) {
      auto next = std::next(it);
      if (it->done) finished.splice(finished.end(), conns_, it);
      it = next;
    }
    for (auto& c : finished) {
      c.th.join();
      ::close(c.fd);
    }
    // Reaping first frees slots; past the limit the new connection is closed without a reply.
    if (conns_.size() >= kMaxConnections) {
      ::close(cfd);
      continue;
    }
    // The entry exists before the thread starts, so markDone finds it by fd; std::list keeps the
    // reference c valid while other entries are removed.
    auto& c = conns_.emplace_back(Conn{cfd, {}, false});
    c.th = std::thread([this, cfd] { serve(cfd); });
  }
}

void Server::serve(int fd) {
  // Only the write side is shut, sending end of stream so a close-delimited body ends; the fd is
  // closed later by the reaper or Stop, so its number cannot be reused while its entry is still in
  // conns_.
  auto markDone = [&] {
    ::shutdown(fd, SHUT_WR);
    std::lock_guard lk(mu_);
    for (auto& c : conns_) {
      if (c.fd == fd) c.done = true;
    }
  };

  std::string buf;
  std::size_t headEnd = std::string::npos;
  char chunk[4096];
  while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
    // The size check comes before each read, so the head may exceed kMaxHead by at most one chunk.
    if (buf.size() > kMaxHead) return markDone();
    ssize_t n = readSome(fd, chunk, sizeof chunk);
    if (n <= 0) return markDone();
    buf.append(chunk, static_cast<std::size_t>(n));
  }

  Incoming req;
  std::string_view head(buf.data(), headEnd);
  auto lineEnd = head.find("\r\n");
  std::string_view requestLine = head.substr(0, lineEnd);
  // "GET /x HTTP/1.1" gives Method "GET" and Target "/x"; a line with a single space has sp1 ==
  // sp2 and is dropped.
  auto sp1 = requestLine.find(' ');
  auto sp2 = requestLine.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return markDone();
  req.Method = std::string(requestLine.substr(0, sp1));
  req.Target = std::string(requestLine.substr(sp1 + 1, sp2 - sp1 - 1));
  // A head with no CRLF is a request line alone, with no headers.
  std::string_view rest = lineEnd == std::string_view::npos ? std::string_view{} : head.substr(lineEnd + 2);
  while (!rest.empty()) {
    auto e = rest.find("\r\n");
    std::string_view line = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view{} : rest.substr(e + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    req.Header.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }

  // Drop a request body, if one was announced.
  std::size_t bodyLen = 0;
  // A non-numeric value leaves bodyLen at 0; body bytes already read with the head count towards
  // it.
  if (auto cl = req.Get("Content-Length"); !cl.empty()) {
    std::from_chars(cl.data(), cl.data() + cl.size(), bodyLen);
  }
  std::size_t have = buf.size() - (headEnd + 4);
  // Once more than kMaxBody bytes have arrived, reading stops and the request is answered anyway.
  while (have < bodyLen && have <= kMaxBody) {
    ssize_t n = readSome(fd, chunk, sizeof chunk);
    if (n <= 0) return markDone();
    have += static_cast<std::size_t>(n);
  }
  requests_.fetch_add(1);

  Reply reply;
  // A handler exception becomes a 500 whose body carries the exception message.
  try {
    reply = handler_(req, stopCtx_);
  } catch (const std::exception& e) {
    reply = Reply{500, {}, std::string("handler failed: ") + e.what()};
  }

  std::string out = "HTTP/1.1 " + std::to_string(reply.Status) + " " + std::string(reason(reply.Status)) + "\r\n";
  for (const auto& [k, v] : reply.Header) out += k + ": " + v + "\r\n";
  if (!reply.CloseDelimited) out += "Content-Length: " + std::to_string(reply.Body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  // HEAD gets the head, with Content-Length of the full body, but no body; only body bytes are
  // counted in bytesSent_.
  if (sendAll(fd, out, nullptr) && req.Method != "HEAD") sendAll(fd, reply.Body, &bytesSent_);
  markDone();
}

}  // namespace httpclient::testing
