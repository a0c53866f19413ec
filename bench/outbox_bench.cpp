// The path every change event takes, from the commit of its outbox row to its stream: the
// outbox relay over a real PostgreSQL and Redis.
//
//   BENCH_REDIS_ADDR=... BENCH_REDIS_PASSWORD=... TEST_PG_HOST=... TEST_PG_PORT=... TEST_PG_USER=...
//   TEST_PG_PASSWORD=... bench_outbox --events 20000 --payload 512 --latency-events 2000 --latency-rate 500
//
// Throughput: --events rows are committed first, then the relay is started and timed until
// every row is on the stream (rows per second). Delay: with the relay running, single rows
// are committed one transaction each at --latency-rate per second; a reader blocked on the
// stream takes the time each message arrives; the delay is arrival minus commit.
// --data-out writes one stored message (the exact "data" value of a stream entry).
//
// Prints one JSON object: events, seconds, rate, data_bytes, latency_events, p50_ms, p99_ms, max_ms.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/json/json.hpp"
#include "common/messaging/bus.hpp"
#include "common/messaging/message.hpp"
#include "common/messaging/redis.hpp"
#include "registry/database/gen/outbox.hpp"
#include "registry/database/migration.hpp"
#include "registry/database/postgres.hpp"
#include "registry/service/registry_service.hpp"
#include "registry/service/relay.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Options {
  int events = 20000;
  size_t payload = 512;
  int latencyEvents = 2000;
  int latencyRate = 500;
  int batch = 500;
  std::string topic = "bench.outbox";
  std::string schemaDir = "registry/database/schema";
  std::string dataOut;
};

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "bench_outbox: %s\n", why.c_str());
  std::exit(1);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) fail(a + " needs a value");
      return argv[++i];
    };
    try {
      if (a == "--events") o.events = std::stoi(value());
      else if (a == "--payload") o.payload = std::stoul(value());
      else if (a == "--latency-events") o.latencyEvents = std::stoi(value());
      else if (a == "--latency-rate") o.latencyRate = std::stoi(value());
      else if (a == "--batch") o.batch = std::stoi(value());
      else if (a == "--topic") o.topic = value();
      else if (a == "--schema") o.schemaDir = value();
      else if (a == "--data-out") o.dataOut = value();
      else fail("unknown option " + a);
    } catch (const std::exception&) {
      fail("bad value for " + a);
    }
  }
  if (o.events < 1 || o.latencyRate < 1 || o.batch < 1) fail("counts must be positive");
  return o;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') fail(std::string(name) + " is not set");
  return v;
}

// A JSON payload of exactly n bytes (at least the 14 bytes of its frame), as bench_publish.
std::string payloadOf(size_t n) {
  constexpr std::string_view head = R"({"blob":")", tail = R"("})";
  std::string p(head);
  p.append(n > head.size() + tail.size() ? n - head.size() - tail.size() : 0, 'x');
  p.append(tail);
  return p;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  Options opt = parse(argc, argv);
  const auto bg = ctx::Context::Background();

  database::Config db;
  db.Host = env("TEST_PG_HOST");
  db.Port = std::stoi(env("TEST_PG_PORT"));
  db.User = env("TEST_PG_USER");
  db.Password = env("TEST_PG_PASSWORD");
  db.Name = "postgres";
  db.Params = {{"sslmode", "disable"}};
  {
    auto conn = database::NewConnection(bg, db);
    if (!conn) fail(conn.error().message());
    database::MigrationConfig mc;
    mc.MigrationsDir = opt.schemaDir;
    mc.MigrationsTable = "schema_migrations";
    mc.UseLock = true;
    auto mm = database::NewMigrationManager(*conn, mc, logger::Logger::Nop());
    if (auto st = mm->Migrate(bg); !st) fail(st.error().message());
    (void)(*conn)->Close();
  }
  auto pool = database::NewPostgresPool(db, logger::Logger::Nop(), false);

  messaging::RedisConfig rc;
  rc.Address = env("BENCH_REDIS_ADDR");
  if (const char* p = std::getenv("BENCH_REDIS_PASSWORD")) rc.Password = p;
  rc.PoolSize = 100;
  rc.MaxStreamLength = 10000;  // the registry's default
  rc.DialTimeout = 10s;
  rc.ReadTimeout = rc.WriteTimeout = 3s;
  auto bus = messaging::NewMessageBus(bg, logger::Logger::Nop(), rc);
  if (!bus) fail(bus.error().message());

  const std::string payload = payloadOf(opt.payload);
  auto message = [&] { return messaging::NewMessageFromJSON(opt.topic, payload); };
  auto sample = message().Marshal();
  if (!sample) fail(sample.error().message());
  if (!opt.dataOut.empty()) std::ofstream(opt.dataOut, std::ios::binary | std::ios::trunc) << *sample;

  if (!pool->Exec(bg, "TRUNCATE event_outbox")) fail("truncate failed");

  // ---- throughput: committed rows to the stream ----
  {
    auto tx = pool->Begin(bg);
    if (!tx) fail(tx.error().message());
    for (int i = 0; i < opt.events; ++i) {
      if (auto id = service::enqueueEvent(bg, *tx, model::NewUUID(), message()); !id) fail(id.error().message());
    }
    if (auto st = tx->Commit(bg); !st) fail(st.error().message());
  }
  service::RelayOptions ro;
  ro.BatchSize = opt.batch;
  ro.Retention = std::chrono::nanoseconds(0);
  auto relay = service::NewOutboxRelay(pool, *bus, logger::Logger::Nop(), ro);
  if (!relay) fail("no relay");
  const auto start = Clock::now();
  relay->Start();
  while (relay->Sent() < static_cast<uint64_t>(opt.events)) {
    if (Clock::now() - start > 300s) fail("the relay did not finish");
    std::this_thread::sleep_for(1ms);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  // ---- delay: one commit at a time, read back from the stream ----
  messaging::ClientOptions co;
  co.Address = rc.Address;
  co.Password = rc.Password;
  co.ReadTimeout = 3s;
  auto reader = messaging::NewRedisClient(co);
  auto last = reader->Do(bg, {"XREVRANGE", opt.topic, "+", "-", "COUNT", "1"});
  std::string after = last && !last->elements.empty() ? last->elements[0].elements[0].str : "0-0";

  std::mutex mu;  // guards committed and delays
  std::map<std::string, Clock::time_point> committed;
  std::vector<double> delays;
  std::atomic<bool> done{false};
  std::thread readThread([&] {
    while (!done) {
      auto r = reader->Do(bg, {"XREAD", "COUNT", "1000", "BLOCK", "200", "STREAMS", opt.topic, after},
                          messaging::CommandOptions{.Block = 200ms});
      auto now = Clock::now();
      if (!r || r->IsNil() || r->elements.empty()) continue;
      for (const auto& e : r->elements[0].elements[1].elements) {
        after = e.elements[0].str;
        const auto& fields = e.elements[1].elements;
        if (fields.size() != 2 || fields[0].str != "data") continue;
        auto v = json::Parse(fields[1].str);
        if (!v || !v->is_object()) continue;
        std::string id(v->as_object().at("id").as_string());
        std::lock_guard lk(mu);
        if (auto it = committed.find(id); it != committed.end()) {
          delays.push_back(std::chrono::duration<double, std::milli>(now - it->second).count());
        }
      }
    }
  });
  const auto gap = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / opt.latencyRate));
  auto next = Clock::now();
  for (int i = 0; i < opt.latencyEvents; ++i) {
    std::this_thread::sleep_until(next);
    next += gap;
    auto m = message();
    auto tx = pool->Begin(bg);
    if (!tx) fail(tx.error().message());
    if (auto id = service::enqueueEvent(bg, *tx, model::NewUUID(), m); !id) fail(id.error().message());
    {
      // Taken as the commit is sent (the relay may have the row on the stream before the
      // commit call returns here): the delay includes the commit's own round trip.
      std::lock_guard lk(mu);
      committed[m.ID] = Clock::now();
    }
    if (auto st = tx->Commit(bg); !st) fail(st.error().message());
    relay->Wake();  // as the service does after its commit
  }
  auto waitUntil = Clock::now() + 30s;
  for (;;) {
    {
      std::lock_guard lk(mu);
      if (delays.size() >= static_cast<size_t>(opt.latencyEvents)) break;
    }
    if (Clock::now() > waitUntil) break;
    std::this_thread::sleep_for(5ms);
  }
  done = true;
  readThread.join();
  relay->Stop(bg);
  (void)(*bus)->Close();

  std::lock_guard lk(mu);
  std::printf(
      "{\"events\":%d,\"seconds\":%.3f,\"rate\":%.1f,\"data_bytes\":%zu,\"latency_events\":%zu,\"p50_ms\":%.3f,"
      "\"p99_ms\":%.3f,\"max_ms\":%.3f}\n",
      opt.events, seconds, opt.events / seconds, sample->size(), delays.size(), percentile(delays, 0.5),
      percentile(delays, 0.99), delays.empty() ? 0.0 : *std::max_element(delays.begin(), delays.end()));
  return delays.size() == static_cast<size_t>(opt.latencyEvents) ? 0 : 1;
}
