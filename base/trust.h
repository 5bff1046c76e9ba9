// The system's trusted root certificates for TLS clients that verify the
// server the usual way (chain and host name): on Windows the ROOT store of
// the certificate system, elsewhere the system CA bundle OpenSSL is built
// to find. OpenSSL alone knows no roots on Windows.
#pragma once

#include "base/error.h"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX, kept out of this header

namespace kv {

// Adds the system's roots to the context's certificate store.
result<void> useSystemTrust(ssl_ctx_st* ctx);

}  // namespace kv
