// The registry binary against TLS-only Redis servers of the test's own (both with a
// password): the start-up readiness wait and the event bus use the configured CA, client
// certificate and verification switch, and a certificate that fails verification ends the
// start at once instead of being waited on. The stream is read back with redis-cli, a TLS
// client independent of the registry's own.
#include "registry/e2e/e2e.hpp"

#include "common/text/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

const std::string kPassword = "tls-e2e-redis-secret-8c41";

std::string Str(const json::Value& v) { return v.is_string() ? std::string(v.as_string()) : std::string(); }

// What the registry is given under "redis.tls"; an empty file is left out.
struct TLSSettings {
  std::string ca, cert, key;
  bool insecure = false;
};

class RedisTLSE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new testsupport::TestCertificates;
    if (!certs_->Make()) {
      why_ = certs_->Why();
      return;
    }
    // Issued by the test CA, for localhost and 127.0.0.1; clients must show a certificate.
    verified_ = new testsupport::RedisServer(
        kPassword, testsupport::RedisTLS{certs_->ServerCert, certs_->ServerKey, certs_->CA, true});
    selfSigned_ = new testsupport::RedisServer(
        kPassword, testsupport::RedisTLS{certs_->SelfSignedCert, certs_->SelfSignedKey, certs_->CA, false});
    if (!verified_->Start() || !selfSigned_->Start()) why_ = "a TLS Redis did not start";
  }
  static void TearDownTestSuite() {
    delete verified_;
    delete selfSigned_;
    delete certs_;
  }

  void SetUp() override {
    if (!why_.empty()) FAIL() << why_;
  }

  static std::unique_ptr<e2e::Registry> start(const testsupport::RedisServer& redis, const TLSSettings& tls) {
    e2e::Options o;
    o.Name = "e2e_tls";
    o.RedisAddr = redis.Address();
    o.RedisPassword = kPassword;
    o.Settings = {{"redis.tls.enabled", "true"},
                  {"redis.tls.ca_file", tls.ca},
                  {"redis.tls.cert_file", tls.cert},
                  {"redis.tls.key_file", tls.key},
                  {"redis.tls.insecure_skip_verify", tls.insecure ? "true" : ""},
                  {"redis.dial_timeout", "2s"}};
    return std::make_unique<e2e::Registry>(o);
  }

  // The registry's messages on the stream, read over TLS with the client certificate.
  static std::vector<json::Object> streamMessages(const std::string& stream) {
    testsupport::Process cli({testsupport::FindProgram("redis-cli"), "-h", "127.0.0.1", "-p",
                              std::to_string(verified_->Port()), "--tls", "--cacert", certs_->CA, "--cert",
                              certs_->ClientCert, "--key", certs_->ClientKey, "--json", "XRANGE", stream, "-", "+"},
                             {{"PATH", "/usr/bin:/bin"}, {"REDISCLI_AUTH", kPassword}}, "", false);
    std::vector<json::Object> out;
    if (cli.Wait(10s) != 0) {
      ADD_FAILURE() << "redis-cli failed: " << cli.Stdout() << cli.Stderr();
      return out;
    }
    auto v = json::Parse(cli.Stdout());
    if (!v || !v->is_array()) return out;
    for (const auto& entry : v->as_array()) {
      const auto& fields = entry.as_array()[1].as_array();
      if (fields.size() != 2 || Str(fields[0]) != "data") continue;  // the stream's "_init" entry
      if (auto msg = json::Parse(Str(fields[1])); msg && msg->is_object()) out.push_back(msg->as_object());
    }
    return out;
  }

  static testsupport::TestCertificates* certs_;
  static testsupport::RedisServer* verified_;
  static testsupport::RedisServer* selfSigned_;
  static std::string why_;
};

testsupport::TestCertificates* RedisTLSE2E::certs_ = nullptr;
testsupport::RedisServer* RedisTLSE2E::verified_ = nullptr;
testsupport::RedisServer* RedisTLSE2E::selfSigned_ = nullptr;
std::string RedisTLSE2E::why_;

TEST_F(RedisTLSE2E, ApprovalIsAnnouncedOverTLS) {
  auto reg = start(*verified_, {certs_->CA, certs_->ClientCert, certs_->ClientKey});
  if (!e2e::Started(*reg)) return;
  auto auth = reg->Bearer();
  auto created = e2e::Request("POST", reg->Base() + "/v1/servers", {auth, "Content-Type: application/json"},
                              R"({"name":"e2e-tls-weather","protocol_version":"2025-03-26","version":"1.0.0"})");
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = Str(created.JSON().as_object().at("data").as_object().at("id"));
  auto approved = e2e::Request("POST", reg->Base() + "/v1/servers/" + id + "/approve",
                               {auth, "Content-Type: application/json"}, R"({"comments":"over TLS"})");
  ASSERT_EQ(approved.status, 200) << approved.body;

  // The relay sends from the outbox shortly after the answer.
  std::string found;
  for (auto until = std::chrono::steady_clock::now() + 15s; found.empty() && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(100ms)) {
    for (const auto& msg : streamMessages("registry.server.updated")) {
      auto payload = text::DecodeBase64(Str(msg.at("payload")));
      if (!payload) continue;
      auto event = json::Parse(*payload);
      if (event && event->is_object() && Str(event->as_object().at("server").as_object().at("server_id")) == id) {
        found = Str(msg.at("topic"));
      }
    }
  }
  EXPECT_EQ(found, "registry.server.updated") << "no updated event for " << id << " on the TLS Redis";
  EXPECT_EQ(reg->Output().find(kPassword), std::string::npos) << "the Redis password reached the output";
}

// Each start either serves or ends by itself with status 1 and the reason. A refusal comes
// within the harness's start wait, long before the readiness wait's three minutes would end.
TEST_F(RedisTLSE2E, StartAcceptsOrRefusesTheServersCertificate) {
  struct Case {
    const char* name;
    const testsupport::RedisServer* redis;
    TLSSettings tls;
    std::string want;  // empty: the registry serves
  };
  const Case cases[] = {
      {"self-signed server, verification off", selfSigned_, {"", "", "", true}, ""},
      {"self-signed server, verified", selfSigned_, {certs_->CA},
       "tls handshake: certificate verify failed (self-signed certificate)"},
      {"unrelated CA", verified_, {certs_->OtherCA, certs_->ClientCert, certs_->ClientKey},
       "tls handshake: certificate verify failed (self-signed certificate in certificate chain)"},
      {"no client certificate", verified_, {certs_->CA}, "tls: tlsv13 alert certificate required"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto reg = start(*tc.redis, tc.tls);
    if (tc.want.empty()) {
      EXPECT_TRUE(reg->Ok()) << reg->Why();
      EXPECT_EQ(reg->Stop(), 0);
      continue;
    }
    ASSERT_FALSE(reg->Ok());
    ASSERT_FALSE(reg->Running()) << "still waiting for Redis:\n" << reg->Output();
    EXPECT_EQ(reg->Stop(), 1);
    auto fatal = reg->Logs("failed to initialize core services");
    ASSERT_EQ(fatal.size(), 1u) << reg->Output();
    const std::string err = Str(fatal[0].at("error"));
    EXPECT_EQ(err.rfind("failed to connect to redis: Redis not available after ", 0), 0u) << err;
    EXPECT_NE(err.find(" tcp " + tc.redis->Address() + ": "), std::string::npos) << err;
    EXPECT_NE(err.find(tc.want), std::string::npos) << err;
    EXPECT_EQ(reg->Output().find(kPassword), std::string::npos) << "the Redis password reached the output";
  }
}

}  // namespace
