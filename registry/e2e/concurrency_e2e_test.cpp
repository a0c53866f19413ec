// The registry binary under requests from many clients at once, and stopped while they
// run. Built for the ThreadSanitizer run (scripts/test --tsan), where these are the paths
// on which the server's I/O threads and request coroutines, the outbound transfer thread,
// the database and Redis pools, the token cache, the rate limiter and the metrics meet; in the other builds they check that
// every answer is whole and that a stop under load ends cleanly.
#include "registry/e2e/e2e.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr int kClients = 6;

std::string Str(const json::Value& v) { return v.is_string() ? std::string(v.as_string()) : std::string(); }

// An outside registry that accepts connections and never answers; closing it ends them.
class SilentRegistry {
 public:
  SilentRegistry() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 256) != 0) return;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::lock_guard lk(mu_);
        held_.push_back(c);
      }
    });
  }
  ~SilentRegistry() { Close(); }
  int Port() const { return port_; }
  size_t Held() {
    std::lock_guard lk(mu_);
    return held_.size();
  }
  void Close() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    std::lock_guard lk(mu_);
    for (int c : held_) ::close(c);
    held_.clear();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<int> held_;
};

// The limiter is raised far above what these clients send.
e2e::Options Opts(const std::string& name) {
  return {.Name = name,
          .Settings = {{"server.rate_limit.requests_per_minute", "600000"}, {"server.rate_limit.burst_size", "100000"}}};
}

// One client's round over its own entry: create, read, update, approve, list, delete.
// Returns the first unexpected answer, or empty.
std::string Round(e2e::Client& client, const std::string& base, const std::string& auth, int client_no, int round) {
  const std::string json = "Content-Type: application/json";
  const std::string name = fmt::format("io.example/c{}-r{}", client_no, round);
  auto created = client.Do("POST", base + "/v1/servers", {auth, json},
                           fmt::format(R"({{"name":"{}","protocol_version":"2025-06-18","groups":["g{}"]}})", name,
                                       client_no));
  if (created.status != 201) return fmt::format("create {}: {}", created.status, created.body);
  auto v = created.JSON();
  if (!v.is_object() || !v.as_object().contains("data")) return "create answered no data: " + created.body;
  const std::string id = Str(v.as_object().at("data").as_object().at("id"));

  auto got = client.Do("GET", base + "/v1/servers/" + id, {auth});
  if (got.status != 200 || got.body.find(name) == std::string::npos)
    return fmt::format("read {}: {}", got.status, got.body);
  auto updated = client.Do("PUT", base + "/v1/servers/" + id, {auth, json},
                           fmt::format(R"({{"name":"{}","description":"d{}","protocol_version":"2"}})", name, round));
  if (updated.status != 200) return fmt::format("update {}: {}", updated.status, updated.body);
  auto approved = client.Do("POST", base + "/v1/servers/" + id + "/approve", {auth, json}, R"({"comments":"ok"})");
  if (approved.status != 200) return fmt::format("approve {}: {}", approved.status, approved.body);
  auto listed = client.Do("GET", base + "/v1/servers?limit=5&search=io.example", {auth});
  if (listed.status != 200) return fmt::format("list {}: {}", listed.status, listed.body);
  auto groups = client.Do("GET", base + "/v1/groups", {auth});
  if (groups.status != 200) return fmt::format("groups {}: {}", groups.status, groups.body);
  auto deleted = client.Do("DELETE", base + "/v1/servers/" + id, {auth});
  if (deleted.status != 200) return fmt::format("delete {}: {}", deleted.status, deleted.body);
  return {};
}

TEST(ConcurrencyE2E, ParallelClientsGetWholeAnswersAndTheRegistryStopsCleanly) {
  e2e::Registry reg(Opts("e2e_conc"));
  if (!e2e::Started(reg)) return;
  const std::string auth = reg.Bearer();
  const std::string base = reg.Base();

  std::vector<std::string> failures(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      e2e::Client client;
      for (int round = 0; round < 3 && failures[i].empty(); ++round) failures[i] = Round(client, base, auth, i, round);
    });
  }
  for (auto& t : clients) t.join();
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(failures[i], "") << "client " << i;

  // Every entry was deleted again: nothing of this test is left listed.
  auto left = e2e::Request("GET", base + "/v1/servers?limit=100&search=io.example/c", {auth});
  EXPECT_EQ(left.status, 200) << left.body;
  EXPECT_EQ(left.body.find("io.example/c"), std::string::npos) << left.body;
  EXPECT_EQ(reg.Stop(), 0) << reg.Output();
}

TEST(ConcurrencyE2E, StopWhileClientsAreSendingAnswersOrClosesEveryRequest) {
  e2e::Registry reg(Opts("e2e_conc_stop"));
  if (!e2e::Started(reg)) return;
  const std::string auth = reg.Bearer();
  const std::string base = reg.Base();

  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::vector<std::string> odd(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      e2e::Client client;
      for (int n = 0; !stop.load() && n < 2000; ++n) {
        // Reads and writes mixed, each on the one kept-alive connection of this client.
        const std::string entry =
            fmt::format(R"({{"name":"io.example/s{}-{}","protocol_version":"2025-06-18"}})", i, n);
        e2e::Answer a = n % 3 == 0 ? client.Do("POST", base + "/v1/servers",
                                               {auth, "Content-Type: application/json"}, entry, 5s)
                                   : client.Do("GET", base + "/v1/servers?limit=3", {auth}, "", 5s);
        if (a.status == 0) break;  // the registry is gone: no answer, not a wrong one
        // Whole answers only; 503 is what a registry that is stopping may say.
        bool ok = (a.status == 200 || a.status == 201 || a.status == 503) && a.JSON().is_object();
        if (!ok && odd[i].empty()) odd[i] = fmt::format("{}: {}", a.status, a.body);
        answered.fetch_add(1);
      }
    });
  }
  // Stop once every client is well under way.
  for (int waited = 0; answered.load() < kClients * 4 && waited < 600; ++waited) std::this_thread::sleep_for(50ms);
  EXPECT_GE(answered.load(), kClients * 4);
  int exitStatus = reg.Stop();
  stop = true;
  for (auto& t : clients) t.join();
  EXPECT_EQ(exitStatus, 0) << reg.Output();
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(odd[i], "") << "client " << i;
}

// Requests waiting on an outside registry hold no thread: with 64 of them hanging on one
// that never answers, a catalogue read made meanwhile is answered at once.
TEST(ConcurrencyE2E, RequestsHangingOnAnOutsideRegistryDoNotDelayCatalogueReads) {
  constexpr int kHanging = 64;
  SilentRegistry silent;
  ASSERT_GT(silent.Port(), 0);
  auto o = Opts("e2e_hang");
  o.Settings["server.registry_search.allow_private_networks"] = "true";
  o.Settings["server.registry_search.timeout"] = "60s";
  o.Settings["server.request_timeout"] = "60s";
  e2e::Registry reg(o);
  if (!e2e::Started(reg)) return;
  const std::string base = reg.Base(), auth = reg.Bearer();
  auto created = e2e::Request("POST", base + "/v1/servers", {auth, "Content-Type: application/json"},
                              R"({"name":"io.example/read-me","protocol_version":"2025-06-18"})");
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = Str(created.JSON().as_object().at("data").as_object().at("id"));

  std::vector<std::thread> hanging;
  std::atomic<int> ended{0};
  const std::string search = base + "/v1/registry/search?registry_url=http://127.0.0.1:" + std::to_string(silent.Port());
  for (int i = 0; i < kHanging; ++i) {
    hanging.emplace_back([&] {
      e2e::Request("GET", search, {auth}, "", 90s);
      ++ended;
    });
  }
  for (int i = 0; i < 500 && silent.Held() < kHanging; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(silent.Held(), static_cast<size_t>(kHanging));

  // Ten reads, each well inside the bound below (the hanging ones would wait a minute).
  for (int i = 0; i < 10; ++i) {
    auto got = e2e::Request("GET", base + "/v1/servers/" + id, {auth}, "", 5s);
    EXPECT_EQ(got.status, 200) << got.body;
  }
  EXPECT_EQ(ended.load(), 0);

  silent.Close();  // the outside registry goes away: the searches end with an error
  for (auto& t : hanging) t.join();
  EXPECT_EQ(reg.Stop(), 0) << reg.Output();
}

}  // namespace
