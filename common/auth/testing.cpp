/*
 * Mints RSA keys and signed compact tokens with OpenSSL for tests. RSAKey holds its EVP_PKEY
 * through a shared pointer, so copies of a key share one OpenSSL object. A token is built in three
 * steps: Header writes the header JSON, SignToken base64url-encodes header and claims and joins
 * them with '.', and RSAKey::Sign signs that joined text, whose encoded signature becomes the
 * third part. Thumbprint and PublicJWK are both derived from the big-endian bytes that Modulus and
 * Exponent export. SignHS256 builds the same token shape with an HMAC instead of a key object.
 */
#include "common/auth/testing.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

namespace auth::testing {

namespace {

struct BIODeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct MDCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Takes the earliest queued OpenSSL error, then empties the queue so a later call does not report
// a stale code; with nothing queued the message is just what.
errors::Error sslError(std::string what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return errors::New(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return errors::New(what + ": " + buf);
}

// Returns whatever was written into the memory BIO; empty when nothing was written.
std::string bioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

// Exports the parameter as minimal big-endian bytes with no leading zero byte, so an exponent of
// 65537 becomes the three bytes 01 00 01. Returns empty when the parameter cannot be read; the
// BIGNUM is a copy owned here, hence BN_free.
std::string bnParam(EVP_PKEY* pkey, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, name, &bn) != 1 || bn == nullptr) return {};
  std::string out(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(bn);
  return out;
}

// Maps the three RS names to OpenSSL digest names; anything else, HS256 included, gives null and
// Sign refuses it.
const char* digestName(std::string_view alg) {
  if (alg == "RS256") return "SHA2-256";
  if (alg == "RS384") return "SHA2-384";
  if (alg == "RS512") return "SHA2-512";
  return nullptr;
}

}  // namespace

errors::Result<RSAKey> RSAKey::Generate(int bits) {
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits));
  if (pkey == nullptr) return errors::Fail(sslError("failed to generate RSA key"));
  RSAKey k;
  // The key is freed with EVP_PKEY_free when the last copy of this RSAKey goes away.
  k.pkey_ = std::shared_ptr<EVP_PKEY>(pkey, EVP_PKEY_free);
  return k;
}

errors::Result<RSAKey> RSAKey::FromPEM(std::string_view pem) {
  std::unique_ptr<BIO, BIODeleter> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return errors::Fail(sslError("failed to read key"));
  // No password callback is passed, so an encrypted PEM fails here; the OpenSSL queue is cleared
  // and a fixed message returned without library text.
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (pkey == nullptr) {
    ERR_clear_error();
    return errors::Fail(errors::New("failed to read key: not a PEM private key"));
  }
  // Taken into ownership before the RSA test, so a key of another type is still freed on that
  // early return.
  std::shared_ptr<EVP_PKEY> owned(pkey, EVP_PKEY_free);
  if (EVP_PKEY_is_a(pkey, "RSA") != 1) return errors::Fail(errors::New("failed to read key: not an RSA key"));
  RSAKey k;
  k.pkey_ = std::move(owned);
  return k;
}

std::string RSAKey::PrivatePEM() const {
  std::unique_ptr<BIO, BIODeleter> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), pkey_.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return bioText(bio.get());
}

std::string RSAKey::PublicPEM() const {
  std::unique_ptr<BIO, BIODeleter> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PUBKEY(bio.get(), pkey_.get());
  return bioText(bio.get());
}

std::string RSAKey::Modulus() const { return bnParam(pkey_.get(), OSSL_PKEY_PARAM_RSA_N); }
std::string RSAKey::Exponent() const { return bnParam(pkey_.get(), OSSL_PKEY_PARAM_RSA_E); }

// Hashes the key's canonical public JSON with SHA-256; the 32-byte digest encodes to 43 base64url
// characters.
std::string RSAKey::Thumbprint() const {
  // Members in lexical order, no blanks (RFC 7638 section 3).
  std::string canon =
      R"({"e":")" + EncodeBase64URL(Exponent()) + R"(","kty":"RSA","n":")" + EncodeBase64URL(Modulus()) + R"("})";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(canon.data(), canon.size(), md, &len, EVP_sha256(), nullptr);
  return EncodeBase64URL(std::string_view(reinterpret_cast<const char*>(md), len));
}

JWK RSAKey::PublicJWK(std::string kid, std::string alg) const {
  return JWK{"RSA", "sig", std::move(kid), std::move(alg), EncodeBase64URL(Modulus()), EncodeBase64URL(Exponent())};
}

errors::Result<std::string> RSAKey::Sign(std::string_view alg, std::string_view input) const {
  const char* md = digestName(alg);
  if (md == nullptr) return errors::Fail(errors::New("unsupported signing method " + std::string(alg)));
  std::unique_ptr<EVP_MD_CTX, MDCtxDeleter> mctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  size_t len = 0;
  // The first EVP_DigestSign with a null buffer only reports the largest signature size; the
  // second one signs. pctx belongs to mctx and is freed with it.
  if (!mctx || EVP_DigestSignInit_ex(mctx.get(), &pctx, md, nullptr, nullptr, pkey_.get(), nullptr) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1 ||
      EVP_DigestSign(mctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size()) !=
          1)
    return errors::Fail(sslError("failed to sign"));
  std::string sig(len, '\0');
  if (EVP_DigestSign(mctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1)
    return errors::Fail(sslError("failed to sign"));
  // Trims to the length the second call reported.
  sig.resize(len);
  return sig;
}

std::string Header(std::string_view alg, std::string_view kid) {
  json::Writer w;
  w.BeginObject().Key("alg").String(alg);
  if (!kid.empty()) w.Key("kid").String(kid);
  w.Key("typ").String("JWT").EndObject();
  return w.take();
}

errors::Result<std::string> SignToken(const RSAKey& key, std::string_view alg, std::string_view headerJSON,
                                      std::string_view claimsJSON) {
  // The signing input is the two encoded parts joined by '.', the text a verifier rebuilds from
  // the token.
  std::string input = EncodeBase64URL(headerJSON) + "." + EncodeBase64URL(claimsJSON);
  auto sig = key.Sign(alg, input);
  if (!sig) return errors::Fail(sig.error());
  return input + "." + EncodeBase64URL(*sig);
}

errors::Result<std::string> SignRS256(std::string_view privatePEM, std::string_view headerJSON,
                                      std::string_view claimsJSON) {
  // The PEM is parsed again on every call.
  auto key = RSAKey::FromPEM(privatePEM);
  if (!key) return errors::Fail(key.error());
  return SignToken(*key, "RS256", headerJSON, claimsJSON);
}

std::string SignHS256(std::string_view secret, std::string_view headerJSON, std::string_view claimsJSON) {
  std::string input = EncodeBase64URL(headerJSON) + "." + EncodeBase64URL(claimsJSON);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The secret's bytes are the HMAC key; SHA-256 gives a 32-byte tag.
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
  return input + "." + EncodeBase64URL(std::string_view(reinterpret_cast<const char*>(mac), len));
}

std::string JWKSDocument(const std::vector<JWK>& keys) { return json::Marshal(JWKS{keys}); }

}  // namespace auth::testing
