#include "utils/tlsContext.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <thread>
#include <vector>

namespace utils {
namespace {

// A context reference that frees itself.
struct Ref {
  SSL_CTX* ctx;
  explicit Ref(const TlsConfig& tls) : ctx(*SharedClientContext(tls)) {}
  ~Ref() { SSL_CTX_free(ctx); }
};

TEST(TlsContext, OneContextPerConfigurationRebuiltWhenItChanges) {
  const int before = ClientContextsBuilt();
  Ref a(TlsConfig("roots one", false));
  Ref b(TlsConfig("roots one", false));  // another object, same settings
  EXPECT_EQ(a.ctx, b.ctx);
  EXPECT_EQ(ClientContextsBuilt(), before + 1);
  EXPECT_EQ(SSL_CTX_get_verify_mode(a.ctx), SSL_VERIFY_PEER);

  Ref insecure(TlsConfig("roots one", true));
  EXPECT_NE(insecure.ctx, a.ctx);
  EXPECT_EQ(SSL_CTX_get_verify_mode(insecure.ctx), SSL_VERIFY_NONE);
  Ref other(TlsConfig("roots two", false));
  EXPECT_NE(other.ctx, a.ctx);
  EXPECT_NE(other.ctx, insecure.ctx);
  EXPECT_EQ(ClientContextsBuilt(), before + 3);

  // The replaced context still serves the connections that hold it.
  SSL* ssl = SSL_new(a.ctx);
  ASSERT_NE(ssl, nullptr);
  SSL_free(ssl);
}

TEST(TlsContext, DialsOnManyTasksShareOne) {
  const TlsConfig tls("roots three", false);
  const int before = ClientContextsBuilt();
  std::vector<SSL_CTX*> got(8);
  std::vector<std::thread> tasks;
  for (size_t i = 0; i < got.size(); ++i)
    tasks.emplace_back([&, i] {
      got[i] = *SharedClientContext(tls);
      SSL_free(SSL_new(got[i]));
    });
  for (auto& t : tasks) t.join();
  EXPECT_EQ(ClientContextsBuilt(), before + 1);
  for (SSL_CTX* c : got) {
    EXPECT_EQ(c, got[0]);
    SSL_CTX_free(c);
  }
}

}  // namespace
}  // namespace utils
