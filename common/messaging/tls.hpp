// Client-side TLS settings for Redis connections, built from a TLSConfig.
#pragma once

#include "common/errors/errors.hpp"
#include "common/messaging/config.hpp"

#include <memory>

struct ssl_ctx_st;

namespace messaging {

// An OpenSSL client context: trusted roots, optional client certificate, verification mode.
class TLSContext {
 public:
  explicit TLSContext(ssl_ctx_st* ctx, bool verify) : ctx_(ctx), verify_(verify) {}
  ~TLSContext();
  TLSContext(const TLSContext&) = delete;
  TLSContext& operator=(const TLSContext&) = delete;

  ssl_ctx_st* native() const { return ctx_; }
  // False when InsecureSkipVerify switched off the server certificate check.
  bool verifyPeer() const { return verify_; }

 private:
  ssl_ctx_st* ctx_;
  bool verify_;
};

// Marks the errors that another attempt with the same settings cannot cure: the TLS files
// cannot be loaded, the server's certificate failed verification, or the server refused
// ours. errors::As<CertificateError>(err) finds it anywhere in a chain.
struct CertificateError {};

// err with the same text and chain, marked as a CertificateError.
errors::Error MarkCertificateError(const errors::Error& err);

// Null when cfg is absent or not Enabled. Otherwise: TLS 1.2 or later; the server's
// certificate verified (against CAFile's certificates alone when CAFile is set, else the
// system roots) unless InsecureSkipVerify; CertFile/KeyFile as client certificate when both
// are set. Errors: "failed to read CA file: ...", "failed to parse CA certificate",
// "failed to load client certificate: ...", each marked as a CertificateError.
errors::Result<std::shared_ptr<TLSContext>> NewTLSContext(const std::shared_ptr<TLSConfig>& cfg);

}  // namespace messaging
