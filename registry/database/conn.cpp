#include "registry/database/conn.hpp"

#include "common/ctx/suspend.hpp"
#include "common/resolve/resolve.hpp"

#include <fmt/format.h>
#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <algorithm>
#include <cstring>
#include <limits>
#include <set>
#include <vector>

namespace database {

const errors::Error ErrServerUnresponsive = errors::New("server did not answer in time");
const errors::Error ErrConnBroken = errors::New("connection is closed or broken");
const errors::Error ErrCertificateRejected = errors::New("server certificate not accepted");

namespace {

// How often the server looks whether the client closed the session while a statement
// runs (client_connection_check_interval): the bound on how long a statement of a session
// given up runs on.
constexpr std::chrono::milliseconds kConnectionCheckInterval{1000};
// Prepared statements kept per connection before the cache is reset.
constexpr size_t kMaxPrepared = 512;

std::string trimRight(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percentDecode(std::string_view s, bool plusAsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusAsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// The keywords this client library understands, read once from its defaults table.
const std::set<std::string>& clientKeywords() {
  static const std::set<std::string> keys = [] {
    std::set<std::string> k;
    PQconninfoOption* opts = PQconndefaults();
    if (opts != nullptr) {
      for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) k.insert(o->keyword);
      PQconninfoFree(opts);
    }
    return k;
  }();
  return keys;
}

void assign(ConnConfig& cfg, const std::string& key, std::string value) {
  if (key == "host") {
    cfg.Host = std::move(value);
  } else if (key == "port") {
    cfg.Port = std::move(value);
  } else if (key == "dbname") {
    cfg.Database = std::move(value);
  } else if (key == "user") {
    cfg.User = std::move(value);
  } else if (key == "password") {
    cfg.Password = std::move(value);
  } else if (key.starts_with("pool_")) {
    cfg.PoolParams[key] = std::move(value);
  } else if (clientKeywords().contains(key)) {
    cfg.Keywords[key] = std::move(value);
  } else {
    cfg.RuntimeParams[key] = std::move(value);
  }
}

errors::Result<ConnConfig> parseURL(std::string_view s) {
  auto bad = [](std::string_view why) {
    return errors::Fail(errors::Errorf("cannot parse connection string: {}", why));
  };
  size_t schemeEnd = s.find("://");
  s.remove_prefix(schemeEnd + 3);
  ConnConfig cfg;
  // The authority runs up to the path or the query.
  size_t authEnd = s.find_first_of("/?");
  std::string_view authority = s.substr(0, authEnd);
  std::string_view rest = authEnd == std::string_view::npos ? std::string_view() : s.substr(authEnd);
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    size_t colon = userinfo.find(':');
    auto user = percentDecode(userinfo.substr(0, colon), false);
    if (!user) return bad("invalid percent-encoding in user");
    cfg.User = *user;
    if (colon != std::string_view::npos) {
      auto pw = percentDecode(userinfo.substr(colon + 1), false);
      if (!pw) return bad("invalid percent-encoding in password");
      cfg.Password = *pw;
    }
  }
  // Hosts: "h1:p1,h2:p2", IPv6 addresses in brackets.
  std::vector<std::string> hosts, ports;
  while (!authority.empty()) {
    size_t comma = authority.find(',');
    if (authority.front() == '[') {
      size_t close = authority.find(']');
      if (close == std::string_view::npos) return bad("unterminated IPv6 address");
      comma = authority.find(',', close);
    }
    std::string_view hp = authority.substr(0, comma);
    authority = comma == std::string_view::npos ? std::string_view() : authority.substr(comma + 1);
    std::string_view host = hp, port;
    if (hp.starts_with('[')) {
      size_t close = hp.find(']');
      host = hp.substr(1, close - 1);
      std::string_view after = hp.substr(close + 1);
      if (after.starts_with(':'))
        port = after.substr(1);
      else if (!after.empty())
        return bad("invalid host");
    } else if (size_t colon = hp.rfind(':'); colon != std::string_view::npos) {
      host = hp.substr(0, colon);
      port = hp.substr(colon + 1);
    }
    for (char c : port) {
      if (c < '0' || c > '9') return bad("invalid port");
    }
    auto h = percentDecode(host, false);
    if (!h) return bad("invalid percent-encoding in host");
    hosts.push_back(*h);
    ports.emplace_back(port);
  }
  auto join = [](const std::vector<std::string>& v) {
    std::string out;
    bool any = false;
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ',';
      out += v[i];
      any = any || !v[i].empty();
    }
    return any ? out : std::string();
  };
  cfg.Host = join(hosts);
  cfg.Port = join(ports);
  std::string_view query;
  if (rest.starts_with('/')) {
    size_t q = rest.find('?');
    std::string_view path = rest.substr(1, q == std::string_view::npos ? std::string_view::npos : q - 1);
    auto db = percentDecode(path, false);
    if (!db) return bad("invalid percent-encoding in database name");
    cfg.Database = *db;
    if (q != std::string_view::npos) query = rest.substr(q + 1);
  } else if (rest.starts_with('?')) {
    query = rest.substr(1);
  }
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto key = percentDecode(pair.substr(0, eq), true);
    auto value = percentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!key || !value) return bad("invalid percent-encoding in query");
    if (key->empty()) return bad("empty query key");
    assign(cfg, *key, *value);
  }
  return cfg;
}

errors::Result<ConnConfig> parseKeywordValue(std::string_view s) {
  char* err = nullptr;
  std::string copy(s);
  PQconninfoOption* opts = PQconninfoParse(copy.c_str(), &err);
  if (opts == nullptr) {
    // The message names the problem (a missing '=', an unknown keyword), never a value.
    std::string why = err != nullptr ? trimRight(err) : "out of memory";
    if (err != nullptr) PQfreemem(err);
    return errors::Fail(errors::Errorf("cannot parse connection string: {}", why));
  }
  ConnConfig cfg;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (o->val != nullptr) assign(cfg, o->keyword, o->val);
  }
  PQconninfoFree(opts);
  return cfg;
}

// Whether libpq's connection failure text reports a server certificate that failed
// verification, or a CA file it could not use. libpq gives these failures no code of
// their own, so its (untranslated) messages are matched.
bool certificateRejected(std::string_view msg) {
  for (std::string_view marker : {"certificate verify failed", "does not match host name",
                                  "could not get server's host name from server certificate",
                                  "root certificate file"}) {
    if (msg.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

// A runtime parameter as a "-c name=value" option; blanks and backslashes escaped.
errors::Result<std::string> optionArg(const std::string& key, const std::string& value) {
  for (char c : key) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.')) {
      return errors::Fail(errors::Errorf("invalid runtime parameter name {}", text::Quote(key)));
    }
  }
  std::string out = "-c " + key + "=";
  for (char c : value) {
    if (c == ' ' || c == '\\' || c == '\t') out += '\\';
    out += c;
  }
  return out;
}

void ignoreNotice(void*, const char*) {}

errors::Error resultError(const PGresult* r) {
  auto field = [&](int code) {
    const char* v = PQresultErrorField(r, code);
    return v != nullptr ? std::string(v) : std::string();
  };
  PgError pe;
  pe.Severity = field(PG_DIAG_SEVERITY_NONLOCALIZED);
  if (pe.Severity.empty()) pe.Severity = field(PG_DIAG_SEVERITY);
  pe.Code = field(PG_DIAG_SQLSTATE);
  pe.Message = field(PG_DIAG_MESSAGE_PRIMARY);
  pe.Detail = field(PG_DIAG_MESSAGE_DETAIL);
  pe.Hint = field(PG_DIAG_MESSAGE_HINT);
  pe.SchemaName = field(PG_DIAG_SCHEMA_NAME);
  pe.TableName = field(PG_DIAG_TABLE_NAME);
  pe.ColumnName = field(PG_DIAG_COLUMN_NAME);
  pe.ConstraintName = field(PG_DIAG_CONSTRAINT_NAME);
  if (pe.Code.empty()) {
    // Raised by the client itself (a lost connection): no server fields.
    std::string msg = trimRight(PQresultErrorMessage(r));
    return errors::New(msg.empty() ? "unknown database error" : msg);
  }
  std::string text =
      fmt::format("{}: {} (SQLSTATE {})", pe.Severity.empty() ? "ERROR" : pe.Severity, pe.Message, pe.Code);
  return errors::Make(std::move(pe), std::move(text));
}

ResultPtr own(PGresult* r) { return ResultPtr(r, PQclear); }

// What ended a wait on the session's socket.
struct Ready {
  bool socket = false;  // readable (or writable, when asked), or failed
  bool woke = false;    // the context is done (only when watched)
  int error = 0;        // errno of a failed wait
};

// Waits for the session's socket: inside a request's coroutine by suspending it, on a
// plain thread with poll() on the socket and the wake-up descriptor (wakeFd < 0: the
// context is not watched). timeoutMs < 0 waits without a limit.
Ready waitSocket(const ctx::Context& c, int sock, bool read, bool write, int wakeFd, int timeoutMs) {
  Ready out;
  if (ctx::Suspender* co = ctx::Current()) {
    std::optional<ctx::Clock::time_point> until;
    if (timeoutMs >= 0) until = ctx::Clock::now() + std::chrono::milliseconds(timeoutMs);
    const bool watch = wakeFd >= 0;
    auto ready = co->WaitFd(watch ? c : ctx::Context::Background(), sock, read, write, until);
    if (!ready) {
      out.error = ready.error().value();
      return out;
    }
    out.socket = *ready;
    out.woke = !out.socket && watch && c.Done();
    return out;
  }
  pollfd fds[2] = {{sock, static_cast<short>((read ? POLLIN : 0) | (write ? POLLOUT : 0)), 0}, {wakeFd, POLLIN, 0}};
  int n = poll(fds, wakeFd >= 0 ? 2 : 1, timeoutMs);
  if (n < 0) {
    out.error = errno;
    return out;
  }
  out.socket = fds[0].revents != 0;
  out.woke = wakeFd >= 0 && fds[1].revents != 0;
  return out;
}

// Milliseconds to wait for until passes (rounded up, so that the wait ends after it), or
// -1 for no limit.
int pollTimeout(std::chrono::steady_clock::time_point until) {
  if (until == std::chrono::steady_clock::time_point::max()) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left + 1, 0, std::numeric_limits<int>::max()));
}

std::vector<std::string> splitList(const std::string& s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  size_t from = 0;
  for (;;) {
    size_t comma = s.find(',', from);
    out.push_back(s.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
    if (comma == std::string::npos) return out;
    from = comma + 1;
  }
}

std::string joinList(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ',';
    out += v[i];
  }
  return out;
}

// Where libpq connects: the configured host list, each name resolved beforehand.
struct Targets {
  std::string Host, HostAddr, Port;
};

// Addresses tried per host name, as libpq would try them: the first few are plenty.
constexpr size_t kMaxAddressesPerHost = 8;

// libpq resolves host names inside PQconnectStartParams, blocking its caller for as long as
// the name service takes. Names are looked up here instead (off the calling thread, bounded
// by c) and handed to libpq as hostaddr beside the unchanged host, which TLS verification
// and error texts keep using. Socket directories and numeric addresses need no lookup.
errors::Result<Targets> resolveHosts(const ctx::Context& c, const ConnConfig& cfg) {
  if (cfg.Keywords.contains("hostaddr")) {
    // Addresses given by the configuration: libpq looks nothing up.
    return Targets{cfg.Host, cfg.Keywords.at("hostaddr"), cfg.Port};
  }
  auto hosts = splitList(cfg.Host);
  auto ports = splitList(cfg.Port);
  auto isName = [](const std::string& h) {
    return !h.empty() && h.front() != '/' && h.front() != '@' && !resolve::IsNumeric(h);
  };
  if (std::none_of(hosts.begin(), hosts.end(), isName)) return Targets{cfg.Host, "", cfg.Port};
  std::vector<std::string> outHosts, outAddrs, outPorts;
  std::optional<errors::Error> firstFailure;
  for (size_t i = 0; i < hosts.size(); ++i) {
    std::string port = ports.size() == 1 ? ports[0] : (ports.size() == hosts.size() ? ports[i] : "");
    if (!isName(hosts[i])) {
      outHosts.push_back(hosts[i]);
      outAddrs.emplace_back();
      outPorts.push_back(port);
      continue;
    }
    auto found = resolve::Lookup(c, hosts[i], port.empty() ? "5432" : port);
    if (!found) {
      if (c.Err()) return errors::Fail(found.error());
      // Like libpq, a host whose name does not resolve is passed over for the next one.
      if (!firstFailure) firstFailure = found.error();
      continue;
    }
    for (size_t k = 0; k < found->size() && k < kMaxAddressesPerHost; ++k) {
      outHosts.push_back(hosts[i]);
      outAddrs.push_back((*found)[k].Text);
      outPorts.push_back(port);
    }
  }
  if (outHosts.empty()) return errors::Fail(*firstFailure);
  return Targets{joinList(outHosts), joinList(outAddrs), ports.empty() ? std::string() : joinList(outPorts)};
}

}  // namespace

errors::Result<ConnConfig> ParseConnString(std::string_view s) {
  if (s.starts_with("postgres://") || s.starts_with("postgresql://")) return parseURL(s);
  return parseKeywordValue(s);
}

// The wake-up descriptor: the context's done-callback writes, the waiting thread polls.
// Shared with the callback, which may still run after the wait has ended.
struct Conn::Wake {
  int fd = -1;
  Wake() : fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Wake() {
    if (fd >= 0) close(fd);
  }
  void signal() const {
    uint64_t one = 1;
    [[maybe_unused]] auto n = write(fd, &one, sizeof one);
  }
  void drain() const {
    uint64_t v;
    [[maybe_unused]] auto n = read(fd, &v, sizeof v);
  }
};

Conn::Conn(PGconn* conn, std::shared_ptr<Wake> wake)
    : conn_(conn), wake_(std::move(wake)), createdAt_(Clock::now()) {}

Conn::~Conn() {
  if (conn_ != nullptr) PQfinish(conn_);
}

errors::Result<std::unique_ptr<Conn>> Conn::Connect(const ctx::Context& c, const ConnConfig& cfg) {
  if (auto e = c.Err()) return errors::Fail(*e);
  std::vector<std::pair<std::string, std::string>> kv;
  auto add = [&](const char* k, const std::string& v) {
    if (!v.empty()) kv.emplace_back(k, v);
  };
  // A connect timeout from the settings bounds the whole attempt, name lookups included.
  ctx::Context cc = c;
  ctx::CancelFunc cancelTimeout;
  if (auto it = cfg.Keywords.find("connect_timeout"); it != cfg.Keywords.end()) {
    int secs = 0;
    std::from_chars(it->second.data(), it->second.data() + it->second.size(), secs);
    if (secs > 0) std::tie(cc, cancelTimeout) = ctx::WithTimeout(c, std::chrono::seconds(std::max(secs, 2)));
  }
  ctx::ScopedCancel timeoutGuard(cancelTimeout);

  auto targets = resolveHosts(cc, cfg);
  if (!targets) {
    if (auto e = c.Err()) return errors::Fail(*e);
    if (auto e = cc.Err()) return errors::Fail(errors::Errorf("failed to connect: timeout: {}", *e));
    return errors::Fail(errors::Errorf("failed to connect: {}", targets.error()));
  }
  add("host", targets->Host);
  add("hostaddr", targets->HostAddr);
  add("port", targets->Port);
  add("dbname", cfg.Database);
  add("user", cfg.User);
  add("password", cfg.Password);
  std::string options;
  for (const auto& [k, v] : cfg.Keywords) {
    if (k == "options") {
      options = v;
    } else if (k != "client_encoding" && k != "hostaddr") {
      kv.emplace_back(k, v);
    }
  }
  for (const auto& [k, v] : cfg.RuntimeParams) {
    auto arg = optionArg(k, v);
    if (!arg) return errors::Fail(arg.error());
    options += (options.empty() ? "" : " ") + *arg;
  }
  // A session given up while a statement runs is closed, not sent a cancel request (see
  // conn.hpp): the server checks the client's socket this often during a statement and
  // ends the statement once the socket is closed.
  if (!cfg.RuntimeParams.contains("client_connection_check_interval")) {
    options += std::string(options.empty() ? "" : " ") + "-c client_connection_check_interval=" +
               std::to_string(kConnectionCheckInterval.count());
  }
  // Timestamps are written and read in UTC, so the session always runs in UTC.
  options += std::string(options.empty() ? "" : " ") + "-c TimeZone=UTC -c DateStyle=ISO";
  kv.emplace_back("options", options);
  kv.emplace_back("client_encoding", "UTF8");

  std::vector<const char*> keys, values;
  for (const auto& [k, v] : kv) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);

  PGconn* raw = PQconnectStartParams(keys.data(), values.data(), 0);
  if (raw == nullptr) return errors::Fail(errors::New("failed to connect: out of memory"));
  std::unique_ptr<PGconn, void (*)(PGconn*)> pg(raw, PQfinish);
  auto failed = [&]() {
    std::string msg = trimRight(PQerrorMessage(pg.get()));
    std::string text = fmt::format("failed to connect: {}", msg);
    if (certificateRejected(msg)) return errors::Fail(errors::Error::make(std::move(text), {ErrCertificateRejected}));
    return errors::Fail(errors::New(std::move(text)));
  };
  if (PQstatus(pg.get()) == CONNECTION_BAD) return failed();

  auto wake = std::make_shared<Wake>();
  if (wake->fd < 0) return errors::Fail(errors::Errorf("failed to connect: eventfd: {}", std::strerror(errno)));
  auto reg = cc.OnDone([w = wake] { w->signal(); });

  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) return failed();
    const bool reading = st == PGRES_POLLING_READING;
    Ready r = waitSocket(cc, PQsocket(pg.get()), reading, !reading, wake->fd, -1);
    if (r.error != 0) {
      if (r.error == EINTR) continue;
      return errors::Fail(errors::Errorf("failed to connect: poll: {}", std::strerror(r.error)));
    }
    if (r.woke) {
      wake->drain();
      if (auto e = cc.Err()) {
        if (c.Err() || !cancelTimeout) return errors::Fail(*e);
        return errors::Fail(errors::Errorf("failed to connect: timeout: {}", *e));
      }
    }
    if (r.socket) st = PQconnectPoll(pg.get());
  }
  reg.reset();
  if (PQsetnonblocking(pg.get(), 1) != 0) return failed();
  PQsetNoticeProcessor(pg.get(), ignoreNotice, nullptr);
  std::unique_ptr<Conn> conn(new Conn(pg.release(), std::move(wake)));
  conn->responseTimeout_ = cfg.ResponseTimeout;
  return conn;
}

Conn::Clock::time_point Conn::answerDeadline() const {
  if (responseTimeout_.count() <= 0) return Clock::time_point::max();
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(responseTimeout_);
}

errors::Error Conn::connError(std::string_view what) {
  broken_ = true;
  std::string msg = conn_ != nullptr ? trimRight(PQerrorMessage(conn_)) : std::string();
  if (msg.empty()) return errors::Errorf("{}: {}", what, ErrConnBroken);
  return errors::Errorf("{}: {}", what, msg);
}

bool Conn::Usable() const { return !broken_ && conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK; }

bool Conn::Healthy() const { return Usable() && PQtransactionStatus(conn_) == PQTRANS_IDLE; }

bool Conn::StillOpen() {
  if (!Usable()) return false;
  pollfd fd{PQsocket(conn_), POLLIN, 0};
  int n = poll(&fd, 1, 0);
  if (n <= 0) return n == 0 || errno == EINTR;
  // Readable while idle: almost always the server's farewell ("terminating connection",
  // then the end of the stream), of which libpq may so far have read only the message and
  // still report the session as open. Whatever else an idle session is told (a rare
  // parameter report) is not worth the risk: the session is given up and a new one opened.
  (void)PQconsumeInput(conn_);
  broken_ = true;
  return false;
}

bool Conn::InTransaction() const {
  if (!Usable()) return false;
  auto s = PQtransactionStatus(conn_);
  return s == PQTRANS_INTRANS || s == PQTRANS_INERROR;
}

int Conn::BackendPID() const { return conn_ != nullptr ? PQbackendPID(conn_) : 0; }

errors::Result<std::string> Conn::QuoteIdentifier(std::string_view name) const {
  if (conn_ == nullptr) return errors::Fail(ErrConnBroken);
  char* q = PQescapeIdentifier(conn_, name.data(), name.size());
  if (q == nullptr)
    return errors::Fail(errors::Errorf("cannot quote identifier: {}", trimRight(PQerrorMessage(conn_))));
  std::string out(q);
  PQfreemem(q);
  return out;
}

// Sends one request with send(conn) and collects its results. A context that ends while
// the statement runs gives the session up (see conn.hpp).
template <class Send>
errors::Result<ResultPtr> Conn::run(const ctx::Context& c, Send&& send) {
  if (auto e = c.Err()) return errors::Fail(*e);
  if (!Usable()) return errors::Fail(ErrConnBroken);
  // A coroutine's wait watches the context itself; only a thread's poll needs the
  // wake-up descriptor.
  ctx::Registration reg;
  if (ctx::Current() == nullptr) {
    wake_->drain();
    reg = c.OnDone([w = wake_] { w->signal(); });
  }
  if (send(conn_) == 0) return errors::Fail(connError("failed to send statement"));

  bool sending = true;
  const auto answerDeadline = this->answerDeadline();
  ResultPtr last, failure;
  for (;;) {
    if (sending) {
      int f = PQflush(conn_);
      if (f < 0) return errors::Fail(connError("failed to send statement"));
      sending = f == 1;
    }
    if (!sending) {
      bool finished = false;
      while (!PQisBusy(conn_)) {
        PGresult* r = PQgetResult(conn_);
        if (r == nullptr) {
          finished = true;
          break;
        }
        ResultPtr res = own(r);
        switch (PQresultStatus(r)) {
          case PGRES_FATAL_ERROR:
            if (!failure) failure = res;
            break;
          case PGRES_COPY_IN:
          case PGRES_COPY_OUT:
          case PGRES_COPY_BOTH:
            // COPY needs a data exchange this layer does not offer; the session is unusable.
            broken_ = true;
            return errors::Fail(errors::New("COPY statements are not supported"));
          default:
            last = res;
        }
      }
      if (finished) break;
    }
    Ready ready = waitSocket(c, PQsocket(conn_), true, sending, wake_->fd, pollTimeout(answerDeadline));
    if (ready.error != 0) {
      if (ready.error == EINTR) continue;
      broken_ = true;
      return errors::Fail(errors::Errorf("failed to wait for result: {}", std::strerror(ready.error)));
    }
    if (ready.woke) wake_->drain();
    if (!ready.socket) {
      if (auto e = c.Err()) return errors::Fail(giveUp(*e));
      if (Clock::now() < answerDeadline) continue;
      // The server stopped answering: drop the session rather than wait on it.
      return errors::Fail(giveUp(ErrServerUnresponsive));
    }
    if (PQconsumeInput(conn_) == 0) return errors::Fail(connError("failed to receive result"));
  }
  if (failure) {
    if (PQstatus(conn_) != CONNECTION_OK) broken_ = true;
    return errors::Fail(resultError(failure.get()));
  }
  if (!last) return errors::Fail(connError("no result"));
  return last;
}

errors::Error Conn::giveUp(errors::Error why) {
  broken_ = true;
  if (conn_ != nullptr) {
    // Closed now rather than when the pool drops it: the server sees the end of the
    // session at its next check and ends the statement and the transaction with it.
    PQfinish(conn_);
    conn_ = nullptr;
  }
  return why;
}

namespace {

errors::Status checkStatement(std::string_view sql, const Params& params) {
  if (params.size() > 65535) return errors::Fail(errors::New("too many parameters"));
  for (size_t i = 0; i < params.size(); ++i) {
    if (!params[i].IsNull() && params[i].Text().find('\0') != std::string::npos) {
      return errors::Fail(errors::Errorf("parameter ${} contains a NUL byte", i + 1));
    }
  }
  if (sql.find('\0') != std::string_view::npos) return errors::Fail(errors::New("statement contains a NUL byte"));
  return {};
}

std::vector<const char*> paramValues(const Params& params) {
  std::vector<const char*> values(params.size());
  for (size_t i = 0; i < params.size(); ++i) values[i] = params[i].IsNull() ? nullptr : params[i].Text().c_str();
  return values;
}

}  // namespace

errors::Result<Conn::Statements::iterator> Conn::prepare(const ctx::Context& c, std::string_view sql) {
  auto it = statements_.find(sql);
  if (it != statements_.end()) return it;
  if (statements_.size() >= kMaxPrepared) {
    auto r = ExecScript(c, "DEALLOCATE ALL");
    if (!r) return errors::Fail(r.error());
    statements_.clear();
  }
  std::string key(sql);
  std::string name = "stmt_" + std::to_string(++statementSeq_);
  auto r = run(c, [&](PGconn* pc) { return PQsendPrepare(pc, name.c_str(), key.c_str(), 0, nullptr); });
  if (!r) return errors::Fail(r.error());
  return statements_.emplace(std::move(key), std::move(name)).first;
}

errors::Result<ResultPtr> Conn::ExecPrepared(const ctx::Context& c, std::string_view sql, const Params& params) {
  if (auto st = checkStatement(sql, params); !st) return errors::Fail(st.error());
  auto it = prepare(c, sql);
  if (!it) return errors::Fail(it.error());
  auto values = paramValues(params);
  const std::string& name = (*it)->second;
  auto r = run(c, [&](PGconn* pc) {
    return PQsendQueryPrepared(pc, name.c_str(), static_cast<int>(values.size()), values.data(), nullptr, nullptr, 0);
  });
  // A schema change can invalidate the prepared form ("cached plan must not change
  // result type"): forget it so the next call prepares the statement again.
  if (!r && HasSQLState(r.error(), "0A000")) statements_.erase(*it);
  return r;
}

errors::Status Conn::ExecPipelined(const ctx::Context& c, std::span<PipelineItem* const> items) {
  if (auto e = c.Err()) return errors::Fail(*e);
  if (!Usable()) return errors::Fail(ErrConnBroken);
  // Statements not yet prepared on this session are prepared first, one round trip each
  // (once per session and text); a statement that cannot be prepared gets its error.
  // Room for the whole batch first, so that the cache is never reset halfway through it
  // (which would drop the statements already prepared for it). Entries are held by
  // pointer: an insertion may rehash the map, which moves no entry but spoils iterators.
  if (statements_.size() + items.size() > kMaxPrepared) {
    auto r = ExecScript(c, "DEALLOCATE ALL");
    if (!r) return errors::Fail(r.error());
    statements_.clear();
  }
  std::vector<std::pair<PipelineItem*, const Statements::value_type*>> sendable;
  sendable.reserve(items.size());
  for (PipelineItem* item : items) {
    if (item->Gone) continue;
    if (auto st = checkStatement(item->SQL, *item->Args); !st) {
      item->Result = errors::Fail(st.error());
      continue;
    }
    auto it = prepare(c, std::string(item->SQL));
    if (!it) {
      if (!Usable() || c.Err()) return errors::Fail(it.error());
      item->Result = errors::Fail(it.error());
      continue;
    }
    sendable.emplace_back(item, &**it);
  }
  if (sendable.empty()) return {};
  // Preparing may have waited: an item whose owner has gone is not sent (its text and
  // parameters belong to the owner).
  std::erase_if(sendable, [](const auto& s) { return s.first->Gone; });
  if (sendable.empty()) return {};

  ctx::Registration reg;
  if (ctx::Current() == nullptr) {
    wake_->drain();
    reg = c.OnDone([w = wake_] { w->signal(); });
  }
  if (PQenterPipelineMode(conn_) == 0) return errors::Fail(connError("failed to enter pipeline mode"));
  for (auto& [item, stmt] : sendable) {
    auto values = paramValues(*item->Args);
    if (PQsendQueryPrepared(conn_, stmt->second.c_str(), static_cast<int>(values.size()), values.data(), nullptr,
                            nullptr, 0) == 0) {
      return errors::Fail(connError("failed to send statement"));
    }
  }
  // One Sync for the whole batch: one write here, one read and one flush on the server.
  // A failing statement makes the server skip the rest up to the Sync; those come back
  // marked Aborted for the caller to send again.
  if (PQpipelineSync(conn_) == 0) return errors::Fail(connError("failed to send statement"));

  const auto answerDeadline = this->answerDeadline();
  size_t current = 0;
  bool sending = true, synced = false;
  std::vector<std::string> stale;  // statements whose prepared form the server rejected
  while (!synced) {
    if (sending) {
      int f = PQflush(conn_);
      if (f < 0) return errors::Fail(connError("failed to send statement"));
      sending = f == 1;
    }
    while (!synced && !PQisBusy(conn_)) {
      PGresult* raw = PQgetResult(conn_);
      if (raw == nullptr) {
        // The end of one statement's results.
        ++current;
        continue;
      }
      ResultPtr res = own(raw);
      const auto status = PQresultStatus(raw);
      if (status == PGRES_PIPELINE_SYNC) {
        synced = true;
        break;
      }
      if (current >= sendable.size()) {
        broken_ = true;
        return errors::Fail(errors::New("unexpected result in pipeline"));
      }
      PipelineItem* item = sendable[current].first;
      switch (status) {
        case PGRES_PIPELINE_ABORTED:
          item->Aborted = true;
          break;
        case PGRES_FATAL_ERROR:
          item->Result = errors::Fail(resultError(raw));
          // Forgotten once the batch is read: other items may share the entry.
          if (HasSQLState(item->Result->error(), "0A000")) stale.push_back(sendable[current].second->first);
          break;
        default:
          item->Result = std::move(res);
      }
    }
    if (synced) break;
    const int timeout = pollTimeout(answerDeadline);
    Ready ready = waitSocket(c, PQsocket(conn_), true, sending, wake_->fd, timeout);
    if (ready.error != 0) {
      if (ready.error == EINTR) continue;
      broken_ = true;
      return errors::Fail(errors::Errorf("failed to wait for result: {}", std::strerror(ready.error)));
    }
    if (ready.woke) wake_->drain();
    if (!ready.socket) {
      if (auto e = c.Err()) return errors::Fail(giveUp(*e));
      if (Clock::now() < answerDeadline) continue;
      return errors::Fail(giveUp(ErrServerUnresponsive));
    }
    if (PQconsumeInput(conn_) == 0) return errors::Fail(connError("failed to receive result"));
  }
  for (const auto& key : stale) statements_.erase(key);
  if (PQexitPipelineMode(conn_) == 0) return errors::Fail(connError("failed to leave pipeline mode"));
  return {};
}

errors::Status Conn::Ping(const ctx::Context& c) {
  auto r = run(c, [](PGconn* pc) { return PQsendQuery(pc, "-- ping"); });
  if (!r) return errors::Fail(r.error());
  return {};
}

errors::Result<ResultPtr> Conn::ExecScript(const ctx::Context& c, std::string_view sql) {
  std::string text(sql);
  if (text.find('\0') != std::string::npos) return errors::Fail(errors::New("statement contains a NUL byte"));
  return run(c, [&](PGconn* pc) { return PQsendQuery(pc, text.c_str()); });
}

}  // namespace database
