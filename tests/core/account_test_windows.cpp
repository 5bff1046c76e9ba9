#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/trust.h"

namespace kv {
namespace {

// OpenSSL on Windows knows no roots of its own: they come from the ROOT store.
TEST(SystemTrust, TheRootStoreFillsOpenSSLsCertificateStore) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(ctx, nullptr);
  int before = sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx)));
  auto r = useSystemTrust(ctx);
  ASSERT_TRUE(r) << r.error().msg;
  int after = sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx)));
  EXPECT_GT(after, before);
  SSL_CTX_free(ctx);
}

}  // namespace
}  // namespace kv
