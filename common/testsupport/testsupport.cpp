/*
 * Provides the process, file and service helpers that tests share. TempDir owns a mkdtemp folder
 * that is removed on destruction. Process spawns a program with stdin from /dev/null and stdout
 * and stderr in files inside its own temporary folder; Stdout, Stderr and WaitForOutput reread
 * those files, and Wait polls waitpid and records the exit status once. Psql writes SQL into a
 * TempDir file and runs the psql client through the shell, and CreateDatabase and DropDatabase are
 * built on it. RedisServer runs redis-server as a Process from a config in its TempDir, and
 * TestCertificates runs openssl in its folder to build a CA and certificates signed by it.
 */
#include "common/testsupport/testsupport.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

// The parent's environment, copied into a child's environment when inheritEnv is set.
extern char** environ;

namespace testsupport {

namespace fs = std::filesystem;

namespace {
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
// Each embedded quote becomes '\'' (close, escaped quote, reopen); for example, it's becomes
// 'it'\''s'.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}
}  // namespace

// Unset variables give empty strings, and the port defaults to 0; stoi throws on a port that is
// not a number.
Services FromEnvironment() {
  Services s;
  s.pgHost = env("TEST_PG_HOST");
  auto port = env("TEST_PG_PORT");
  s.pgPort = port.empty() ? 0 : std::stoi(port);
  s.pgUser = env("TEST_PG_USER");
  s.pgPassword = env("TEST_PG_PASSWORD");
  s.redisAddr = env("TEST_REDIS_ADDR");
  s.redisPassword = env("TEST_REDIS_PASSWORD");
  return s;
}

// The SQL goes through a file, so it needs no shell quoting. -X skips psqlrc, -tA prints bare
// rows, and ON_ERROR_STOP turns a failing statement into a nonzero exit; with stderr merged, the
// error text ends up in the output.
std::string Psql(const Services& s, const std::string& sql, const std::string& db) {
  TempDir tmp;
  std::string sqlFile = tmp.Write("q.sql", sql);
  std::string cmd = "PGPASSWORD=" + shellQuote(s.pgPassword) + " psql -X -q -tA -v ON_ERROR_STOP=1 -h " +
                    shellQuote(s.pgHost) + " -p " + std::to_string(s.pgPort) + " -U " + shellQuote(s.pgUser) +
                    " -d " + shellQuote(db) + " -f " + shellQuote(sqlFile) + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) throw std::runtime_error("popen failed");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  // pclose returns the wait status, and any nonzero value throws with everything psql printed.
  if (rc != 0) throw std::runtime_error("psql failed: " + out);
  return out;
}

std::string CreateDatabase(const Services& s, const std::string& prefix) {
  static std::atomic<int> counter{0};
  std::random_device rd;
  // With prefix "Reg-X", pid 42, counter 0 and random 123, the name becomes "reg_x_42_0_123" after
  // the loop below.
  std::string name = prefix + "_" + std::to_string(getpid()) + "_" + std::to_string(counter++) + "_" +
                     std::to_string(rd() % 100000);
  for (auto& c : name) {
    // Anything other than letters and digits becomes '_', and all letters are lowercased, so the
    // unquoted identifier in the SQL matches the returned name.
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  Psql(s, "CREATE DATABASE " + name + ";");
  return name;
}

void DropDatabase(const Services& s, const std::string& name) {
  try {
    // WITH (FORCE) ends sessions still connected to the database; any error is swallowed, so
    // cleanup never throws.
    Psql(s, "DROP DATABASE IF EXISTS " + name + " WITH (FORCE);");
  } catch (...) {
  }
}

std::string SourceDir() {
  auto v = env("REGISTRY_SOURCE_DIR");
  return v.empty() ? fs::current_path().string() : v;
}

std::string BuildPath(const std::string& relative) {
  auto b = env("REGISTRY_BUILD_DIR");
  if (b.empty()) {
    // Test binaries live in <build>/<module dir>/; walk up to the folder holding CMakeCache.txt.
    fs::path p = fs::read_symlink("/proc/self/exe").parent_path();
    while (!p.empty() && p != p.root_path() && !fs::exists(p / "CMakeCache.txt")) p = p.parent_path();
    b = p.string();
  }
  return (fs::path(b) / relative).string();
}

// Binds port 0 on loopback, reads the port the kernel chose, and closes the socket; the port is
// free when checked and is bound later by the caller.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  close(fd);
  return port;
}

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "regtest.XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, which is why the buffer is writable.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Uses the error_code overload so that the destructor never throws.
  fs::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  fs::path p = fs::path(path_) / name;
  // Creates any missing parent folders, so a name may hold slashes, such as "pg/server.key".
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
  return p.string();
}

Process::Process(std::vector<std::string> argv, std::map<std::string, std::string> envVars, std::string cwd,
                 bool inheritEnv) {
  std::string tmpl = (fs::temp_directory_path() / "regproc.XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  outPath_ = dir_ + "/stdout";
  errPath_ = dir_ + "/stderr";

  std::map<std::string, std::string> all;
  if (inheritEnv) {
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      auto eq = kv.find('=');
      // Splits each entry at its first '='; a later envVars entry with the same key overrides it.
      if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
  }
  for (auto& [k, v] : envVars) all[k] = v;
  std::vector<std::string> envStrings;
  for (auto& [k, v] : all) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  // The pointers refer to envStrings and to the by-value argv, which both outlive the posix_spawn
  // call below.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& s : argv) args.push_back(s.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // stdin comes from /dev/null, so a child never waits for input; stdout and stderr are truncated
  // files readable only by their owner.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  // The child starts with no blocked signals, and SIGINT, SIGTERM and SIGPIPE reset to their
  // default action even when the parent ignores them.
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGINT);
  sigaddset(&def, SIGTERM);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // posix_spawn does no PATH search, so args[0] must be a path, as FindProgram gives; rc is an
  // error number.
  int rc = posix_spawn(&pid_, args[0], &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("posix_spawn " + argv[0] + " failed: " + std::to_string(rc));
}

Process::~Process() {
  // A child that is still running is killed and reaped before its output folder is removed.
  if (Running()) {
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void Process::Signal(int sig) {
  // No signal is sent once the child has been reaped.
  if (!status_) kill(pid_, sig);
}

// Polls waitpid with WNOHANG every 10 ms until the deadline; a timeout of 0 checks once. The
// status is cached, so later calls skip waitpid.
std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A child killed by a signal reports 128 plus the signal, so SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool Process::Running() { return !Wait(std::chrono::milliseconds(0)).has_value(); }

std::string Process::Stdout() const { return readFile(outPath_); }
std::string Process::Stderr() const { return readFile(errPath_); }

bool Process::WaitForOutput(const std::string& needle, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Both files are reread from the start on every check, every 20 ms.
    if (Stdout().find(needle) != std::string::npos || Stderr().find(needle) != std::string::npos) return true;
    if (!Running() || std::chrono::steady_clock::now() >= until) {
      // One last check after the child exits or the deadline passes catches output written just
      // before the end.
      return Stdout().find(needle) != std::string::npos || Stderr().find(needle) != std::string::npos;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  // start <= size also tries the part after the last ':'; an empty entry yields "/name".
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  // Returns the bare name when no PATH folder holds an executable file of that name.
  return name;
}

RedisServer::RedisServer(std::string password, std::optional<RedisTLS> tls) : port_(FreePort()) {
  std::string listen = "port " + std::to_string(port_) + "\n";
  if (tls) {
    // With TLS, "port 0" turns off the plain listener and the chosen port serves TLS only.
    listen = "port 0\ntls-port " + std::to_string(port_) + "\ntls-cert-file " + tls->CertFile + "\ntls-key-file " +
             tls->KeyFile + "\ntls-ca-cert-file " + tls->CAFile + "\ntls-auth-clients " +
             (tls->AuthClients ? "yes" : "no") + "\n";
  }
  // save "" and appendonly no turn off persistence, and dir keeps the server's files in the temp
  // folder.
  conf_ = dir_.Write("redis.conf", listen + "bind 127.0.0.1\nrequirepass \"" + password +
                                       "\"\nsave \"\"\nappendonly no\ndir " + dir_.path() + "\n");
}

bool RedisServer::Start() {
  // Each call makes a new Process; replacing the old one kills it in its destructor. Waits up to
  // 10 s for the ready line on either stream and returns false if the server exits first.
  proc_ = std::make_unique<Process>(std::vector<std::string>{FindProgram("redis-server"), conf_});
  return proc_->WaitForOutput("Ready to accept connections", std::chrono::seconds(10));
}

void RedisServer::Stop() {
  if (!proc_) return;
  proc_->Signal(SIGKILL);
  // The wait reaps the killed server, and reset removes its output folder.
  proc_->Wait(std::chrono::seconds(10));
  proc_.reset();
}

bool TestCertificates::openssl(std::vector<std::string> args) {
  args.insert(args.begin(), FindProgram("openssl"));
  Process p(args, {}, dir_.path());
  auto status = p.Wait(std::chrono::seconds(30));
  // A timeout gives an empty optional, which never equals 0.
  if (status == 0) return true;
  // After the insert, args[1] is the openssl subcommand.
  why_ = "openssl " + args[1] + " failed: " + p.Stderr();
  return false;
}

bool TestCertificates::Make() {
  const std::string d = dir_.path() + "/";
  // A new EC key and a self-signed certificate for it: a CA, or a server certificate for
  // localhost.
  auto selfSigned = [&](const std::string& name, const std::string& cn, bool ca) {
    std::vector<std::string> args = {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                                     "-keyout", d + name + ".key", "-out", d + name + ".crt", "-days", "2",
                                     "-subj", "/CN=" + cn};
    // CAs get CA:TRUE and certificate-signing usage; other self-signed certificates get a subject
    // alternative name for localhost and 127.0.0.1.
    for (const char* ext : ca ? std::vector<const char*>{"basicConstraints=critical,CA:TRUE",
                                                         "keyUsage=critical,keyCertSign,cRLSign"}
                              : std::vector<const char*>{"subjectAltName=DNS:localhost,IP:127.0.0.1"}) {
      args.insert(args.end(), {"-addext", ext});
    }
    return openssl(args);
  };
  // A new EC key and a certificate for it signed by the CA, with the given extensions.
  int serial = 1;
  // Each issued certificate takes the next serial (server 1, client 2, other-host 3); its
  // extensions go in a .ext file passed with -extfile.
  auto issued = [&](const std::string& name, const std::string& cn, const std::string& extensions) {
    std::string extFile = dir_.Write(name + ".ext", extensions);
    return openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                    d + name + ".key", "-out", d + name + ".csr", "-subj", "/CN=" + cn}) &&
           openssl({"x509", "-req", "-in", d + name + ".csr", "-CA", d + "ca.crt", "-CAkey", d + "ca.key",
                    "-set_serial", std::to_string(serial++), "-days", "2", "-extfile", extFile, "-out",
                    d + name + ".crt"});
  };
  // && stops at the first failure, and ca is made first because the issued certificates are signed
  // with ca.key. other-ca signs nothing.
  bool ok = selfSigned("ca", "Test CA", true) && selfSigned("other-ca", "Unrelated CA", true) &&
            selfSigned("self", "localhost", false) &&
            issued("server", "localhost", "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n") &&
            issued("client", "registry", "extendedKeyUsage=clientAuth\n") &&
            issued("other-host", "other.test", "subjectAltName=DNS:other.test\nextendedKeyUsage=serverAuth\n");
  // On failure the path fields stay unchanged and why_ holds the failing command's stderr.
  if (!ok) return false;
  CA = d + "ca.crt";
  ServerCert = d + "server.crt";
  ServerKey = d + "server.key";
  ClientCert = d + "client.crt";
  ClientKey = d + "client.key";
  OtherHostCert = d + "other-host.crt";
  OtherHostKey = d + "other-host.key";
  OtherCA = d + "other-ca.crt";
  SelfSignedCert = d + "self.crt";
  SelfSignedKey = d + "self.key";
  return true;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  std::string line;
  while (std::getline(ss, line)) out.push_back(line);
  return out;
}

}  // namespace testsupport
