/*
 * Fills an OpenSSL store with trusted roots, either from the file SSL_CERT_FILE names or from the
 * Windows ROOT stores of machine and user, never from both. The describing function runs the same
 * load on a temporary store, so its count and its errors reflect what a real load gives.
 */
#include "platform/trusted_roots.h"

#include <windows.h>

#include <wincrypt.h>

#include <string>

#include <openssl/err.h>
#include <openssl/x509.h>

#include "platform/windows/wincompat.h"

namespace kelvora::platform {

Error AddSystemRoots(X509_STORE* store) {
  // OpenSSL opens a file named in UTF-8 by its wide name.
  if (const std::string file = EnvironmentVariable(L"SSL_CERT_FILE"); !file.empty()) {
    // A file that fails to load is an error; the Windows stores are not tried in its place.
    if (X509_STORE_load_file(store, file.c_str()) != 1) {
      ERR_clear_error();
      return Error::Plain("TLSError", "tls: cannot load the trusted roots of SSL_CERT_FILE " + file);
    }
    return {};
  }
  int added = 0;
  for (DWORD where : {CERT_SYSTEM_STORE_LOCAL_MACHINE, CERT_SYSTEM_STORE_CURRENT_USER}) {
    HCERTSTORE sys = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, where | CERT_STORE_READONLY_FLAG, L"ROOT");
    // One store that will not open is tolerated, as long as the other yields a certificate.
    if (!sys) continue;
    // The enumeration frees the context passed back to it, so a skipped certificate needs no
    // release and none is held when the loop ends.
    for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(sys, c)) != nullptr;) {
      const unsigned char* der = c->pbCertEncoded;
      // d2i_X509 moves the pointer it is given, hence the separate variable.
      X509* x = d2i_X509(nullptr, &der, static_cast<long>(c->cbCertEncoded));
      if (!x) continue;
      if (X509_STORE_add_cert(store, x) == 1) ++added;
      // The OpenSSL store keeps its own reference, so ours is dropped either way.
      X509_free(x);
    }
    CertCloseStore(sys, 0);
  }
  ERR_clear_error();  // a certificate already in the store is not a failure
  if (added == 0)
    return Error::Plain("TLSError", "tls: the system's ROOT certificate store is empty or cannot be read");
  return {};
}

Result<std::string> DescribeTrustedRoots() {
  X509_STORE* store = X509_STORE_new();
  if (!store) return std::unexpected(Error::Plain("TLSError", "tls: out of memory"));
  Error e = AddSystemRoots(store);
  const int n = sk_X509_OBJECT_num(X509_STORE_get0_objects(store));
  X509_STORE_free(store);
  const std::string file = EnvironmentVariable(L"SSL_CERT_FILE");
  const std::string source =
      !file.empty() ? "SSL_CERT_FILE " + file : std::string("the Windows ROOT store (machine and user)");
  if (e)
    return std::unexpected(
        Error::Plain("TLSError", source + (!file.empty() ? ": cannot be read" : ": " + e.Message())));
  if (n <= 0) return std::unexpected(Error::Plain("TLSError", source + ": holds no certificate"));
  return source + ": " + std::to_string(n) + (n == 1 ? " certificate" : " certificates");
}

}  // namespace kelvora::platform
