// The registry over TLS to a PostgreSQL of the test's own that accepts nothing else
// (hostssl only, scram passwords), with a CA and server certificate made here: the
// sslmode and CA file reach libpq as configured, so a verified connection serves, and a
// certificate that fails the configured check ends the start at once with exit status 1
// and libpq's reason, never the password in a log line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/testsupport/faults.hpp"
#include "registry/e2e/e2e.hpp"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

const std::string kPassword = "tls-Pg-secret-7731";

// Extensions for the two kinds of certificate; the subjects come from the command lines.
constexpr char kOpenSSLConfig[] = R"([req]
distinguished_name = dn
[dn]
[ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[server]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1
)";

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string Str(const json::Value& v) { return v.is_string() ? std::string(v.as_string()) : std::string(); }

class PostgresTLS : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two CAs, and a server certificate for 127.0.0.1 signed by the first.
    certs.Write("openssl.cnf", kOpenSSLConfig);
    auto newCA = [&](const std::string& name) {
      return openssl({"req", "-config", "openssl.cnf", "-x509", "-newkey", "ec", "-pkeyopt",
                      "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", name + ".key", "-out", name + ".crt",
                      "-days", "2", "-subj", "/CN=" + name, "-extensions", "ca"});
    };
    ASSERT_TRUE(newCA("registry-test-ca"));
    ASSERT_TRUE(newCA("other-ca"));
    ASSERT_TRUE(openssl({"req", "-config", "openssl.cnf", "-new", "-newkey", "ec", "-pkeyopt",
                         "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "server.key", "-out", "server.csr",
                         "-subj", "/CN=127.0.0.1"}));
    ASSERT_TRUE(openssl({"x509", "-req", "-in", "server.csr", "-CA", "registry-test-ca.crt", "-CAkey",
                         "registry-test-ca.key", "-set_serial", "2", "-days", "2", "-out", "server.crt",
                         "-extfile", "openssl.cnf", "-extensions", "server"}));
    // Paths that a value spliced into a connection string would break.
    rightCA = certs.Write("ca dir/r&d=1+2%.crt", readFile(certs.path() + "/registry-test-ca.crt"));
    wrongCA = certs.Write("ca dir/other&sslmode=disable.crt", readFile(certs.path() + "/other-ca.crt"));

    testsupport::PostgresOptions o;
    o.Password = kPassword;
    o.Hba = "local all all trust\nhostssl all all 127.0.0.1/32 scram-sha-256\n";
    o.Files = {{"server.crt", readFile(certs.path() + "/server.crt")},
               {"server.key", readFile(certs.path() + "/server.key")}};
    o.Settings = {"ssl=on", "ssl_cert_file=server.crt", "ssl_key_file=server.key"};
    pg = std::make_unique<testsupport::PostgresServer>(o);
    ASSERT_TRUE(pg->Start()) << pg->Why();
  }

  ::testing::AssertionResult openssl(std::vector<std::string> args) {
    args.insert(args.begin(), testsupport::FindProgram("openssl"));
    testsupport::Process p(args, {}, certs.path());
    auto status = p.Wait(60s);
    if (status && *status == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "openssl " << args[1] << ": " << p.Stdout() << p.Stderr();
  }

  testsupport::TempDir certs;
  std::string rightCA, wrongCA;
  std::unique_ptr<testsupport::PostgresServer> pg;
};

TEST_F(PostgresTLS, TheConfiguredCheckDecidesWhetherTheRegistryStarts) {
  struct Case {
    std::string name, sslmode;
    const std::string* root;  // the CA file, or null for none
    std::string host;
    std::string refusal;  // empty: the registry serves; else libpq's reason at the start
  };
  const std::vector<Case> cases = {
      {"verify-full with the CA", "verify-full", &rightCA, "127.0.0.1", ""},
      {"verify-ca reached by a name the certificate lacks", "verify-ca", &rightCA, "localhost", ""},
      {"require without a CA", "require", nullptr, "127.0.0.1", ""},
      {"verify-full with another CA", "verify-full", &wrongCA, "127.0.0.1", "certificate verify failed"},
      {"verify-full reached by a name the certificate lacks", "verify-full", &rightCA, "localhost",
       "does not match host name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Options opts;
    opts.Name = "tls";
    opts.Postgres = pg->AsServices();
    opts.Settings = {{"database.sslmode", c.sslmode}, {"database.host", c.host}};
    if (c.root) opts.Settings["database.sslrootcert"] = "\"" + *c.root + "\"";
    e2e::Registry reg(opts);
    // The destructor checks that the password reached no output.

    if (c.refusal.empty()) {
      if (!e2e::Started(reg)) continue;
      EXPECT_EQ(e2e::Request("GET", reg.Base() + "/health").status, 200);
      auto ready = e2e::Request("GET", reg.Base() + "/ready");
      EXPECT_EQ(ready.status, 200) << ready.body;
      auto list = e2e::Request("GET", reg.Base() + "/v1/servers", {reg.Bearer()});
      EXPECT_EQ(list.status, 200) << list.body;
      EXPECT_EQ(reg.Stop(), 0);
      continue;
    }

    ASSERT_FALSE(reg.Ok());
    if (reg.MissingServices()) GTEST_SKIP() << reg.Why();
    // Ended by itself, well within the harness's wait, instead of retrying for minutes.
    EXPECT_FALSE(reg.Running()) << "the start-up wait is still retrying";
    EXPECT_EQ(reg.Stop(), 1);
    auto fatal = reg.Logs("failed to connect to postgres");
    ASSERT_EQ(fatal.size(), 1u) << reg.Output();
    std::string error = Str(fatal[0].at("error"));
    EXPECT_THAT(error, HasSubstr(c.refusal));
    EXPECT_THAT(error, ::testing::StartsWith("PostgreSQL not available after "));
    EXPECT_EQ(reg.Output().find(kPassword), std::string::npos);
  }
}

}  // namespace
