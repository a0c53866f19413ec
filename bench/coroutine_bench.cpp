// The spike behind the choice of coroutine kind for the request path: one suspension and
// resumption through the event loop (a post), with a stackful coroutine (Asio's spawn on
// Boost.Context) and with a C++20 coroutine (asio::awaitable), plus the cost of starting
// and ending one coroutine of each kind. Run by hand: bench_coroutines.
#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace net = boost::asio;

namespace {

void StackfulSuspendResume(benchmark::State& state) {
  net::io_context ioc(1);
  net::spawn(
      ioc,
      [&](net::yield_context y) {
        for (auto _ : state) net::post(ioc, y);
      },
      net::detached);
  ioc.run();
}
BENCHMARK(StackfulSuspendResume);

void AwaitableSuspendResume(benchmark::State& state) {
  net::io_context ioc(1);
  net::co_spawn(
      ioc,
      [&]() -> net::awaitable<void> {
        for (auto _ : state) co_await net::post(ioc, net::use_awaitable);
      },
      net::detached);
  ioc.run();
}
BENCHMARK(AwaitableSuspendResume);

// A request-sized coroutine started and run to its end (one suspension), as the server
// does per request; the stackful one on a cached 256 KiB stack, as the server's.
struct CachedStack {
  void* stack = nullptr;
  static constexpr size_t kSize = 256 << 10;
  boost::context::stack_context allocate() {
    static thread_local void* cached = std::malloc(kSize);
    boost::context::stack_context sc;
    sc.size = kSize;
    sc.sp = static_cast<char*>(cached) + kSize;
    return sc;
  }
  void deallocate(boost::context::stack_context&) {}
};

void StackfulStartAndEnd(benchmark::State& state) {
  net::io_context ioc(1);
  for (auto _ : state) {
    net::spawn(
        ioc, std::allocator_arg, CachedStack{}, [&](net::yield_context y) { net::post(ioc, y); }, net::detached);
    ioc.run();
    ioc.restart();
  }
}
BENCHMARK(StackfulStartAndEnd);

void AwaitableStartAndEnd(benchmark::State& state) {
  net::io_context ioc(1);
  for (auto _ : state) {
    net::co_spawn(
        ioc, [&]() -> net::awaitable<void> { co_await net::post(ioc, net::use_awaitable); }, net::detached);
    ioc.run();
    ioc.restart();
  }
}
BENCHMARK(AwaitableStartAndEnd);

}  // namespace

BENCHMARK_MAIN();
