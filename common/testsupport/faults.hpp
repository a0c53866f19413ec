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
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/testsupport/testsupport.hpp"

namespace testsupport {

// How a PostgresServer differs from the default one (trust, no TLS).
struct PostgresOptions {
  // The superuser's password, set at initdb and checked with scram-sha-256; empty: trust
  // (any password is accepted).
  std::string Password;
  // pg_hba.conf in place of initdb's, when not empty.
  std::string Hba;
  // Files for the server (certificates, keys): name -> content, written into its data
  // directory readable by the server alone, so that settings name them relatively
  // ("ssl_cert_file=server.crt").
  std::map<std::string, std::string> Files;
  // Server settings, "name=value" each, given at every start (values without blanks).
  std::vector<std::string> Settings;
};

// A PostgreSQL 15 cluster on a free loopback port, fsync off, password authentication
// not enforced (trust) unless the options say otherwise. Stopped (immediately) on
// destruction.
class PostgresServer {
 public:
  explicit PostgresServer(PostgresOptions opts = {});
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
  // The server's log.
  std::string LogPath() const { return dir_.path() + "/pg.log"; }
  // Connection settings for the helpers of testsupport.hpp (Psql, CreateDatabase).
  Services AsServices() const;
  const std::string& Why() const { return why_; }

 private:
  bool run(const std::vector<std::string>& argv, std::chrono::seconds timeout);
  std::vector<int> pids() const;  // the postmaster and its children
  void signalAll(int sig);

  // Writes a file below the folder (path relative to it), owned by and readable only by
  // the server's user.
  bool writeOwned(const std::string& name, const std::string& content);

  PostgresOptions opts_;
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
