#include "utils/tls.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <vector>

namespace utils {

struct TlsConfig::Roots {
  std::vector<X509*> certs;
  std::string digest;  // SHA-256 of the PEM data
  ~Roots() {
    for (X509* c : certs) X509_free(c);
  }
};

TlsConfig::TlsConfig(const std::string& pem, bool insecureSkipVerify) : insecure_(insecureSkipVerify) {
  auto roots = std::make_shared<Roots>();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) roots->certs.push_back(c);
  BIO_free(bio);
  ERR_clear_error();  // the end of the PEM data reads as an error
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(pem.data(), pem.size(), md, &len, EVP_sha256(), nullptr))
    roots->digest.assign(reinterpret_cast<const char*>(md), len);
  else
    roots->digest = pem;  // still a faithful key
  roots_ = std::move(roots);
}

int TlsConfig::RootCount() const { return roots_ ? static_cast<int>(roots_->certs.size()) : 0; }

std::string TlsConfig::Key() const { return (insecure_ ? "1" : "0") + (roots_ ? roots_->digest : std::string()); }

void TlsConfig::ApplyTo(SSL_CTX* ctx) const {
  X509_STORE* store = X509_STORE_new();
  if (roots_)
    for (X509* c : roots_->certs) X509_STORE_add_cert(store, c);
  SSL_CTX_set_cert_store(ctx, store);
  SSL_CTX_set_verify(ctx, insecure_ ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
}

Status TlsConfig::ApplyHost(SSL* ssl, const std::string& host) const {
  // SNI is only for names, not IP addresses.
  bool isIp = false;
  if (ASN1_OCTET_STRING* ip = a2i_IPADDRESS(host.c_str())) {
    isIp = true;
    ASN1_OCTET_STRING_free(ip);
  }
  if (!isIp && !SSL_set_tlsext_host_name(ssl, host.c_str())) return Fail("cannot set SNI host name " + host);
  if (insecure_) return {};
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  int ok = isIp ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) : X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  if (!ok) return Fail("cannot set expected host name " + host);
  return {};
}

}  // namespace utils
