/*
 * Exercises the GET client end to end against a local test server whose handler returns a Reply
 * for each Incoming request. The client tests cover status, headers and body, the body limit,
 * BodyOnlyOnOK, the http/https restriction, unfollowed redirects, the time-out, the caller's
 * context, header checks and URL redaction in error texts. One test relays through an http::Server
 * so that the transfer runs inside a request's coroutine and so on the shared driver thread. The
 * destinations tests check address classification, DestinationPolicy lists, refusal at connect
 * time in onOpenSocket, and origin parsing.
 */
#include "common/httpclient/httpclient.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/http/router.hpp"
#include "common/http/server.hpp"
#include "common/httpclient/testserver.hpp"

namespace {

using namespace std::chrono_literals;
using httpclient::Client;
using httpclient::testing::Incoming;
using httpclient::testing::Reply;
using httpclient::testing::Server;

// Starts a test server on a free port; a start failure is reported with the server's own error
// text.
std::unique_ptr<Server> startServer(httpclient::testing::Handler h) {
  auto s = Server::Start(std::move(h));
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
  return std::move(*s);
}

// Answers after the server stops: stands for a peer that accepted and never replies.
Reply hang(const Incoming&, const ctx::Context& stop) {
  // Blocks until the server's stop context is done, so the client sees an accepted connection that
  // never answers; only the client's time-out or context can end such a call.
  stop.WaitDone();
  return Reply{};
}

TEST(HTTPClient, ReturnsStatusHeadersAndBodyAndSendsHeaders) {
  Incoming seen;
  std::mutex mu;
  auto srv = startServer([&](const Incoming& req, const ctx::Context&) {
    std::lock_guard lk(mu);
    seen = req;
    // Reply's positional fields are status, header list and body.
    return Reply{201, {{"X-Answer", "42"}, {"Content-Type", "application/json"}}, R"({"ok":true})"};
  });
  Client client;
  auto resp = client.Get(ctx::Context::Background(), srv->URL() + "/a/b?q=1",
                         {{"Accept", "application/json"}, {"User-Agent", "tester/1.0"}});
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->Status, 201);
  EXPECT_EQ(resp->Body, R"({"ok":true})");
  // Lookup ignores case, so the lower-case names still find the server's "X-Answer" and
  // "Content-Type".
  EXPECT_EQ(resp->Get("x-answer"), "42");
  EXPECT_EQ(resp->Get("content-type"), "application/json");
  std::lock_guard lk(mu);
  EXPECT_EQ(seen.Method, "GET");
  EXPECT_EQ(seen.Target, "/a/b?q=1");
  EXPECT_EQ(seen.Get("Accept"), "application/json");
  EXPECT_EQ(seen.Get("User-Agent"), "tester/1.0");
}

TEST(HTTPClient, ErrorStatusIsAResponse) {
  auto srv = startServer([](const Incoming&, const ctx::Context&) { return Reply{404, {}, "nothing here"}; });
  Client client;
  auto resp = client.Get(ctx::Context::Background(), srv->URL() + "/missing");
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->Status, 404);
  EXPECT_EQ(resp->Body, "nothing here");
  EXPECT_TRUE(resp->BodyRead);
}

TEST(HTTPClient, BodyOnlyOnOKLeavesOtherBodiesUnread) {
  // The error body is far over the limit: it must neither fail the call nor be kept.
  auto srv = startServer([](const Incoming& req, const ctx::Context&) {
    // 4 MiB against a 1024-byte limit. With a length-framed body, libcurl's size check can stop
    // the transfer before any body bytes arrive (CURLE_FILESIZE_EXCEEDED). With a close-delimited
    // body, onBody refuses the first chunk because the status is not 200. Do treats both as a
    // complete response.
    Reply r{500, {}, std::string(4 << 20, 'x')};
    r.CloseDelimited = req.Target == "/stream";
    return r;
  });
  Client client({.Timeout = 10s, .MaxBodyBytes = 1024});
  for (std::string path : {"/sized", "/stream"}) {
    auto resp = client.Do(ctx::Context::Background(), {srv->URL() + path, {}, true});
    ASSERT_TRUE(resp.has_value()) << path << ": " << resp.error().message();
    EXPECT_EQ(resp->Status, 500) << path;
    EXPECT_TRUE(resp->Body.empty()) << path;
    EXPECT_FALSE(resp->BodyRead) << path;
  }
}

TEST(HTTPClient, BodySizeLimit) {
  constexpr std::size_t kLimit = 64 * 1024;
  constexpr std::size_t kHuge = 32u << 20;
  auto srv = startServer([](const Incoming& req, const ctx::Context&) {
    // Exactly at the limit: onBody's check is len > 65536 - Body.size(), and a total of 65536
    // never exceeds it, so the body is kept in full.
    if (req.Target == "/exact") return Reply{200, {}, std::string(kLimit, 'a')};
    // One byte over: the final chunk would take the total to 65537, so onBody aborts and Do
    // reports ErrBodyTooLarge.
    if (req.Target == "/over-by-one") return Reply{200, {}, std::string(kLimit + 1, 'a')};
    Reply r{200, {}, std::string(kHuge, 'b')};
    // The two huge cases differ only in framing; without a length, only onBody's running total can
    // stop the transfer.
    r.CloseDelimited = req.Target == "/huge-stream";
    return r;
  });
  Client client({.Timeout = 10s, .MaxBodyBytes = kLimit});

  auto exact = client.Get(ctx::Context::Background(), srv->URL() + "/exact");
  ASSERT_TRUE(exact.has_value()) << exact.error().message();
  EXPECT_EQ(exact->Body.size(), kLimit);

  for (std::string path : {"/over-by-one", "/huge", "/huge-stream"}) {
    auto resp = client.Get(ctx::Context::Background(), srv->URL() + path);
    ASSERT_FALSE(resp.has_value()) << path;
    EXPECT_TRUE(errors::Is(resp.error(), httpclient::ErrBodyTooLarge)) << resp.error().message();
    EXPECT_NE(resp.error().message().find("response body too large"), std::string::npos);
  }
  srv->Stop();
  // The client stopped reading early: far less than the two huge bodies went out.
  EXPECT_LT(srv->BytesSent(), kHuge);
}

TEST(HTTPClient, OnlyHttpAndHttpsAreSpoken) {
  // The directory name carries the process id, so concurrent test runs do not share the file.
  auto dir = std::filesystem::temp_directory_path() / ("httpclient-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto file = dir / "secret.txt";
  std::ofstream(file) << "top-secret-file-content";

  Client client;
  for (const std::string& url : std::vector<std::string>{"file://" + file.string(), "ftp://127.0.0.1:1/x",
                                                         "gopher://127.0.0.1:1/x", "dict://127.0.0.1:1/x"}) {
    auto resp = client.Get(ctx::Context::Background(), url);
    ASSERT_FALSE(resp.has_value()) << url;
    // The call fails before any file is read, and the error text must not contain the file's
    // contents.
    EXPECT_NE(resp.error().message().find("not supported"), std::string::npos) << resp.error().message();
    EXPECT_EQ(resp.error().message().find("top-secret"), std::string::npos);
  }
  std::filesystem::remove_all(dir);
}

TEST(HTTPClient, RedirectsAreNotFollowed) {
  std::atomic<int> followed{0};
  auto srv = startServer([&](const Incoming& req, const ctx::Context&) {
    if (req.Target == "/start") return Reply{302, {{"Location", "/target"}}, ""};
    // Even a redirect to another scheme is just returned: following is off, and the redirect
    // protocols are limited to http and https.
    if (req.Target == "/to-file") return Reply{301, {{"Location", "file:///etc/passwd"}}, ""};
    followed++;
    return Reply{200, {}, "followed"};
  });
  Client client;
  for (std::string path : {"/start", "/to-file"}) {
    auto resp = client.Get(ctx::Context::Background(), srv->URL() + path);
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    EXPECT_TRUE(resp->Status == 301 || resp->Status == 302) << resp->Status;
    EXPECT_FALSE(resp->Get("Location").empty());
    EXPECT_EQ(resp->Body, "");
  }
  EXPECT_EQ(followed.load(), 0);
  // Only the two initial requests reach the server; no Location was requested.
  EXPECT_EQ(srv->Requests(), 2);
}

TEST(HTTPClient, TimeoutCutsOffAHungPeer) {
  auto srv = startServer(hang);
  // CURLE_OPERATION_TIMEDOUT is the one curl result that Do marks with ErrTimeout; curl's own
  // wording supplies the "Timeout" text.
  Client client({.Timeout = 200ms});
  auto resp = client.Get(ctx::Context::Background(), srv->URL() + "/slow");
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(errors::Is(resp.error(), httpclient::ErrTimeout)) << resp.error().message();
  EXPECT_NE(resp.error().message().find("Timeout"), std::string::npos) << resp.error().message();
}

TEST(HTTPClient, ContextEndsTheTransfer) {
  auto srv = startServer(hang);
  Client client({.Timeout = 60s});

  {  // cancelled while waiting for the answer
    auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
    // Cancels from another thread after about 100 ms, while the client is blocked; the jthread is
    // joined when this block ends.
    std::jthread canceller([cancel = cancel] {
      auto [w, stop] = ctx::WithTimeout(ctx::Context::Background(), 100ms);
      w.WaitDone();
      cancel();
    });
    auto resp = client.Get(c, srv->URL() + "/slow");
    ASSERT_FALSE(resp.has_value());
    EXPECT_TRUE(errors::Is(resp.error(), ctx::ErrCanceled)) << resp.error().message();
  }
  {  // deadline passes
    auto [c, cancel] = ctx::WithTimeout(ctx::Context::Background(), 150ms);
    auto resp = client.Get(c, srv->URL() + "/slow");
    ASSERT_FALSE(resp.has_value());
    // Do takes the error from c.Err(), so a passed deadline is reported as the deadline's error,
    // not as a curl failure.
    EXPECT_TRUE(errors::Is(resp.error(), ctx::ErrDeadlineExceeded)) << resp.error().message();
  }
  {  // already done: nothing is sent
    auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
    // Do checks c.Err() before making a transfer handle, so nothing is sent.
    cancel();
    int before = srv->Requests();
    auto resp = client.Get(c, srv->URL() + "/never");
    ASSERT_FALSE(resp.has_value());
    EXPECT_TRUE(errors::Is(resp.error(), ctx::ErrCanceled));
    // The server is stopped before its count is read, so a late request could not slip in after
    // the check.
    srv->Stop();
    EXPECT_EQ(srv->Requests(), before);
  }
}

// Inside a request's coroutine a transfer runs on the shared driver thread while the
// coroutine is suspended: it brings its answer back, and the request's deadline takes it
// out of the driver and ends it with the deadline's error.
TEST(HTTPClient, TransfersOfRequestCoroutinesAnswerAndEndWithTheRequest) {
  // Uses designated fields; the unnamed header list stays empty.
  auto ok = startServer([](const Incoming&, const ctx::Context&) { return Reply{.Status = 200, .Body = "fetched"}; });
  auto hung = startServer(hang);
  Client client({.Timeout = 60s});
  http::Router router;
  auto relay = [&](const std::string& url) {
    return [&client, url](http::Exchange& x) {
      auto resp = client.Get(x.Context(), url);
      // The relay turns the client's error into a 502 whose body is the error text; this is how
      // the outer caller sees the deadline's error.
      if (!resp) return x.String(502, resp.error().message());
      x.String(200, resp->Body);
    };
  };
  router.GET("/ok", relay(ok->URL() + "/"));
  router.GET("/hung", relay(hung->URL() + "/slow"));
  http::ServerOptions o;
  o.Addr = "127.0.0.1:0";
  // A single I/O thread with a 200 ms request deadline. Each /hung call ends by its request's
  // deadline while the transfer waits in the driver, and the later /ok call must still be served.
  o.IOThreads = 1;
  o.RequestTimeout = 200ms;
  http::Server server(o, [&](http::Exchange& x) { router.ServeHTTP(x); });
  ASSERT_TRUE(server.Listen());
  std::thread serving([&] { (void)server.Serve(); });
  const std::string base = "http://127.0.0.1:" + std::to_string(server.Port());

  Client caller({.Timeout = 10s});
  auto fetched = caller.Get(ctx::Context::Background(), base + "/ok");
  ASSERT_TRUE(fetched) << fetched.error().message();
  EXPECT_EQ(fetched->Status, 200);
  EXPECT_EQ(fetched->Body, "fetched");
  // Each deadline cancels its job by number, so the driver removes the handle before perform
  // returns and can no longer touch the freed transfer.
  for (int i = 0; i < 3; ++i) {  // each ends with its request, none is left in the driver
    auto ended = caller.Get(ctx::Context::Background(), base + "/hung");
    ASSERT_TRUE(ended) << ended.error().message();
    EXPECT_EQ(ended->Status, 502);
    EXPECT_NE(ended->Body.find("context deadline exceeded"), std::string::npos) << ended->Body;
  }
  auto again = caller.Get(ctx::Context::Background(), base + "/ok");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Body, "fetched");

  (void)server.Shutdown(ctx::Context::Background());
  serving.join();
}

TEST(HTTPClient, RefusesHeaderInjection) {
  auto srv = startServer([](const Incoming&, const ctx::Context&) { return Reply{}; });
  Client client;
  // The CR LF in the value fails validHeaderValue before any transfer exists. The error names only
  // the header name, never the value.
  auto resp = client.Get(ctx::Context::Background(), srv->URL(), {{"X-A", "v\r\nX-Injected: 1"}});
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().message().find("X-Injected"), std::string::npos);
  EXPECT_EQ(srv->Requests(), 0);
}

TEST(HTTPClient, ErrorsNameTheURLWithoutCredentialsOrQuery) {
  // RedactURL clears user, password, options, query and fragment and keeps the scheme, host, port
  // and path.
  EXPECT_EQ(httpclient::RedactURL("https://user:pw@idp.example:8443/certs?token=abc#frag"),
            "https://idp.example:8443/certs");
  Client client({.Timeout = 2s});
  // Port 1 on loopback is closed: a connection failure with curl's words.
  auto resp = client.Get(ctx::Context::Background(), "http://user:pw@127.0.0.1:1/x?token=abc");
  ASSERT_FALSE(resp.has_value());
  const auto& msg = resp.error().message();
  EXPECT_TRUE(msg.starts_with("GET http://127.0.0.1:1/x: ")) << msg;
  EXPECT_EQ(msg.find("pw"), std::string::npos) << msg;
  EXPECT_EQ(msg.find("abc"), std::string::npos) << msg;
}

}  // namespace

namespace destinations {

using httpclient::DestinationPolicy;
using httpclient::IsInternalAddress;

boost::asio::ip::address addr(const char* text) { return boost::asio::ip::make_address(text); }

TEST(Destinations, InternalAddressesInEveryFamily) {
  // Besides plain private, loopback, link-local, multicast and reserved ranges, this list covers
  // IPv4 addresses embedded in IPv6 forms (mapped ::ffff:, compatible ::, NAT64 64:ff9b::, 6to4
  // 2002:), which must be judged by the address they embed.
  for (const char* internal :
       {"127.0.0.1", "127.255.255.254", "10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.0.1", "100.64.0.1",
        "100.127.255.255", "169.254.169.254", "0.0.0.0", "0.1.2.3", "224.0.0.1", "239.255.255.255",
        "255.255.255.255", "240.0.0.1", "::", "::1", "fe80::1", "febf::1", "fec0::1", "fc00::1", "fdff::1", "ff02::1",
        "::ffff:127.0.0.1", "::ffff:10.0.0.1", "::ffff:169.254.169.254", "::127.0.0.1", "::10.0.0.1",
        "64:ff9b::7f00:1", "2002:7f00:1::"}) {
    EXPECT_TRUE(IsInternalAddress(addr(internal))) << internal;
  }
  // Each IPv4 entry sits just outside an internal range (172.32 after 172.16/12, 100.128 after
  // 100.64/10, 169.255 after 169.254/16); the IPv6 ones embed public addresses.
  for (const char* external : {"8.8.8.8", "1.1.1.1", "172.32.0.1", "100.128.0.1", "169.255.0.1", "11.0.0.1",
                               "2001:4860:4860::8888", "::ffff:8.8.8.8", "2002:808:808::"}) {
    EXPECT_FALSE(IsInternalAddress(addr(external))) << external;
  }
}

TEST(Destinations, PolicyListsWinAndPrivateReachIsOptIn) {
  DestinationPolicy publicOnly;
  EXPECT_FALSE(publicOnly.Allows("127.0.0.1", addr("127.0.0.1")));
  EXPECT_FALSE(publicOnly.Allows("registry.example.com", addr("10.0.0.5")));  // a name resolving inward
  EXPECT_TRUE(publicOnly.Allows("registry.example.com", addr("93.184.216.34")));

  auto wide = DestinationPolicy::Make({}, true);
  ASSERT_TRUE(wide);
  EXPECT_TRUE(wide->Allows("localhost", addr("127.0.0.1")));

  // Entries may be names (matched regardless of case and trailing dot), CIDR ranges or single
  // addresses. A listed name is admitted at any address, and a listed range admits its own
  // addresses.
  auto listed = DestinationPolicy::Make({"Registry.Example.COM.", "10.0.0.0/8", "::1"}, false);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->Allows("registry.example.com", addr("10.9.9.9")));
  EXPECT_TRUE(listed->Allows("registry.example.com", addr("93.184.216.34")));
  EXPECT_TRUE(listed->Allows("10.1.1.1", addr("10.1.1.1")));
  EXPECT_TRUE(listed->Allows("::ffff:10.1.1.1", addr("::ffff:10.1.1.1")));
  EXPECT_TRUE(listed->Allows("::1", addr("::1")));
  EXPECT_FALSE(listed->Allows("other.example.com", addr("93.184.216.34")));  // a list admits only itself
  // Loopback is neither listed nor opted into by the false flag, so it is refused even though the
  // list is non-empty.
  EXPECT_FALSE(listed->Allows("127.0.0.1", addr("127.0.0.1")));

  // Make rejects an empty entry, a prefix longer than its family allows, a URL and text with a
  // space.
  for (const char* bad : {"", "10.0.0.0/33", "fd00::/200", "http://x", "a b"}) {
    EXPECT_FALSE(DestinationPolicy::Make({bad}, false)) << bad;
  }
}

TEST(Destinations, RefusedAddressIsNeverConnectedTo) {
  auto srv = startServer([](const Incoming&, const ctx::Context&) { return Reply{200, {}, "{}"}; });
  httpclient::Options opts;
  opts.Destinations = std::make_shared<const DestinationPolicy>();
  Client guarded(opts);
  const std::string port = std::to_string(srv->Port());
  for (std::string url : {"http://127.0.0.1:" + port, "http://127.1:" + port, "http://0x7f000001:" + port,
                          "http://2130706433:" + port, "http://localhost:" + port, "http://[::ffff:127.0.0.1]:" + port}) {
    auto r = guarded.Get(ctx::Context::Background(), url);
    ASSERT_FALSE(r) << url;
    EXPECT_TRUE(errors::Is(r.error(), httpclient::ErrDestinationRefused)) << r.error().message();
  }
  // A refused socket is never opened, so the server records no request.
  EXPECT_EQ(srv->Requests(), 0);

  auto wide = DestinationPolicy::Make({"127.0.0.1"}, false);
  ASSERT_TRUE(wide);
  // Copies the made policy into the shared pointer that Options holds.
  opts.Destinations = std::make_shared<const DestinationPolicy>(*wide);
  auto r = Client(opts).Get(ctx::Context::Background(), "http://127.0.0.1:" + port);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Status, 200);
}

TEST(Destinations, Origins) {
  // Scheme and host are folded to lower case, and https without a port gets 443.
  auto o = httpclient::ParseOrigin("HTTPS://Registry.Example.com");
  ASSERT_TRUE(o);
  EXPECT_EQ(*o, (httpclient::Origin{"https", "registry.example.com", 443}));
  EXPECT_EQ(*httpclient::OriginOf("https://registry.example.com:443/v0/servers?x=1"), *o);
  EXPECT_NE(*httpclient::OriginOf("http://registry.example.com/"), *o);
  EXPECT_EQ(httpclient::ParseOrigin("http://[::1]:8080")->Host, "::1");
  // An origin is only a scheme, a host and a port: a missing or unsupported scheme, a path, user
  // information or a query each fail.
  for (const char* bad : {"registry.example.com/v0", "ftp://x", "https://x/path", "https://u@x", "https://x?q"}) {
    EXPECT_FALSE(httpclient::ParseOrigin(bad)) << bad;
  }
}

}  // namespace destinations
