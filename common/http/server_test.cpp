#include "common/http/router.hpp"
#include "common/http/server.hpp"
#include "common/ctx/suspend.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A one-shot flag that threads and request coroutines can wait on with a bound (a
// coroutine waiting on it is suspended, not blocking its I/O thread).
class Event {
 public:
  void Set() {
    std::lock_guard l(mu_);
    set_ = true;
    cv_.NotifyAll();
  }
  bool WaitFor(std::chrono::milliseconds d) {
    const auto until = ctx::Clock::now() + d;
    std::unique_lock l(mu_);
    while (!set_ && ctx::Clock::now() < until) cv_.Wait(l, ctx::Context::Background(), until);
    return set_;
  }

 private:
  std::mutex mu_;
  ctx::Cond cv_;
  bool set_ = false;
};

struct Response {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string{} : it->second;
  }
};

// A raw HTTP/1.1 client over a blocking socket with a receive timeout.
class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Client() { Close(); }
  bool Connected() const { return connected_; }

  void Send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<size_t>(n));
    }
  }

  // One response; nullopt when the connection ends (or times out) before a whole one.
  std::optional<Response> Read(bool head = false) {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    Response r;
    std::string head_ = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    size_t lineEnd = head_.find("\r\n");
    std::string status = head_.substr(0, lineEnd);
    if (status.size() < 12) return std::nullopt;
    r.status = std::stoi(status.substr(9, 3));
    size_t pos = lineEnd == std::string::npos ? head_.size() : lineEnd + 2;
    while (pos < head_.size()) {
      size_t e = head_.find("\r\n", pos);
      if (e == std::string::npos) e = head_.size();
      std::string line = head_.substr(pos, e - pos);
      auto colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers[name] = value;
      pos = e + 2;
    }
    if (head || r.status == 100 || r.status == 204 || r.status == 304) return r;
    size_t len = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
    while (buf_.size() < len) {
      if (!fill()) return std::nullopt;
    }
    r.body = buf_.substr(0, len);
    buf_.erase(0, len);
    return r;
  }

  // True when the server closes the connection (end of stream or reset) within d.
  bool WaitClosed(std::chrono::seconds d) {
    timeval tv{static_cast<time_t>(d.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c[256];
    while (true) {
      ssize_t n = ::recv(fd_, c, sizeof c, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
    }
  }

  // Reads until the connection ends (true end of stream or reset, within d); returns the
  // bytes received, or SIZE_MAX when it did not end.
  size_t Drain(std::chrono::seconds d) {
    timeval tv{static_cast<time_t>(d.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    size_t total = buf_.size();
    std::vector<char> chunk(1 << 16);
    while (true) {
      ssize_t n = ::recv(fd_, chunk.data(), chunk.size(), 0);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return total;
      if (n < 0) return SIZE_MAX;
      total += static_cast<size_t>(n);
    }
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  bool fill() {
    char tmp[4096];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

http::ServerOptions at(std::string addr) {
  http::ServerOptions o;
  o.Addr = std::move(addr);
  return o;
}

std::string get(std::string_view path, std::string_view extra = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: test\r\n" + std::string(extra) + "\r\n";
}

class ServerTest : public ::testing::Test {
 protected:
  void Start(http::ServerOptions o = {}) {
    o.Addr = "127.0.0.1:0";
    if (o.IOThreads == 0) o.IOThreads = 2;
    // As the registry wires it: routes marked on the router run on the I/O thread.
    o.RunInline = [this](const http::Exchange& x) { return router_.RunsInline(x); };
    o.ErrorLog = [this](std::string_view m) {
      std::lock_guard l(logMu_);
      log_ += std::string(m) + "\n";
    };
    server_ = std::make_unique<http::Server>(std::move(o), [this](http::Exchange& x) { router_.ServeHTTP(x); });
    auto st = server_->Listen();
    ASSERT_TRUE(st.has_value()) << st.error().message();
    port_ = server_->Port();
    ASSERT_GT(port_, 0);
    serving_ = std::thread([this] { served_ = server_->Serve(); });
  }

  errors::Status Stop(std::chrono::milliseconds grace) {
    auto [c, cancel] = ctx::WithTimeout(ctx::Context::Background(), grace);
    auto st = server_->Shutdown(c);
    cancel();
    if (serving_.joinable()) serving_.join();
    return st;
  }

  void TearDown() override {
    if (serving_.joinable()) (void)Stop(2000ms);
    server_.reset();
  }

  std::string log() {
    std::lock_guard l(logMu_);
    return log_;
  }

  // The router reads the process-wide mode when it is made: quiet before it exists.
  bool quiet_ = (http::SetDebugMode(false), true);
  http::Router router_;
  std::unique_ptr<http::Server> server_;
  std::thread serving_;
  std::optional<errors::Error> served_;
  int port_ = 0;
  std::mutex logMu_;
  std::string log_;
};

// Behaviour that must not depend on where the handler runs: in a coroutine, or inline
// on the I/O thread for a route marked so.
class ServerModeTest : public ServerTest, public ::testing::WithParamInterface<bool> {
 protected:
  void Route(std::string_view method, const std::string& path, http::Handler h) {
    router_.Handle(method, path, {std::move(h)});
    if (GetParam()) router_.MarkInline(method, path);
  }
};

INSTANTIATE_TEST_SUITE_P(Modes, ServerModeTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Inline" : "Coroutine"; });

TEST_P(ServerModeTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  Route("GET", "/hello/:name", [](http::Exchange& x) { x.String(200, "hello " + std::string(x.Param("name"))); });
  Route("HEAD", "/hello/:name", [](http::Exchange& x) { x.String(200, "not sent"); });
  Start();

  Client c(port_);
  ASSERT_TRUE(c.Connected());
  c.Send(get("/hello/a%20b"));
  auto r1 = c.Read();
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->status, 200);
  EXPECT_EQ(r1->body, "hello a b");
  EXPECT_EQ(r1->header("content-type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(r1->header("date").empty());
  EXPECT_NE(r1->header("connection"), "close");

  // HEAD announces the length but sends no body: the next answer must parse cleanly.
  c.Send("HEAD /hello/x HTTP/1.1\r\nHost: test\r\n\r\n");
  auto r2 = c.Read(/*head=*/true);
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->header("content-length"), "8");

  // Two pipelined requests in one write are answered in order.
  c.Send(get("/hello/p1") + get("/hello/p2"));
  auto r3 = c.Read();
  auto r4 = c.Read();
  ASSERT_TRUE(r3 && r4);
  EXPECT_EQ(r3->body, "hello p1");
  EXPECT_EQ(r4->body, "hello p2");

  c.Send(get("/nope"));
  auto r5 = c.Read();
  ASSERT_TRUE(r5);
  EXPECT_EQ(r5->status, 404);
  EXPECT_EQ(r5->body, "404 page not found");

  // "Connection: close" from the client: answered, then closed.
  c.Send(get("/hello/last", "Connection: close\r\n"));
  auto r6 = c.Read();
  ASSERT_TRUE(r6);
  EXPECT_EQ(r6->header("connection"), "close");
  EXPECT_TRUE(c.WaitClosed(5s));
}

TEST_F(ServerTest, ReadTimeoutClosesHalfSentRequest) {
  router_.GET("/", [](http::Exchange& x) { x.String(200, "ok"); });
  http::ServerOptions o;
  o.ReadTimeout = 200ms;
  Start(o);

  Client c(port_);
  c.Send("GET / HTTP/1.1\r\nHost: te");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.WaitClosed(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);

  // An idle connection that never sends anything is closed as well.
  Client idle(port_);
  EXPECT_TRUE(idle.WaitClosed(5s));
}

TEST_P(ServerModeTest, ThrowingHandlerIsAnswered500AndServingGoesOn) {
  Route("GET", "/boom", [](http::Exchange& x) {
    x.String(200, "partial");
    throw std::runtime_error("kaboom");
  });
  Route("GET", "/ok", [](http::Exchange& x) { x.String(200, "ok"); });
  Start();

  Client c(port_);
  c.Send(get("/boom"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, R"({"success":false,"error":{"type":"internal_error","message":"internal server error"}})");
  EXPECT_THAT(log(), HasSubstr("kaboom"));

  c.Send(get("/ok"));
  auto r2 = c.Read();
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->status, 200);
  EXPECT_EQ(r2->body, "ok");
}

TEST_F(ServerTest, ClientGoingAwayCancelsTheRequestContext) {
  Event started, finished;
  std::atomic<bool> cancelled{false};
  std::optional<errors::Error> err;
  router_.GET("/slow", [&](http::Exchange& x) {
    started.Set();
    cancelled = x.Context().Wait(10s);
    err = x.Context().Err();
    finished.Set();
  });
  Start();

  Client c(port_);
  c.Send(get("/slow"));
  ASSERT_TRUE(started.WaitFor(5s));
  c.Close();
  ASSERT_TRUE(finished.WaitFor(5s));
  EXPECT_TRUE(cancelled);
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(*err, ctx::ErrCanceled));
}

TEST_P(ServerModeTest, GracefulShutdownLetsInFlightRequestsFinish) {
  Event started, release;
  // (Inline, this blocks its I/O thread, which inline handlers must never do; here it
  // only stands for a request in flight. The idle connection lives on the other thread.)
  Route("GET", "/work", [&](http::Exchange& x) {
    started.Set();
    release.WaitFor(5s);
    x.String(200, "done");
  });
  Start();

  Client idle(port_);
  idle.Send(get("/nope"));
  ASSERT_TRUE(idle.Read());  // now an idle keep-alive connection

  Client busy(port_);
  busy.Send(get("/work"));
  ASSERT_TRUE(started.WaitFor(5s));

  std::optional<errors::Status> result;
  std::thread stopper([&] { result = Stop(5000ms); });
  EXPECT_TRUE(idle.WaitClosed(5s));  // idle connections go at once
  release.Set();
  auto r = busy.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "done");
  EXPECT_EQ(r->header("connection"), "close");
  stopper.join();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->has_value());
  ASSERT_TRUE(served_);
  EXPECT_TRUE(*served_ == http::ErrServerClosed);
  EXPECT_EQ(served_->message(), "http: Server closed");

  Client late(port_);
  EXPECT_FALSE(late.Connected());
  EXPECT_TRUE(server_->ListenAndServe() == http::ErrServerClosed);
}

TEST_P(ServerModeTest, ShutdownPastTheDeadlineCancelsRunningRequests) {
  Event started, finished;
  std::atomic<bool> cancelled{false};
  Route("GET", "/stuck", [&](http::Exchange& x) {
    started.Set();
    cancelled = x.Context().Wait(10s);
    finished.Set();
  });
  Start();

  Client c(port_);
  c.Send(get("/stuck"));
  ASSERT_TRUE(started.WaitFor(5s));
  auto st = Stop(200ms);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(errors::Is(st.error(), ctx::ErrDeadlineExceeded));
  ASSERT_TRUE(finished.WaitFor(5s));
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(c.WaitClosed(5s));
  ASSERT_TRUE(served_);
  EXPECT_TRUE(*served_ == http::ErrServerClosed);
}

TEST_F(ServerTest, ListenOnAPortInUseFails) {
  Start();
  http::Server second(at("127.0.0.1:" + std::to_string(port_)),
                      [](http::Exchange& x) { x.String(200, "x"); });
  auto err = second.ListenAndServe();
  EXPECT_FALSE(err == http::ErrServerClosed);
  EXPECT_THAT(err.message(), HasSubstr("listen tcp 127.0.0.1:" + std::to_string(port_) + ": bind: "));
  EXPECT_THAT(err.message(), HasSubstr("in use"));

  http::Server badAddr(at("127.0.0.1"), [](http::Exchange&) {});
  EXPECT_THAT(badAddr.ListenAndServe().message(), HasSubstr("missing port"));
}

TEST_F(ServerTest, BodyOverTheLimitIsAnswered413) {
  router_.POST("/echo", [](http::Exchange& x) { x.String(200, x.Body()); });
  http::ServerOptions o;
  o.MaxBodyBytes = 16;
  Start(o);

  Client ok(port_);
  ok.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 16\r\n\r\n0123456789abcdef");
  auto r = ok.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "0123456789abcdef");

  const std::string tooLarge =
      R"({"success":false,"error":{"type":"validation_error","message":"request body too large"}})";
  Client big(port_);
  big.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 17\r\n\r\n0123456789abcdefg");
  auto r2 = big.Read();
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->status, 413);
  EXPECT_EQ(r2->header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(r2->body, tooLarge);
  EXPECT_TRUE(big.WaitClosed(5s));

  // A chunked body is counted as it arrives.
  Client chunked(port_);
  chunked.Send("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n0123456789abcdef\r\n");
  chunked.Send("10\r\n0123456789abcdef\r\n0\r\n\r\n");
  auto r3 = chunked.Read();
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->status, 413);
  EXPECT_EQ(r3->body, tooLarge);
}

TEST_F(ServerTest, HeaderBlockLimitAndRequestsArrivingInPieces) {
  router_.POST("/echo", [](http::Exchange& x) { x.String(200, std::string(x.GetHeader("X-Note")) + x.Body()); });
  http::ServerOptions o;
  o.MaxHeaderBytes = 1024;
  Start(o);

  // Under the limit, split mid-name, mid-value and mid-body: read until whole.
  Client slow(port_);
  for (std::string_view piece : {"POST /echo HTTP/1.1\r\nHo", "st: t\r\nX-Note: pie", "ces\r\nContent-Length: 6\r\n\r\n-a",
                                 "bcde"}) {
    slow.Send(piece);
    std::this_thread::sleep_for(20ms);
  }
  auto r = slow.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "pieces-abcde");

  Client big(port_);
  big.Send("GET /echo HTTP/1.1\r\nHost: t\r\nX-Pad: " + std::string(2048, 'p') + "\r\n\r\n");
  auto r2 = big.Read();
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->status, 431);
  EXPECT_EQ(r2->body, "431 Request Header Fields Too Large");
  EXPECT_EQ(r2->header("connection"), "close");
  EXPECT_TRUE(big.WaitClosed(5s));
}

TEST_F(ServerTest, ExpectContinueGetsAnInterimAnswer) {
  router_.POST("/echo", [](http::Exchange& x) { x.String(200, x.Body()); });
  Start();
  Client c(port_);
  c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  auto interim = c.Read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  c.Send("hello");
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");
}

TEST_F(ServerTest, RequestsPastMaxInFlightAnswer503) {
  Event started, release;
  router_.GET("/block", [&](http::Exchange& x) {
    started.Set();
    release.WaitFor(5s);
    x.String(200, "released");
  });
  std::atomic<int> refused{0};
  http::ServerOptions o;
  o.MaxInFlight = 1;
  o.OnBusy = [&refused] { ++refused; };
  Start(o);

  Client first(port_);
  first.Send(get("/block"));
  ASSERT_TRUE(started.WaitFor(5s));

  Client second(port_);
  second.Send(get("/block"));
  auto busy = second.Read();
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->body, R"({"success":false,"error":{"type":"service_unavailable","message":"server is busy"}})");
  EXPECT_EQ(refused.load(), 1) << "told of the refusal, not of the admitted request";

  release.Set();
  auto r = first.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "released");
  EXPECT_EQ(refused.load(), 1);
}

// Past MaxInFlight a request with a body is refused on its header: the 503 comes while
// the body has not been sent (a server reading it first would wait here for ever), and
// the connection then closes. Reading a body takes no slot, so a client sending its body
// slowly does not keep other requests out.
TEST_F(ServerTest, RequestsWithABodyPastMaxInFlightAreRefusedBeforeTheBody) {
  Event started, release;
  router_.GET("/block", [&](http::Exchange& x) {
    started.Set();
    release.WaitFor(5s);
    x.String(200, "released");
  });
  router_.POST("/echo", [](http::Exchange& x) { x.String(200, x.Body()); });
  std::atomic<int> refused{0};
  http::ServerOptions o;
  o.MaxInFlight = 1;
  o.OnBusy = [&refused] { ++refused; };
  Start(o);

  // One slot, a body on its way: another request still runs, then the body completes.
  Client slow(port_);
  slow.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc");
  std::this_thread::sleep_for(50ms);
  Client quick(port_);
  quick.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello");
  auto q = quick.Read();
  ASSERT_TRUE(q);
  EXPECT_EQ(q->status, 200);
  EXPECT_EQ(q->body, "hello");
  slow.Send("defghij");
  auto sl = slow.Read();
  ASSERT_TRUE(sl);
  EXPECT_EQ(sl->body, "abcdefghij");
  EXPECT_EQ(refused.load(), 0);

  Client first(port_);
  first.Send(get("/block"));
  ASSERT_TRUE(started.WaitFor(5s));

  const std::string busyBody = R"({"success":false,"error":{"type":"service_unavailable","message":"server is busy"}})";
  for (std::string extra : {"", "Expect: 100-continue\r\n"}) {
    SCOPED_TRACE(extra);
    Client c(port_);
    c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n" + extra + "\r\n");  // and no body
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);  // not 100: the body is not wanted
    EXPECT_EQ(r->body, busyBody);
    EXPECT_EQ(r->header("connection"), "close");
    EXPECT_TRUE(c.WaitClosed(5s));
  }
  EXPECT_EQ(refused.load(), 2);

  release.Set();
  auto r = first.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "released");

  Client after(port_);
  after.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nagain");
  auto a = after.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "again");
}

// The bodies held at once are bounded in total: a body that does not fit next to those
// already admitted is refused 503 before it is read; one that fits is served; room comes
// back when a request is answered or its client goes away. A chunked body counts as it
// arrives.
TEST_F(ServerTest, BufferedBodiesAreBoundedInTotal) {
  router_.POST("/echo", [](http::Exchange& x) { x.String(200, std::to_string(x.Body().size())); });
  std::atomic<int> refused{0};
  http::ServerOptions o;
  o.MaxBodyBytes = 1000;
  o.MaxBufferedBodyBytes = 1000;
  o.OnBusy = [&refused] { ++refused; };
  Start(o);

  auto post = [](size_t n) {
    return "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n" + std::string(n, 'b');
  };
  const std::string slowHead = "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 800\r\n\r\n";

  // 800 bytes admitted and still arriving.
  Client slow(port_);
  slow.Send(slowHead + std::string(10, 'a'));
  std::this_thread::sleep_for(100ms);

  Client big(port_);
  big.Send(post(800));  // 800 + 800 > 1000
  auto r = big.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->header("connection"), "close");
  EXPECT_EQ(refused.load(), 1);

  Client small(port_);
  small.Send(post(150));  // 800 + 150 fits
  r = small.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "150");

  // A chunked body takes its room as it comes: 100 fits beside the 800, 200 more do not.
  Client chunked(port_);
  chunked.Send("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n64\r\n" + std::string(100, 'c') +
               "\r\n");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(refused.load(), 1);
  Client counted(port_);
  counted.Send(post(150));  // fitted before; 800 + 100 + 150 does not
  r = counted.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  chunked.Send("c8\r\n" + std::string(200, 'c') + "\r\n0\r\n\r\n");
  r = chunked.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(refused.load(), 3);

  // The slow body completes and is answered; its room is free again.
  slow.Send(std::string(790, 'a'));
  r = slow.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "800");
  Client again(port_);
  again.Send(post(900));
  r = again.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "900");

  // A client that leaves half-way gives its room back.
  {
    Client leaving(port_);
    leaving.Send(slowHead + "abc");
    std::this_thread::sleep_for(50ms);
  }
  std::optional<Response> after;
  for (int i = 0; i < 100; ++i) {
    Client c(port_);
    c.Send(post(900));
    after = c.Read();
    if (after && after->status == 200) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

TEST_F(ServerTest, InlineRoutesAnswerWhenRequestsAreRefused) {
  Event started, release;
  router_.GET("/block", [&](http::Exchange& x) {
    started.Set();
    release.WaitFor(5s);
    x.String(200, "released");
  });
  std::mutex threadsMu;
  std::vector<std::thread::id> healthThreads;
  router_.GET("/health", [&](http::Exchange& x) {
    {
      std::lock_guard l(threadsMu);
      healthThreads.push_back(std::this_thread::get_id());
    }
    x.String(200, "OK");
  });
  router_.MarkInline("GET", "/health");
  std::atomic<int> refused{0};
  http::ServerOptions o;
  o.IOThreads = 1;  // the thread that called Serve is the one I/O thread
  o.MaxInFlight = 1;
  o.OnBusy = [&refused] { ++refused; };
  Start(o);

  Client blocked(port_);
  blocked.Send(get("/block"));
  ASSERT_TRUE(started.WaitFor(5s));

  Client probe(port_);
  for (int i = 0; i < 3; ++i) {  // several, on a kept-alive connection
    probe.Send(get("/health"));
    auto r = probe.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "OK");
  }
  // The server is indeed full: another route is refused meanwhile.
  Client other(port_);
  other.Send(get("/block"));
  auto busy = other.Read();
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(refused.load(), 1) << "only the coroutine route was refused";

  release.Set();
  auto r = blocked.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "released");

  std::lock_guard l(threadsMu);
  EXPECT_THAT(healthThreads, ::testing::Each(serving_.get_id()));
  EXPECT_EQ(healthThreads.size(), 3u);
}

TEST_F(ServerTest, PipelinedInlineAndCoroutineRequestsAreAnsweredInOrder) {
  // The coroutine requests take a while, so that the inline ones behind them are already
  // buffered (or arriving) while they run.
  router_.GET("/slow/:n", [](http::Exchange& x) {
    x.Context().Wait(50ms);
    x.String(200, "slow " + std::string(x.Param("n")));
  });
  router_.GET("/fast/:n", [](http::Exchange& x) { x.String(200, "fast " + std::string(x.Param("n"))); });
  router_.MarkInline("GET", "/fast/:n");
  Start();

  Client c(port_);
  c.Send(get("/slow/1") + get("/fast/2") + get("/fast/3") + get("/slow/4") + get("/fast/5"));
  for (std::string want : {"slow 1", "fast 2", "fast 3", "slow 4", "fast 5"}) {
    auto r = c.Read();
    ASSERT_TRUE(r) << want;
    EXPECT_EQ(r->body, want);
  }
  // The connection is still kept alive, in both directions of the hand-off.
  c.Send(get("/fast/6"));
  auto r6 = c.Read();
  ASSERT_TRUE(r6);
  EXPECT_EQ(r6->body, "fast 6");
  c.Send(get("/slow/7", "Connection: close\r\n"));
  auto r7 = c.Read();
  ASSERT_TRUE(r7);
  EXPECT_EQ(r7->body, "slow 7");
  EXPECT_TRUE(c.WaitClosed(5s));
}

TEST_F(ServerTest, ReadTimeoutBoundsReadingNotTheHandler) {
  router_.GET("/slow", [](http::Exchange& x) {
    x.Context().Wait(600ms);  // three read timeouts
    x.String(200, "slow but answered");
  });
  http::ServerOptions o;
  o.ReadTimeout = 200ms;
  Start(o);

  Client c(port_);
  c.Send(get("/slow"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "slow but answered");
  // Idle again: the read timeout applies once more.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.WaitClosed(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

TEST_F(ServerTest, ReadTimeoutRestartsWithEveryRequest) {
  router_.GET("/ping", [](http::Exchange& x) { x.String(200, "pong"); });
  http::ServerOptions o;
  o.ReadTimeout = 500ms;
  Start(o);

  // Busy for twice the timeout, never idle for long: the connection stays.
  Client c(port_);
  for (int i = 0; i < 10; ++i) {
    c.Send(get("/ping"));
    auto r = c.Read();
    ASSERT_TRUE(r) << "request " << i;
    EXPECT_EQ(r->body, "pong");
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(c.WaitClosed(5s));  // and once idle, it goes
}

TEST_F(ServerTest, WriteTimeoutClosesAClientThatStopsReading) {
  const std::string big(16 << 20, 'x');  // far beyond what the socket buffers hold
  router_.GET("/big", [&](http::Exchange& x) { x.String(200, big); });
  router_.GET("/ok", [](http::Exchange& x) { x.String(200, "ok"); });
  http::ServerOptions o;
  o.WriteTimeout = 300ms;
  Start(o);

  Client stalled(port_);
  stalled.Send(get("/big"));
  std::this_thread::sleep_for(1500ms);  // reads nothing for five write timeouts
  EXPECT_LT(stalled.Drain(5s), big.size());  // what the kernel had queued, then the end

  Client fresh(port_);
  fresh.Send(get("/ok"));
  auto r = fresh.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
}

// One I/O thread, 64 requests waiting: each is a suspended coroutine, so the thread still
// reads, runs and answers a request that comes meanwhile, and all 64 finish afterwards.
TEST_F(ServerTest, WaitingRequestsHoldNoThread) {
  Event release;
  std::atomic<int> waiting{0};
  Event allWaiting;
  std::set<std::thread::id> threads;
  std::mutex threadsMu;
  router_.GET("/hang", [&](http::Exchange& x) {
    {
      std::lock_guard l(threadsMu);
      threads.insert(std::this_thread::get_id());
    }
    if (++waiting == 64) allWaiting.Set();
    release.WaitFor(10s);
    x.String(200, "released");
  });
  router_.GET("/now", [&](http::Exchange& x) { x.String(200, "now"); });
  http::ServerOptions o;
  o.IOThreads = 1;
  Start(o);

  std::vector<std::unique_ptr<Client>> hanging;
  for (int i = 0; i < 64; ++i) {
    hanging.push_back(std::make_unique<Client>(port_));
    hanging.back()->Send(get("/hang"));
  }
  ASSERT_TRUE(allWaiting.WaitFor(10s));
  Client c(port_);
  c.Send(get("/now"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "now");

  release.Set();
  for (auto& h : hanging) {
    auto hr = h->Read();
    ASSERT_TRUE(hr);
    EXPECT_EQ(hr->body, "released");
  }
  std::lock_guard l(threadsMu);
  EXPECT_THAT(threads, ::testing::ElementsAre(serving_.get_id()));
}

TEST_F(ServerTest, RequestTimeoutEndsTheRequestsWaitsWithTheDeadline) {
  std::optional<errors::Error> err;
  std::optional<ctx::Clock::time_point> deadline;
  router_.GET("/slow", [&](http::Exchange& x) {
    deadline = x.Context().Deadline();
    x.Context().Wait(10s);
    err = x.Context().Err();
    x.String(504, "gave up");
  });
  router_.GET("/quick", [](http::Exchange& x) { x.String(200, "quick"); });
  http::ServerOptions o;
  o.RequestTimeout = 150ms;
  Start(o);

  Client c(port_);
  auto t0 = std::chrono::steady_clock::now();
  c.Send(get("/slow"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 504);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(*err, ctx::ErrDeadlineExceeded));
  EXPECT_TRUE(deadline.has_value());
  // The connection carries on; the next request has a deadline of its own.
  c.Send(get("/quick"));
  auto r2 = c.Read();
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->body, "quick");
}

TEST_F(ServerTest, MalformedRequestsAreAnswered400) {
  router_.GET("/", [](http::Exchange& x) { x.String(200, "ok"); });
  Start();
  for (std::string bad : {"GET /%zz HTTP/1.1\r\nHost: t\r\n\r\n", "NOT A REQUEST\r\n\r\n"}) {
    SCOPED_TRACE(bad);
    Client c(port_);
    c.Send(bad);
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_TRUE(c.WaitClosed(5s));
  }
}

// WaitFd inside a request's coroutine tells three outcomes apart: ready, not ready when
// its time is up, and a descriptor the event loop cannot watch at all. The last must be an
// error: reported as "not ready", it sends a caller that retries until its deadline (the
// database connection) straight back into the wait, and the thread spins.
TEST_F(ServerTest, WaitFdReportsADescriptorItCannotWatchAsAnError) {
  int withData[2], silent[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, withData), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, silent), 0);
  ASSERT_EQ(::write(withData[1], "x", 1), 1);
  char path[] = "/tmp/waitfd-XXXXXX";
  const int file = ::mkstemp(path);  // a regular file: epoll refuses it (EPERM)
  ASSERT_GE(file, 0);
  ::unlink(path);

  enum Want { kReady, kNotReady, kError };
  struct Case {
    const char* name;
    int fd;
    bool read, write;
    Want want;
    int wantErrno = 0;
  };
  const std::vector<Case> cases = {
      {"readable socket", withData[0], true, false, kReady},
      {"writable socket", silent[0], false, true, kReady},
      {"silent socket until the time is up", silent[0], true, false, kNotReady},
      {"regular file, read", file, true, false, kError, EOPNOTSUPP},
      {"regular file, write", file, false, true, kError, EOPNOTSUPP},
      {"no descriptor", -1, true, false, kError, EBADF},
  };
  std::vector<std::string> got(cases.size());
  router_.GET("/wait", [&](http::Exchange& x) {
    ctx::Suspender* co = ctx::Current();
    if (co == nullptr) return x.String(500, "not in a coroutine");
    for (size_t i = 0; i < cases.size(); ++i) {
      const auto& c = cases[i];
      auto r = co->WaitFd(x.Context(), c.fd, c.read, c.write, ctx::Clock::now() + 100ms);
      got[i] = !r ? "error " + std::to_string(r.error().value()) : *r ? "ready" : "not ready";
    }
    x.String(200, "done");
  });
  Start();

  Client cl(port_);
  cl.Send(get("/wait"));
  auto r = cl.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const std::string want = c.want == kReady      ? "ready"
                             : c.want == kNotReady ? "not ready"
                                                   : "error " + std::to_string(c.wantErrno);
    EXPECT_EQ(got[i], want) << c.name;
  }
  for (int fd : {withData[0], withData[1], silent[0], silent[1], file}) ::close(fd);
}

TEST(ServerLifecycle, ShutdownBeforeServingMakesServeReturnClosed) {
  http::Server s(at("127.0.0.1:0"), [](http::Exchange&) {});
  ASSERT_TRUE(s.Listen().has_value());
  EXPECT_TRUE(s.Shutdown(ctx::Context::Background()).has_value());
  EXPECT_TRUE(s.Serve() == http::ErrServerClosed);
}

}  // namespace
