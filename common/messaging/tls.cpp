/*
 * Builds an OpenSSL client context from a TLSConfig: TLS 1.2 at least, peer verification unless
 * disabled, trusted roots from a CA file or the system defaults, and an optional client
 * certificate and key. Every failure is returned as an error tagged by MarkCertificateError. On
 * success TLSContext takes the SSL_CTX and frees it when destroyed.
 */
#include "common/messaging/tls.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

namespace messaging {

TLSContext::~TLSContext() { SSL_CTX_free(ctx_); }

namespace {

// The most recent OpenSSL error text (and the queue emptied), or fallback.
std::string sslError(std::string_view fallback) {
  unsigned long code = 0;
  unsigned long last = 0;
  while ((code = ERR_get_error()) != 0) last = code;
  if (last == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(last, buf, sizeof buf);
  return buf;
}

errors::Result<std::string> readFile(const std::string& path) {
  // errno is cleared so a stale value is not reported; when the stream sets none, the failure
  // reads as file not found.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    int e = errno != 0 ? errno : ENOENT;
    return errors::Fail(errors::Errorf("open {}: {}", path, std::generic_category().message(e)));
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return errors::Fail(errors::Errorf("read {}: input/output error", path));
  return ss.str();
}

// Frees the context on each early return in build; release hands it over to TLSContext on success.
struct CtxGuard {
  SSL_CTX* p;
  ~CtxGuard() {
    if (p) SSL_CTX_free(p);
  }
  SSL_CTX* release() {
    auto* q = p;
    p = nullptr;
    return q;
  }
};

// Adds every PEM certificate of pem to store; the number added. Blocks that are not
// certificates, or do not parse, are skipped.
int addCertificates(X509_STORE* store, const std::string& pem) {
  // The memory BIO reads pem's buffer in place, so pem must outlive it.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return 0;
  int added = 0;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) break;
    // Only plain CERTIFICATE blocks without encryption headers are parsed; their header string is
    // empty.
    if (std::string_view(name) == "CERTIFICATE" && header != nullptr && header[0] == '\0') {
      const unsigned char* p = data;
      if (X509* cert = d2i_X509(nullptr, &p, len)) {
        // The store keeps its own reference, so the local certificate is freed either way.
        if (X509_STORE_add_cert(store, cert) == 1) ++added;
        X509_free(cert);
      }
    }
    // PEM_read_bio allocates all three buffers per block, so skipped blocks are freed too.
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(bio);
  ERR_clear_error();  // the end of input reads as an error
  return added;
}

errors::Result<std::shared_ptr<TLSContext>> build(const TLSConfig& cfg) {
  ERR_clear_error();
  CtxGuard ctx{SSL_CTX_new(TLS_client_method())};
  if (ctx.p == nullptr) return errors::Fail(errors::New("tls: " + sslError("cannot create context")));
  // Refuses handshakes below TLS 1.2.
  SSL_CTX_set_min_proto_version(ctx.p, TLS1_2_VERSION);
  bool verify = !cfg.InsecureSkipVerify;
  // With verification off any server certificate is accepted; the same flag is passed on to
  // TLSContext.
  SSL_CTX_set_verify(ctx.p, verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);

  if (!cfg.CAFile.empty()) {
    auto pem = readFile(cfg.CAFile);
    if (!pem) return errors::Fail(errors::Errorf("failed to read CA file: {}", pem.error()));
    // The file's certificates become the only trusted roots.
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return errors::Fail(errors::New("tls: " + sslError("cannot create certificate store")));
    // A CA file with no usable certificate fails here instead of leaving an empty trust store.
    if (addCertificates(store, *pem) == 0) {
      X509_STORE_free(store);
      return errors::Fail(errors::New("failed to parse CA certificate"));
    }
    SSL_CTX_set_cert_store(ctx.p, store);  // takes ownership
  } else if (SSL_CTX_set_default_verify_paths(ctx.p) != 1) {
    ERR_clear_error();  // no system roots: verification then fails at connect, as it should
  }

  if (!cfg.CertFile.empty() && !cfg.KeyFile.empty()) {
    auto fail = [&](std::string why) -> errors::Result<std::shared_ptr<TLSContext>> {
      return errors::Fail(errors::Errorf("failed to load client certificate: {}", why));
    };
    // Readability first, so that a missing file reads as such rather than as a PEM error.
    if (auto f = readFile(cfg.CertFile); !f) return fail(f.error().message());
    if (auto f = readFile(cfg.KeyFile); !f) return fail(f.error().message());
    // The certificate file may hold the leaf followed by intermediates, which are sent along with
    // it.
    if (SSL_CTX_use_certificate_chain_file(ctx.p, cfg.CertFile.c_str()) != 1) {
      return fail("tls: failed to find any PEM data in certificate input (" + sslError("bad certificate") + ")");
    }
    if (SSL_CTX_use_PrivateKey_file(ctx.p, cfg.KeyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      return fail("tls: failed to find any PEM data in key input (" + sslError("bad key") + ")");
    }
    // A key from a different certificate is caught here rather than at the first handshake.
    if (SSL_CTX_check_private_key(ctx.p) != 1) {
      return fail("tls: private key does not match public key (" + sslError("mismatch") + ")");
    }
  }
  return std::make_shared<TLSContext>(ctx.release(), verify);
}

}  // namespace

errors::Error MarkCertificateError(const errors::Error& err) {
  // Keeps the message and chains err as the cause under a CertificateError record.
  return errors::Make(CertificateError{}, err.message(), {err});
}

errors::Result<std::shared_ptr<TLSContext>> NewTLSContext(const std::shared_ptr<TLSConfig>& cfg) {
  // TLS absent or disabled yields success with a null context, not an error.
  if (!cfg || !cfg->Enabled) return std::shared_ptr<TLSContext>();
  auto ctx = build(*cfg);
  if (!ctx) return errors::Fail(MarkCertificateError(ctx.error()));
  return ctx;
}

}  // namespace messaging
