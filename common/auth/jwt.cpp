#include "common/auth/jwt.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <array>

namespace auth {

const errors::Error ErrTokenMalformed = errors::New("token is malformed");
const errors::Error ErrTokenUnverifiable = errors::New("token is unverifiable");
const errors::Error ErrTokenSignatureInvalid = errors::New("token signature is invalid");
const errors::Error ErrTokenExpired = errors::New("token has expired");
const errors::Error ErrTokenNotValidYet = errors::New("token is not valid yet");

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<int8_t, 256> decodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i)
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kDecode = decodeTable();

errors::Error illegalAt(std::size_t pos) {
  return errors::New("illegal base64url data at input byte " + std::to_string(pos));
}

// Digests fetched once: implicit fetching on every verification costs a provider lookup.
const EVP_MD* digestFor(std::string_view alg) {
  static EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  static EVP_MD* sha384 = EVP_MD_fetch(nullptr, "SHA2-384", nullptr);
  static EVP_MD* sha512 = EVP_MD_fetch(nullptr, "SHA2-512", nullptr);
  if (alg == "RS256") return sha256;
  if (alg == "RS384") return sha384;
  if (alg == "RS512") return sha512;
  return nullptr;
}

struct MDCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BNDeleter {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct ParamBldDeleter {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamDeleter {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct PKeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

errors::Error malformed(std::string what) { return errors::Errorf("{}: {}", ErrTokenMalformed, what); }
errors::Error malformed(std::string what, const errors::Error& why) {
  return errors::Errorf("{}: {}: {}", ErrTokenMalformed, what, why);
}

}  // namespace

std::string EncodeBase64URL(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = at(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

errors::Result<std::string> DecodeBase64URL(std::string_view text) {
  if (text.size() % 4 == 1) return errors::Fail(illegalAt(text.size() - 1));
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    int8_t d = kDecode[static_cast<unsigned char>(text[i])];
    if (d < 0) return errors::Fail(illegalAt(i));
    acc = (acc << 6) | static_cast<uint32_t>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Leftover bits must be zero, so that every byte string has exactly one encoding.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return errors::Fail(illegalAt(text.size() - 1));
  return out;
}

RSAPublicKey RSAPublicKey::FromNumbers(std::string modulus, uint64_t exponent) {
  RSAPublicKey key;
  key.N = std::move(modulus);
  key.E = exponent;

  std::unique_ptr<BIGNUM, BNDeleter> n(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(key.N.data()), static_cast<int>(key.N.size()), nullptr));
  unsigned char ebytes[8];
  for (int i = 0; i < 8; ++i) ebytes[i] = static_cast<unsigned char>(exponent >> (8 * (7 - i)));
  std::unique_ptr<BIGNUM, BNDeleter> e(BN_bin2bn(ebytes, sizeof ebytes, nullptr));
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldDeleter> bld(OSSL_PARAM_BLD_new());
  if (!n || !e || !bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get())) {
    ERR_clear_error();
    return key;
  }
  std::unique_ptr<OSSL_PARAM, ParamDeleter> params(OSSL_PARAM_BLD_to_param(bld.get()));
  std::unique_ptr<EVP_PKEY_CTX, PKeyCtxDeleter> pctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* pkey = nullptr;
  if (params && pctx && EVP_PKEY_fromdata_init(pctx.get()) == 1 &&
      EVP_PKEY_fromdata(pctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params.get()) == 1 && pkey != nullptr) {
    key.PKey = std::shared_ptr<EVP_PKEY>(pkey, EVP_PKEY_free);
  }
  ERR_clear_error();
  return key;
}

errors::Status VerifyRSA(std::string_view alg, const RSAPublicKey& key, std::string_view signingInput,
                         std::string_view signature) {
  const EVP_MD* md = digestFor(alg);
  if (md == nullptr) return errors::Fail(errors::New("signing method " + std::string(alg) + " is not supported"));
  if (!key.PKey) return errors::Fail(errors::New("the RSA public key is not usable"));
  std::unique_ptr<EVP_MD_CTX, MDCtxDeleter> mctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;  // owned by mctx
  int ok = mctx && EVP_DigestVerifyInit(mctx.get(), &pctx, md, nullptr, key.PKey.get()) == 1 &&
           EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
           EVP_DigestVerify(mctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(signingInput.data()), signingInput.size()) == 1;
  ERR_clear_error();
  if (!ok) return errors::Fail(errors::New("verification error"));
  return {};
}

errors::Result<Token> ParseToken(std::string_view text, const KeyFunc& keyFunc, NumericDate now) {
  auto dot1 = text.find('.');
  auto dot2 = dot1 == std::string_view::npos ? dot1 : text.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || text.find('.', dot2 + 1) != std::string_view::npos)
    return errors::Fail(malformed("token contains an invalid number of segments"));
  std::string_view headerSeg = text.substr(0, dot1);
  std::string_view claimsSeg = text.substr(dot1 + 1, dot2 - dot1 - 1);
  std::string_view sigSeg = text.substr(dot2 + 1);

  Token tok;
  auto headerBytes = DecodeBase64URL(headerSeg);
  if (!headerBytes) return errors::Fail(malformed("could not base64url-decode header", headerBytes.error()));
  auto header = json::Parse(*headerBytes);
  if (!header) return errors::Fail(malformed("could not JSON-decode header", header.error()));
  if (!header->is_object()) return errors::Fail(malformed("header is not a JSON object"));
  tok.Header = std::move(header->get_object());

  auto claimsBytes = DecodeBase64URL(claimsSeg);
  if (!claimsBytes) return errors::Fail(malformed("could not base64url-decode claims", claimsBytes.error()));
  auto claimsJSON = json::Parse(*claimsBytes);
  if (!claimsJSON) return errors::Fail(malformed("could not JSON-decode claims", claimsJSON.error()));
  auto claims = Claims::readJSON(*claimsJSON);
  if (!claims) return errors::Fail(malformed("could not decode claims", claims.error()));
  tok.Claims = std::make_shared<Claims>(std::move(*claims));

  auto sig = DecodeBase64URL(sigSeg);
  if (!sig) return errors::Fail(malformed("could not base64url-decode signature", sig.error()));
  tok.Signature = std::move(*sig);

  auto alg = tok.Header.find("alg");
  if (alg == tok.Header.end() || !alg->value().is_string())
    return errors::Fail(errors::Errorf("{}: signing method (alg) is unavailable", ErrTokenUnverifiable));
  tok.Method = std::string(alg->value().get_string());

  auto key = keyFunc(tok);
  if (!key) return errors::Fail(errors::Errorf("{}: {}", ErrTokenUnverifiable, key.error()));
  if (!*key) return errors::Fail(errors::Errorf("{}: no key for the token", ErrTokenUnverifiable));

  std::string_view signingInput = text.substr(0, dot2);
  if (auto st = VerifyRSA(tok.Method, **key, signingInput, tok.Signature); !st)
    return errors::Fail(errors::Errorf("{}: {}", ErrTokenSignatureInvalid, st.error()));

  if (tok.Claims->ExpiresAt && !(now < *tok.Claims->ExpiresAt)) return errors::Fail(ErrTokenExpired);
  if (tok.Claims->NotBefore && now < *tok.Claims->NotBefore) return errors::Fail(ErrTokenNotValidYet);
  tok.Valid = true;
  return tok;
}

}  // namespace auth
