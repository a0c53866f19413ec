// Development identity provider: an RSA signing key, its key set served on a loopback port
// under <issuer>/protocol/openid-connect/certs, and RS256 tokens minted on the command line.
//
//   dev-idp serve --port 0 --issuer-path /realms/dev --key key.pem
//   dev-idp serve ... --next-key next.pem --jwks-delay 1s   (key rotation, a slow key set)
//   dev-idp token --key key.pem --issuer http://127.0.0.1:PORT/realms/dev --aud registry --sub alice --ttl 1h
//
// For local runs and tests only: the key is kept in a plain PEM file (mode 0600).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "common/auth/testing.hpp"
#include "common/errors/errors.hpp"
#include "common/httpclient/testserver.hpp"
#include "common/json/json.hpp"

namespace devidp {

// Loads the key at path; when the file does not exist, generates one and writes it there
// (mode 0600). An empty path generates a key kept in memory only.
errors::Result<auth::testing::RSAKey> LoadOrCreateKey(const std::string& path, int bits = 2048);

struct TokenOptions {
  std::string Issuer;
  std::vector<std::string> Audience;  // one: written as a text; several: as a list
  std::string Subject;
  std::chrono::nanoseconds TTL{std::chrono::hours(1)};
  std::string KeyID;  // empty: the key's thumbprint
  std::string Algorithm = "RS256";
  // Further claims; they replace the standard ones of the same name.
  json::Object Extra;
};

// A signed token with "iss", "sub", "aud", "iat", "exp" (now + TTL), "jti" and the extras.
errors::Result<std::string> MintToken(const auth::testing::RSAKey& key, const TokenOptions& opts);

// {"keys":[<the public key>]}
std::string KeySetDocument(const auth::testing::RSAKey& key, const std::string& kid);

struct ServeOptions {
  std::string IssuerPath;  // "/realms/dev"
  uint16_t Port = 0;       // 0: a free port
  std::string KeyID;       // the key's "kid"
  // Every key-set answer waits this long first: a slow identity provider.
  std::chrono::nanoseconds KeySetDelay{0};
  // A key to rotate to: published next to the first one (under NextKeyID, or its
  // thumbprint when empty) from the first key-set request that finds this file, so that
  // creating it ("dev-idp keygen --out FILE") while the server runs rotates the key in.
  std::string NextKeyPath;
  std::string NextKeyID;
  // When set, told of every request as it arrives, as a JSON line without the newline:
  // {"method":"GET","path":"..."}. Called on the request's own thread.
  std::function<void(const std::string& line)> RequestLog;
};

// Serves GET <IssuerPath>/protocol/openid-connect/certs and
// GET <IssuerPath>/.well-known/openid-configuration on 127.0.0.1:Port.
errors::Result<std::unique_ptr<httpclient::testing::Server>> StartServer(const auth::testing::RSAKey& key,
                                                                         const ServeOptions& opts);
errors::Result<std::unique_ptr<httpclient::testing::Server>> StartServer(const auth::testing::RSAKey& key,
                                                                         const std::string& kid,
                                                                         const std::string& issuerPath, uint16_t port);

// The command line. "serve" blocks until SIGINT or SIGTERM. Returns the exit status:
// 0 success, 1 failure, 2 bad usage.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace devidp
