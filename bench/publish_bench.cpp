// Messages published per second through messaging::Publisher::Publish.
//
//   BENCH_REDIS_ADDR=127.0.0.1:6379 BENCH_REDIS_PASSWORD=...
//     bench_publish --threads 1 --seconds 5 --payload 512 --max-len 10000 --data-out data.json
//
// Each thread makes a message (new ID and time, as an event does) and publishes it, until
// the time is up. The bus is opened as the registry opens it (first health check
// included) with the registry's default Redis settings unless told otherwise.
// --data-out writes one marshalled message, the exact "data" field value of an entry,
// so that a reference client can append entries of the same size.
//
// Prints one JSON object: threads, messages, errors, seconds, rate (messages/s),
// mean_us (mean time of one Publish), data_bytes.
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/messaging/bus.hpp"
#include "common/messaging/message.hpp"
#include "common/messaging/publisher.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Options {
  int threads = 1;
  double seconds = 5;
  size_t payload = 512;
  int64_t maxLen = 10000;  // the registry's default "redis.max_stream_length"
  int poolSize = 100;      // the registry's default "redis.pool_size"
  std::string topic = "bench.publish";
  std::string dataOut;
};

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr,
               "bench_publish: %s\nusage: bench_publish [--threads N] [--seconds S] [--payload BYTES] "
               "[--max-len N] [--pool N] [--topic NAME] [--data-out FILE]\n"
               "  BENCH_REDIS_ADDR and BENCH_REDIS_PASSWORD name the server\n",
               why.c_str());
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(std::string(a) + " needs a value");
      return argv[++i];
    };
    try {
      if (a == "--threads") o.threads = std::stoi(value());
      else if (a == "--seconds") o.seconds = std::stod(value());
      else if (a == "--payload") o.payload = std::stoul(value());
      else if (a == "--max-len") o.maxLen = std::stoll(value());
      else if (a == "--pool") o.poolSize = std::stoi(value());
      else if (a == "--topic") o.topic = value();
      else if (a == "--data-out") o.dataOut = value();
      else usage("unknown option " + std::string(a));
    } catch (const std::exception&) {
      usage("bad value for " + std::string(a));
    }
  }
  if (o.threads < 1 || o.threads > 256) usage("--threads must be 1..256");
  if (o.seconds <= 0 || o.seconds > 300) usage("--seconds must be in (0, 300]");
  return o;
}

// A JSON payload of exactly n bytes (at least the 14 bytes of its frame).
std::string payloadOf(size_t n) {
  constexpr std::string_view head = R"({"blob":")", tail = R"("})";
  std::string p(head);
  p.append(n > head.size() + tail.size() ? n - head.size() - tail.size() : 0, 'x');
  p.append(tail);
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt = parse(argc, argv);
  const char* addr = std::getenv("BENCH_REDIS_ADDR");
  const char* password = std::getenv("BENCH_REDIS_PASSWORD");
  if (addr == nullptr || *addr == '\0') usage("BENCH_REDIS_ADDR is not set");

  messaging::RedisConfig cfg;
  cfg.Address = addr;
  cfg.Password = password ? password : "";
  cfg.PoolSize = opt.poolSize;
  cfg.MaxStreamLength = opt.maxLen;
  cfg.DialTimeout = 10s;
  cfg.ReadTimeout = 3s;
  cfg.WriteTimeout = 3s;

  const auto bg = ctx::Context::Background();
  auto bus = messaging::NewMessageBus(bg, logger::Logger::Nop(), cfg);
  if (!bus) {
    std::fprintf(stderr, "bench_publish: %s\n", bus.error().message().c_str());
    return 1;
  }
  auto publisher = (*bus)->Publisher(opt.topic);
  const std::string payload = payloadOf(opt.payload);

  auto sample = messaging::NewMessageFromJSON(opt.topic, payload).Marshal();
  if (!sample) {
    std::fprintf(stderr, "bench_publish: %s\n", sample.error().message().c_str());
    return 1;
  }
  if (!opt.dataOut.empty()) {
    std::ofstream(opt.dataOut, std::ios::binary | std::ios::trunc) << *sample;
  }

  // One warm-up publication makes the stream, as the first event after start-up does.
  if (auto st = publisher->Publish(bg, messaging::NewMessageFromJSON(opt.topic, payload)); !st) {
    std::fprintf(stderr, "bench_publish: warm-up failed: %s\n", st.error().message().c_str());
    return 1;
  }

  // The run's own bound: no call may outlive the run by more than the retry budget.
  auto [runCtx, cancel] = ctx::WithTimeout(bg, std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(opt.seconds) + 15s));
  std::atomic<uint64_t> published{0}, failed{0};
  std::atomic<int64_t> busyNs{0};
  const auto start = Clock::now();
  const auto until = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opt.seconds));
  std::vector<std::thread> threads;
  for (int t = 0; t < opt.threads; ++t) {
    threads.emplace_back([&] {
      uint64_t ok = 0, bad = 0;
      Clock::duration busy{};
      while (Clock::now() < until && !runCtx.Done()) {
        auto t0 = Clock::now();
        auto st = publisher->Publish(runCtx, messaging::NewMessageFromJSON(opt.topic, payload));
        busy += Clock::now() - t0;
        st ? ++ok : ++bad;
      }
      published += ok;
      failed += bad;
      busyNs += std::chrono::duration_cast<std::chrono::nanoseconds>(busy).count();
    });
  }
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  cancel();

  publisher->Close();
  (*bus)->Close();

  const uint64_t n = published.load();
  std::printf(
      "{\"threads\":%d,\"messages\":%llu,\"errors\":%llu,\"seconds\":%.3f,\"rate\":%.1f,\"mean_us\":%.1f,"
      "\"data_bytes\":%zu}\n",
      opt.threads, static_cast<unsigned long long>(n), static_cast<unsigned long long>(failed.load()), elapsed,
      n / elapsed, n ? busyNs.load() / 1e3 / n : 0.0, sample->size());
  return failed.load() == 0 ? 0 : 1;
}
