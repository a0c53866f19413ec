// The token parser and the claim reader. The signature check is stubbed: the key lookup
// receives the decoded token, keeps it and refuses, and the fuzzer then runs the steps
// that follow a good signature (claim mapping, time checks). The fast claim decoder is
// checked against the plain one it must agree with.
//
// Input: first byte even, the rest is a whole token; odd, the rest is a header line and
// a claims text, encoded into a token here so that mutations land in the JSON.
#include "common/auth/auth.hpp"
#include "common/auth/claims.hpp"
#include "common/auth/jwt.hpp"
#include "common/json/json.hpp"
#include "fuzz/support.hpp"

#include <optional>
#include <string>

namespace {

const errors::Error kStub = errors::New("signature step stubbed");

auth::IDPProvider& provider() {
  static auto p = [] {
    auth::IDP idp;
    idp.Name = "fuzz";
    idp.Issuer = "https://idp.test";
    idp.Audience = {"registry"};
    return *auth::NewAuthProvider(idp);
  }();
  return *p;
}

std::string written(const auth::Claims& c) {
  json::Writer w;
  c.writeJSON(w);
  return w.str();
}

// DecodeClaims must give the record, or the error text, that json::Parse and readJSON give.
void checkDecoders(std::string_view payload) {
  auto fast = auth::DecodeClaims(payload);
  auto tree = json::Parse(payload);
  if (!tree) {
    if (fast) fuzz::Fail("fast decoder accepted what the JSON parser refuses");
    if (!fast.error().NotJSON) fuzz::Fail("a JSON syntax error not flagged as such");
    if (fast.error().Err.message() != tree.error().message())
      fuzz::Fail("syntax error texts differ: " + fast.error().Err.message() + " | " + tree.error().message());
    return;
  }
  auto plain = auth::Claims::readJSON(*tree);
  if (!plain) {
    if (fast) fuzz::Fail("fast decoder accepted claims readJSON refuses: " + plain.error().message());
    if (fast.error().NotJSON) fuzz::Fail("a claims error flagged as a JSON syntax error");
    if (fast.error().Err.message() != plain.error().message())
      fuzz::Fail("claims error texts differ: " + fast.error().Err.message() + " | " + plain.error().message());
    return;
  }
  if (!fast) fuzz::Fail("fast decoder refused claims readJSON accepts: " + fast.error().Err.message());
  if (written(*fast) != written(*plain)) fuzz::Fail("decoders read different claims: " + written(*fast));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  std::string token;
  if (in.Byte() % 2 == 0) {
    token = std::string(in.Rest());
  } else {
    std::string_view header = in.Line();
    std::string_view claims = in.Rest();
    checkDecoders(claims);
    token = auth::EncodeBase64URL(header) + "." + auth::EncodeBase64URL(claims) + "." + auth::EncodeBase64URL("sig");
  }

  std::optional<auth::Token> seen;
  auto parsed = auth::ParseToken(token, [&](const auth::Token& t) -> errors::Result<std::shared_ptr<const auth::RSAPublicKey>> {
    seen = t;
    return errors::Fail(kStub);
  });
  if (parsed) fuzz::Fail("a token passed without a key");
  if (!seen) return 0;
  if (!seen->Header || !seen->Claims) fuzz::Fail("key lookup got a token without header or claims");

  // What follows a good signature.
  auto claims = provider().ParseClaims(*seen);
  if (!claims) return 0;
  const auto now = auth::NumericDate(std::chrono::seconds(1'750'000'000));
  (void)auth::CheckTimeClaims(**claims, now);
  // Writing is stable: what the writer gives, the reader reads back to the same text.
  std::string once = written(**claims);
  auto back = auth::DecodeClaims(once);
  if (!back) fuzz::Fail("written claims do not read back: " + back.error().Err.message() + ": " + once);
  if (written(*back) != once) fuzz::Fail("claims change on a second write: " + once + " | " + written(*back));
  return 0;
}
