/*
 * Implements the harness behind the e2e suites: a libcurl-based HTTP client and a Registry that
 * runs the registry binary as a child process. The Registry constructor starts dev-idp and reads
 * its issuer, creates or reuses a database, writes a YAML config from dotted settings, then calls
 * launch(), which waits for a start log line and a 200 from /health. Restart() and the destructor
 * check the finished run's output for stalls before it is replaced or discarded. Tokens are minted
 * by running dev-idp through a shell, and each one is recorded so the destructor can confirm none
 * reached the registry's output.
 */
#include "registry/e2e/e2e.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <thread>

namespace e2e {
namespace {

// ASCII case-insensitive equality for header names; unequal lengths fail at once.
bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// libcurl write callback; returning the full size*n tells curl every byte was taken, and any other
// value would make it abort the transfer.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  static_cast<Answer*>(user)->body.append(data, size * n);
  return size * n;
}

// Called once per raw header line, including the status line and the blank line that ends the
// block; lines without a colon are dropped after CR/LF trimming.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* a = static_cast<Answer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    a->headers.clear();  // a 100 Continue's headers are not the answer's
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    a->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

// The configuration as nested YAML from dotted keys; keys sorted so that a section's
// entries stay together.
std::string toYAML(const std::map<std::string, std::string>& settings) {
  std::string out;
  std::vector<std::string> open;  // the sections currently written
  for (const auto& [key, value] : settings) {
    // An empty value writes nothing, which is how Options::Settings removes a default key.
    if (value.empty()) continue;
    std::vector<std::string> parts;
    std::stringstream in(key);
    for (std::string p; std::getline(in, p, '.');) parts.push_back(p);
    // Counts leading sections shared with the previous key, never the leaf. For "database.host"
    // then "database.name", common is 1, so only "  name: …" is written; "server.port" next gives
    // 0 and opens "server:".
    size_t common = 0;
    while (common < open.size() && common + 1 < parts.size() && open[common] == parts[common]) ++common;
    open.resize(common);
    for (size_t i = common; i + 1 < parts.size(); ++i) {
      out += std::string(2 * i, ' ') + parts[i] + ":\n";
      open.push_back(parts[i]);
    }
    out += std::string(2 * (parts.size() - 1), ' ') + parts.back() + ": " + value + "\n";
  }
  return out;
}

// Wraps in double quotes and backslash-escapes '"' and '\', so pa"ss becomes "pa\"ss".
std::string yamlString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Runs cmd through the shell and returns all its stdout; the exit status is ignored, and a failed
// popen gives an empty string.
std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char b[8192];
    size_t n;
    while ((n = fread(b, 1, sizeof b, p)) > 0) out.append(b, n);
    pclose(p);
  }
  return out;
}

// Single-quotes for the shell, turning each ' into '\'' ; it's becomes 'it'\''s'.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

// An absent header and an empty value both return empty; HasHeader tells them apart.
std::string Answer::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (sameName(k, name)) return v;
  }
  return {};
}

bool Answer::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (sameName(k, name)) return true;
  }
  return false;
}

json::Value Answer::JSON() const {
  auto v = json::Parse(body);
  return v ? *v : json::Value();
}

// curl_global_init runs once per process; each Client then owns one easy handle, reused across Do
// calls so its connection can be kept.
Client::Client() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  curl_ = curl_easy_init();
}

Client::~Client() { curl_easy_cleanup(static_cast<CURL*>(curl_)); }

Answer Client::Do(const std::string& method, const std::string& url, const Headers& headers, const std::string& body,
                  std::chrono::milliseconds timeout) {
  CURL* h = static_cast<CURL*>(curl_);
  Answer a;
  // The handle is reused, so every option that differs between requests is set on every call;
  // otherwise a previous HEAD or body would carry over.
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for timeouts, which matters in a threaded test process.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &a);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &a);
  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
  } else {
    curl_easy_setopt(h, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (!body.empty()) {
    // POSTFIELDS points into body without copying; body lives until perform returns within this
    // call.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
    // Size -1 with null fields clears the previous body; CUSTOMREQUEST is set again after HTTPGET
    // for methods other than GET and HEAD.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
    curl_easy_setopt(h, CURLOPT_HTTPGET, method == "GET" ? 1L : 0L);
    if (method != "GET" && method != "HEAD") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  curl_slist* list = nullptr;
  bool hasExpect = false;
  for (const auto& line : headers) {
    list = curl_slist_append(list, line.c_str());
    // The header name is the text before ':'. A caller's own Expect is kept; otherwise an empty
    // "Expect:" removes curl's default.
    if (sameName(line.substr(0, line.find(':')), "Expect")) hasExpect = true;
  }
  if (!hasExpect) list = curl_slist_append(list, "Expect:");  // no 100-continue round trip
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  CURLcode rc = curl_easy_perform(h);
  // Unhooked before the list is freed so the reused handle never points at freed memory.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(list);
  if (rc == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    a.status = static_cast<int>(status);
  } else {
    // On transport failure the body carries curl's error text, so a test streaming the body shows
    // why.
    a.status = 0;
    a.body = curl_easy_strerror(rc);
  }
  return a;
}

// A fresh Client, so a fresh connection, per call.
Answer Request(const std::string& method, const std::string& url, const Headers& headers, const std::string& body,
               std::chrono::milliseconds timeout) {
  Client c;
  return c.Do(method, url, headers, body, timeout);
}

// Returns false so callers can write "return fail(...)"; missing marks a skip-only failure.
bool Registry::fail(std::string why, bool missing) {
  why_ = std::move(why);
  missing_ = missing;
  ok_ = false;
  return false;
}

Registry::Registry(Options opts) : opts_(std::move(opts)), svc_(testsupport::FromEnvironment()) {
  // Only host, port, user and password are overridden; other service fields stay from the
  // environment.
  if (opts_.Postgres) {
    svc_.pgHost = opts_.Postgres->pgHost;
    svc_.pgPort = opts_.Postgres->pgPort;
    svc_.pgUser = opts_.Postgres->pgUser;
    svc_.pgPassword = opts_.Postgres->pgPassword;
  }
  // Redis is satisfied either by the test Redis or by an explicit RedisAddr.
  if (!svc_.havePostgres() || (!svc_.haveRedis() && opts_.RedisAddr.empty())) {
    fail("needs the test PostgreSQL and Redis (TEST_PG_*, TEST_REDIS_*)", true);
    return;
  }
  // The identity provider runs even without Auth, so that well-formed tokens can be made.
  key_ = dir_.path() + "/idp.pem";
  // Port 0 lets dev-idp choose; its first stdout line is a JSON object carrying the issuer.
  std::vector<std::string> idpArgs{testsupport::BuildPath("tools/dev-idp/dev-idp"), "serve", "--port", "0",
                                   "--issuer-path", "/realms/test", "--key", key_};
  idpArgs.insert(idpArgs.end(), opts_.IdentityProviderArgs.begin(), opts_.IdentityProviderArgs.end());
  idp_ = std::make_unique<testsupport::Process>(std::move(idpArgs));
  if (!idp_->WaitForOutput("\"issuer\"", 30s)) {
    fail("dev-idp did not start: " + idp_->Stderr());
    return;
  }
  auto first = testsupport::Lines(idp_->Stdout()).front();
  auto parsed = json::Parse(first);
  if (!parsed || !parsed->is_object()) {
    fail("dev-idp printed no issuer: " + first);
    return;
  }
  issuer_ = std::string(parsed->as_object().at("issuer").as_string());

  // A database is created only when none was given, and the destructor drops only that one.
  db_ = opts_.Database.empty() ? testsupport::CreateDatabase(svc_, opts_.Name) : opts_.Database;
  port_ = testsupport::FreePort();
  // A sorted map, as toYAML needs; free-text values such as passwords pass through yamlString.
  std::map<std::string, std::string> settings = {
      {"environment", yamlString(opts_.Environment)},
      {"server.host", "127.0.0.1"},
      {"server.port", std::to_string(port_)},
      {"server.shutdown_grace", "5s"},
      {"database.host", svc_.pgHost},
      {"database.port", std::to_string(svc_.pgPort)},
      {"database.user", svc_.pgUser},
      {"database.password", yamlString(svc_.pgPassword)},
      {"database.name", db_},
      {"database.migration", testsupport::SourceDir() + "/registry/database/schema"},
      {"redis.address", opts_.RedisAddr.empty() ? svc_.redisAddr : opts_.RedisAddr},
      {"redis.password", yamlString(opts_.RedisAddr.empty() ? svc_.redisPassword : opts_.RedisPassword)},
      {"logging.level", "debug"},
      {"server.stall_threshold", std::to_string(kStallThreshold.count()) + "ms"},
  };
  // To hunt for shorter stalls than the suites fail on: REGISTRY_E2E_STALL_THRESHOLD=20ms.
  if (const char* t = std::getenv("REGISTRY_E2E_STALL_THRESHOLD"); t && *t) settings["server.stall_threshold"] = t;
  if (opts_.Auth) {
    settings["auth.provider"] = "dev";
    settings["auth.issuer"] = issuer_;
    settings["auth.audience"] = "[registry]";
  }
  // Caller settings go last, overriding defaults, auth and the environment threshold.
  for (const auto& [k, v] : opts_.Settings) settings[k] = v;
  configPath_ = dir_.Write("registry.yaml", toYAML(settings));

  // The child's environment is built from scratch: PATH, any sanitizer options, then opts_.Env.
  env_ = {{"PATH", "/usr/bin:/bin"}};
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* v = std::getenv(keep)) env_[keep] = v;
  }
  for (const auto& [k, v] : opts_.Env) env_[k] = v;
  ok_ = launch();
}

bool Registry::launch() {
  // Polls /health up to 400 times, each at most 2s plus 25ms sleep, and stops early if the process
  // has exited.
  registry_ = std::make_unique<testsupport::Process>(
      std::vector<std::string>{testsupport::BuildPath(opts_.Binary), "-config", configPath_}, env_, dir_.path(), false);
  if (!registry_->WaitForOutput("Starting registry server", 60s)) return fail("the registry did not start:\n" + Output());
  for (int i = 0; i < 400; ++i) {
    if (Request("GET", Base() + "/health", {}, "", 2s).status == 200) return true;
    if (!registry_->Running()) break;
    std::this_thread::sleep_for(25ms);
  }
  return fail("the registry never answered /health:\n" + Output());
}

// No stall check and no exit status here; Wait's result is ignored.
void Registry::Kill() {
  if (!registry_) return;
  registry_->Signal(SIGKILL);
  registry_->Wait(10s);
}

void Registry::expectNoStalls() const {
  if (opts_.ExpectStalls) return;
  // Something blocked an I/O thread: the stack says where.
  for (const auto& stall : Stalls()) {
    // A stall with no end record is reported with its so-far duration.
    ADD_FAILURE() << "the registry reported an event-loop stall: " << stall.thread << " for "
                  << (stall.total.empty() ? stall.soFar + " (not ended when stopped)" : stall.total) << ", stack:\n"
                  << stall.stack;
  }
}

bool Registry::Restart() {
  if (registry_ && registry_->Running()) Stop();
  // Runs before launch() replaces registry_, while Output() still holds the run being ended.
  expectNoStalls();  // the run that ends here: Output() shows only the next one
  ok_ = launch();
  return ok_;
}

// Stops the process first, so its output is complete before the secret searches.
Registry::~Registry() {
  if (registry_) {
    if (registry_->Running()) Stop();
    std::string all = Output();
    for (const auto& t : tokens_) EXPECT_EQ(all.find(t), std::string::npos) << "a token reached the registry's output";
    EXPECT_EQ(all.find(svc_.pgPassword), std::string::npos) << "the database password reached the output";
    // Skipped when there is no Redis password, since searching for an empty string always matches.
    if (!svc_.redisPassword.empty()) {
      EXPECT_EQ(all.find(svc_.redisPassword), std::string::npos) << "the Redis password reached the output";
    }
    expectNoStalls();
  }
  registry_.reset();
  // The registry process is reset before dev-idp, and the database is dropped only after both are
  // gone.
  idp_.reset();
  if (!db_.empty() && opts_.Database.empty()) testsupport::DropDatabase(svc_, db_);
}

std::string Registry::Token(const std::string& extra, const std::string& audience, const std::string& subject) {
  return mint(key_, extra, audience, subject);
}

std::string Registry::TokenSignedWith(const std::string& keyFile, const std::string& extra) {
  return mint(keyFile, extra, "registry", "alice");
}

std::string Registry::mint(const std::string& keyFile, const std::string& extra, const std::string& audience,
                           const std::string& subject) {
  // Every value is shell-quoted except extra, which is appended raw and may carry several
  // arguments.
  std::string cmd = testsupport::BuildPath("tools/dev-idp/dev-idp") + " token --key " + shellQuote(keyFile) +
                    " --issuer " + shellQuote(issuer_) + " --aud " + shellQuote(audience) + " --sub " +
                    shellQuote(subject) + " --claim preferred_username=" + shellQuote(subject) + " --ttl 1h " + extra;
  std::string out = run(cmd);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  EXPECT_FALSE(out.empty()) << "dev-idp token printed nothing: " << cmd;
  tokens_.push_back(out);
  return out;
}

std::string Registry::Bearer(const std::string& extra, const std::string& subject) {
  return "Authorization: Bearer " + Token(extra, "registry", subject);
}

// -1 when no process was started or Wait returned no status within timeout.
int Registry::Stop(std::chrono::milliseconds timeout) {
  if (!registry_) return -1;
  registry_->Signal(SIGTERM);
  auto status = registry_->Wait(timeout);
  return status ? *status : -1;
}

bool Registry::Running() { return registry_ && registry_->Running(); }

std::string Registry::Output() const {
  return registry_ ? registry_->Stdout() + registry_->Stderr() : std::string();
}

// Only lines starting with '{' that parse to an object count; msg must match exactly.
std::vector<json::Object> Registry::Logs(std::string_view msg) const {
  std::vector<json::Object> out;
  for (const auto& line : testsupport::Lines(Output())) {
    if (line.empty() || line.front() != '{') continue;
    auto v = json::Parse(line);
    if (!v || !v->is_object()) continue;
    const auto* m = v->as_object().if_contains("msg");
    if (msg.empty() || (m && m->is_string() && m->as_string() == msg)) out.push_back(v->as_object());
  }
  return out;
}

std::vector<Registry::Stall> Registry::Stalls() const {
  std::vector<Stall> out;
  for (const auto& rec : Logs()) {
    auto field = [&](const char* key) {
      const auto* v = rec.if_contains(key);
      return v && v->is_string() ? std::string(v->as_string()) : std::string();
    };
    const std::string msg = field("msg");
    if (msg == "Event loop stalled") {
      out.push_back({field("thread"), field("stalled_for"), "", field("stack")});
    } else if (msg == "Event loop stall ended") {
      // An end record closes the latest still-open stall on its thread. Stalls on t1, t1, then one
      // end on t1 close the second; an end with no open stall is ignored.
      for (auto it = out.rbegin(); it != out.rend(); ++it) {
        if (it->thread == field("thread") && it->total.empty()) {
          it->total = field("stalled_for");
          break;
        }
      }
    }
  }
  return out;
}

std::string Registry::SQL(const std::string& sql) const { return testsupport::Psql(svc_, sql, db_); }

bool Started(const Registry& reg) {
  if (reg.Ok()) return true;
  if (reg.MissingServices()) {
    // GTEST_SKIP returns from the function it appears in, which must return void; the lambda
    // absorbs that return so Started can still return false.
    [&] { GTEST_SKIP() << reg.Why(); }();
    return false;
  }
  ADD_FAILURE() << reg.Why();
  return false;
}

}  // namespace e2e
