// Dependencies that fault tests stop, restart and pause: a PostgreSQL cluster of the
// test's own, and a TCP proxy that can cut or stall the connections through it.
//
//   testsupport::PostgresServer pg;
//   if (!pg.Start()) ...;             // initdb on first start (as the postgres user when root)
//   pg.Restart();  pg.Pause();  pg.Resume();  pg.Stop();
//   testsupport::TcpProxy proxy("127.0.0.1", pg.Port());
//   proxy.Cut();  proxy.Stall();  proxy.Pass();
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/testsupport/testsupport.hpp"

namespace testsupport {

// A PostgreSQL 15 cluster on a free loopback port, fsync off, password authentication
// not enforced (trust). Stopped (immediately) on destruction.
class PostgresServer {
 public:
  PostgresServer();
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // Creates the cluster on the first call, then starts the server and waits until it
  // accepts connections; false (with Why()) when it did not.
  bool Start();
  // Fast shutdown: sessions are told and closed, then the server ends.
  void Stop();
  bool Restart() {
    Stop();
    return Start();
  }
  // SIGSTOP / SIGCONT to the server and every one of its processes: a server that hangs
  // rather than refuses (connections are accepted by the kernel and never answered).
  void Pause();
  void Resume();

  int Port() const { return port_; }
  // Connection settings for the helpers of testsupport.hpp (Psql, CreateDatabase).
  Services AsServices() const;
  const std::string& Why() const { return why_; }

 private:
  bool run(const std::vector<std::string>& argv, std::chrono::seconds timeout);
  std::vector<int> pids() const;  // the postmaster and its children
  void signalAll(int sig);

  TempDir dir_;
  int port_;
  bool created_ = false, running_ = false, paused_ = false;
  std::string why_;
};

// Forwards TCP connections from a loopback port to a target. Pass forwards; Stall keeps
// every connection open and accepts new ones but moves no byte; Cut closes every
// connection and closes new ones at once.
class TcpProxy {
 public:
  TcpProxy(std::string targetHost, int targetPort);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  int Port() const { return port_; }
  void Pass() { mode_ = Mode::Pass; }
  void Stall() { mode_ = Mode::Stall; }
  void Cut() { mode_ = Mode::Cut; }

 private:
  enum class Mode { Pass, Stall, Cut };
  void loop();

  const std::string host_;
  const int targetPort_;
  int listenFd_ = -1;
  int port_ = 0;
  int wakeFd_ = -1;
  std::atomic<Mode> mode_{Mode::Pass};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace testsupport
