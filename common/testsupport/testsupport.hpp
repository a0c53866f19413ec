// Helpers for integration and end-to-end tests: the local services that scripts/test
// starts, throwaway databases, and child processes with captured output.
#pragma once

#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// The services started by scripts/test (TEST_PG_*, TEST_REDIS_*); empty when absent.
struct Services {
  std::string pgHost;
  int pgPort = 0;
  std::string pgUser;
  std::string pgPassword;
  std::string redisAddr;
  std::string redisPassword;
  bool havePostgres() const { return pgPort != 0; }
  bool haveRedis() const { return !redisAddr.empty(); }
};
Services FromEnvironment();

// Runs SQL through psql against the "postgres" database (or the given one); returns stdout.
// Fails the process with a message when psql fails.
std::string Psql(const Services& s, const std::string& sql, const std::string& db = "postgres");

// Creates a database with a unique name derived from prefix and returns the name.
std::string CreateDatabase(const Services& s, const std::string& prefix);
void DropDatabase(const Services& s, const std::string& name);

// The project's source root (REGISTRY_SOURCE_DIR, else the working directory).
std::string SourceDir();
// Path of a built binary, relative to the build directory (REGISTRY_BUILD_DIR, else
// derived from the test binary's location).
std::string BuildPath(const std::string& relative);

// A free TCP port on 127.0.0.1.
int FreePort();

// A temporary directory removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes a file under the directory and returns its path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

// A child process whose standard output and error are captured in files.
class Process {
 public:
  Process(std::vector<std::string> argv, std::map<std::string, std::string> env = {}, std::string cwd = "",
          bool inheritEnv = true);
  ~Process();  // kills the child if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  void Signal(int sig);
  // Waits for exit up to timeout; the exit status (128+signal when killed), or nullopt.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  bool Running();
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until stdout or stderr contains needle; false on timeout or exit.
  bool WaitForOutput(const std::string& needle, std::chrono::milliseconds timeout);
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  std::optional<int> status_;
  std::string outPath_, errPath_, dir_;
};

// The path of a program found on PATH (children are spawned without a search); name itself
// when it is not found.
std::string FindProgram(const std::string& name);

// Certificates for TLS tests, made with the openssl command line in a folder of their own
// (EC P-256 keys, valid for two days): a CA with a server certificate for localhost and
// 127.0.0.1 and a client certificate; a certificate from the same CA for another host
// name; a second, unrelated CA; and a self-signed server certificate for localhost.
class TestCertificates {
 public:
  // Makes them all; false (with Why()) when openssl failed.
  bool Make();
  const std::string& Why() const { return why_; }

  std::string CA, ServerCert, ServerKey, ClientCert, ClientKey;
  std::string OtherHostCert, OtherHostKey;  // for "other.test" only
  std::string OtherCA;
  std::string SelfSignedCert, SelfSignedKey;

 private:
  bool openssl(std::vector<std::string> args);
  TempDir dir_;
  std::string why_;
};

// Settings of a TLS-only Redis: its certificate and key, the CA its clients' certificates
// must come from, and whether a client must present one.
struct RedisTLS {
  std::string CertFile, KeyFile, CAFile;
  bool AuthClients = false;
};

// A redis-server of the test's own on a free loopback port, for tests that stop and restart
// Redis or need settings of their own (TLS); killed on Stop and on destruction. With tls,
// the port speaks TLS only.
class RedisServer {
 public:
  explicit RedisServer(std::string password, std::optional<RedisTLS> tls = std::nullopt);
  ~RedisServer() { Stop(); }
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  // Starts the server and waits until it accepts connections; false when it did not.
  bool Start();
  void Stop();
  // SIGSTOP / SIGCONT: a server that hangs rather than refuses.
  void Pause() {
    if (proc_) proc_->Signal(SIGSTOP);
  }
  void Resume() {
    if (proc_) proc_->Signal(SIGCONT);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }

 private:
  TempDir dir_;
  int port_;
  std::string conf_;
  std::unique_ptr<Process> proc_;
};

// Splits text into lines (without the newline).
std::vector<std::string> Lines(const std::string& text);

}  // namespace testsupport
