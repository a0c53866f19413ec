#include "registry/database/postgres.hpp"

#include <fmt/format.h>

#include <algorithm>

#include <boost/json/array.hpp>
#include <mutex>

namespace database {

namespace {

constexpr int kLevelError = 2;
constexpr int kLevelInfo = 4;
constexpr int kLevelWarn = 3;

// Percent-encodes everything but the unreserved characters, which is valid in the
// user information and in a path segment alike.
std::string escapeComponent(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// How much longer than statement_timeout the pool waits before it gives a silent server up.
constexpr auto kUnresponsiveGrace = std::chrono::seconds(2);

// The bounds of the configuration on the pool's settings: libpq's connect_timeout (whole
// seconds, rounded up), the session's statement_timeout, the acquire bound, and a client-side
// limit a little above statement_timeout for a server that stops answering altogether.
void applyBounds(const Config& config, PoolConfig& cfg) {
  if (!cfg.Conn) return;
  if (config.ConnectTimeout.count() > 0) {
    cfg.Conn->Keywords["connect_timeout"] =
        std::to_string(std::chrono::ceil<std::chrono::seconds>(config.ConnectTimeout).count());
  }
  if (config.StatementTimeout.count() > 0) {
    cfg.Conn->RuntimeParams["statement_timeout"] =
        std::to_string(std::chrono::ceil<std::chrono::milliseconds>(config.StatementTimeout).count());
    cfg.Conn->ResponseTimeout = config.StatementTimeout + kUnresponsiveGrace;
  }
  if (config.AcquireTimeout.count() > 0) cfg.AcquireTimeout = config.AcquireTimeout;
}

}  // namespace

std::string PostgresURL(std::string_view user, std::string_view password, std::string_view host,
                        std::string_view port, std::string_view name) {
  return fmt::format("postgres://{}:{}@{}:{}/{}", escapeComponent(user), escapeComponent(password), host, port,
                     escapeComponent(name));
}

std::string postgresConnString(const Config& config) {
  std::string s = PostgresURL(config.User, config.Password, config.Host, std::to_string(config.Port), config.Name);
  bool hasQuery = false;
  // Encoded like the rest, so that no value (a CA file's path with '&', '+' or '%' in it)
  // can end its entry early or change another; the parser decodes them again.
  if (!config.Schema.empty()) {
    s += fmt::format("?search_path={}", escapeComponent(config.Schema));
    hasQuery = true;
  }
  for (const auto& [key, value] : config.Params) {
    s += fmt::format("{}{}={}", hasQuery ? '&' : '?', escapeComponent(key), escapeComponent(value));
    hasQuery = true;
  }
  return s;
}

Tracer NewLogTracer(logger::Logger log, int threshold) {
  return [log = std::move(log), threshold](const ctx::Context& c, const TraceEvent& ev) {
    int level = ev.Err ? kLevelError : kLevelInfo;
    if (level > threshold) return;
    std::map<std::string, json::Value> data;
    data["sql"] = json::Value(ev.SQL);
    boost::json::array args;
    if (ev.Args != nullptr) {
      for (const auto& p : *ev.Args) {
        if (p.IsNull()) {
          args.emplace_back(nullptr);
        } else {
          args.emplace_back(p.Text());
        }
      }
    }
    data["args"] = std::move(args);
    data["duration"] = json::Value(text::FormatDuration(ev.Duration));
    data["pid"] = json::Value(static_cast<int64_t>(ev.BackendPID));
    if (ev.Err) {
      data["error"] = json::Value(ev.Err->message());
    } else {
      data["command_tag"] = json::Value(ev.CommandTag);
    }
    log.Log(c, level, "SQL statement", data);
  };
}

std::string_view StatementName(std::string_view sql) {
  constexpr std::string_view kMarker = "-- name: ";
  auto isLetter = [](char ch) { return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z'); };
  if (sql.starts_with(kMarker)) {
    std::string_view rest = sql.substr(kMarker.size());
    std::string_view name = rest.substr(0, rest.find_first_of(" \t\r\n"));
    if (!name.empty()) return name;
  }
  size_t start = sql.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return "other";
  size_t end = start;
  while (end < sql.size() && isLetter(sql[end])) ++end;
  // A word that runs into something other than a blank or ';' is no keyword.
  bool ends = end == sql.size() || sql[end] == ' ' || sql[end] == '\t' || sql[end] == '\r' || sql[end] == '\n' ||
              sql[end] == ';';
  if (end == start || !ends) return "other";
  return sql.substr(start, end - start);
}

void StatementTimes::Bind(Recorder recorder) {
  std::call_once(once_, [&] {
    recorder_ = std::move(recorder);
    bound_.store(true, std::memory_order_release);
  });
}

void StatementTimes::Record(std::string_view sql, std::chrono::nanoseconds took) const {
  if (!bound_.load(std::memory_order_acquire) || !recorder_) return;
  recorder_(StatementName(sql), took);
}

std::shared_ptr<Pool> NewPostgresPool(const Config& config, const logger::Logger& log, bool isDebug,
                                      std::shared_ptr<StatementTimes> times) {
  auto cfg = ParsePoolConfig(postgresConnString(config));
  if (!cfg) log.Fatal(fmt::format("Failed to connect to database: {}", cfg.error()));
  cfg->MaxConns = config.ServingMaxConns > 0 ? config.ServingMaxConns : 100;
  // Tells the serving sessions apart in pg_stat_activity (the relay's have a name of their own).
  if (cfg->Conn && !cfg->Conn->Keywords.contains("application_name")) cfg->Conn->Keywords["application_name"] = "registry";
  cfg->MaxConnIdleTime =
      config.ServingMaxConnIdleTime.count() > 0 ? config.ServingMaxConnIdleTime : std::chrono::minutes(30);
  if (config.ServingMaxConnLifetime.count() > 0) cfg->MaxConnLifetime = config.ServingMaxConnLifetime;
  if (cfg->MinConns > cfg->MaxConns) cfg->MinConns = cfg->MaxConns;
  applyBounds(config, *cfg);
  Tracer logged = NewLogTracer(log.Named("postgres"), isDebug ? kLevelInfo : kLevelWarn);
  if (times) {
    cfg->Trace = [logged = std::move(logged), times = std::move(times)](const ctx::Context& c, const TraceEvent& ev) {
      logged(c, ev);
      times->Record(ev.SQL, ev.Duration);
    };
  } else {
    cfg->Trace = std::move(logged);
  }
  auto pool = NewPool(ctx::Context::Background(), std::move(*cfg));
  if (!pool) log.Fatal("failed to connect to database", {logger::Err(pool.error())});
  return std::move(*pool);
}

std::shared_ptr<Pool> NewRelayPool(const Config& config, const logger::Logger& log,
                                   std::chrono::nanoseconds failover) {
  auto cfg = ParsePoolConfig(postgresConnString(config));
  if (!cfg) log.Fatal(fmt::format("Failed to connect to database: {}", cfg.error()));
  cfg->MaxConns = 2;
  cfg->MinConns = 0;
  applyBounds(config, *cfg);
  if (cfg->Conn) {
    using std::chrono::ceil;
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    const auto ms = std::to_string(std::max<int64_t>(1, ceil<milliseconds>(failover).count()));
    auto& conn = *cfg->Conn;
    conn.Keywords["application_name"] = "registry-outbox-relay";
    conn.RuntimeParams["lock_timeout"] = ms;
    conn.RuntimeParams["idle_in_transaction_session_timeout"] = ms;
    // The same bound on the server's side of the socket.
    conn.RuntimeParams["tcp_user_timeout"] = ms;
    conn.Keywords["tcp_user_timeout"] = ms;
    // Probes from a third of the bound on, three of them: a silent peer is noticed within it.
    const auto idle = std::max<int64_t>(1, ceil<seconds>(failover).count() / 3);
    conn.Keywords["keepalives"] = "1";
    conn.Keywords["keepalives_idle"] = std::to_string(idle);
    conn.Keywords["keepalives_interval"] = std::to_string(std::max<int64_t>(1, idle / 3));
    conn.Keywords["keepalives_count"] = "3";
    // No statement of the relay waits longer than the lock (or statement_timeout): beyond
    // that the server has stopped answering, and the session is given up.
    auto longest = failover;
    if (config.StatementTimeout.count() > 0) longest = std::min(longest, config.StatementTimeout);
    conn.ResponseTimeout = longest + kUnresponsiveGrace;
  }
  cfg->Trace = NewLogTracer(log.Named("postgres"), kLevelWarn);
  auto pool = NewPool(ctx::Context::Background(), std::move(*cfg));
  if (!pool) log.Fatal("failed to connect to database", {logger::Err(pool.error())});
  return std::move(*pool);
}

errors::Status Connection::Connect(const ctx::Context& c) {
  std::unique_lock lk(mu_);
  if (pool_) {
    pool_->Close();
    pool_.reset();
  }
  auto cfg = ParsePoolConfig(postgresConnString(config_));
  if (!cfg) return errors::Fail(errors::Errorf("error parsing connection string: {}", cfg.error()));
  if (config_.MaxConns > 0) cfg->MaxConns = config_.MaxConns;
  if (config_.MinConns > 0) cfg->MinConns = config_.MinConns;
  if (config_.MaxConnLifetime.count() > 0) cfg->MaxConnLifetime = config_.MaxConnLifetime;
  if (config_.MaxConnIdleTime.count() > 0) cfg->MaxConnIdleTime = config_.MaxConnIdleTime;
  applyBounds(config_, *cfg);
  auto pool = NewPool(c, std::move(*cfg));
  if (!pool) return errors::Fail(errors::Errorf("error connecting to database: {}", pool.error()));
  if (auto st = (*pool)->Ping(c); !st) {
    (*pool)->Close();
    return errors::Fail(errors::Errorf("error pinging database: {}", st.error()));
  }
  pool_ = std::move(*pool);
  return {};
}

std::shared_ptr<Pool> Connection::Pool() const {
  std::shared_lock lk(mu_);
  return pool_;
}

errors::Status Connection::Close() {
  std::unique_lock lk(mu_);
  if (pool_) {
    pool_->Close();
    pool_.reset();
  }
  return {};
}

errors::Result<std::shared_ptr<Connection>> NewConnection(const ctx::Context& c, const Config& config) {
  auto conn = std::make_shared<Connection>(config);
  if (auto st = conn->Connect(c); !st) {
    return errors::Fail(errors::Errorf("failed to establish database connection: {}", st.error()));
  }
  return conn;
}

}  // namespace database
