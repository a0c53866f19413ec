/*
 * Runs a private PostgreSQL cluster and a loopback TCP proxy for fault tests. PostgresServer keeps
 * its data folder inside its TempDir, creates it with initdb on the first Start, and drives pg_ctl
 * to start and stop it. When the process runs as root, those commands run as the postgres user
 * through runuser. Pause and Resume freeze and thaw the postmaster and its direct children by
 * signal, and the destructor resumes a paused server before stopping it. TcpProxy owns a listening
 * socket and a thread whose poll loop accepts clients, dials the target for each one, and then
 * copies, holds or drops the pairs according to an atomic mode that the test sets from another
 * thread.
 */
#include "common/testsupport/faults.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace testsupport {

namespace {

// Asks pg_config for the folder of the server programs once per process: the static lambda caches
// the answer, so later calls reuse it.
std::string pgBinDir() {
  static const std::string dir = [] {
    std::string out;
    if (FILE* p = popen("pg_config --bindir 2>/dev/null", "r")) {
      char buf[512];
      while (fgets(buf, sizeof buf, p)) out += buf;
      pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    // Falls back to a fixed folder when pg_config is missing, prints nothing, or names a folder
    // without an executable initdb.
    if (out.empty() || ::access((out + "/initdb").c_str(), X_OK) != 0) out = "/usr/lib/postgresql/15/bin";
    return out;
  }();
  return dir;
}

// The server programs refuse to run as root: as root they run as the postgres user.
std::vector<std::string> asPostgres(std::vector<std::string> argv) {
  // Without root the command is returned unchanged; as root, {"initdb","-D",d} becomes {runuser
  // path,"-u","postgres","--","initdb","-D",d}.
  if (::geteuid() != 0) return argv;
  std::vector<std::string> out{FindProgram("runuser"), "-u", "postgres", "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

}  // namespace

// The port is chosen once here and reused by every Start, so a Restart comes back on the same
// port. As root, the folder is handed to postgres so that initdb, run through runuser, can create
// pg/ in it; a failure here is only recorded in why_.
PostgresServer::PostgresServer(PostgresOptions opts) : opts_(std::move(opts)), port_(FreePort()) {
  if (::geteuid() == 0) {
    if (passwd* pw = getpwnam("postgres")) {
      if (::chown(dir_.path().c_str(), pw->pw_uid, pw->pw_gid) != 0) why_ = "chown of the cluster folder failed";
    }
  }
}

PostgresServer::~PostgresServer() {
  // A SIGSTOPped server cannot act on pg_ctl's shutdown signal, so it is continued first.
  if (paused_) Resume();
  if (running_) run(asPostgres({pgBinDir() + "/pg_ctl", "-D", dir_.path() + "/pg", "-m", "immediate", "-w", "stop"}),
                    std::chrono::seconds(30));
}

// Runs argv and waits for it; a nonzero exit or a timeout stores the command's output in why_.
// Index 4 is the program after "--" when asPostgres wrapped the command.
bool PostgresServer::run(const std::vector<std::string>& argv, std::chrono::seconds timeout) {
  Process p(argv);
  // On a timeout, the Process destructor kills the child that is still running when p leaves
  // scope.
  auto status = p.Wait(timeout);
  if (status && *status == 0) return true;
  why_ = argv[argv.size() > 4 ? 4 : 0] + " failed: " + p.Stdout() + p.Stderr();
  return false;
}

bool PostgresServer::writeOwned(const std::string& name, const std::string& content) {
  const std::string path = dir_.path() + "/" + name;
  {
    // The stream is closed when this block ends, before chmod and chown touch the file.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
    if (!f) {
      why_ = "cannot write " + path;
      return false;
    }
  }
  // The server refuses a key file that others may read.
  ::chmod(path.c_str(), 0600);
  // As root the server runs as postgres, so it must own a file with mode 0600 to read it.
  if (::geteuid() == 0) {
    if (passwd* pw = getpwnam("postgres")) {
      if (::chown(path.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
        why_ = "chown of " + path + " failed";
        return false;
      }
    }
  }
  return true;
}

bool PostgresServer::Start() {
  if (running_) return true;
  const std::string data = dir_.path() + "/pg";
  // created_ is set only after initdb and every file write have succeeded.
  if (!created_) {
    std::vector<std::string> initdb{pgBinDir() + "/initdb", "-D", data, "-U", "postgres", "-E", "UTF8",
                                    "--no-locale", "--no-sync"};
    // Empty password: trust. Otherwise the password goes to initdb through a one-line pwfile, and
    // scram-sha-256 is required.
    if (opts_.Password.empty()) {
      initdb.insert(initdb.end(), {"-A", "trust"});
    } else {
      if (!writeOwned("pwfile", opts_.Password + "\n")) return false;
      initdb.insert(initdb.end(), {"-A", "scram-sha-256", "--pwfile=" + dir_.path() + "/pwfile"});
    }
    if (!run(asPostgres(initdb), std::chrono::seconds(120))) return false;
    // These writes come after initdb, which creates pg/ and its default pg_hba.conf, so they
    // replace or add files there.
    if (!opts_.Hba.empty() && !writeOwned("pg/pg_hba.conf", opts_.Hba)) return false;
    for (const auto& [name, content] : opts_.Files) {
      if (!writeOwned("pg/" + name, content)) return false;
    }
    created_ = true;
  }
  // The options travel as one -o argument, split at blanks on the server side. -k puts the Unix
  // socket in the temp folder.
  std::string opts = "-p " + std::to_string(port_) + " -k " + dir_.path() +
                     " -c listen_addresses=127.0.0.1 -c fsync=off -c full_page_writes=off";
  for (const auto& setting : opts_.Settings) opts += " -c " + setting;
  // -w -t 60 makes pg_ctl wait until the server accepts connections; the 90 s limit bounds pg_ctl
  // itself.
  if (!run(asPostgres({pgBinDir() + "/pg_ctl", "-D", data, "-l", dir_.path() + "/pg.log", "-w", "-t", "60", "-o",
                       opts, "start"}),
           std::chrono::seconds(90))) {
    return false;
  }
  // Set only after a successful start, so Stop and the destructor do nothing after a failed one.
  running_ = true;
  return true;
}

void PostgresServer::Stop() {
  if (!running_) return;
  if (paused_) Resume();
  run(asPostgres({pgBinDir() + "/pg_ctl", "-D", dir_.path() + "/pg", "-m", "fast", "-w", "-t", "60", "stop"}),
      std::chrono::seconds(90));
  // Cleared even when pg_ctl fails, so neither a later Stop nor the destructor tries again.
  running_ = false;
}

std::vector<int> PostgresServer::pids() const {
  std::vector<int> out;
  std::ifstream f(dir_.path() + "/pg/postmaster.pid");
  int pm = 0;
  // A missing pid file or an unreadable first number gives an empty list, and signalAll then does
  // nothing.
  if (!(f >> pm) || pm <= 0) return out;
  out.push_back(pm);
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      // atoi gives 0 for names such as "self", which are skipped.
      int pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
      std::string line;
      if (!std::getline(stat, line)) continue;
      // pid (comm) state ppid ...: the command may hold blanks, so read after the last ')'.
      auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 1));
      std::string state;
      int ppid = 0;
      // For "123 (postgres: checkpointer) S 100 ..." the text after ')' gives state "S" and ppid
      // 100. Only direct children of the postmaster are collected.
      rest >> state >> ppid;
      if (ppid == pm) out.push_back(pid);
    }
    closedir(d);
  }
  return out;
}

void PostgresServer::signalAll(int sig) {
  for (int pid : pids()) ::kill(pid, sig);
}

void PostgresServer::Pause() {
  // paused_ makes repeated calls no-ops and tells Stop and the destructor to resume first.
  if (!running_ || paused_) return;
  signalAll(SIGSTOP);
  paused_ = true;
}

void PostgresServer::Resume() {
  if (!paused_) return;
  signalAll(SIGCONT);
  paused_ = false;
}

Services PostgresServer::AsServices() const {
  Services s;
  s.pgHost = "127.0.0.1";
  s.pgPort = port_;
  s.pgUser = "postgres";
  // Under trust authentication any password is accepted.
  s.pgPassword = opts_.Password.empty() ? "fault-test-password" : opts_.Password;
  return s;
}

// ---- TcpProxy ----

TcpProxy::TcpProxy(std::string targetHost, int targetPort) : host_(std::move(targetHost)), targetPort_(targetPort) {
  // Binding port 0 on loopback lets the kernel pick a port, and getsockname reads it back into
  // port_.
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listenFd_, 128);
  socklen_t len = sizeof a;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // The destructor writes to this eventfd to wake poll at once instead of after its 50 ms timeout.
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // The thread starts last, after every field it reads has been set.
  thread_ = std::thread([this] { loop(); });
}

TcpProxy::~TcpProxy() {
  stop_ = true;
  uint64_t one = 1;
  (void)::write(wakeFd_, &one, sizeof one);
  // Joining before the close calls means the loop never polls a closed descriptor.
  if (thread_.joinable()) thread_.join();
  ::close(listenFd_);
  ::close(wakeFd_);
}

void TcpProxy::loop() {
  struct Pair {
    int client, server;
  };
  std::vector<Pair> pairs;
  auto closePair = [](Pair& p) {
    ::close(p.client);
    ::close(p.server);
  };
  char buf[64 * 1024];
  while (!stop_) {
    // The mode is read once per round, so each round acts on a single mode throughout.
    const Mode mode = mode_;
    // Cut drops every existing pair at the start of each round; new clients are closed as soon as
    // they are accepted.
    if (mode == Mode::Cut) {
      for (auto& p : pairs) closePair(p);
      pairs.clear();
    }
    std::vector<pollfd> fds{{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    // Pairs accepted below join the next round's poll set, not this one's.
    const size_t polled = mode == Mode::Pass ? pairs.size() : 0;
    if (mode == Mode::Pass) {
      for (const auto& p : pairs) {
        fds.push_back({p.client, POLLIN, 0});
        fds.push_back({p.server, POLLIN, 0});
      }
    }
    // A short timeout so that a mode change is seen promptly.
    if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        if (mode == Mode::Cut) {
          ::close(c);
        } else {
          int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_in t{};
          t.sin_family = AF_INET;
          t.sin_port = htons(static_cast<uint16_t>(targetPort_));
          ::inet_pton(AF_INET, host_.c_str(), &t.sin_addr);
          // A blocking connect to the target; on failure both sockets are closed, so the client
          // sees its connection end at once.
          if (::connect(s, reinterpret_cast<sockaddr*>(&t), sizeof t) != 0) {
            ::close(s);
            ::close(c);
          } else {
            // A 2 s send timeout keeps a peer that stops reading from blocking the loop; send then
            // fails and the pair is dropped.
            timeval tv{2, 0};
            ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            pairs.push_back({c, s});
          }
        }
      }
    }
    if (mode != Mode::Pass) continue;
    std::vector<bool> dead(pairs.size(), false);
    for (size_t i = 0; i < polled; ++i) {
      for (int side = 0; side < 2; ++side) {
        // Pair i has its client at fds[2+2i] and its server at fds[3+2i]; for example, pair 1 uses
        // fds[4] and fds[5].
        const pollfd& f = fds[2 + 2 * i + side];
        if (!(f.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        int from = side == 0 ? pairs[i].client : pairs[i].server;
        int to = side == 0 ? pairs[i].server : pairs[i].client;
        ssize_t n = ::read(from, buf, sizeof buf);
        // EOF or an error on either side ends the pair; break skips the other side, and closing
        // the pair below closes both sockets.
        if (n <= 0) {
          dead[i] = true;
          break;
        }
        // send may write only part of the buffer, so it repeats until all n bytes are out.
        for (ssize_t off = 0; off < n;) {
          ssize_t w = ::send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
          if (w <= 0) {
            dead[i] = true;
            break;
          }
          off += w;
        }
      }
    }
    std::vector<Pair> keep;
    for (size_t i = 0; i < pairs.size(); ++i) {
      if (dead[i]) {
        closePair(pairs[i]);
      } else {
        keep.push_back(pairs[i]);
      }
    }
    pairs.swap(keep);
  }
  // Pairs still open when stop_ is set are closed as the thread ends.
  for (auto& p : pairs) closePair(p);
}

}  // namespace testsupport
