#pragma once
// The TLS client configuration shared by every connection to the manager:
// trusted roots from a PEM file, and whether verification is skipped.
// Verification, when on, checks the chain and the server's host name.
#include <memory>
#include <string>

#include "utils/error.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace utils {

class TlsConfig {
 public:
  TlsConfig() = default;
  // Trusted roots: every certificate found in `pem` (none is not an error).
  TlsConfig(const std::string& pem, bool insecureSkipVerify);

  bool InsecureSkipVerify() const { return insecure_; }
  int RootCount() const;
  // Equal for two configurations with the same roots and verification
  // mode (a digest of the PEM data and the mode).
  std::string Key() const;

  // Puts the trusted roots and the verification mode into a context.
  void ApplyTo(SSL_CTX* ctx) const;
  // Sets SNI and, unless verification is skipped, the expected host name.
  Status ApplyHost(SSL* ssl, const std::string& host) const;

 private:
  struct Roots;
  std::shared_ptr<const Roots> roots_;
  bool insecure_ = false;
};

}  // namespace utils
