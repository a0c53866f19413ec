// The registry binary under test: a throwaway database on the test PostgreSQL, the test
// Redis, and the development identity provider issuing tokens; plus a small HTTP client
// for driving it. Each e2e suite starts the registries it needs with the settings it needs.
//
//   e2e::Registry reg({.Name = "review"});
//   if (!reg.Ok()) GTEST_SKIP() << reg.Why();
//   auto a = e2e::Request("GET", reg.Base() + "/v1/servers", {reg.Bearer()});
#pragma once

#include "common/json/json.hpp"
#include "common/testsupport/testsupport.hpp"

#include <chrono>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace e2e {

using namespace std::chrono_literals;

// Request header lines, "Name: value".
using Headers = std::vector<std::string>;

struct Answer {
  int status = 0;  // 0 when no answer came
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;

  // The first value of a header (name compared without regard to case), or empty.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // The body parsed as JSON; null when it does not parse.
  json::Value JSON() const;
};

// An HTTP client over one connection that it keeps alive between requests; redirects are
// never followed. Not for concurrent use.
class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Answer Do(const std::string& method, const std::string& url, const Headers& headers = {},
            const std::string& body = "", std::chrono::milliseconds timeout = 20s);

 private:
  void* curl_;
};

// One request on a connection of its own.
Answer Request(const std::string& method, const std::string& url, const Headers& headers = {},
               const std::string& body = "", std::chrono::milliseconds timeout = 20s);

struct Options {
  // Prefix of the throwaway database's name.
  std::string Name = "e2e";
  // "production" turns debug mode off.
  std::string Environment = "production";
  // Configure the development identity provider as the token issuer; without it the
  // registry runs with no authentication provider.
  bool Auth = true;
  // Settings over the defaults, by dotted key, as YAML text ("server.rate_limit.burst_size"
  // -> "15", "auth.audience" -> "[registry]"); an empty text removes the key.
  std::map<std::string, std::string> Settings;
  // Extra environment of the registry process (PATH is always set).
  std::map<std::string, std::string> Env;
  // The binary, relative to the build directory: "registry/registry", or
  // "registry/e2e/registry-faults" (the registry plus GET /faults/throw, which throws, and
  // GET /faults/block, which blocks its I/O thread for a second).
  std::string Binary = "registry/registry";
  // Redis address and password instead of the test Redis (e.g. a testsupport::RedisServer).
  std::string RedisAddr, RedisPassword;
  // PostgreSQL instead of the test PostgreSQL (e.g. a testsupport::PostgresServer).
  std::optional<testsupport::Services> Postgres;
  // An existing database (another registry's) instead of a new one; it is not dropped.
  std::string Database;
  // Further arguments of the development identity provider's "serve" command, e.g.
  // {"--jwks-delay", "1s", "--next-key", path} (tools/dev-idp/devidp.hpp).
  std::vector<std::string> IdentityProviderArgs;
  // The registry runs with "server.stall_threshold" at kStallThreshold (unless Settings
  // or REGISTRY_E2E_STALL_THRESHOLD say otherwise), and a stall it reports fails the test;
  // true for a test that makes one on purpose.
  bool ExpectStalls = false;
};

// The stall threshold of registries under test: low, so that a request path that blocks
// an I/O thread fails its suite, yet 1.5 to 3 times the turns that are only a slow build
// on a busy machine. Measured on two cores shared with three other builds (load average
// about 8). ASan+UBSan, seven suites at a 50ms threshold: turns that no blocking call
// explains (the thread had no CPU) reached 193ms, most stayed under 130ms; what did block
// took longer: a log record's stack symbolised on the I/O thread 0.6-2.3s, libpq's SCRAM
// exchange in PQconnectPoll 0.15-0.58s when many sessions open at once, /faults/block 1s.
// ThreadSanitizer, which slows code five to fifteen times (the concurrency suite at
// 100ms): unexplained turns up to 150ms, SCRAM up to 310ms, stack symbolising 0.2-2.1s.
// Both of those now happen off the I/O threads (sessions open on a pool of their own, and
// an I/O thread never waits for the symbol tables); a test that sees them again has found
// a regression.
#if defined(__SANITIZE_THREAD__)
inline constexpr std::chrono::milliseconds kStallThreshold{500};
#else
inline constexpr std::chrono::milliseconds kStallThreshold{300};
#endif

class Registry {
 public:
  // Starts the development identity provider (when Auth), creates the database, writes
  // the configuration and starts the registry, waiting until /health answers 200.
  explicit Registry(Options opts = {});
  // Stops the registry (if still running), checks that no token or password reached its
  // output and that it reported no event-loop stall (unless ExpectStalls), and drops the
  // database.
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // False when the test services are missing or the start failed; Why() says which.
  bool Ok() const { return ok_; }
  const std::string& Why() const { return why_; }
  // True when the failure is only that the test services are absent (skip, don't fail).
  bool MissingServices() const { return missing_; }

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }
  const std::string& Issuer() const { return issuer_; }

  // A token from the development identity provider; extra is appended to its "token"
  // command line (e.g. "--claim-json exp=1000"). Kept to check that none is ever logged.
  std::string Token(const std::string& extra = "", const std::string& audience = "registry",
                    const std::string& subject = "alice");
  // "Authorization: Bearer <token>" for a fresh token.
  std::string Bearer(const std::string& extra = "", const std::string& subject = "alice");
  // A token like Token()'s signed with the key in keyFile (such as the identity
  // provider's next key), under that key's thumbprint as key ID.
  std::string TokenSignedWith(const std::string& keyFile, const std::string& extra = "");

  // Sends SIGTERM and waits; the exit status, or -1 when it did not end in time.
  int Stop(std::chrono::milliseconds timeout = 30s);
  // Ends the registry at once (SIGKILL), as a crash would.
  void Kill();
  // Starts the registry again with the same configuration and database, waiting until
  // /health answers 200; false (with Why()) when it did not. Output() then shows the new run.
  bool Restart();
  bool Running();
  // Everything the registry wrote so far, standard output and error.
  std::string Output() const;
  // The JSON log records with the given "msg" (every record when msg is empty).
  std::vector<json::Object> Logs(std::string_view msg = "") const;
  // The event-loop stalls the registry reported, in order: thread, how long when found,
  // how long in all (empty while it lasts), the stalled thread's stack.
  struct Stall {
    std::string thread, soFar, total, stack;
  };
  std::vector<Stall> Stalls() const;

  const testsupport::Services& Services() const { return svc_; }
  const std::string& Database() const { return db_; }
  // Runs SQL against the registry's database through psql; its standard output.
  std::string SQL(const std::string& sql) const;
  // The identity provider's process (stdout holds its request log when it keeps one).
  testsupport::Process* IdentityProvider() { return idp_.get(); }
  const std::string& Dir() const { return dir_.path(); }

 private:
  bool fail(std::string why, bool missing = false);
  std::string mint(const std::string& keyFile, const std::string& extra, const std::string& audience,
                   const std::string& subject);
  bool launch();
  void expectNoStalls() const;

  Options opts_;
  testsupport::Services svc_;
  testsupport::TempDir dir_;
  std::unique_ptr<testsupport::Process> idp_, registry_;
  std::string key_, issuer_, db_, why_, configPath_;
  std::map<std::string, std::string> env_;
  int port_ = 0;
  bool ok_ = false, missing_ = false, checked_ = false;
  std::vector<std::string> tokens_;
};

// Macro-free guard for fixtures: true when the registry started; otherwise reports a skip
// (services absent) or a failure (start failed) and returns false.
bool Started(const Registry& reg);

}  // namespace e2e
