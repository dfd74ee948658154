#include "utils/tlsContext.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <mutex>

namespace utils {
namespace {

struct Cache {
  std::mutex mu;
  std::string key;  // TlsConfig::Key() of the context below
  SSL_CTX* ctx = nullptr;
};

Cache& TheCache() {
  // Never destroyed: connections may still end on their own tasks while
  // the program exits.
  static Cache* cache = new Cache;
  return *cache;
}

std::atomic<int> built{0};

}  // namespace

Expected<SSL_CTX*> SharedClientContext(const TlsConfig& tls) {
  Cache& c = TheCache();
  const std::string key = tls.Key();
  std::lock_guard lock(c.mu);
  if (c.ctx == nullptr || c.key != key) {
    ERR_clear_error();
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) {
      const unsigned long e = ERR_get_error();
      char text[256] = "out of memory";
      if (e != 0) ERR_error_string_n(e, text, sizeof text);
      return Fail(std::string("cannot make a TLS context: ") + text);
    }
    // What a fresh Asio client context sets.
    SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION);
    tls.ApplyTo(ctx);
    if (c.ctx != nullptr) SSL_CTX_free(c.ctx);
    c.ctx = ctx;
    c.key = key;
    built.fetch_add(1);
  }
  SSL_CTX_up_ref(c.ctx);
  return c.ctx;
}

int ClientContextsBuilt() { return built.load(); }

}  // namespace utils
