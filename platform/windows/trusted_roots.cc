#include "platform/trusted_roots.h"

#include <windows.h>
#include <wincrypt.h>

#include <cstdlib>

#include <openssl/err.h>
#include <openssl/x509.h>

namespace kelvora::platform {

Error AddSystemRoots(X509_STORE* store) {
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) {
    if (X509_STORE_load_file(store, file) != 1) {
      ERR_clear_error();
      return Error::Plain("TLSError", std::string("tls: cannot load the trusted roots of SSL_CERT_FILE ") + file);
    }
    return {};
  }
  int added = 0;
  for (DWORD where : {CERT_SYSTEM_STORE_LOCAL_MACHINE, CERT_SYSTEM_STORE_CURRENT_USER}) {
    HCERTSTORE sys = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, where | CERT_STORE_READONLY_FLAG, L"ROOT");
    if (!sys) continue;
    for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(sys, c)) != nullptr;) {
      const unsigned char* der = c->pbCertEncoded;
      X509* x = d2i_X509(nullptr, &der, static_cast<long>(c->cbCertEncoded));
      if (!x) continue;
      if (X509_STORE_add_cert(store, x) == 1) ++added;
      X509_free(x);
    }
    CertCloseStore(sys, 0);
  }
  ERR_clear_error();  // a certificate already in the store is not a failure
  if (added == 0) return Error::Plain("TLSError", "tls: the system's ROOT certificate store is empty or cannot be read");
  return {};
}

}  // namespace kelvora::platform
