#include <openssl/ssl.h>

#include "base/trust.h"

namespace kv {

result<void> useSystemTrust(ssl_ctx_st* ctx) {
  // The distribution's bundle and hashed folder (SSL_CERT_FILE and
  // SSL_CERT_DIR override them, as with every OpenSSL program).
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) return fail("system trust store: cannot load the CA bundle");
  return {};
}

}  // namespace kv
