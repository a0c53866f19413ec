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

// The six bits of a character already at their place in a group of four (shift 18, 12, 6,
// 0), or kBad for a character outside the alphabet: one OR per character builds the group.
constexpr uint32_t kBad = 0x80000000u;
constexpr std::array<uint32_t, 256> shiftedTable(int shift) {
  std::array<uint32_t, 256> t{};
  for (std::size_t c = 0; c < 256; ++c) t[c] = kDecode[c] < 0 ? kBad : static_cast<uint32_t>(kDecode[c]) << shift;
  return t;
}
constexpr auto kDecode18 = shiftedTable(18);
constexpr auto kDecode12 = shiftedTable(12);
constexpr auto kDecode6 = shiftedTable(6);
constexpr auto kDecode0 = shiftedTable(0);

// The decoded size of a text whose length is not 1 modulo 4.
constexpr std::size_t decodedSize(std::size_t n) { return n / 4 * 3 + (n % 4 == 0 ? 0 : n % 4 - 1); }

errors::Error illegalAt(std::size_t pos) {
  return errors::New("illegal base64url data at input byte " + std::to_string(pos));
}

// RS256, RS384, RS512 in this order: the index into RSAPublicKey::Verifiers.
int methodIndex(std::string_view alg) {
  if (alg == "RS256") return 0;
  if (alg == "RS384") return 1;
  if (alg == "RS512") return 2;
  return -1;
}

// Digests fetched once: implicit fetching on every verification costs a provider lookup.
const EVP_MD* digestAt(int index) {
  static EVP_MD* const digests[3] = {EVP_MD_fetch(nullptr, "SHA2-256", nullptr),
                                     EVP_MD_fetch(nullptr, "SHA2-384", nullptr),
                                     EVP_MD_fetch(nullptr, "SHA2-512", nullptr)};
  return digests[index];
}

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

// A context ready for EVP_PKEY_verify over a digest made with md, PKCS #1 v1.5 padding.
EVP_PKEY_CTX* newVerifier(EVP_PKEY* pkey, const EVP_MD* md) {
  if (pkey == nullptr || md == nullptr) return nullptr;
  std::unique_ptr<EVP_PKEY_CTX, PKeyCtxDeleter> c(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
  if (!c || EVP_PKEY_verify_init(c.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(c.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(c.get(), md) != 1)
    return nullptr;
  return c.release();
}

struct MDCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Each thread's verify contexts, duplicated once from a key's prepared context and then
// reused: a context must not be used by two threads at once, and a duplicate per check
// costs allocations and reference counting on every call. A slot keeps the prepared
// context it came from alive, so that its address cannot be reused by another key while
// the slot is matched by it.
class ThreadVerifiers {
 public:
  EVP_PKEY_CTX* For(const std::shared_ptr<EVP_PKEY_CTX>& prepared) {
    for (auto& s : slots_)
      if (s.prepared == prepared) return s.own.get();
    std::unique_ptr<EVP_PKEY_CTX, PKeyCtxDeleter> own(EVP_PKEY_CTX_dup(prepared.get()));
    if (!own) return nullptr;
    Slot& s = slots_[next_++ % slots_.size()];
    s.own = std::move(own);
    s.prepared = prepared;
    return s.own.get();
  }

 private:
  struct Slot {
    std::shared_ptr<EVP_PKEY_CTX> prepared;
    std::unique_ptr<EVP_PKEY_CTX, PKeyCtxDeleter> own;
  };
  // A few keys at a time are usual (the current one, the one rotating in), each with
  // one method.
  std::array<Slot, 4> slots_;
  std::size_t next_ = 0;
};

// SHA-2 of data with md into out, on a context each thread keeps for the purpose.
bool digestInto(const EVP_MD* md, std::string_view data, unsigned char* out, unsigned int* len) {
  thread_local std::unique_ptr<EVP_MD_CTX, MDCtxDeleter> mctx(EVP_MD_CTX_new());
  return mctx && EVP_DigestInit_ex2(mctx.get(), md, nullptr) == 1 &&
         EVP_DigestUpdate(mctx.get(), data.data(), data.size()) == 1 && EVP_DigestFinal_ex(mctx.get(), out, len) == 1;
}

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

namespace {

// Decodes text into out, which has room for decodedSize(text.size()) bytes.
errors::Status decodeBase64URLInto(std::string_view text, char* out) {
  const std::size_t rest = text.size() % 4;
  if (rest == 1) return errors::Fail(illegalAt(text.size() - 1));
  const std::size_t whole = text.size() - rest;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  // The first bad character is reported by its position, as a byte-wise scan would.
  auto firstBad = [&](std::size_t from) {
    while (kDecode[in[from]] >= 0) ++from;
    return illegalAt(from);
  };
  for (std::size_t i = 0; i < whole; i += 4, out += 3) {
    uint32_t v = kDecode18[in[i]] | kDecode12[in[i + 1]] | kDecode6[in[i + 2]] | kDecode0[in[i + 3]];
    if (v & kBad) return errors::Fail(firstBad(i));
    out[0] = static_cast<char>(v >> 16);
    out[1] = static_cast<char>(v >> 8);
    out[2] = static_cast<char>(v);
  }
  if (rest > 0) {
    uint32_t v = kDecode18[in[whole]] | kDecode12[in[whole + 1]] | (rest == 3 ? kDecode6[in[whole + 2]] : 0);
    if (v & kBad) return errors::Fail(firstBad(whole));
    // Leftover bits must be zero, so that every byte string has exactly one encoding.
    if ((rest == 2 && (v & 0xffff) != 0) || (rest == 3 && (v & 0xff) != 0))
      return errors::Fail(illegalAt(text.size() - 1));
    out[0] = static_cast<char>(v >> 16);
    if (rest == 3) out[1] = static_cast<char>(v >> 8);
  }
  return {};
}

// A decoded segment: in the caller's stack buffer when it fits, on the heap otherwise.
template <std::size_t N>
class DecodedSegment {
 public:
  errors::Status decode(std::string_view text) {
    std::size_t n = text.size() % 4 == 1 ? 0 : decodedSize(text.size());
    char* out = buf_;
    if (n > N) {
      heap_.resize(n);
      out = heap_.data();
    }
    if (auto st = decodeBase64URLInto(text, out); !st) return st;
    view_ = std::string_view(out, n);
    return {};
  }
  std::string_view view() const { return view_; }

 private:
  char buf_[N];
  std::string heap_;
  std::string_view view_;
};

}  // namespace

errors::Result<std::string> DecodeBase64URL(std::string_view text) {
  std::string out(text.size() % 4 == 1 ? 0 : decodedSize(text.size()), '\0');
  if (auto st = decodeBase64URLInto(text, out.data()); !st) return errors::Fail(st.error());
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
    for (int i = 0; i < 3; ++i) {
      if (EVP_PKEY_CTX* v = newVerifier(pkey, digestAt(i))) key.Verifiers[i].reset(v, EVP_PKEY_CTX_free);
    }
  }
  ERR_clear_error();
  return key;
}

errors::Status VerifyRSA(std::string_view alg, const RSAPublicKey& key, std::string_view signingInput,
                         std::string_view signature) {
  int index = methodIndex(alg);
  if (index < 0) return errors::Fail(errors::New("signing method " + std::string(alg) + " is not supported"));
  if (!key.PKey) return errors::Fail(errors::New("the RSA public key is not usable"));
  const EVP_MD* md = digestAt(index);

  EVP_PKEY_CTX* vctx = nullptr;
  std::unique_ptr<EVP_PKEY_CTX, PKeyCtxDeleter> ownCtx;  // a key without prepared contexts
  if (const auto& prepared = key.Verifiers[static_cast<std::size_t>(index)]) {
    thread_local ThreadVerifiers verifiers;
    vctx = verifiers.For(prepared);
  } else {
    ownCtx.reset(newVerifier(key.PKey.get(), md));
    vctx = ownCtx.get();
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLen = 0;
  bool ok = vctx != nullptr && digestInto(md, signingInput, digest, &digestLen) &&
            EVP_PKEY_verify(vctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(), digest,
                            digestLen) == 1;
  // Leave nothing in this thread's OpenSSL error queue for an unrelated caller to find.
  if (ERR_peek_error() != 0) ERR_clear_error();
  if (!ok) return errors::Fail(errors::New("verification error"));
  return {};
}

errors::Status CheckTimeClaims(const Claims& claims, NumericDate now) {
  if (claims.ExpiresAt && !(now < *claims.ExpiresAt)) return errors::Fail(ErrTokenExpired);
  if (claims.NotBefore && now < *claims.NotBefore) return errors::Fail(ErrTokenNotValidYet);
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
  // An identity provider signs every token with the same few headers: each thread keeps the
  // last header it decoded, keyed by its exact text, and copies it instead of decoding again.
  struct HeaderMemo {
    std::string segment;
    std::shared_ptr<const json::Object> header;
  };
  thread_local HeaderMemo memo;
  if (memo.header && memo.segment == headerSeg) {
    tok.Header = memo.header;
  } else {
    DecodedSegment<256> headerBytes;
    if (auto st = headerBytes.decode(headerSeg); !st)
      return errors::Fail(malformed("could not base64url-decode header", st.error()));
    auto header = json::Parse(headerBytes.view());
    if (!header) return errors::Fail(malformed("could not JSON-decode header", header.error()));
    if (!header->is_object()) return errors::Fail(malformed("header is not a JSON object"));
    tok.Header = std::make_shared<const json::Object>(std::move(header->get_object()));
    memo.segment.assign(headerSeg);
    memo.header = tok.Header;
  }

  DecodedSegment<2048> claimsBytes;
  if (auto st = claimsBytes.decode(claimsSeg); !st)
    return errors::Fail(malformed("could not base64url-decode claims", st.error()));
  auto claims = DecodeClaims(claimsBytes.view());
  if (!claims) {
    if (claims.error().NotJSON) return errors::Fail(malformed("could not JSON-decode claims", claims.error().Err));
    return errors::Fail(malformed("could not decode claims", claims.error().Err));
  }
  tok.Claims = std::make_shared<Claims>(std::move(*claims));

  auto sig = DecodeBase64URL(sigSeg);
  if (!sig) return errors::Fail(malformed("could not base64url-decode signature", sig.error()));
  tok.Signature = std::move(*sig);

  auto alg = tok.Header->find("alg");
  if (alg == tok.Header->end() || !alg->value().is_string())
    return errors::Fail(errors::Errorf("{}: signing method (alg) is unavailable", ErrTokenUnverifiable));
  tok.Method = std::string(alg->value().get_string());

  auto key = keyFunc(tok);
  if (!key) return errors::Fail(errors::Errorf("{}: {}", ErrTokenUnverifiable, key.error()));
  if (!*key) return errors::Fail(errors::Errorf("{}: no key for the token", ErrTokenUnverifiable));

  std::string_view signingInput = text.substr(0, dot2);
  if (auto st = VerifyRSA(tok.Method, **key, signingInput, tok.Signature); !st)
    return errors::Fail(errors::Errorf("{}: {}", ErrTokenSignatureInvalid, st.error()));

  if (auto st = CheckTimeClaims(*tok.Claims, now); !st) return errors::Fail(st.error());
  tok.Valid = true;
  return tok;
}

}  // namespace auth
