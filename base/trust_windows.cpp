// wincrypt.h comes before OpenSSL: OpenSSL undoes the names they share.
#include <windows.h>
#include <wincrypt.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/trust.h"
#include "base/winutil.h"

namespace kv {
namespace {

void closeStore(HCERTSTORE s) { CertCloseStore(s, 0); }
using certStore = uniqueResource<HCERTSTORE, nullTraits<HCERTSTORE, closeStore>>;

}  // namespace

result<void> useSystemTrust(ssl_ctx_st* ctx) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  if (!store) return fail("system trust store: no certificate store");
  certStore root(CertOpenSystemStoreW(0, L"ROOT"));
  if (!root) return fail(wrapErr("system trust store", lastErr("CertOpenSystemStore ROOT")));
  int added = 0;
  const CERT_CONTEXT* c = nullptr;
  while ((c = CertEnumCertificatesInStore(root.get(), c)) != nullptr) {
    if ((c->dwCertEncodingType & X509_ASN_ENCODING) == 0) continue;
    const unsigned char* p = c->pbCertEncoded;
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(c->cbCertEncoded));
    if (!x) continue;
    // A certificate the store already holds is refused; that is fine.
    if (X509_STORE_add_cert(store, x) == 1) added++;
    X509_free(x);
  }
  if (added == 0) return fail("system trust store: the ROOT store holds no certificates");
  return {};
}

}  // namespace kv
