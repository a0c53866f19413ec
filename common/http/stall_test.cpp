#include "common/http/stall.hpp"
#include "common/http/server.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer runs a signal's handler only at the thread's next intercepted call; the
// watchdog may give up first and report without a stack.
constexpr bool kStackExpected = false;
#else
constexpr bool kStackExpected = true;
#endif

// The reports a watchdog made, for checking from the test thread.
class Reports {
 public:
  std::function<void(const http::StallReport&)> Sink() {
    return [this](const http::StallReport& r) {
      std::lock_guard l(mu_);
      all_.push_back(r);
    };
  }
  std::vector<http::StallReport> All() {
    std::lock_guard l(mu_);
    return all_;
  }
  // Waits (bounded) until n reports came.
  std::vector<http::StallReport> WaitFor(size_t n, std::chrono::milliseconds within = 20s) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (All().size() < n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    return All();
  }

 private:
  std::mutex mu_;
  std::vector<http::StallReport> all_;
};

std::string joined(const std::vector<std::string>& frames) {
  std::string out;
  for (const auto& f : frames) out += f + "\n";
  return out;
}

std::string selfExe() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// An io_context run by a thread of its own, watched under a name, as an I/O thread is.
class WatchedLoop {
 public:
  WatchedLoop(http::StallWatchdog& dog, std::string name) : work_(ioc_.get_executor()) {
    thread_ = std::thread([this, &dog, name] {
      auto beat = dog.Watch(ioc_, name);
      ioc_.run();
      ended_.set_value();
    });
  }
  ~WatchedLoop() {
    work_.reset();
    ioc_.stop();
    thread_.join();
  }
  boost::asio::io_context& ioc() { return ioc_; }
  // Lets the loop run out of work; true once ioc.run() has returned.
  bool EndsAfterStop(http::StallWatchdog& dog) {
    work_.reset();
    dog.Stop();
    return ended_.get_future().wait_for(20s) == std::future_status::ready;
  }

 private:
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::promise<void> ended_;
  std::thread thread_;
};

TEST(StallWatchdog, ABlockedLoopIsReportedOnceWithItsStackThenWhenItTurnsAgain) {
  const auto threshold = 300ms;
  Reports reports;
  http::StallWatchdog dog(threshold, reports.Sink());
  WatchedLoop loop(dog, "io-test");
  std::promise<void> blocked;
  boost::asio::post(loop.ioc(), [&] {
    std::this_thread::sleep_for(3 * threshold);  // deliberately blocks the loop
    blocked.set_value();
  });
  blocked.get_future().wait();

  auto got = reports.WaitFor(2);
  // Several checks saw the stall; it is found once and ends once.
  std::this_thread::sleep_for(4 * threshold);
  got = reports.All();
  ASSERT_EQ(got.size(), 2u);
  const auto& found = got[0];
  EXPECT_EQ(found.Thread, "io-test");
  EXPECT_FALSE(found.Ended);
  EXPECT_GT(found.Duration, threshold);
  EXPECT_LE(found.Duration, got[1].Duration);
  if (kStackExpected) {
    ASSERT_FALSE(found.Stack.empty());
    const std::string stack = joined(found.Stack);
    // Interrupted inside the sleep, and unwound from there into this test's own code.
    EXPECT_THAT(found.Stack.front(), HasSubstr("nanosleep")) << stack;
    EXPECT_THAT(stack, HasSubstr(selfExe() + "+0x")) << stack;
  }
  const auto& ended = got[1];
  EXPECT_EQ(ended.Thread, "io-test");
  EXPECT_TRUE(ended.Ended);
  EXPECT_TRUE(ended.Stack.empty());
  // Counted from the last turn before the block: at least the block itself, plausibly
  // not much more (the bound is loose: the machine may be busy).
  EXPECT_GE(ended.Duration, 3 * threshold);
  EXPECT_LT(ended.Duration, 3 * threshold + 10s);

  EXPECT_TRUE(loop.EndsAfterStop(dog));
}

TEST(StallWatchdog, ResponsiveLoopsAreNeverReported) {
  const auto threshold = 400ms;
  Reports reports;
  // Short handlers one after another for several thresholds: the loop turns between them.
  std::atomic<bool> keepGoing{true};
  boost::asio::io_context* target = nullptr;
  std::function<void()> step = [&] {
    std::this_thread::sleep_for(2ms);
    if (keepGoing.load()) boost::asio::post(*target, step);
  };
  http::StallWatchdog dog(threshold, reports.Sink());
  WatchedLoop idle(dog, "idle");
  WatchedLoop busy(dog, "busy");
  target = &busy.ioc();
  boost::asio::post(busy.ioc(), step);
  std::this_thread::sleep_for(5 * threshold);
  keepGoing.store(false);
  for (const auto& r : reports.All()) ADD_FAILURE() << r.Thread << " reported after " << r.Duration.count() << "ns";
  EXPECT_TRUE(idle.EndsAfterStop(dog));
  EXPECT_TRUE(busy.EndsAfterStop(dog));
}

TEST(StallWatchdog, AThreadWatchedAfterStopNeverArmsItsTimer) {
  http::StallWatchdog dog(100ms, nullptr);
  dog.Stop();
  boost::asio::io_context ioc;
  auto beat = dog.Watch(ioc, "late");
  // Nothing keeps the loop: run() returns at once.
  EXPECT_EQ(ioc.run_for(5s), 0u);
}

// ---- through the server ----

int threadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

int get(int port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return 0;
  }
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[512];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return got.size() >= 12 ? std::stoi(got.substr(9, 3)) : 0;
}

// The server's option: off, no thread and no report; on, the blocked I/O thread is named.
TEST(StallWatchdog, ServerWatchesItsIOThreadsOnlyWhenAThresholdIsSet) {
  constexpr auto block = 1200ms;
  struct Case {
    std::chrono::nanoseconds threshold;
    int extraThreads;
  };
  for (const Case& c : {Case{0ns, 0}, Case{300ms, 1}}) {
    SCOPED_TRACE(c.threshold.count());
    Reports reports;
    http::ServerOptions o;
    o.Addr = "127.0.0.1:0";
    o.IOThreads = 1;
    o.StallThreshold = c.threshold;
    o.OnStall = reports.Sink();
    const int before = threadCount();
    http::Server srv(o, [block](http::Exchange& x) {
      if (x.Path() == "/block") std::this_thread::sleep_for(block);  // blocks its I/O thread
      x.String(200, "ok");
    });
    EXPECT_EQ(threadCount() - before, c.extraThreads);
    ASSERT_TRUE(srv.Listen());
    std::thread serving([&] { (void)srv.Serve(); });
    EXPECT_EQ(get(srv.Port(), "/block"), 200);
    EXPECT_EQ(get(srv.Port(), "/"), 200);
    // Found and ended (a slow build may add a short stall of its own: only the block's
    // reports are counted).
    auto got = reports.WaitFor(c.threshold > 0ns ? 2 : 0, 5s);
    std::this_thread::sleep_for(400ms);  // nothing more comes
    got = reports.All();
    if (c.threshold == 0ns) EXPECT_TRUE(got.empty());
    size_t found = 0, ended = 0;
    for (const auto& r : got) {
      EXPECT_EQ(r.Thread, "io-1");
      if (!r.Ended) ++found;
      if (r.Ended && r.Duration >= block) ++ended;
    }
    if (c.threshold > 0ns) {
      EXPECT_GE(found, 1u);
      EXPECT_EQ(ended, 1u);
    }
    auto [done, cancel] = ctx::WithTimeout(ctx::Context::Background(), 10s);
    ctx::ScopedCancel release(cancel);
    EXPECT_TRUE(srv.Shutdown(done));
    serving.join();  // the heartbeat does not keep the loop alive
  }
}

}  // namespace
