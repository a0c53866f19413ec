// A tiny HTTP/1.1 responder on a loopback port, for tests and development tools.
//
//   auto srv = httpclient::testing::Server::Start([](const auto& req, const ctx::Context&) {
//     return httpclient::testing::Reply{.Body = "{}"};
//   });
//   client.Get(ctx, (*srv)->URL() + "/x");
//
// One connection per request ("Connection: close"); request bodies are read and dropped.
// The handler runs on the connection's own thread and gets a context that ends when the
// server stops, so a handler that simulates a hung peer can wait on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/ctx/ctx.hpp"
#include "common/errors/errors.hpp"
#include "common/httpclient/httpclient.hpp"

namespace httpclient::testing {

struct Incoming {
  std::string Method;
  std::string Target;  // path and query as sent
  Headers Header;

  std::string_view Get(std::string_view name) const { return HeaderValue(Header, name); }
};

struct Reply {
  int Status = 200;
  Headers Header;
  std::string Body;
  // Send no Content-Length and end the body by closing the connection.
  bool CloseDelimited = false;
};

using Handler = std::function<Reply(const Incoming&, const ctx::Context& stop)>;

class Server {
 public:
  // Listens on 127.0.0.1:port (0 picks a free port).
  static errors::Result<std::unique_ptr<Server>> Start(Handler handler, uint16_t port = 0);

  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t Port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string URL() const;
  // Requests whose head was read so far.
  int Requests() const { return requests_.load(); }
  // Body bytes the server managed to hand to the peer, over all replies.
  uint64_t BytesSent() const { return bytesSent_.load(); }

  // Stops accepting, ends the handlers' context, closes open connections and joins every
  // thread. Called by the destructor; safe to call twice.
  void Stop();

 private:
  Server(Handler h, int fd, uint16_t port);
  void acceptLoop();
  void serve(int fd);

  Handler handler_;
  int listenFd_;
  int wakeFds_[2] = {-1, -1};  // self-pipe that wakes the accept loop on Stop
  uint16_t port_;
  ctx::Context stopCtx_;
  ctx::CancelFunc stop_;
  std::atomic<int> requests_{0};
  std::atomic<uint64_t> bytesSent_{0};
  std::thread acceptor_;

  struct Conn {
    int fd;
    std::thread th;
    bool done = false;
  };
  std::mutex mu_;  // guards conns_ and stopped_
  std::list<Conn> conns_;
  bool stopped_ = false;
};

}  // namespace httpclient::testing
