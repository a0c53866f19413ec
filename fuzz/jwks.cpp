// The key-set reader: the downloaded document decoded as the key manager does (the record,
// then each RSA key's numbers from base64url and the OpenSSL key built from them), and a
// signature check with each key so that odd numbers reach OpenSSL.
#include "common/auth/jwks.hpp"
#include "common/auth/jwt.hpp"
#include "common/json/json.hpp"
#include "fuzz/support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto set = json::Unmarshal<auth::JWKS>(text);
  if (!set) return 0;
  for (const auto& jwk : set->Keys) {
    if (jwk.KeyType != "RSA") continue;
    auto n = auth::DecodeBase64URL(jwk.N);
    auto e = auth::DecodeBase64URL(jwk.E);
    if (!n || !e) continue;
    if (auth::EncodeBase64URL(*n) != jwk.N) fuzz::Fail("base64url accepted a text it does not write back");
    uint64_t exp = 0;
    for (unsigned char b : *e) exp = (exp << 8) | b;
    auto key = auth::RSAPublicKey::FromNumbers(std::move(*n), exp);
    for (std::string_view alg : {"RS256", "RS512"}) {
      if (auth::VerifyRSA(alg, key, "header.claims", std::string(key.N.size(), '\x01')))
        fuzz::Fail("a made-up signature verified");
    }
  }
  return 0;
}
