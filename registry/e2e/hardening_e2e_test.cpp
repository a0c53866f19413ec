// The registry binary against a caller who holds a valid token, or none, and means harm:
// outside searches aimed at this machine, the caller's token sent on, made-up key IDs,
// made-up paths, slow and ambiguous connections, numbers and strings the store cannot
// hold, and review actions without the reviewer role. Every outside party is on loopback.
#include "registry/e2e/e2e.hpp"

#include "common/httpclient/testserver.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <list>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// A query's single value, without psql's line end.
std::string sql(const e2e::Registry& reg, const std::string& query) {
  // Trailing CR and LF are stripped so a single value such as a count compares equal to a plain
  // string like "0"; newlines inside a multi-row result stay.
  std::string out = reg.SQL(query);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// A string comes back without its JSON quotes; any other value is marshalled to JSON text, so a
// number compares as its digits.
std::string str(const json::Value& v) { return v.is_string() ? std::string(v.as_string()) : json::Marshal(v); }

// A listener on one loopback address that counts the connections made to it, records
// each request's header lines and answers 200 {} on a closed connection.
class CountingListener {
 public:
  // Binds to port zero so the kernel picks a free port, then reads it back with getsockname; if
  // socket, bind or listen fails, Available turns false and no thread starts, so Connections stays
  // 0.
  explicit CountingListener(bool v6 = false) {
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int ok = -1;
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      ok = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t len = sizeof a;
      // getsockname runs only after a successful bind; otherwise a stays zeroed and Port reports
      // 0.
      if (ok == 0) ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin6_port);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ok = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t len = sizeof a;
      if (ok == 0) ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin_port);
    }
    if (fd_ < 0 || ok != 0 || ::listen(fd_, 64) != 0) {
      available_ = false;
      return;
    }
    // The accept thread uses this object's members, so the destructor must join it before they are
    // destroyed.
    thread_ = std::thread([this] { loop(); });
  }
  ~CountingListener() {
    // stop_ is read only between accept polls, so join returns within about 50 ms when idle, but
    // can wait up to the 5-second header read if a connection is being served.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    // The listening socket is closed only after the thread has stopped polling it, so loop never
    // polls a closed descriptor.
    if (fd_ >= 0) ::close(fd_);
  }

  bool Available() const { return available_; }
  int Port() const { return port_; }
  // Atomic because the test thread reads it while the accept thread increments it.
  int Connections() const { return connections_.load(); }
  // The header blocks received, one text per request.
  std::vector<std::string> Heads() const {
    // Heads returns a copy taken under the lock, so a test can compare sizes before and after a
    // request without racing the accept thread.
    std::lock_guard lk(mu_);
    return heads_;
  }

 private:
  // Serves one connection at a time: accept, read the header block, record it, send the fixed
  // answer and close. Because the answer says Connection: close, each request needs a new
  // connection, so Connections also counts requests.
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms poll timeout is what lets the loop notice stop_ when no one connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Counted at accept, before any byte arrives, so even a connection that sends nothing shows
      // up; the search tests rely on this to prove no connection was made at all.
      ++connections_;
      std::string head;
      char buf[4096];
      auto until = std::chrono::steady_clock::now() + 5s;
      // Reading stops at the blank line that ends the headers, so any body is never read; a head
      // without a blank line is recorded as partial text after 5 s.
      while (head.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < until) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 100) <= 0) continue;
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        // recv returns 0 on an orderly close and negative on error; either way what arrived so far
        // is still recorded.
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard lk(mu_);
        heads_.push_back(head);
      }
      // Content-Length 2 matches the two bytes of "{}", which the search tests compare as the
      // passed-through body.
      static constexpr std::string_view kAnswer =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
      (void)::send(c, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  bool available_ = true;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;  // guards heads_
  std::vector<std::string> heads_;
  std::thread thread_;
};

// A raw connection to the registry, for what an HTTP client library would not send.
class Raw {
 public:
  // A blocking connect to the IPv4 loopback; on failure the descriptor is closed and set to -1, so
  // Ok reports false.
  explicit Raw(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Raw() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Not copyable but move-constructible, which is what std::vector<Raw> needs when it grows; the
  // moved-from object holds -1 and its destructor closes nothing.
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;
  Raw(Raw&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }

  bool Ok() const { return fd_ >= 0; }
  // True only if the whole string was sent in one call; MSG_NOSIGNAL makes a send to a connection
  // the server already closed return an error rather than stop the test process.
  bool Send(std::string_view s) { return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size()); }
  // Everything received until the peer closes or the time is up; closed says which.
  std::string ReadAll(std::chrono::milliseconds limit, bool& closed) {
    std::string out;
    closed = false;
    auto until = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    // The deadline is checked only between polls, so a call can overrun by up to one 50 ms poll
    // plus one recv.
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // 0 from recv is an orderly close and a negative value an error such as a reset; both set
      // closed.
      if (n <= 0) {
        closed = true;
        break;
      }
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // True when the peer closed the connection within limit (nothing else expected).
  bool WaitClosed(std::chrono::milliseconds limit) {
    bool closed = false;
    ReadAll(limit, closed);
    return closed;
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// base64url without padding: each 3 input bytes become 4 characters. Example: "Man" gives v =
// 0x4D616E, whose 6-bit groups 19, 22, 5 and 46 pick "TWFu".
std::string base64url(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  // The condition i + 2 < size holds only while a full triple remains; the 1- or 2-byte tail is
  // handled below.
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One leftover byte yields 2 characters and two leftover bytes yield 3, with no '=' padding.
  // Example: "Ma" gives v = 0x4D6100, groups 19, 22 and 4, so "TWE".
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

// A token that names a key ID and is otherwise junk: the signature is never reached.
std::string junkToken(const std::string& kid) {
  // The kid is pasted into the header JSON without escaping, so it must contain no quote or
  // backslash; every kid used here is letters and digits only. The third segment is a fixed
  // string.
  return base64url(R"({"alg":"RS256","typ":"JWT","kid":")" + kid + R"("})") + "." +
         base64url(R"({"sub":"mallory","aud":"registry"})") + ".c2lnbmF0dXJl";
}

// sizeof kChars - 1 leaves out the terminating NUL, giving 36 symbols; with a seeded generator the
// same IDs come out on every run.
std::string randomKid(std::mt19937_64& rng, size_t len = 24) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  for (size_t i = 0; i < len; ++i) out += kChars[rng() % (sizeof kChars - 1)];
  return out;
}

// Runs a command and answers its standard output.
std::string run(const std::string& cmd) {
  // popen runs the command through the shell, so callers quote paths themselves. A failed popen
  // yields an empty string, and the exit status from pclose is ignored, so a failing command shows
  // only as empty or partial output, which callers assert on.
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Raises the rate limit so the tests that send thousands of requests (2000 made-up paths, 202 junk
// tokens) are not throttled, which would hide the behaviour under test.
e2e::Options unlimited(std::string name) {
  e2e::Options o;
  o.Name = std::move(name);
  o.Settings = {{"server.rate_limit.requests_per_minute", "600000"}, {"server.rate_limit.burst_size", "100000"}};
  return o;
}

// Builds the exact expected body. Since tests compare it as a whole string, key order matters:
// message before type inside error, then success. Both values go in unescaped.
std::string envelopeError(std::string_view type, std::string_view message) {
  return R"({"error":{"message":")" + std::string(message) + R"(","type":")" + std::string(type) +
         R"("},"success":false})";
}

// A host name other than "localhost" that this machine resolves to a loopback address,
// if there is one (the machine's own name usually is).
std::string loopbackName() {
  char host[256] = {0};
  std::vector<std::string> candidates;
  // The zeroed buffer and size - 1 keep the name NUL-terminated even if gethostname truncates it.
  if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') candidates.emplace_back(host);
  candidates.insert(candidates.end(), {"localhost.localdomain", "ip6-localhost"});
  for (const auto& name : candidates) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) continue;
    bool loopback = true;
    for (auto* r = res; r != nullptr; r = r->ai_next) {
      auto* in = reinterpret_cast<sockaddr_in*>(r->ai_addr);
      // ntohl then >> 24 gives the first octet; 127 marks the loopback block.
      if ((ntohl(in->sin_addr.s_addr) >> 24) != 127) loopback = false;
    }
    ::freeaddrinfo(res);
    if (loopback) return name;
  }
  return {};
}

// ---- 1, 7: where the outside search may connect ----

TEST(HardeningE2E, SearchNeverConnectsToInternalDestinationsInAnySpelling) {
  CountingListener v4;
  CountingListener v6(/*v6=*/true);
  // Only the IPv4 listener is required; IPv6 loopback may be missing, in which case its URL is
  // left out and its count stays zero.
  ASSERT_TRUE(v4.Available());
  e2e::Registry reg(unlimited("e2e_harden_search"));
  // When Started reports false the test returns early, with no further checks.
  if (!e2e::Started(reg)) return;
  // Bearer gives a whole header line, "Authorization: Bearer <token>", as the forwarding test's
  // substr shows.
  const std::string bearer = reg.Bearer();
  const std::string p = std::to_string(v4.Port());
  const std::string p6 = std::to_string(v6.Port());

  std::vector<std::string> urls = {
      "http://127.0.0.1:" + p,
      "http://127.1:" + p,
      "http://0x7f000001:" + p,
      "http://2130706433:" + p,
      "http://0177.0.0.1:" + p,
      "http://localhost:" + p,
      "http://LOCALHOST.:" + p,
      "http://[::ffff:127.0.0.1]:" + p,
      "http://[::ffff:7f00:1]:" + p,
      "https://127.0.0.1:" + p,
      "http://0.0.0.0:" + p,
      "http://169.254.169.254:" + p,
      "http://169.254.169.254",
      "http://10.0.0.1:" + p,
      "http://192.168.1.1:" + p,
      "http://172.16.0.1:" + p,
      "http://100.64.0.1:" + p,
      "http://224.0.0.1:" + p,
      "http://255.255.255.255:" + p,
      "http://[fd00::1]:" + p,
      "http://[fe80::1]:" + p,
      "http://[fec0::1]:" + p,
      "http://[::]:" + p,
      "http://[::127.0.0.1]:" + p,
      // Other schemes, with and without a port: never sent, whatever the host.
      "file://127.0.0.1:" + p + "/etc/passwd",
      "file://localhost/etc/passwd",  // (file:///etc/passwd names no host: refused 400 before, as any host-less URL)
      "ftp://127.0.0.1:" + p + "/pub",
      "ftp://127.0.0.1/pub",
      "gopher://127.0.0.1:" + p,
      "dict://127.0.0.1:" + p,
  };
  if (v6.Available()) urls.push_back("http://[::1]:" + p6);
  if (std::string name = loopbackName(); !name.empty()) urls.push_back("http://" + name + ":" + p);

  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    auto r = e2e::Request("GET", reg.Base() + "/v1/registry/search?registry_url=" + url, {bearer});
    // Every refusal gives the same 503 envelope, so the answer does not reveal which rule refused
    // the URL.
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(r.body, envelopeError("service_unavailable", "Failed to fetch from registry"));
  }
  // Zero connections shows the refusal came before any connect, not only that the answer was
  // withheld.
  EXPECT_EQ(v4.Connections(), 0);
  EXPECT_EQ(v6.Connections(), 0);
  EXPECT_TRUE(v4.Heads().empty());
}

TEST(HardeningE2E, SearchReachesAnInternalDestinationOnlyWhenTheOperatorListsIt) {
  CountingListener v4;
  CountingListener v6(/*v6=*/true);
  ASSERT_TRUE(v4.Available());
  const std::string p = std::to_string(v4.Port());
  // Standing in for a public registry: loopback is the only place these tests may send to,
  // and an explicit listing wins over the refusal of internal addresses.
  auto o = unlimited("e2e_harden_allowed");
  // The list names one address, yet the 127.1 row expects 200, so matching is done on the address
  // the host turns into, not on its spelling.
  o.Settings["server.registry_search.allowed_hosts"] = "[\"127.0.0.1\"]";
  e2e::Registry reg(o);
  if (!e2e::Started(reg)) return;
  const std::string bearer = reg.Bearer();

  struct Case {
    std::string url;
    int status;
    int connections;  // at the IPv4 listener after the row
  };
  // The connections column is cumulative: each 200 adds one, and the refused rows leave it at 2.
  std::vector<Case> cases = {
      {"http://127.0.0.1:" + p, 200, 1},
      {"http://127.1:" + p, 200, 2},  // the same address, spelled otherwise
      {"http://127.0.0.2:" + p, 503, 2},  // not listed
  };
  // ::1 is loopback but not listed; a connection would land on the IPv6 listener, whose count is
  // checked to be zero afterwards.
  if (v6.Available()) cases.push_back({"http://[::1]:" + std::to_string(v6.Port()), 503, 2});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = e2e::Request("GET", reg.Base() + "/v1/registry/search?registry_url=" + c.url, {bearer});
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(v4.Connections(), c.connections);
  }
  EXPECT_EQ(v6.Connections(), 0);

  // allow_private_networks restores the reach of internal destinations without a list.
  auto open = unlimited("e2e_harden_private");
  open.Settings["server.registry_search.allow_private_networks"] = "true";
  e2e::Registry wide(open);
  if (!e2e::Started(wide)) return;
  int before = v4.Connections();
  // localhost must resolve to the IPv4 listener here; the listener's "{}" comes back as the whole
  // body.
  auto r = e2e::Request("GET", wide.Base() + "/v1/registry/search?registry_url=http://localhost:" + p, {wide.Bearer()});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{}");
  EXPECT_EQ(v4.Connections(), before + 1);
}

// ---- 2: the caller's Authorization goes only to listed origins ----

TEST(HardeningE2E, AuthorizationReachesOnlyAListedOrigin) {
  CountingListener listed, unlisted, httpsOnly;
  ASSERT_TRUE(listed.Available() && unlisted.Available() && httpsOnly.Available());
  auto origin = [](const CountingListener& l) { return "http://127.0.0.1:" + std::to_string(l.Port()); };
  auto o = unlimited("e2e_harden_forward");
  // Private networks are allowed so all three loopback listeners are reachable; only whether the
  // header is forwarded differs between rows.
  o.Settings["server.registry_search.allow_private_networks"] = "true";
  o.Settings["server.registry_search.forward_authorization_to"] =
      "[\"" + origin(listed) + "\", \"https://127.0.0.1:" + std::to_string(httpsOnly.Port()) + "\"]";
  e2e::Registry reg(o);
  if (!e2e::Started(reg)) return;
  const std::string bearer = reg.Bearer();
  // Drops the "Authorization: " prefix, leaving "Bearer <token>" as it must appear in a forwarded
  // header.
  const std::string credentials = bearer.substr(std::string("Authorization: ").size());  // "Bearer <token>"

  struct Case {
    const CountingListener* at;
    std::string url;
    bool forwarded;
  };
  const std::vector<Case> cases = {
      {&listed, origin(listed) + "/v0", true},
      {&listed, "http://LOCALHOST:" + std::to_string(listed.Port()), false},  // another host spelling is another origin
      {&unlisted, origin(unlisted), false},
      {&httpsOnly, origin(httpsOnly), false},  // listed for https only: never over plain http
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Each request adds exactly one head at the target listener; the ASSERT_EQ below also proves
    // the request reached it.
    size_t before = c.at->Heads().size();
    auto r = e2e::Request("GET", reg.Base() + "/v1/registry/search?registry_url=" + c.url, {bearer});
    EXPECT_EQ(r.status, 200) << r.body;
    auto heads = c.at->Heads();
    ASSERT_EQ(heads.size(), before + 1);
    std::string head = heads.back();
    // A lowercased copy, so the absence check catches the header in any letter case; the presence
    // check uses the original to require the exact name.
    for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (c.forwarded) {
      // CRLF on both sides makes this match a whole header line, not part of another.
      EXPECT_THAT(heads.back(), HasSubstr("\r\nAuthorization: " + credentials + "\r\n"));
    } else {
      EXPECT_THAT(head, Not(HasSubstr("authorization:")));
    }
  }
}

// ---- 3: made-up key IDs do not buy key-set downloads ----

TEST(HardeningE2E, MadeUpKeyIDsMakeAtMostOneKeySetDownload) {
  // A counting key-set server: the set of the test identity provider's key, read through
  // its command line once the registry (and so the key) exists.
  auto keys = std::make_shared<std::string>();
  // keys and its mutex are held by shared_ptr and captured by value, so the handler keeps them;
  // keys is filled only after the registry starts, because the key file exists only then.
  auto keysMu = std::make_shared<std::mutex>();
  std::atomic<int> downloads{0};
  auto srv = httpclient::testing::Server::Start(
      [&, keys, keysMu](const httpclient::testing::Incoming& in, const ctx::Context& stop) {
        if (in.Target.find("/protocol/openid-connect/certs") == std::string::npos)
          return httpclient::testing::Reply{404, {}, ""};
        ++downloads;
        stop.Wait(300ms);  // a download takes a while, as a real one does
        std::lock_guard lk(*keysMu);
        return httpclient::testing::Reply{200, {{"Content-Type", "application/json"}}, *keys};
      });
  ASSERT_TRUE(srv.has_value());
  const std::string issuer = (*srv)->URL() + "/realms/counting";
  auto o = unlimited("e2e_harden_jwks");
  o.Settings["auth.issuer"] = issuer;
  // With a 30-second refresh cooldown, a second download within this test would go against the
  // expectation of exactly one.
  o.Settings["auth.jwks_refresh_cooldown"] = "30s";
  e2e::Registry reg(o);
  if (!e2e::Started(reg)) return;
  const std::string idp = testsupport::BuildPath("tools/dev-idp/dev-idp");
  const std::string pem = reg.Dir() + "/idp.pem";
  {
    std::lock_guard lk(*keysMu);
    *keys = run(idp + " jwks --key '" + pem + "'");
  }
  ASSERT_THAT(*keys, HasSubstr("\"keys\""));
  // A token signed by the same key, for audience registry and subject alice, valid for an hour.
  const std::string valid =
      run(idp + " token --key '" + pem + "' --issuer '" + issuer + "' --aud registry --sub alice --ttl 1h");
  ASSERT_FALSE(valid.empty());

  // The fixed seed makes the 200 made-up key IDs the same on every run.
  std::mt19937_64 rng(42);
  std::vector<std::string> junk;
  for (int i = 0; i < 200; ++i) junk.push_back(junkToken(randomKid(rng)));
  // Long key IDs: refused before any lookup, and quoted by no more than their start.
  const std::string longKid = "L" + std::string(299, 'k');
  // longKid is 300 characters and midKid 69; the checks at the end look for their first 65.
  const std::string midKid = "M" + std::string(64, 'm') + "TAIL";
  junk.push_back(junkToken(longKid));
  junk.push_back(junkToken(midKid));

  // A shared counter hands out indices by fetch-add, so each of the 202 tokens is sent exactly
  // once across the 8 threads.
  std::atomic<size_t> next{0};
  std::atomic<int> refused{0}, other{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&] {
      e2e::Client client;
      for (size_t i; (i = next++) < junk.size();) {
        auto r = client.Do("GET", reg.Base() + "/v1/servers", {"Authorization: Bearer " + junk[i]});
        (r.status == 401 ? refused : other)++;
      }
    });
  }
  // A valid token in the middle of it all is answered as soon as the one download is in.
  std::this_thread::sleep_for(50ms);
  // After a 50 ms head start the junk requests are already in flight when the valid token is sent.
  auto start = std::chrono::steady_clock::now();
  auto ok = e2e::Request("GET", reg.Base() + "/v1/servers", {"Authorization: Bearer " + valid});
  auto took = std::chrono::steady_clock::now() - start;
  for (auto& t : callers) t.join();

  EXPECT_EQ(ok.status, 200) << ok.body;
  // 5 s is far above one 300 ms download; going past it means the valid token waited behind
  // downloads caused by the junk.
  EXPECT_LT(took, 5s) << "the valid token waited behind the made-up key IDs";
  EXPECT_EQ(refused.load(), static_cast<int>(junk.size()));
  EXPECT_EQ(other.load(), 0);
  // 202 made-up key IDs plus one valid token, and still a single key-set fetch.
  EXPECT_EQ(downloads.load(), 1);  // the one the valid token needed, or a junk one it joined

  // The same valid token again: from the cache, still no download.
  EXPECT_EQ(e2e::Request("GET", reg.Base() + "/v1/servers", {"Authorization: Bearer " + valid}).status, 200);
  EXPECT_EQ(downloads.load(), 1);

  std::string out = reg.Output();
  // Neither key ID's first 65 characters appear anywhere in the output, so at most 64 characters
  // of a key ID are ever quoted.
  EXPECT_THAT(out, Not(HasSubstr(longKid.substr(0, 65))));
  EXPECT_THAT(out, Not(HasSubstr(midKid.substr(0, 65))));
}

// ---- 4: made-up paths leave a bounded number of metric series ----

TEST(HardeningE2E, MadeUpPathsLeaveABoundedNumberOfPathSeries) {
  auto o = unlimited("e2e_harden_metrics");
  // At most 100 distinct unmatched paths may get their own series.
  o.Settings["telemetry.max_unmatched_paths"] = "100";
  e2e::Registry reg(o);
  if (!e2e::Started(reg)) return;
  {
    e2e::Client client;
    for (int i = 0; i < 2000; ++i) {
      // Every seventh request (i = 0, 7, …, 1995, so 286 of 2000) uses the unknown method BREW.
      auto r = client.Do(i % 7 == 0 ? "BREW" : "GET", reg.Base() + "/made-up/" + std::to_string(i));
      // Any status is accepted; only 0, no answer at all, fails.
      ASSERT_NE(r.status, 0) << i;
    }
  }
  auto m = e2e::Request("GET", reg.Base() + "/metrics");
  ASSERT_EQ(m.status, 200);
  std::set<std::string> paths, methods;
  // Matches sample lines of the request counter and captures their label text; path and method are
  // then pulled out separately.
  std::regex line(R"re(^korvane_registry_http_requests_total\{(.*)\} )re");
  std::regex pathLabel(R"re(path="([^"]*)")re"), methodLabel(R"re(method="([^"]*)")re");
  size_t from = 0;
  // Walks the body line by line; a last line without a newline is handled by taking the body's
  // end.
  while (from < m.body.size()) {
    size_t to = m.body.find('\n', from);
    if (to == std::string::npos) to = m.body.size();
    std::string l = m.body.substr(from, to - from);
    from = to + 1;
    std::smatch sm, pm, mm;
    if (!std::regex_search(l, sm, line)) continue;
    std::string labels = sm[1];
    if (std::regex_search(labels, pm, pathLabel)) paths.insert(pm[1]);
    if (std::regex_search(labels, mm, methodLabel)) methods.insert(mm[1]);
  }
  size_t madeUp = 0;
  for (const auto& p : paths) madeUp += p.starts_with("/made-up/") ? 1 : 0;
  // Paths past the cap are folded into "/unmatched", and unknown methods are reported as OTHER
  // instead of their own name.
  EXPECT_LE(madeUp, 100u);
  EXPECT_TRUE(paths.contains("/unmatched"));
  EXPECT_FALSE(methods.contains("BREW"));
  EXPECT_TRUE(methods.contains("OTHER"));
  EXPECT_LT(m.body.size(), 512u * 1024) << "the exposition grew with the made-up paths";
}

// ---- 5: slow clients, the connection cap, ambiguous framing ----

TEST(HardeningE2E, SlowHeadersNeitherExhaustNorDelayAndAreClosedAfterTheHeaderTimeout) {
  auto o = unlimited("e2e_harden_slow");
  // Each connection gets 2 s to deliver its full header block.
  o.Settings["server.header_timeout"] = "2s";
  e2e::Registry reg(o);
  if (!e2e::Started(reg)) return;

  std::vector<Raw> slow;
  // 300 connections, each holding a partial request line.
  for (int i = 0; i < 300; ++i) {
    Raw r(reg.Port());
    ASSERT_TRUE(r.Ok()) << i;
    ASSERT_TRUE(r.Send("G"));
    slow.push_back(std::move(r));
  }
  // Deadlines for the close checks are measured from here, once all 300 are open.
  auto opened = std::chrono::steady_clock::now();
  // A byte at a time, as a slow client does, while a normal request comes and goes.
  std::atomic<bool> dripping{true};
  std::thread drip([&] {
    // The rest is 30 bytes and never includes the final blank line; at one byte per 200 ms it
    // would take 6 s, past the 2 s timeout, so the server must close on elapsed time, not on
    // idleness.
    const std::string rest = "ET /health HTTP/1.1\r\nHost: x\r\n";
    for (size_t i = 0; dripping && i < rest.size(); ++i) {
      // Sends to connections the server already closed just fail and are ignored.
      for (auto& r : slow) (void)r.Send(rest.substr(i, 1));
      std::this_thread::sleep_for(200ms);
    }
  });
  auto start = std::chrono::steady_clock::now();
  // A 10 s client timeout, so a server held up by the slow connections shows up as a long took
  // rather than a failed request.
  auto normal = e2e::Request("GET", reg.Base() + "/health", {}, "", 10s);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(normal.status, 200);
  EXPECT_LT(took, 3s) << "a normal request waited behind the slow ones";

  // Every slow connection is closed once the header timeout has passed (with room for a
  // loaded machine), without an answer.
  size_t closed = 0;
  for (auto& r : slow) {
    // One shared deadline of opened + 10 s (the 2 s timeout plus 8 s of slack); each wait gets
    // what is left, but never less than 100 ms.
    auto left = opened + 2s + 8s - std::chrono::steady_clock::now();
    if (r.WaitClosed(std::max(std::chrono::duration_cast<std::chrono::milliseconds>(left), 100ms))) ++closed;
  }
  dripping = false;
  drip.join();
  EXPECT_EQ(closed, slow.size());
  // The checks above cannot have passed in less than the 2 s timeout.
  EXPECT_GE(std::chrono::steady_clock::now() - opened, 2s);
  EXPECT_EQ(e2e::Request("GET", reg.Base() + "/health").status, 200);

  // A kept-alive connection gets the same deadline for its next header.
  Raw kept(reg.Port());
  ASSERT_TRUE(kept.Send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
  bool eof = false;
  auto first = kept.ReadAll(1s, eof);
  EXPECT_THAT(first, HasSubstr("200 OK"));
  // The connection must still be open after the first answer for the second header's deadline to
  // be tested.
  ASSERT_FALSE(eof);
  ASSERT_TRUE(kept.Send("GET /he"));
  auto partial = std::chrono::steady_clock::now();
  EXPECT_TRUE(kept.WaitClosed(10s));
  // At least 1.5 s, leaving slack below the 2 s timeout for when the server starts that
  // connection's clock.
  EXPECT_GE(std::chrono::steady_clock::now() - partial, 1500ms);
}

TEST(HardeningE2E, ConnectionsPastTheCapAreClosedAtOnce) {
  auto o = unlimited("e2e_harden_cap");
  // The server keeps at most 20 connections open.
  o.Settings["server.max_connections"] = "20";
  e2e::Registry reg(o);
  if (!e2e::Started(reg)) return;
  std::vector<Raw> held;
  // 20 connections that send nothing hold every slot.
  for (int i = 0; i < 20; ++i) {
    held.emplace_back(reg.Port());
    ASSERT_TRUE(held.back().Ok());
  }
  std::this_thread::sleep_for(300ms);  // every one of them accepted
  Raw extra(reg.Port());
  ASSERT_TRUE(extra.Ok());
  // The 21st is accepted at the TCP level (Ok), then closed by the server within 3 s.
  EXPECT_TRUE(extra.WaitClosed(3s)) << "a connection past the cap stayed open";

  // Clearing the vector closes all 20 connections; the server may notice late, so the request is
  // retried for up to 50 × 100 ms.
  held.clear();
  // Room again: served as usual.
  bool served = false;
  for (int i = 0; i < 50 && !served; ++i) {
    served = e2e::Request("GET", reg.Base() + "/health").status == 200;
    if (!served) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(served);
  bool warned = false;
  for (const auto& rec : reg.Logs("HTTP server error")) {
    if (str(rec.at("error")).find("connection limit 20 reached") != std::string::npos) warned = true;
  }
  EXPECT_TRUE(warned);
}

TEST(HardeningE2E, AmbiguousFramingIsRefusedAndTheConnectionClosed) {
  e2e::Registry reg(unlimited("e2e_harden_framing"));
  if (!e2e::Started(reg)) return;
  const std::string bearer = reg.Bearer();
  struct Case {
    std::string name;
    std::string headers;
    std::string body;
  };
  // Each header set frames the body in two possible ways; after the 400 the connection must close,
  // because leftover body bytes would otherwise be read as the next request.
  const std::vector<Case> cases = {
      {"length and chunked", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"},
      {"chunked and length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "0\r\n\r\n"},
      {"gzip then chunked", "Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n"},
      {"gzip alone", "Transfer-Encoding: gzip\r\n", ""},
      {"chunked then gzip", "Transfer-Encoding: chunked, gzip\r\n", "0\r\n\r\n"},
      {"two encoding lines", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"},
      {"two different lengths", "Content-Length: 2\r\nContent-Length: 3\r\n", "{}x"},
      {"one list of two lengths", "Content-Length: 2, 3\r\n", "{}x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Raw r(reg.Port());
    ASSERT_TRUE(r.Ok());
    // bearer is a header line without its CRLF, so one is added after it; the blank line ends the
    // headers and the body follows.
    ASSERT_TRUE(r.Send("POST /v1/servers HTTP/1.1\r\nHost: x\r\n" + bearer + "\r\n" + c.headers + "\r\n" + c.body));
    bool closed = false;
    auto answer = r.ReadAll(5s, closed);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << answer;
    EXPECT_TRUE(closed) << "the connection stayed open";
  }
  // Plain chunked framing stays fine (the body is no valid entry: 400 from the endpoint,
  // on a connection that stays open).
  Raw ok(reg.Port());
  // A valid chunked body: a chunk of size 2 holding "{}", then the zero-length last chunk.
  ASSERT_TRUE(ok.Send("POST /v1/servers HTTP/1.1\r\nHost: x\r\n" + bearer +
                      "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n"));
  bool closed = false;
  auto answer = ok.ReadAll(2s, closed);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << answer;
  EXPECT_THAT(answer, HasSubstr("Validation failed"));
  EXPECT_FALSE(closed);
  // None of the requests above stored a row.
  EXPECT_EQ(sql(reg, "SELECT count(*) FROM servers"), "0");
}

// ---- 6: numbers and strings the store cannot hold ----

TEST(HardeningE2E, BadNumbersAndStringsAreRefusedWithNothingStored) {
  e2e::Registry reg(unlimited("e2e_harden_values"));
  if (!e2e::Started(reg)) return;
  const std::string bearer = reg.Bearer();
  auto post = [&](const std::string& body) {
    return e2e::Request("POST", reg.Base() + "/v1/servers", {bearer, "Content-Type: application/json"}, body);
  };
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string field;  // named in field_errors, when not empty
  };
  // tail supplies the other required fields, so each body is a complete entry and only its bad
  // part fails.
  const std::string tail = R"(,"version":"1.0.0","protocol_version":"2025-06-18")";
  // Unreadable numbers get the generic message with no field; a NUL is reported under the field
  // that holds it, or for a key under the key itself. std::string("k\0", 2) keeps the NUL, which a
  // plain literal would cut off.
  const std::vector<Case> cases = {
      {"number too large for a double", R"({"name":"big")" + tail + R"(,"packages":[{"n":1e999}]})", 400, ""},
      {"negative overflow", R"({"name":"big2")" + tail + R"(,"x":-1e400})", 400, ""},
      {"NUL in the name", R"({"name":"a\u0000b")" + tail + "}", 400, "name"},
      {"NUL in a nested string", R"({"name":"nul2")" + tail + R"(,"packages":[{"registry_name":"x\u0000"}]})", 400,
       "packages[0].registry_name"},
      {"NUL in an ignored key", R"({"name":"nul3")" + tail + R"(,"k\u0000":1})", 400, std::string("k\0", 2)},
      {"3 MiB name", R"({"name":")" + std::string(3 << 20, 'n') + "\"" + tail + "}", 400, "name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = post(c.body);
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 300);
    auto v = r.JSON();
    ASSERT_TRUE(v.is_object()) << r.body.substr(0, 300);
    EXPECT_EQ(str(v.at("error").at("type")), "validation_error");
    if (c.field.empty()) {
      EXPECT_EQ(str(v.at("error").at("message")), "Invalid request payload");
    } else {
      const auto* fields = v.at("error").as_object().if_contains("field_errors");
      ASSERT_NE(fields, nullptr) << r.body.substr(0, 300);
      EXPECT_TRUE(fields->as_object().contains(c.field)) << r.body.substr(0, 300);
    }
  }
  EXPECT_EQ(sql(reg, "SELECT count(*) FROM servers"), "0");

  // List counts: above 32 bits they count as the largest 32-bit value, negative ones are refused.
  struct ListCase {
    std::string query;
    int status;
    std::string field;
    int64_t limit;
  };
  // 2147483648 is one past the 32-bit maximum and becomes 2147483647; a 20-digit value does too,
  // although it overflows even 64 bits. An oversized offset is accepted with limit 5 untouched,
  // and negatives are refused under their field.
  const std::vector<ListCase> lists = {
      {"limit=2147483648", 200, "", 2147483647},
      {"limit=99999999999999999999", 200, "", 2147483647},
      {"offset=2147483648&limit=5", 200, "", 5},
      {"offset=-1", 400, "offset", 0},
      {"limit=-1", 400, "limit", 0},
      {"limit=-99999999999999999999", 400, "limit", 0},
  };
  for (const auto& c : lists) {
    SCOPED_TRACE(c.query);
    auto r = e2e::Request("GET", reg.Base() + "/v1/servers?" + c.query, {bearer});
    EXPECT_EQ(r.status, c.status) << r.body;
    auto v = r.JSON();
    ASSERT_TRUE(v.is_object()) << r.body;
    if (c.status == 200) {
      EXPECT_EQ(v.at("metadata").at("limit").to_number<int64_t>(), c.limit);
    } else {
      EXPECT_EQ(str(v.at("error").at("type")), "validation_error");
      EXPECT_TRUE(v.at("error").at("field_errors").as_object().contains(c.field)) << r.body;
    }
  }

  // An answer of 500 is logged at error level with its cause.
  size_t before = reg.Logs("Request failed").size();
  // The store is empty (count 0 above), so this ID names no entry; 500 is the expected answer,
  // which the log check below needs.
  auto gone = e2e::Request("DELETE", reg.Base() + "/v1/servers/6f1c1b1e-8d2a-4a53-9b7e-0c8f3f0b2a11", {bearer});
  EXPECT_EQ(gone.status, 500);
  std::vector<json::Object> logged;
  // The log line may be written after the answer arrives, so this polls for up to 50 × 20 ms = 1
  // s.
  for (int i = 0; i < 50 && logged.size() <= before; ++i) {
    logged = reg.Logs("Request failed");
    if (logged.size() <= before) std::this_thread::sleep_for(20ms);
  }
  ASSERT_GT(logged.size(), before);
  EXPECT_EQ(str(logged.back().at("level")), "error");
  EXPECT_EQ(logged.back().at("status").to_number<int64_t>(), 500);
  EXPECT_TRUE(logged.back().contains("error"));
}

// ---- 8: the reviewer role ----

TEST(HardeningE2E, ReviewerRoleGuardsApproveRejectDeployAndDelete) {
  auto o = unlimited("e2e_harden_roles");
  o.Settings["auth.reviewer_role"] = "reviewer";
  e2e::Registry reg(o);
  if (!e2e::Started(reg)) return;
  // A second registry without the role setting, for the comparison at the end.
  e2e::Registry open(unlimited("e2e_harden_noroles"));
  if (!e2e::Started(open)) return;

  // Returns the new entry's ID, or an empty string when the answer has no data.id. The body always
  // claims created_by mallory.
  auto create = [](e2e::Registry& r, const std::string& bearer, const std::string& name) {
    auto a = e2e::Request("POST", r.Base() + "/v1/servers", {bearer, "Content-Type: application/json"},
                          R"({"name":")" + name +
                              R"(","version":"1.0.0","protocol_version":"2025-06-18","created_by":"mallory"})");
    EXPECT_EQ(a.status, 201) << a.body;
    auto v = a.JSON();
    return v.is_object() && v.as_object().contains("data") ? str(v.at("data").at("id")) : std::string();
  };
  struct Route {
    std::string method, suffix, body;
  };
  // In this order one entry goes through all four.
  const std::vector<Route> routes = {
      {"POST", "/approve", R"({"comments":"ok"})"},
      {"POST", "/deploy", ""},
      {"POST", "/reject", R"({"comments":"no"})"},
      {"DELETE", "", ""},
  };
  // The tokens carry the subjects rita, paul and nora; only rita holds the reviewer role, and
  // nora's token has no roles claim at all.
  const std::string reviewer = reg.Bearer(R"(--claim-json 'roles=["reviewer","user"]')", "rita");
  const std::string plain = reg.Bearer(R"(--claim-json 'roles=["user"]')", "paul");
  const std::string none = reg.Bearer("", "nora");

  // Creating needs no reviewer role, so the plain caller can add the entry the refusals are tried
  // on.
  std::string id = create(reg, plain, "roles-entry");
  ASSERT_FALSE(id.empty());
  // Without the role: 403 for each, and the entry unchanged.
  for (const auto* who : {&plain, &none}) {
    for (const auto& r : routes) {
      SCOPED_TRACE(r.method + " " + r.suffix);
      auto a = e2e::Request(r.method, reg.Base() + "/v1/servers/" + id + r.suffix,
                            {*who, "Content-Type: application/json"}, r.body);
      EXPECT_EQ(a.status, 403);
      EXPECT_EQ(a.body, R"({"error":"insufficient permissions","success":false})");
    }
  }
  // Still pending and not deleted; created_by is paul, the token's subject, not the mallory
  // claimed in the body.
  EXPECT_EQ(sql(reg, "SELECT status || ' ' || created_by || ' ' || (deleted_at IS NULL) FROM servers WHERE id = '" + id + "'"),
            "pending paul true");
  auto warned = reg.Logs("insufficient permissions");
  ASSERT_EQ(warned.size(), 8u);
  EXPECT_EQ(str(warned[0].at("level")), "warn");
  EXPECT_EQ(str(warned[0].at("subject")), "paul");
  EXPECT_EQ(str(warned[0].at("route")), "POST /v1/servers/:serverId/approve");
  EXPECT_EQ(str(warned[7].at("subject")), "nora");
  EXPECT_EQ(str(warned[7].at("route")), "DELETE /v1/servers/:serverId");

  // With the role: each one goes through.
  for (const auto& r : routes) {
    SCOPED_TRACE(r.method + " " + r.suffix);
    auto a = e2e::Request(r.method, reg.Base() + "/v1/servers/" + id + r.suffix,
                          {reviewer, "Content-Type: application/json"}, r.body);
    EXPECT_EQ(a.status, 200) << a.body;
  }

  // With the setting empty: any authenticated caller, and "created_by" from the body as before.
  const std::string anyone = open.Bearer("", "nora");
  std::string other = create(open, anyone, "open-entry");
  ASSERT_FALSE(other.empty());
  // Without the setting, created_by comes from the request body.
  EXPECT_EQ(sql(open, "SELECT created_by FROM servers WHERE id = '" + other + "'"), "mallory");
  for (const auto& r : routes) {
    SCOPED_TRACE(r.method + " " + r.suffix);
    auto a = e2e::Request(r.method, open.Base() + "/v1/servers/" + other + r.suffix,
                          {anyone, "Content-Type: application/json"}, r.body);
    EXPECT_EQ(a.status, 200) << a.body;
  }
}

// The serving pool's size comes from database.max_conns; one larger than the server
// allows is served but warned about at start.
TEST(HardeningE2E, OversizedServingPoolIsWarnedAboutAtStart) {
  auto o = unlimited("e2e_harden_pool");
  // A pool far larger than any server permits.
  o.Settings["database.max_conns"] = "100000";
  e2e::Registry reg(o);
  if (!e2e::Started(reg)) return;
  auto warned = reg.Logs("Database pool is larger than the server allows");
  // Exactly one warning, with the configured size and the server's positive limit.
  ASSERT_EQ(warned.size(), 1u) << reg.Output();
  EXPECT_EQ(warned[0].at("max_conns").as_int64(), 100000);
  EXPECT_GT(warned[0].at("server_allows").as_int64(), 0);
  auto r = e2e::Request("GET", reg.Base() + "/v1/servers", {reg.Bearer()});
  EXPECT_EQ(r.status, 200) << r.body;

  auto fits = unlimited("e2e_harden_pool_fits");
  fits.Settings["database.max_conns"] = "5";
  e2e::Registry small(fits);
  if (!e2e::Started(small)) return;
  // A pool of 5 fits, so no warning.
  EXPECT_TRUE(small.Logs("Database pool is larger than the server allows").empty());
}

}  // namespace
