// The client's I/O paths against a scripted loopback peer: the failures a real server
// does not produce on demand (silence, garbage, a dropped connection).
#include "common/messaging/redis.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;

// A loopback listener that runs behave(fd) for every connection on a thread of its own.
// behave gets a stop flag and must return soon after it is set.
class FakePeer {
 public:
  using Behaviour = std::function<void(int fd, const std::atomic<bool>& stop)>;

  // Binding to port 0 on loopback lets the kernel choose a free port, which getsockname then reads
  // back into a.
  explicit FakePeer(Behaviour behave) : behave_(std::move(behave)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 16) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      // The failure is recorded, but construction goes on and starts the acceptor all the same.
      ADD_FAILURE() << "cannot listen on loopback";
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  // stop_ is set first, then the acceptor is joined so that no worker is added while workers_ is
  // being walked; each behaviour has to notice stop for its join to return.
  ~FakePeer() {
    stop_ = true;
    acceptor_.join();
    for (auto& t : workers_) t.join();
    ::close(listen_);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The number of connections accepted so far; tests compare it to show whether the client
  // dialled.
  int Accepted() const { return accepted_.load(); }

  // Reads whatever arrives until stop or EOF; never answers.
  static void Silent(int fd, const std::atomic<bool>& stop) {
    char buf[4096];
    while (!stop) {
      pollfd p{fd, POLLIN, 0};
      // The 20ms poll bounds how long stop goes unnoticed; a read of 0 or less (EOF or an error)
      // ends the behaviour and closes the socket.
      if (::poll(&p, 1, 20) > 0 && ::read(fd, buf, sizeof buf) <= 0) return;
    }
  }

  // Waits for the first bytes of a command, then answers with reply (and closes when asked).
  static Behaviour Answer(std::string reply, bool closeAfter = false) {
    return [reply, closeAfter](int fd, const std::atomic<bool>& stop) {
      char buf[4096];
      while (!stop) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        if (::read(fd, buf, sizeof buf) <= 0) return;
        // The whole reply is written after each read, whatever was read; a short or failed write
        // is ignored.
        if (!reply.empty()) [[maybe_unused]] auto n = ::write(fd, reply.data(), reply.size());
        if (closeAfter) return;
      }
    };
  }

 private:
  void acceptLoop() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      // As in Silent, the short poll timeout lets the loop see stop_ soon after it is set.
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++accepted_;
      // Each accepted socket is handled on its own thread and closed once the behaviour returns.
      workers_.emplace_back([this, fd] {
        behave_(fd, stop_);
        ::close(fd);
      });
    }
  }

  Behaviour behave_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::vector<std::thread> workers_;  // touched by the acceptor thread only, joined after it
};

// No password is set, so the client sends no AUTH unless a test adds one.
messaging::ClientOptions optionsFor(const std::string& addr) {
  messaging::ClientOptions o;
  o.Address = addr;
  o.DialTimeout = 2s;
  o.ReadTimeout = 2s;
  o.WriteTimeout = 2s;
  return o;
}

// A loopback port with nothing listening on it.
std::string closedPortAddress() {
  // The port was free when bound and nothing listens on it after the close, so a dial there is
  // expected to be refused.
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

TEST(RedisClientIO, RefusedDialNamesTheAddressAndNeverThePassword) {
  auto addr = closedPortAddress();
  auto o = optionsFor(addr);
  o.Password = "s3cret-pass-word";
  auto client = messaging::NewRedisClient(o);
  auto r = client->Do(ctx::Context::Background(), {"PING"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("dial tcp " + addr), std::string::npos) << r.error().message();
  EXPECT_NE(r.error().message().find("refused"), std::string::npos) << r.error().message();
  EXPECT_EQ(r.error().message().find("s3cret"), std::string::npos);
  // A failed dial leaves no connection counted.
  EXPECT_EQ(client->Stats().TotalConns, 0u);
}

TEST(RedisClientIO, AnEchoedPasswordIsRedactedFromTheServersError) {
  // The peer answers the first command it receives, the AUTH, with an error that echoes the
  // password back; the client must show that text with the password replaced.
  FakePeer peer(FakePeer::Answer("-ERR unknown command 'AUTH', with args beginning with: 'pw-123' \r\n"));
  auto o = optionsFor(peer.Address());
  o.Password = "pw-123";
  auto client = messaging::NewRedisClient(o);
  auto r = client->Do(ctx::Context::Background(), {"PING"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "ERR unknown command 'AUTH', with args beginning with: '[redacted]' ");
}

TEST(RedisClientIO, BadAddressFailsWithoutDialling) {
  // An address without a port fails while being parsed, before any socket is opened.
  auto client = messaging::NewRedisClient(optionsFor("127.0.0.1"));
  auto r = client->Do(ctx::Context::Background(), {"PING"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "address 127.0.0.1: missing port in address");
}

TEST(RedisClientIO, SilentServerHitsTheReadTimeoutAndTheConnectionIsDropped) {
  FakePeer peer(FakePeer::Silent);
  auto o = optionsFor(peer.Address());
  o.ReadTimeout = 200ms;
  auto client = messaging::NewRedisClient(o);
  auto start = Clock::now();
  auto r = client->Do(ctx::Context::Background(), {"PING"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), messaging::ErrIOTimeout)) << r.error().message();
  EXPECT_EQ(r.error().message(), "read tcp " + peer.Address() + ": i/o timeout");
  EXPECT_GE(secondsSince(start), 0.19);
  EXPECT_LT(secondsSince(start), 2.0);
  // The PING's reply is still owed, so the connection is closed rather than returned to the pool.
  EXPECT_EQ(client->Stats().TotalConns, 0u) << "a connection with a reply still owed must not be reused";
}

TEST(RedisClientIO, BlockOptionExtendsTheReadTimeout) {
  FakePeer peer(FakePeer::Silent);
  auto o = optionsFor(peer.Address());
  o.ReadTimeout = 100ms;
  auto client = messaging::NewRedisClient(o);
  auto start = Clock::now();
  // The wait becomes ReadTimeout plus the block option, 100ms + 300ms, which is checked as at
  // least 0.39 seconds.
  auto r = client->Do(ctx::Context::Background(), {"BLPOP", "k", "1"}, messaging::CommandOptions{300ms});
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), messaging::ErrIOTimeout));
  EXPECT_GE(secondsSince(start), 0.39);
}

TEST(RedisClientIO, CancellationAndDeadlineEndAWaitPromptly) {
  FakePeer peer(FakePeer::Silent);
  auto o = optionsFor(peer.Address());
  // A 30-second read timeout leaves the context as the only thing that can end these waits
  // quickly.
  o.ReadTimeout = 30s;
  auto client = messaging::NewRedisClient(o);

  {
    auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
    std::thread canceller([&c, cancel] {
      c.Wait(100ms);
      cancel();
    });
    auto start = Clock::now();
    auto r = client->Do(c, {"BLPOP", "k", "0"}, messaging::CommandOptions{0s});
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::Is(r.error(), ctx::ErrCanceled)) << r.error().message();
    EXPECT_LT(secondsSince(start), 1.0);
  }
  {
    auto [c, cancel] = ctx::WithTimeout(ctx::Context::Background(), 150ms);
    ctx::ScopedCancel guard(cancel);
    auto start = Clock::now();
    auto r = client->Do(c, {"PING"});
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::Is(r.error(), ctx::ErrDeadlineExceeded)) << r.error().message();
    EXPECT_LT(secondsSince(start), 1.0);
  }
  {
    auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
    // The context is already done before Do, so the client fails without touching the network, as
    // the Accepted count confirms.
    cancel();
    int before = peer.Accepted();
    auto r = client->Do(c, {"PING"});
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::Is(r.error(), ctx::ErrCanceled));
    EXPECT_EQ(peer.Accepted(), before) << "a done context must not dial";
  }
  // Every connection that was interrupted was dropped.
  EXPECT_EQ(client->Stats().TotalConns, 0u);
}

TEST(RedisClientIO, CloseEndsCommandsInFlightAndLaterCalls) {
  FakePeer peer(FakePeer::Silent);
  auto o = optionsFor(peer.Address());
  o.ReadTimeout = 30s;
  auto client = messaging::NewRedisClient(o);
  errors::Result<messaging::Reply> r = messaging::Reply::Nil();
  auto start = Clock::now();
  std::thread worker([&] { r = client->Do(ctx::Context::Background(), {"PING"}); });
  ctx::Context::Background().Wait(150ms);
  ASSERT_TRUE(client->Close());
  worker.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), messaging::ErrClientClosed);
  EXPECT_LT(secondsSince(start), 1.0);
  // A second Close succeeds, and later calls fail with ErrClientClosed.
  EXPECT_TRUE(client->Close()) << "closing twice is harmless";
  auto again = client->Do(ctx::Context::Background(), {"PING"});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), messaging::ErrClientClosed);
}

TEST(RedisClientIO, FullPoolWaitsThenTimesOut) {
  FakePeer peer(FakePeer::Silent);
  auto o = optionsFor(peer.Address());
  o.PoolSize = 1;
  o.ReadTimeout = 1s;
  o.PoolTimeout = 200ms;
  auto client = messaging::NewRedisClient(o);
  std::thread holder([&] { (void)client->Do(ctx::Context::Background(), {"PING"}); });
  // Let the holder take the only connection.
  for (int i = 0; i < 100 && client->Stats().TotalConns == 0; ++i) ctx::Context::Background().Wait(10ms);
  auto start = Clock::now();
  auto r = client->Do(ctx::Context::Background(), {"PING"});
  double waited = secondsSince(start);
  holder.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), messaging::ErrPoolTimeout);
  EXPECT_GE(waited, 0.19);
  EXPECT_LT(waited, 0.9);
  // One accepted connection shows that the second call waited for the pool and never dialled.
  EXPECT_EQ(peer.Accepted(), 1);
}

TEST(RedisClientIO, ServerFailuresAreReportedAndTheConnectionDropped) {
  struct Case {
    const char* name;
    std::string reply;
    bool closeAfter;
    const char* want;
  };
  // "closed" reads the command, writes nothing and closes; "garbage" sends a line that does not
  // start with a known reply type.
  const Case cases[] = {
      {"closed", "", true, "connection closed by server"},
      {"garbage", "?what\r\n", false, "protocol error"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakePeer peer(FakePeer::Answer(tc.reply, tc.closeAfter));
    auto client = messaging::NewRedisClient(optionsFor(peer.Address()));
    auto r = client->Do(ctx::Context::Background(), {"PING"});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(tc.want), std::string::npos) << r.error().message();
    EXPECT_EQ(client->Stats().TotalConns, 0u);
  }
}

TEST(RedisClientIO, ReplyKindsAreParsed) {
  // One answer for one pipeline of five commands.
  FakePeer peer(FakePeer::Answer("+OK\r\n-ERR bad thing\r\n:42\r\n$-1\r\n*2\r\n$3\r\na\0b\r\n*1\r\n:7\r\n"s));
  auto client = messaging::NewRedisClient(optionsFor(peer.Address()));
  messaging::Pipeline p;
  p.Append({"A"}).Append({"B"}).Append({"C"}).Append({"D"}).Append(std::vector<std::string>{"E"});
  auto r = client->Exec(ctx::Context::Background(), p);
  ASSERT_TRUE(r) << r.error().message();
  using messaging::Reply;
  std::vector<Reply> want = {Reply::Status("OK"), Reply::Error("ERR bad thing"), Reply::Integer(42), Reply::Nil(),
                             Reply::Array({Reply::String("a\0b"s), Reply::Array({Reply::Integer(7)})})};
  EXPECT_EQ(*r, want);
  auto first = messaging::FirstError(*r);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->message(), "ERR bad thing");
  ASSERT_NE(errors::As<messaging::ServerError>(*first), nullptr);
  // The error reply is inside the results, so the connection goes back to the pool and is counted
  // as idle.
  EXPECT_EQ(client->Stats().TotalConns, 1u) << "an error reply leaves the connection usable";
  EXPECT_EQ(client->Stats().IdleConns, 1u);
}

}  // namespace
