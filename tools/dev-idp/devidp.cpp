#include "tools/dev-idp/devidp.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>

#include "common/text/text.hpp"

namespace devidp {

namespace {

constexpr std::string_view kCertsSuffix = "/protocol/openid-connect/certs";
constexpr std::string_view kUsage =
    "usage:\n"
    "  dev-idp serve --issuer-path /realms/dev [--port 0] [--key key.pem] [--kid ID]\n"
    "                [--next-key next.pem] [--next-kid ID] [--jwks-delay 1s]\n"
    "  dev-idp token --key key.pem --issuer URL --aud AUD [--aud AUD...] --sub SUBJECT [--ttl 1h]\n"
    "                [--kid ID] [--alg RS256|RS384|RS512] [--claim name=text...] [--claim-json name=JSON...]\n"
    "  dev-idp jwks --key key.pem [--kid ID]\n"
    "  dev-idp keygen --out key.pem [--bits 2048]\n";

int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string randomID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return {};
  return auth::EncodeBase64URL(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
}

errors::Status writePrivateFile(const std::string& path, const std::string& data) {
  std::string tmp = path + ".tmp." + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errors::Fail(errors::New("failed to create " + tmp + ": " + std::strerror(errno)));
  std::string_view rest = data;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      auto err = errors::New("failed to write " + tmp + ": " + std::strerror(errno));
      ::close(fd);
      ::unlink(tmp.c_str());
      return errors::Fail(err);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return errors::Fail(errors::New("failed to write " + tmp + ": " + std::strerror(errno)));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    auto err = errors::New("failed to rename " + tmp + ": " + std::strerror(errno));
    ::unlink(tmp.c_str());
    return errors::Fail(err);
  }
  return {};
}

// --name value pairs; repeated names keep every value in order.
struct Args {
  std::string command;
  std::multimap<std::string, std::string> values;

  std::string get(const std::string& name, std::string def = {}) const {
    auto it = values.find(name);
    return it == values.end() ? def : it->second;
  }
  std::vector<std::string> all(const std::string& name) const {
    std::vector<std::string> out;
    for (auto [b, e] = values.equal_range(name); b != e; ++b) out.push_back(b->second);
    return out;
  }
};

errors::Result<Args> parseArgs(const std::vector<std::string>& args, const std::vector<std::string>& allowed) {
  if (args.empty()) return errors::Fail(errors::New("missing command"));
  Args a;
  a.command = args[0];
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string name = args[i];
    if (!name.starts_with("--")) return errors::Fail(errors::New("unexpected argument " + text::Quote(name)));
    name = name.substr(2);
    std::string value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    } else {
      if (i + 1 >= args.size()) return errors::Fail(errors::New("flag --" + name + " needs a value"));
      value = args[++i];
    }
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end())
      return errors::Fail(errors::New("unknown flag --" + name));
    a.values.emplace(name, value);
  }
  return a;
}

errors::Status addClaim(json::Object& extra, const std::string& arg, bool asJSON) {
  auto eq = arg.find('=');
  if (eq == std::string::npos || eq == 0)
    return errors::Fail(errors::New("claim " + text::Quote(arg) + " is not name=value"));
  std::string name = arg.substr(0, eq);
  std::string value = arg.substr(eq + 1);
  if (!asJSON) {
    extra[name] = value;
    return {};
  }
  auto v = json::Parse(value);
  if (!v) return errors::Fail(errors::Errorf("claim {}: {}", name, v.error()));
  extra[name] = std::move(*v);
  return {};
}

int usage(std::ostream& err, const std::string& why) {
  err << "dev-idp: " << why << "\n" << kUsage;
  return 2;
}

int fail(std::ostream& err, const errors::Error& e) {
  err << "dev-idp: " << e.message() << "\n";
  return 1;
}

int serve(const Args& a, std::ostream& out, std::ostream& err) {
  std::string issuerPath = a.get("issuer-path");
  if (issuerPath.empty() || issuerPath[0] != '/') return usage(err, "--issuer-path must start with /");
  while (issuerPath.size() > 1 && issuerPath.back() == '/') issuerPath.pop_back();
  int port = 0;
  try {
    port = std::stoi(a.get("port", "0"));
  } catch (...) {
    port = -1;
  }
  if (port < 0 || port > 65535) return usage(err, "--port must be a port number");

  std::chrono::nanoseconds delay{0};
  if (auto d = a.get("jwks-delay"); !d.empty()) {
    auto parsed = text::ParseDuration(d);
    if (!parsed || parsed->count() < 0) return usage(err, "--jwks-delay must be a duration such as 1s");
    delay = *parsed;
  }
  if (a.get("next-key").empty() && !a.get("next-kid").empty()) return usage(err, "--next-kid needs --next-key");

  auto key = LoadOrCreateKey(a.get("key"));
  if (!key) return fail(err, key.error());
  std::string kid = a.get("kid", key->Thumbprint());

  // Signals are taken by sigwait below, so every thread started from here blocks them.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  // Standard output: the address line first, then one line per request (a test counts
  // the key-set downloads there). Held until the address line is out.
  std::mutex outMu;  // guards out
  std::unique_lock outLock(outMu);
  auto srv = StartServer(*key, ServeOptions{.IssuerPath = issuerPath,
                                            .Port = static_cast<uint16_t>(port),
                                            .KeyID = kid,
                                            .KeySetDelay = delay,
                                            .NextKeyPath = a.get("next-key"),
                                            .NextKeyID = a.get("next-kid"),
                                            .RequestLog = [&out, &outMu](const std::string& line) {
                                              std::lock_guard lk(outMu);
                                              out << line << std::endl;
                                            }});
  if (!srv) return fail(err, srv.error());
  std::string issuer = (*srv)->URL() + issuerPath;
  json::Writer w;
  w.BeginObject()
      .Key("issuer")
      .String(issuer)
      .Key("jwks_uri")
      .String(issuer + std::string(kCertsSuffix))
      .Key("kid")
      .String(kid)
      .Key("port")
      .Int((*srv)->Port())
      .EndObject();
  out << w.str() << std::endl;
  outLock.unlock();

  int sig = 0;
  sigwait(&sigs, &sig);
  (*srv)->Stop();
  return 0;
}

// An existing key file: a token or key set from a fresh key would match no running server.
errors::Result<auth::testing::RSAKey> loadKey(const std::string& path) {
  std::ifstream in(path);
  if (!in) return errors::Fail(errors::New("cannot read key file " + path));
  std::stringstream pem;
  pem << in.rdbuf();
  auto key = auth::testing::RSAKey::FromPEM(pem.str());
  if (!key) return errors::Fail(errors::Errorf("failed to load key {}: {}", path, key.error()));
  return key;
}

int token(const Args& a, std::ostream& out, std::ostream& err) {
  TokenOptions o;
  o.Issuer = a.get("issuer");
  o.Audience = a.all("aud");
  o.Subject = a.get("sub");
  o.KeyID = a.get("kid");
  o.Algorithm = a.get("alg", "RS256");
  if (a.get("key").empty()) return usage(err, "--key is required");
  if (o.Issuer.empty()) return usage(err, "--issuer is required");
  if (o.Audience.empty()) return usage(err, "--aud is required");
  if (o.Subject.empty()) return usage(err, "--sub is required");
  auto ttl = text::ParseDuration(a.get("ttl", "1h"));
  if (!ttl || ttl->count() <= 0) return usage(err, "--ttl must be a positive duration such as 1h");
  o.TTL = *ttl;
  for (const auto& c : a.all("claim")) {
    if (auto st = addClaim(o.Extra, c, false); !st) return usage(err, st.error().message());
  }
  for (const auto& c : a.all("claim-json")) {
    if (auto st = addClaim(o.Extra, c, true); !st) return usage(err, st.error().message());
  }
  auto key = loadKey(a.get("key"));
  if (!key) return fail(err, key.error());
  auto tok = MintToken(*key, o);
  if (!tok) return fail(err, tok.error());
  out << *tok << "\n";
  return 0;
}

}  // namespace

errors::Result<auth::testing::RSAKey> LoadOrCreateKey(const std::string& path, int bits) {
  if (!path.empty()) {
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) return loadKey(path);
    if (ec) return errors::Fail(errors::New("cannot read key file " + path + ": " + ec.message()));
  }
  auto key = auth::testing::RSAKey::Generate(bits);
  if (!key) return errors::Fail(key.error());
  if (!path.empty()) {
    if (auto st = writePrivateFile(path, key->PrivatePEM()); !st) return errors::Fail(st.error());
  }
  return key;
}

errors::Result<std::string> MintToken(const auth::testing::RSAKey& key, const TokenOptions& o) {
  auto now = std::chrono::system_clock::now();
  json::Object claims;
  claims["iss"] = o.Issuer;
  claims["sub"] = o.Subject;
  if (o.Audience.size() == 1) {
    claims["aud"] = o.Audience[0];
  } else {
    json::Array aud;
    for (const auto& a : o.Audience) aud.emplace_back(a);
    claims["aud"] = std::move(aud);
  }
  claims["iat"] = unixSeconds(now);
  claims["exp"] = unixSeconds(now + std::chrono::duration_cast<std::chrono::system_clock::duration>(o.TTL));
  claims["jti"] = randomID();
  for (const auto& kv : o.Extra) claims[kv.key()] = kv.value();

  json::Writer w;
  w.Any(claims);
  std::string kid = o.KeyID.empty() ? key.Thumbprint() : o.KeyID;
  return auth::testing::SignToken(key, o.Algorithm, auth::testing::Header(o.Algorithm, kid), w.str());
}

std::string KeySetDocument(const auth::testing::RSAKey& key, const std::string& kid) {
  return auth::testing::JWKSDocument({key.PublicJWK(kid)});
}

namespace {

// The keys a running server publishes: the first one always, the next one once its file
// exists (read once, then kept).
class PublishedKeys {
 public:
  PublishedKeys(const auth::testing::RSAKey& key, std::string kid, std::string nextPath, std::string nextKid)
      : first_(key.PublicJWK(std::move(kid))), nextPath_(std::move(nextPath)), nextKid_(std::move(nextKid)) {}

  std::string Document() {
    std::lock_guard lk(mu_);
    if (!next_ && !nextPath_.empty()) {
      std::error_code ec;
      if (std::filesystem::exists(nextPath_, ec)) {
        // An unreadable file stays unpublished; the next request tries again.
        if (auto k = loadKey(nextPath_)) next_ = k->PublicJWK(nextKid_.empty() ? k->Thumbprint() : nextKid_);
      }
    }
    if (next_) return auth::testing::JWKSDocument({first_, *next_});
    return auth::testing::JWKSDocument({first_});
  }

 private:
  const auth::JWK first_;
  const std::string nextPath_, nextKid_;
  std::mutex mu_;  // guards next_
  std::optional<auth::JWK> next_;
};

}  // namespace

errors::Result<std::unique_ptr<httpclient::testing::Server>> StartServer(const auth::testing::RSAKey& key,
                                                                         const std::string& kid,
                                                                         const std::string& issuerPath, uint16_t port) {
  ServeOptions o;
  o.IssuerPath = issuerPath;
  o.Port = port;
  o.KeyID = kid;
  return StartServer(key, o);
}

errors::Result<std::unique_ptr<httpclient::testing::Server>> StartServer(const auth::testing::RSAKey& key,
                                                                         const ServeOptions& o) {
  using httpclient::testing::Incoming;
  using httpclient::testing::Reply;
  const std::string issuerPath = o.IssuerPath;
  std::string certsPath = issuerPath + std::string(kCertsSuffix);
  std::string discoveryPath = issuerPath + "/.well-known/openid-configuration";
  auto keys = std::make_shared<PublishedKeys>(key, o.KeyID, o.NextKeyPath, o.NextKeyID);
  const auto delay = o.KeySetDelay;
  const auto requestLog = o.RequestLog;
  // The server's own address is known only once it listens; the handler reads it from here.
  auto base = std::make_shared<std::string>();
  auto srv = httpclient::testing::Server::Start(
      [=](const Incoming& req, const ctx::Context& stop) {
        std::string_view path = req.Target;
        if (auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
        if (requestLog) {
          json::Writer line;
          line.BeginObject().Key("method").String(req.Method).Key("path").String(path).EndObject();
          requestLog(line.take());
        }
        if (req.Method != "GET" && req.Method != "HEAD") return Reply{405, {{"Allow", "GET"}}, ""};
        const httpclient::Headers jsonType{{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}};
        if (path == certsPath) {
          if (delay > std::chrono::nanoseconds::zero()) stop.Wait(std::chrono::duration_cast<ctx::Clock::duration>(delay));
          return Reply{200, jsonType, keys->Document()};
        }
        if (path == discoveryPath) {
          std::string issuer = *base + issuerPath;
          json::Writer w;
          w.BeginObject()
              .Key("issuer")
              .String(issuer)
              .Key("jwks_uri")
              .String(issuer + std::string(kCertsSuffix))
              .Key("id_token_signing_alg_values_supported")
              .BeginArray()
              .String("RS256")
              .EndArray()
              .EndObject();
          return Reply{200, jsonType, w.take()};
        }
        return Reply{404, {{"Content-Type", "text/plain"}}, "not found\n"};
      },
      o.Port);
  if (!srv) return errors::Fail(srv.error());
  *base = (*srv)->URL();
  return srv;
}

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) return usage(err, "missing command");
  const std::string& cmd = args[0];
  if (cmd == "help" || cmd == "--help" || cmd == "-h") {
    out << kUsage;
    return 0;
  }
  if (cmd == "serve") {
    auto a = parseArgs(args, {"port", "issuer-path", "key", "kid", "next-key", "next-kid", "jwks-delay"});
    if (!a) return usage(err, a.error().message());
    return serve(*a, out, err);
  }
  if (cmd == "token") {
    auto a = parseArgs(args, {"key", "issuer", "aud", "sub", "ttl", "kid", "alg", "claim", "claim-json"});
    if (!a) return usage(err, a.error().message());
    return token(*a, out, err);
  }
  if (cmd == "jwks") {
    auto a = parseArgs(args, {"key", "kid"});
    if (!a) return usage(err, a.error().message());
    if (a->get("key").empty()) return usage(err, "--key is required");
    auto key = loadKey(a->get("key"));
    if (!key) return fail(err, key.error());
    out << KeySetDocument(*key, a->get("kid", key->Thumbprint())) << "\n";
    return 0;
  }
  if (cmd == "keygen") {
    auto a = parseArgs(args, {"out", "bits"});
    if (!a) return usage(err, a.error().message());
    std::string path = a->get("out");
    if (path.empty()) return usage(err, "--out is required");
    int bits = 0;
    try {
      bits = std::stoi(a->get("bits", "2048"));
    } catch (...) {
    }
    if (bits < 2048 || bits > 8192) return usage(err, "--bits must be between 2048 and 8192");
    if (::access(path.c_str(), F_OK) == 0) return fail(err, errors::New(path + " exists; not overwriting it"));
    auto key = LoadOrCreateKey(path, bits);
    if (!key) return fail(err, key.error());
    out << key->Thumbprint() << "\n";
    return 0;
  }
  return usage(err, "unknown command " + text::Quote(cmd));
}

}  // namespace devidp
